/*
 * Turns one set of export pass facts into the texts and button states of a row, keeping nothing
 * between calls. describeExportPass picks a branch by the state number and fills the hint from the
 * duration, size, bar and cancel-text functions, which can also be called alone. Those functions
 * answer degenerate input, such as a missing rate or a zero denominator, with displayable text or
 * a bar number, so callers need no checks of their own first.
 */
#include "editor/export/ExportPassView.h"

#include <cmath>
#include <limits>

namespace kestrove::rewrite::editor
{
namespace
{
// Matched against the plain int in ExportPassFacts::state, so whoever fills that field must use
// the same numbers. A value without a case gets the idle hint.
constexpr int kIdle = 0, kArmed = 1, kRecording = 2, kFinishing = 3, kComplete = 4, kCancelled = 5;

constexpr const char* kIdleHint =
    "Arm, then play the project once from the top. Records this machine's own bus, before peer audio is mixed in, "
    "straight to one 24-bit FLAC at the host sample rate (no Opus anywhere). The file always stays on disk; if a "
    "collaborator is connected you can send it through session chat.";
constexpr const char* kArmedHint = "Armed. Play from bar 1; recording starts when the playhead reaches the top. One "
                                   "clean pass: a seek, loop, or dropout cancels the take.";
constexpr const char* kOverChatCap =
    " Larger than the 256 MB chat cap, so it cannot be sent as an attachment; share it from disk.";

// " · ": the separator of the row's facts.
juce::String dot()
{
    // The middle dot is two UTF-8 bytes, and juce::String's plain char constructor expects ASCII,
    // so the encoding has to be named.
    return juce::String (juce::CharPointer_UTF8 (" \xc2\xb7 "));
}
} // namespace

juce::String formatPassDuration (std::int64_t frames, double sampleRate)
{
    // The negated test also catches NaN, which a "<= 0.0" test would let through to the division.
    if (! (sampleRate > 0.0))
        return "0:00";
    // Whole seconds, rounded down, with negative counts taken as 0: 3,000,000 frames at 48000 are
    // 62.5 s, shown as "1:02". Minutes don't roll over into hours.
    const auto seconds = (std::int64_t) ((double) std::max<std::int64_t> (frames, 0) / sampleRate);
    return juce::String (seconds / 60) + ":" + juce::String (seconds % 60).paddedLeft ('0', 2);
}

juce::String formatPassSize (std::int64_t bytes)
{
    if (bytes == 1)
        return "1 byte";
    if (bytes < 1024)
        return juce::String (bytes) + " bytes";
    // The unit is chosen before rounding, so 1536 gives "1.5 KB" while 1048575 still reads "1024.0
    // KB".
    if (bytes < 1048576)
        return juce::String ((double) bytes / 1024.0, 1) + " KB";
    if (bytes < 1073741824)
        return juce::String ((double) bytes / 1048576.0, 1) + " MB";
    return juce::String ((double) bytes / 1073741824.0, 1) + " GB";
}

std::int64_t passBar (double positionPpq, int numerator, int denominator)
{
    // Bar length in quarter notes: 6/8 gives 6 * 4 / 8 = 3, so position 7.5 has 2 full bars behind
    // it and lies in bar 3.
    const double barLength = denominator != 0 ? (double) numerator * 4.0 / (double) denominator : 0.0;
    if (! (positionPpq > 0.0) || ! (barLength > 0.0))
        return 1;
    const double bars = std::floor (positionPpq / barLength);
    // Must come before the cast, because converting an infinite or out-of-range double to an
    // integer is undefined.
    if (! std::isfinite (bars) || bars >= 2147483646.0)
        return std::numeric_limits<std::int32_t>::max();
    return (std::int64_t) bars + 1;
}

juce::String passCancelText (int reason)
{
    switch (reason)
    {
        case 1:
            return "Take cancelled: the transport jumped mid-pass. An export pass needs one clean play-through from "
                   "the top; nothing partial was kept.";
        case 2:
            return "Take cancelled: capture dropped audio mid-pass, so the file would not have been a true copy. "
                   "Nothing partial was kept.";
        case 3:
            return "Take cancelled: this instance stopped capturing audio mid-pass (its role or capture switches). "
                   "Nothing partial was kept.";
        case 4:
            return "Export failed: the FLAC file could not be written. Check disk space and the Music folder's "
                   "permissions.";
        case 5:
            return "Take cancelled: the audio device or sample rate changed mid-pass.";
        case 6:
            return "Take cancelled: the plugin was closed mid-pass.";
        default:
            return "Export pass cancelled.";
    }
}

ExportPassView describeExportPass (const ExportPassFacts& f, const std::function<bool()>& sendable)
{
    ExportPassView v;
    v.armLabel = "Arm export pass";
    v.armEnabled = f.state != kFinishing;
    v.showEnabled = f.state == kComplete;
    switch (f.state)
    {
        case kArmed:
            v.armLabel = "Disarm";
            v.hint = kArmedHint;
            break;
        case kRecording:
            v.armLabel = "Finish pass now";
            v.hint = "Recording bar " + juce::String (passBar (f.positionPpq, f.numerator, f.denominator)) + dot() +
                     formatPassDuration (f.frames, f.sampleRate) + dot() + formatPassSize (f.bytes) +
                     ". Stop past the end, or click Finish pass now.";
            break;
        case kFinishing:
            v.armLabel = juce::String::fromUTF8 ("Finishing\xe2\x80\xa6");
            v.hint = juce::String::fromUTF8 ("Finishing the file\xe2\x80\xa6");
            break;
        case kComplete:
            v.hint = "Pass complete: " + f.file.getFileName() + dot() + formatPassDuration (f.frames, f.sampleRate) +
                     dot() + formatPassSize (f.bytes) + dot() + "saved in " +
                     f.file.getParentDirectory().getFullPathName() + ".";
            if (f.bytes > kPassChatCapBytes)
                v.hint << kOverChatCap;
            // The size tests and the null test come first, so the callback runs only when its
            // answer can matter. A file of exactly the cap can be sent; one byte more disables
            // sending and adds the note above.
            v.sendEnabled = f.bytes >= 1 && f.bytes <= kPassChatCapBytes && sendable != nullptr && sendable();
            break;
        case kCancelled:
            v.hint = passCancelText (f.reason);
            break;
        default:
            v.hint = kIdleHint;
            break;
    }
    return v;
}
} // namespace kestrove::rewrite::editor
