// The guide behind a peer card's "Create processed copy": which stream of that peer to rework and how to route it
// through the DAW into a track that captures the result. The plug-in cannot route the DAW, so the guide explains
// it; on a Playback instance it also points the instance at that peer's part. Message thread.

#include "editor/export/DerivedTakeGuide.h"

#include "editor/PluginEditor.h"
#include "plugin/PluginProcessor.h"

#include <juce_audio_processors/juce_audio_processors.h>

namespace kestrove::rewrite
{
namespace editor
{
namespace
{
// Separates deciding what to say from acting on it. buildDerivedTakeGuide works only from its
// arguments: the slot, the peer's name, the hub rows, the role and the host settle the title, the
// message and the chosen stream. openDerivedTakeGuide gathers those arguments, keeps the text,
// shows it and, on a Playback instance, switches the received source to the chosen stream. An
// unset stream matters to both: the message then only explains why there is nothing to rework, and
// no source is switched.
constexpr std::uint8_t kAudioType = 0;
constexpr const char* kUnnamed = "this contributor";

// Returns the bare sentence, since compose adds the number. RoutingHost::other leaves the switch
// and reaches the generic text at the end, as would any value outside the enumerators.
juce::String routingStep (RoutingHost host)
{
    switch (host)
    {
        case RoutingHost::flStudio:
            return "In the mixer, route the Playback track's insert to the Contribute insert with the arrow at the "
                   "bottom of the strip, and unroute it from Master so it is not heard twice.";
        case RoutingHost::abletonLive:
            return "On the Contribute track set Audio From to the Playback track and Monitor to In, then set the "
                   "Playback track's Audio To to Sends Only so it is not heard twice.";
        case RoutingHost::cubase:
            return "Set the Playback track's Output Routing to a group track that carries the Contribute instance, "
                   "and enable Monitor on it.";
        case RoutingHost::reaper:
            return "Add a track send from the Playback track to the Contribute track, and turn off the Playback "
                   "track's Master send so it is not heard twice.";
        case RoutingHost::bitwig:
            return "Set the Contribute track's Audio input to the Playback track, and arm monitoring on it.";
        case RoutingHost::studioOne:
            return "Send the Playback track to a bus that the Contribute track takes as its input, and enable "
                   "Monitor on the Contribute track.";
        case RoutingHost::other:
            break;
    }
    return "Route the Playback track's audio output into the track that carries the Contribute instance, and enable "
           "input monitoring there (see your DAW's audio-routing docs).";
}

// The first audio stream of the slot that holds audio, else its first audio stream.
std::optional<HubLinkOrchestrator::HubStreamRow>
chooseStream (int slot, const std::vector<HubLinkOrchestrator::HubStreamRow>& rows)
{
    // Held back while the loop looks for something better. If the slot has two audio rows and only
    // the second has content, the second is returned; if neither has content, the first one is.
    std::optional<HubLinkOrchestrator::HubStreamRow> first;
    for (const auto& row : rows)
    {
        // The rows can mix slots and stream types, so a row has to pass both tests before it
        // counts even as the fallback.
        if ((int) row.slot != slot || row.streamType != kAudioType)
            continue;
        if (row.hasContent)
            return row;
        if (! first)
            first = row;
    }
    return first;
}

// An empty opening or closing disappears together with its blank line, so the guide with nothing
// to rework is just "1. ..." and a line end. Numbering happens here from 1, which lets the caller
// leave out a step without renumbering the rest.
juce::String compose (const juce::String& opening, const juce::StringArray& steps, const juce::String& closing)
{
    juce::String message;
    if (opening.isNotEmpty())
        message << opening << "\n\n";
    for (int i = 0; i < steps.size(); ++i)
        message << (i + 1) << ". " << steps[i] << "\n";
    if (closing.isNotEmpty())
        message << "\n" << closing;
    return message;
}
} // namespace

RoutingHost detectRoutingHost()
{
    const juce::PluginHostType host;
    if (host.isFruityLoops())
        return RoutingHost::flStudio;
    if (host.isAbletonLive())
        return RoutingHost::abletonLive;
    if (host.isCubase())
        return RoutingHost::cubase;
    if (host.isReaper())
        return RoutingHost::reaper;
    if (host.isBitwigStudio())
        return RoutingHost::bitwig;
    if (host.isStudioOne())
        return RoutingHost::studioOne;
    return RoutingHost::other;
}

DerivedTakeGuide buildDerivedTakeGuide (int slot, const juce::String& peerName,
                                        const std::vector<HubLinkOrchestrator::HubStreamRow>& hubStreams,
                                        bool playbackRole, RoutingHost host)
{
    DerivedTakeGuide guide;
    const auto name = peerName.trim();
    // Two forms of the name are needed. shown always has text and can stand in a sentence, while
    // name may be empty (also for a name of blanks only) and then selects other wording: a title
    // without "of ...", and "their" in the closing.
    const juce::String shown = name.isNotEmpty() ? name : juce::String (kUnnamed);
    guide.title =
        name.isNotEmpty() ? "Create processed copy of " + name + "'s part" : juce::String ("Create processed copy");
    guide.stream = chooseStream (slot, hubStreams);

    if (! guide.stream)
    {
        // Reached only when the slot has no audio row at all, because chooseStream also accepts an
        // audio row without content. One row of another type in the same slot is enough to change
        // the explanation.
        bool sharedOtherKind = false;
        for (const auto& row : hubStreams)
            sharedOtherKind = sharedOtherKind || ((int) row.slot == slot && row.streamType != kAudioType);
        const auto step = sharedOtherKind
                              ? shown + " has shared MIDI, not audio. Play their MIDI on an instrument first, then "
                                        "rework that track."
                              : shown + " has not shared any audio in this song yet. There is nothing to rework until "
                                        "they do.";
        guide.message = compose ({}, { step }, {});
        // guide.stream is still unset here, which keeps openDerivedTakeGuide from switching the
        // source.
        return guide;
    }

    juce::String opening;
    juce::StringArray steps;
    // On a Playback instance openDerivedTakeGuide does the first step itself, so the opening takes
    // its place and the list has three steps, starting with the effects. Otherwise there is no
    // opening and the list has four.
    if (playbackRole)
        opening = "This Tavorine is now playing " + shown +
                  "'s part on this track. That is everything Tavorine can do on its own: it cannot route your DAW "
                  "for you.";
    else
        steps.add ("Add Tavorine on a new track, set its role to Playback, and pick " + shown + "'s stream.");
    steps.add ("Put your effects after Tavorine on that track.");
    steps.add (routingStep (host));
    steps.add ("Play the part you want to keep. The Contribute instance captures what it hears, which is your "
               "version.");
    const auto closing = "If you record and upload the result, it uses storage under your account. It starts from " +
                         (name.isNotEmpty() ? name + "'s" : juce::String ("their")) +
                         " performance, so credit them when you share the song. Tavorine does not record that link "
                         "yet.";
    guide.message = compose (opening, steps, closing);
    return guide;
}
} // namespace editor

void PluginEditor::openDerivedTakeGuide (int slot)
{
    auto& link = processor.getHubLink();
    // Read once and used twice, for the wording and for the switch at the end, so the message
    // cannot promise a switch that is then not made for want of the role.
    const bool playback = (int) processor.getInstanceRole() == PluginProcessor::roleTrackReceive;
    // Cast directly, a negative slot would wrap to a huge unsigned number, so the name lookup uses
    // 0 instead. The slot given to the guide itself is not clamped.
    const auto guide =
        editor::buildDerivedTakeGuide (slot, processor.getPeerDisplayName ((std::uint32_t) juce::jmax (0, slot)),
                                       link.getAvailableHubStreams(), playback, editor::detectRoutingHost());

    // Set before the display test, so the text is kept even when no window can be shown.
    lastDerivedTakeGuide = { guide.title, guide.message };
    // A modal window needs a screen to stand on (a host without one would crash laying it out).
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() != nullptr)
    {
        // Not leaked: the last argument of enterModalState makes JUCE delete the window once it is
        // dismissed. That call does not block, so the source switch below happens while the guide
        // is still open.
        auto* window = new juce::AlertWindow (guide.title, guide.message, juce::MessageBoxIconType::InfoIcon, this);
        window->addButton ("Got it", 1, juce::KeyPress (juce::KeyPress::returnKey));
        window->enterModalState (true, nullptr, true);
    }

    // The guide says this track now plays the peer's part: make it so.
    if (playback && guide.stream)
        chooseReceiveSource ((int) guide.stream->slot, guide.stream->streamId, guide.stream->streamType);
}
} // namespace kestrove::rewrite
