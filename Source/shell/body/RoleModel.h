#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

// The view records of the track-role body and the rules that turn the instance's role and hub link into them.
// Plain values: the editor fills the inputs from the processor, the body only draws what they say.
namespace kestrove::rewrite::shell::rolemodel
{
// One stream row of a playback track's list.
struct StreamRowVM
{
    int slot = 0;
    int streamId = 0;
    int kind = 0; // stream type: 0 audio, 1 MIDI, 2 file
    juce::String label;
    juce::String kindLabel;
    juce::String detail;
    int colourIndex = -1;
    bool selected = false;
    bool hasData = false;
};

// The hub-link activity line.
struct LinkActivityVm
{
    juce::String text;
    juce::String detail;
    int state = 2; // 1 active, 2 idle
    bool active = false;

    bool operator== (const LinkActivityVm& o) const
    {
        return text == o.text && detail == o.detail && state == o.state && active == o.active;
    }
};

// The status block of the body.
struct RoleTexts
{
    juce::String title;
    juce::String body;
    int tone = 0; // 0 neutral, 1 good, 2 attention
    bool offerMakeHub = false;
    bool showStreamRows = false;
    bool headline = false;
    juce::String actionLabel;
};

struct CaptureKindHint
{
    bool audioSelectable = false;
    bool midiSelectable = false;
    int selectedIndex = 0;
    bool chooserShown = false;
    juce::String label;
    juce::String hint;
};

// One stream the linked Hub offers, as the row builder needs it.
struct HubStream
{
    int slot = 0;
    int streamId = 0;
    int streamType = 0;
    std::int64_t lengthTicks = 0;
    bool hasContent = false;
    juce::String name;
    juce::String ownerName;
};

// The inputs of buildRoleTexts.
struct RoleFacts
{
    int role = 0;
    int linkState = 0;
    juce::String hubName;
    std::int64_t receivedChunks = 0;
    int sendStreamId = 0;
    int hubCount = 0;
    /** The Hub this track's saved project names is not open (yet); it links to no other Hub meanwhile. */
    bool awaitingChosenHub = false;
    juce::String streamName;
    juce::String ownerName;
    int sourceStreamType = 0;
};

juce::String roleCaption (int role);
CaptureKindHint captureKindHint (bool midi);
RoleTexts buildRoleTexts (const RoleFacts& facts);
// Appends a line to a multi-line text; an empty line changes nothing.
juce::String appendNoteLine (const juce::String& text, const juce::String& lines);
LinkActivityVm buildLinkActivity (bool transmitting, int rate, int msSinceActivity, const juce::String& source);

// "1 bar", "2 beats", "no audio", ...: how much a stream holds.
juce::String streamDetail (const HubStream& stream);
// The rows for the streams, the one matching the receive source selected.
std::vector<StreamRowVM> buildStreamRows (const std::vector<HubStream>& streams, int sourceSlot, int sourceStreamId,
                                          int sourceStreamType);
// Per row: slot:streamId:kind:(*|.)|label|detail; (the kind label is not part of it).
juce::String rowsSignature (const std::vector<StreamRowVM>& rows);
} // namespace kestrove::rewrite::shell::rolemodel
