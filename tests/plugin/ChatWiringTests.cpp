// The processor's side of the session chat and the shared files between the instances of one DAW project: lines
// and files travel through the Hub's port as the track-link passes run, and the outcomes reach the editor hooks.
// The passes are driven by hand (no instance is prepared, so no link thread runs).

#include "plugin/ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <random>

namespace kestrove::rewrite::testing
{
namespace
{

using Link = HubLinkOrchestrator;

bool wiringPumpUntil (const std::function<bool()>& condition)
{
    return waitUntil (
        [&]
        {
            pumpMessages();
            return condition();
        });
}

void wiringPass (std::initializer_list<PluginProcessor*> instances)
{
    for (auto* instance : instances)
        instance->getHubLink().serviceTrackLink();
    pumpMessages();
}

std::vector<juce::String> linesOf (PluginProcessor& instance)
{
    std::vector<juce::String> lines;
    for (const auto& message : instance.getChatRelay().messagesAfter (0))
        lines.push_back (juce::String (message.slot) + "|" + message.author + "|" + message.text + "|" +
                         juce::String (message.bar) + (message.mine ? "|mine" : ""));
    return lines;
}

juce::MemoryBlock wiringRandomBytes (std::size_t size, unsigned seed)
{
    juce::MemoryBlock block (size);
    std::mt19937 random (seed);
    auto* bytes = static_cast<std::uint8_t*> (block.getData());
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = (std::uint8_t) random();
    return block;
}

std::optional<AttachmentRelayService::FileAttachmentInfo> rowNamed (PluginProcessor& instance, const juce::String& name)
{
    for (const auto& row : instance.getAttachments().getFileAttachments())
        if (row.name == name)
            return row;
    return std::nullopt;
}

TEST (ChatWiring, ALineTypedOnATrackReachesTheHubAndTheOtherTrackButNeverComesBack)
{
    PluginProcessor hub (false);
    PluginProcessor track (false);
    PluginProcessor other (false);
    ASSERT_EQ (hub.getInstanceRole(), Link::roleHub);
    ASSERT_EQ (track.getInstanceRole(), Link::roleSend);
    hub.setDisplayName ("Hana");
    track.setDisplayName ("Tom");

    std::vector<juce::String> raisedOnHub;
    hub.onChatLine = [&raisedOnHub] (std::uint32_t slot, const juce::String& author, const juce::String& text, int bar)
    { raisedOnHub.push_back (juce::String ((int) slot) + "|" + author + "|" + text + "|" + juce::String (bar)); };

    track.getChatRelay().sendChat ("bar three needs a fill", 3);
    hub.getChatRelay().sendChat ("agreed", 4);
    wiringPass ({ &hub, &track, &other });

    EXPECT_EQ (linesOf (hub), (std::vector<juce::String> { "0|Hana|agreed|4|mine", "6|Tom|bar three needs a fill|3" }));
    EXPECT_EQ (raisedOnHub, std::vector<juce::String> { "6|Tom|bar three needs a fill|3" });
    EXPECT_EQ (linesOf (track),
               (std::vector<juce::String> { "0|Tom|bar three needs a fill|3|mine", "6|Hana|agreed|4" }));
    EXPECT_EQ (linesOf (other), (std::vector<juce::String> { "6|Tom|bar three needs a fill|3", "6|Hana|agreed|4" }));
    EXPECT_TRUE (track.getChatRelay().hubReachable());

    // Another pass reads nothing twice.
    wiringPass ({ &hub, &track, &other });
    EXPECT_EQ (linesOf (other).size(), 2u);
    EXPECT_EQ (raisedOnHub.size(), 1u);

    // The Hub moves to the other instance: the track's next poll finds a new relay and says so.
    int hubChanges = 0;
    track.onChatHubChanged = [&hubChanges] { ++hubChanges; };
    hub.setInstanceRole (Link::roleSend);
    other.setInstanceRole (Link::roleHub);
    wiringPass ({ &track });
    EXPECT_EQ (hubChanges, 1);
    EXPECT_TRUE (track.getChatRelay().hubReachable());
}

TEST (ChatWiring, AFileSharedOnOneTrackIsRebuiltOnAnotherThroughTheHub)
{
    PluginProcessor hub (false);
    PluginProcessor sender (false);
    PluginProcessor receiver (false);
    ASSERT_TRUE (waitUntil ([&] { return hub.isProjectCacheLoaded() && receiver.isProjectCacheLoaded(); }));
    sender.setDisplayName ("Sam");

    // Three parts, the last one short.
    const auto content = wiringRandomBytes (2 * 131072 + 777, 5);
    const auto source = juce::File::createTempFile (".wav").getSiblingFile ("take 3.WAV");
    ASSERT_TRUE (source.replaceWithData (content.getData(), content.getSize()));

    std::vector<juce::String> shareResults;
    sender.onFileShareResult = [&shareResults] (bool ok, const juce::String& message)
    { shareResults.push_back (juce::String (ok ? 1 : 0) + message); };
    juce::String error;
    ASSERT_TRUE (sender.getAttachments().sendFileAttachment (source, error)) << error;
    ASSERT_TRUE (wiringPumpUntil ([&] { return ! shareResults.empty(); }));
    EXPECT_EQ (shareResults, std::vector<juce::String> { "1" });

    // The sender's pass hands every part to the Hub; the receiver's pass then lists it as carried by the Hub.
    wiringPass ({ &sender, &receiver });
    const auto held = rowNamed (hub, "take 3.WAV");
    ASSERT_TRUE (held.has_value());
    EXPECT_EQ (held->sender, "Sam");
    const auto own = rowNamed (sender, "take 3.WAV");
    ASSERT_TRUE (own.has_value());
    EXPECT_EQ (own->relayState, 2);
    const auto row = rowNamed (receiver, "take 3.WAV");
    ASSERT_TRUE (row.has_value());
    EXPECT_TRUE (row->viaHub);
    EXPECT_EQ (row->size, (std::int64_t) content.getSize());

    std::vector<juce::String> staged, saved;
    receiver.onAttachmentStaged = [&staged] (int id, bool ok, const juce::String& text)
    { staged.push_back (juce::String (id) + "|" + juce::String (ok ? 1 : 0) + "|" + text); };
    receiver.onAttachmentSaved = [&saved] (int id, bool ok, const juce::String& text)
    { saved.push_back (juce::String (id) + "|" + juce::String (ok ? 1 : 0) + "|" + text); };
    receiver.getAttachments().stageFileAttachment (row->id);
    ASSERT_TRUE (wiringPumpUntil ([&] { return ! staged.empty(); }));
    EXPECT_EQ (staged, std::vector<juce::String> { juce::String (row->id) + "|1|" });

    const auto stagedRow = rowNamed (receiver, "take 3.WAV");
    ASSERT_TRUE (stagedRow.has_value());
    juce::MemoryBlock rebuilt;
    ASSERT_TRUE (juce::File (stagedRow->stagedPath).loadFileAsData (rebuilt));
    EXPECT_EQ (rebuilt, content);
    EXPECT_TRUE (stagedRow->stagedPath.endsWith (".WAV"));

    // Saving where the user picks writes the same bytes; an id the list does not hold saves nothing.
    const auto target = source.getSiblingFile ("saved copy.wav");
    EXPECT_FALSE (receiver.getAttachments().saveFileAttachmentAs (row->id, target).has_value());
    ASSERT_TRUE (wiringPumpUntil ([&] { return ! saved.empty(); }));
    EXPECT_EQ (saved, std::vector<juce::String> { juce::String (row->id) + "|1|" });
    juce::MemoryBlock savedBytes;
    ASSERT_TRUE (target.loadFileAsData (savedBytes));
    EXPECT_EQ (savedBytes, content);
    const auto gone = receiver.getAttachments().saveFileAttachmentAs (9999, target);
    ASSERT_TRUE (gone.has_value());
    EXPECT_EQ (gone->title, "Nothing was saved");

    source.deleteFile();
    target.deleteFile();
}

// The Hub stops sharing a file a track instance had rebuilt into its project's files folder: the chip goes at the
// track's next pass, and the rebuilt copy with it, instead of staying there with nothing left to reach it.
TEST (ChatWiring, ACopyRebuiltOnATrackGoesWhenTheHubStopsSharingTheFile)
{
    PluginProcessor hub (false);
    PluginProcessor receiver (false);
    ASSERT_TRUE (waitUntil ([&] { return hub.isProjectCacheLoaded() && receiver.isProjectCacheLoaded(); }));

    const auto content = wiringRandomBytes (131072 + 99, 9);
    const auto source = juce::File::createTempFile (".wav").getSiblingFile ("loop 7.wav");
    ASSERT_TRUE (source.replaceWithData (content.getData(), content.getSize()));
    bool shared = false;
    hub.onFileShareResult = [&shared] (bool ok, const juce::String&) { shared = ok; };
    juce::String error;
    ASSERT_TRUE (hub.getAttachments().sendFileAttachment (source, error)) << error;
    ASSERT_TRUE (wiringPumpUntil ([&] { return shared; }));

    wiringPass ({ &receiver });
    const auto row = rowNamed (receiver, "loop 7.wav");
    ASSERT_TRUE (row.has_value());
    bool staged = false;
    receiver.onAttachmentStaged = [&staged] (int, bool ok, const juce::String&) { staged = ok; };
    receiver.getAttachments().stageFileAttachment (row->id);
    ASSERT_TRUE (wiringPumpUntil ([&] { return staged; }));
    const juce::File copy (rowNamed (receiver, "loop 7.wav")->stagedPath);
    ASSERT_TRUE (copy.existsAsFile());
    EXPECT_TRUE (copy.isAChildOf (receiver.getProjectCache().projectFolder().getChildFile ("files")));

    const auto held = rowNamed (hub, "loop 7.wav");
    ASSERT_TRUE (held.has_value());
    hub.getAttachments().discardFileAttachment (held->id);
    wiringPass ({ &receiver });
    EXPECT_FALSE (rowNamed (receiver, "loop 7.wav").has_value());
    EXPECT_FALSE (copy.exists()) << "a rebuilt copy that no chip reaches any more";
    source.deleteFile();
}

} // namespace
} // namespace kestrove::rewrite::testing
