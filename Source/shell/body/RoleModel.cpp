/*
 * Turns plain facts about role, link and streams into the texts and row records that the
 * track-role body shows. buildRoleTexts picks one of three private builders by role and link
 * state, and each starts from a neutral RoleTexts and fills in only what its case needs.
 * buildStreamRows turns the Hub's streams into rows, and rowsSignature condenses those rows into a
 * string that tells a caller whether they changed. Nothing here keeps state, so equal inputs give
 * equal results.
 */
#include "shell/body/RoleModel.h"

#include <cmath>

namespace kestrove::rewrite::shell::rolemodel
{
namespace
{
// Link states as they arrive in RoleFacts::linkState. A value without a constant here, such as 4,
// matches no case below and leaves title and body empty.
constexpr int kLinkNoHub = 1;
constexpr int kLinkNoSource = 2;
constexpr int kLinkSourceEmpty = 3;
constexpr int kLinkLinked = 5;
constexpr int kLinkRefused = 6;
constexpr int kLinkWaitingForId = 7;
constexpr int kLinkContributeOff = 8;
constexpr int kModelRoleHub = 0;
constexpr int kModelRolePlayback = 2;
constexpr int kMidiType = 1;
constexpr int kFileType = 2;
constexpr double kTicksPerBeat = 960.0;
constexpr int kIdleAfterMs = 2000;

// Rounded to the nearest integer, halves away from zero.
int roundHalfAway (double value)
{
    return (int) std::round (value);
}

juce::String linkTitle (const juce::String& hubName)
{
    return hubName.isEmpty() ? juce::String ("Linked to the Hub in this project") : "Linked to " + hubName;
}

// Texts for a track without a Hub link, shared by the Contribute and Playback roles. The order of
// the tests matters: the wait for a saved Hub is announced only while exactly one Hub is open.
// With none open the user gets the offer to make one, and with two or more the request to choose,
// even if a saved Hub is awaited.
RoleTexts notLinkedTexts (const RoleFacts& f)
{
    RoleTexts t;
    t.tone = 2;
    if (f.awaitingChosenHub && f.hubCount == 1)
    {
        t.title = "Waiting for this track's Hub";
        t.body = "This track was saved linked to a Hub that is not open in this project yet. It links to it as soon "
                 "as it opens. To link to the Hub that is open instead, press Retry Hub search.";
    }
    else if (f.hubCount < 2)
    {
        t.title = "No Hub in this project";
        t.body = "Add Tavorine to your master bus and set it as the Hub, or make this instance the Hub with the "
                 "button below. If you just did and it still isn't found, the two copies aren't reaching each "
                 "other -- try reopening the project.";
        t.offerMakeHub = true;
    }
    else
    {
        t.title = "Multiple Hubs available: pick one";
        t.body = "This project has more than one Hub. Choose which one this track links to.";
    }
    // appendNoteLine puts its first argument last, so this note ends up on the line below the body
    // text already chosen.
    if (f.role == kModelRolePlayback && f.receivedChunks > 0)
        t.body = appendNoteLine (
            "This track keeps playing the audio it already received; reconnecting the Hub resumes new audio.", t.body);
    return t;
}

// Texts for a linked Playback track. The stream rows are asked for in every state, so the user can
// pick another stream even when the current one is empty.
RoleTexts playbackTexts (const RoleFacts& f)
{
    RoleTexts t;
    t.showStreamRows = true;
    const bool midi = f.sourceStreamType == kMidiType;
    if (f.linkState == kLinkSourceEmpty)
    {
        t.title = linkTitle (f.hubName);
        // Audio already received is tested before the stream type, because then the track still
        // has something to play and the advice to pick a filled stream would mislead.
        if (f.receivedChunks > 0)
            t.body = "This stream is no longer on the Hub. This track keeps playing the audio it already received; "
                     "pick a different stream below to replace it.";
        else if (midi)
            t.body = "The selected stream is empty. Pick a stream with MIDI below (look for the green dot). Output "
                     "starts automatically once it holds events.";
        else
            t.body = "The selected stream is empty. Pick a stream with audio below (look for the green dot). "
                     "Playback starts automatically once it holds audio.";
        t.tone = 2;
        t.headline = true;
    }
    else if (f.linkState == kLinkLinked)
    {
        t.title = linkTitle (f.hubName);
        // The owner is named only together with a stream: "Bass" owned by "Peer 2" gives
        // "Receiving Bass from Peer 2", while an empty stream name drops the owner too.
        if (f.streamName.isEmpty())
            t.body = "Receiving from the Hub.";
        else
            t.body = "Receiving " + f.streamName + (f.ownerName.isEmpty() ? juce::String() : " from " + f.ownerName);
        if (midi)
            t.body << "\nRoute this track's MIDI output to an instrument.";
        t.tone = 1;
        t.headline = true;
    }
    else if (f.linkState == kLinkNoSource)
    {
        t.title = linkTitle (f.hubName);
        t.body = "Pick which hub stream this track outputs.";
        t.tone = 1;
        t.headline = true;
    }
    return t;
}

// Texts for a Contribute track, one case for each link state it can explain. Unlisted states keep
// the empty, neutral default.
RoleTexts contributeTexts (const RoleFacts& f)
{
    RoleTexts t;
    switch (f.linkState)
    {
        case kLinkLinked:
            // Stream ids count from 1 here, so 0 means there is no id to show and the plain title
            // is used. The curly quotes are UTF-8 bytes and need CharPointer_UTF8, since a
            // juce::String built from a plain char pointer expects ASCII.
            t.title = f.sendStreamId >= 1
                          ? juce::String (juce::CharPointer_UTF8 ("Contributing to the Hub as \xe2\x80\x9c")) +
                                "Stream " + juce::String (f.sendStreamId) +
                                juce::String (juce::CharPointer_UTF8 ("\xe2\x80\x9d"))
                          : juce::String ("Contributing to the Hub");
            t.body = linkTitle (f.hubName) + ".";
            t.tone = 1;
            break;
        case kLinkRefused:
            t.title = "Hub paused new captures";
            t.body = "The Hub has turned off capturing from contributing tracks. Anything you already shared stays "
                     "available; nothing new is captured until the Hub turns it back on.";
            t.tone = 2;
            break;
        case kLinkWaitingForId:
            t.title = "Waiting for a hub stream id";
            t.body = "The Hub has not given this track its own stream yet. That happens while the Hub finishes "
                     "opening its cache, or when a copy of this track is still using the stream it saved. Nothing "
                     "is shared until the Hub hands one over, which it does on its own.";
            t.tone = 2;
            break;
        // The tone stays 0 because not contributing is the user's own choice and needs no
        // attention colour.
        case kLinkContributeOff:
            t.title = "Not contributing";
            t.body = "Turn on \"Contribute to session\" to share this track's audio with the Hub. Nothing is sent, "
                     "and no lane appears for it, until you do.";
            break;
        default:
            break;
    }
    return t;
}
} // namespace

// Every value other than 1 and 2 reads as the Hub, including 0 and values out of range.
juce::String roleCaption (int role)
{
    if (role == 1)
        return "Contribute";
    if (role == 2)
        return "Playback";
    return "Hub";
}

// Exactly one kind is selectable, fixed by the instance type. selectedIndex follows the segment
// order of the body's chooser, which is AUDIO at 0 and MIDI at 1.
CaptureKindHint captureKindHint (bool midi)
{
    CaptureKindHint h;
    h.audioSelectable = ! midi;
    h.midiSelectable = midi;
    h.selectedIndex = midi ? 1 : 0;
    h.chooserShown = false;
    h.label = midi ? "MIDI" : "AUDIO";
    h.hint = midi ? "Tavorine MIDI captures MIDI. Load the audio effect to send audio."
                  : "Audio effect - load Tavorine MIDI on an instrument/generator channel to capture MIDI.";
    return h;
}

// Joins two texts with a line break, the second argument first: "a" and "b" give "b", then "a" on
// the next line. If either is empty the other comes back alone, so no blank line appears.
juce::String appendNoteLine (const juce::String& text, const juce::String& lines)
{
    if (text.isEmpty())
        return lines;
    return lines.isEmpty() ? text : lines + "\n" + text;
}

// The Hub role has no link to describe and gets empty texts whatever its link state. The missing
// Hub is handled before the split by role, so the two builders below it never see that state. A
// role other than Hub and Playback is treated as Contribute.
RoleTexts buildRoleTexts (const RoleFacts& facts)
{
    if (facts.role == kModelRoleHub)
        return {};
    if (facts.linkState == kLinkNoHub)
        return notLinkedTexts (facts);
    return facts.role == kModelRolePlayback ? playbackTexts (facts) : contributeTexts (facts);
}

LinkActivityVm buildLinkActivity (bool transmitting, int rate, int msSinceActivity, const juce::String& source)
{
    LinkActivityVm vm;
    // A link counts as active while it has a rate, or for a short while after the last activity,
    // so brief gaps don't make the line flicker. With rate 0, 1999 ms is still active and 2000 ms
    // is idle.
    vm.active = rate > 0 || msSinceActivity < kIdleAfterMs;
    if (! vm.active)
    {
        vm.state = 2;
        vm.text = "idle";
        return vm;
    }
    vm.state = 1;
    if (transmitting)
        vm.text = "Transmitting";
    else
        vm.text = source.isEmpty() ? juce::String ("Receiving") : "Receiving from " + source;
    // In the grace time after the last activity the rate can be 0, and then no figure is shown.
    if (rate != 0)
        vm.detail = "~" + juce::String (rate) + "/s";
    return vm;
}

juce::String streamDetail (const HubStream& s)
{
    // A stream flagged as filled but without a length is described as empty too. File streams fall
    // under "no audio".
    if (! s.hasContent || s.lengthTicks <= 0)
        return s.streamType == kMidiType ? "no events" : "no audio";
    const double beats = (double) s.lengthTicks / kTicksPerBeat;
    // A bar is taken as four beats, whatever the project's time signature.
    const double bars = beats * 0.25;
    if (bars >= 1.0)
    {
        // The choice between bars and beats is made before rounding: 5760 ticks are 6 beats or 1.5
        // bars, shown as "2 bars", while 3744 ticks are 3.9 beats, just under a bar, shown as "4
        // beats".
        const int n = roundHalfAway (bars);
        return juce::String (n) + (n == 1 ? " bar" : " bars");
    }
    const int n = roundHalfAway (beats);
    // Content shorter than half a beat rounds to 0 and is lifted to 1, so a filled stream never
    // reads "0 beats": 400 ticks give "1 beat".
    return juce::String (juce::jmax (n, 1)) + (n < 2 ? " beat" : " beats");
}

std::vector<StreamRowVM> buildStreamRows (const std::vector<HubStream>& streams, int sourceSlot, int sourceStreamId,
                                          int sourceStreamType)
{
    std::vector<StreamRowVM> rows;
    rows.reserve (streams.size());
    for (const auto& s : streams)
    {
        StreamRowVM row;
        row.slot = s.slot;
        row.streamId = s.streamId;
        row.kind = s.streamType;
        juce::String owner = s.ownerName;
        // Missing names are filled from the numbers: slot 2 with stream 3 becomes "Peer 2" and
        // "Stream 3", while zeros become "Hub" and "Master".
        if (owner.isEmpty())
            owner = s.slot != 0 ? "Peer " + juce::String (s.slot) : juce::String ("Hub");
        juce::String name = s.name;
        if (name.isEmpty())
            name = s.streamId != 0 ? "Stream " + juce::String (s.streamId) : juce::String ("Master");
        row.label = owner + juce::String (juce::CharPointer_UTF8 (" \xc2\xb7 ")) + name;
        row.kindLabel = s.streamType == kMidiType ? "MIDI" : s.streamType == kFileType ? "FILE" : "AUDIO";
        row.detail = streamDetail (s);
        // Peer slots map to twelve lane colours and wrap: slot 1 gives 0, slot 12 gives 11, slot
        // 13 gives 0 again. Slot 0 gives -1, which the row paints in the accent colour.
        row.colourIndex = s.slot >= 1 ? (s.slot - 1) % 12 : -1;
        // All three must match, so two streams that share slot and id but differ in type are not
        // both marked.
        row.selected = s.slot == sourceSlot && s.streamId == sourceStreamId && s.streamType == sourceStreamType;
        row.hasData = s.hasContent;
        rows.push_back (row);
    }
    return rows;
}

// TrackRoleBody::rebuildRows compares this with the string of its last build. A change to a field
// that is not part of it does not by itself rebuild the rows.
juce::String rowsSignature (const std::vector<StreamRowVM>& rows)
{
    juce::String signature;
    for (const auto& r : rows)
        signature << r.slot << ":" << r.streamId << ":" << r.kind << ":" << (r.selected ? "*" : ".") << "|" << r.label
                  << "|" << r.detail << ";";
    return signature;
}
} // namespace kestrove::rewrite::shell::rolemodel
