#pragma once

#include <juce_core/juce_core.h>

namespace kestrove::rewrite
{

/** The facts of the DAW project an instance's takes were recorded in. Unknown facts are 0, empty or -1. */
struct DawFingerprint
{
    double sampleRate = 0.0;
    juce::String host;
    double bpm = 0.0;
    int lanes = -1;

    static constexpr int maxSavedLength = 512;
    static constexpr int maxHostLength = 64;
};

/** What the fingerprint check tells the editor: whether to ask the user, and both projects as summaries. */
struct FingerprintCheck
{
    bool differs = false;
    juce::String saved;
    juce::String current;
};

/** The saved text: "sr=", "host=", "bpm=" and "lanes=" parts for the known facts, joined by ";". Empty when
    neither the sample rate nor the host is known. */
juce::String formatDawFingerprint (const DawFingerprint& fingerprint);

/** Reads a saved text (at most 512 characters); parts that are malformed or out of range stay unknown. */
DawFingerprint parseDawFingerprint (const juce::String& text);

/** How different two projects look: 2 for another sample rate (more than 0.5 Hz apart) or another host
    (ignoring case), 1 for a tempo more than 0.5 % off and 1 for another lane count. Only facts known on both
    sides count; `compared` receives how many did. */
int scoreDawFingerprints (const DawFingerprint& saved, const DawFingerprint& current, int& compared);

/** "48 kHz, 120 BPM, 2 collaborator lanes": the known parts of a fingerprint for the user. */
juce::String formatImportSessionSummary (const DawFingerprint& fingerprint);

} // namespace kestrove::rewrite
