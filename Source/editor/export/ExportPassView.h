#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace kestrove::rewrite::editor
{
/** The Cache tab's export pass row: its help text, the arm button's label and the three buttons' states. */
struct ExportPassView
{
    juce::String hint;
    juce::String armLabel;
    bool armEnabled = true;
    bool sendEnabled = false;
    bool showEnabled = false;
};

/** What the row is built from: the recorder's published values read once, the host's time signature and the
    pass file. */
struct ExportPassFacts
{
    int state = 0;
    int reason = 0;
    std::int64_t frames = 0;
    std::int64_t bytes = 0;
    double positionPpq = 0.0;
    double sampleRate = 0.0;
    int numerator = 4;
    int denominator = 4;
    juce::File file;
};

/** The largest pass that can be sent as a chat attachment. */
constexpr std::int64_t kPassChatCapBytes = 268435456;

/** "M:SS" of the frames at the rate; "0:00" without a rate. */
juce::String formatPassDuration (std::int64_t frames, double sampleRate);
/** "1 byte", "N bytes", or one decimal of KB, MB or GB. */
juce::String formatPassSize (std::int64_t bytes);
/** The bar (from 1) the position is in. */
std::int64_t passBar (double positionPpq, int numerator, int denominator);
/** Why a pass was cancelled, as the row and the toast say it. */
juce::String passCancelText (int reason);
/** The row for the facts; sendable: a hub can take files now (asked only for a complete pass within the cap). */
ExportPassView describeExportPass (const ExportPassFacts& facts, const std::function<bool()>& sendable);
} // namespace kestrove::rewrite::editor
