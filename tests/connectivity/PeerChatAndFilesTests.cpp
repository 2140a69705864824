// Chat lines and shared files between the Hub and its network peers: a peer's CHAT joins the Hub's relay and is
// never sent back, the Hub's own lines go out cut to what a receiver takes, and a peer's offered file is rebuilt
// from the parts its lane's store received, verified, or refused with the outcome text.

#include "connectivity/ConnectivityRig.h"

#include "chat/AttachmentTexts.h"
#include "engine/chunks/ChunkMessage.h"
#include "engine/chunks/FileReassembly.h"
#include "engine/foundation/SettingsFile.h"
#include "engine/foundation/SettingsKeys.h"
#include "engine/wire/WireProtocol.h"

#include <gtest/gtest.h>

#include <random>

namespace kestrove::rewrite::testing
{
namespace
{

namespace wire = engine::WireProtocol;
namespace ft = engine::filetransfer;
constexpr std::uint8_t chatType = 8;
constexpr unsigned filesPeerSlot = 2;

std::vector<juce::String> linesOf (PluginProcessor& instance)
{
    std::vector<juce::String> lines;
    for (const auto& message : instance.getChatRelay().messagesAfter (0))
        lines.push_back (juce::String (message.slot) + "|" + message.author + "|" + message.text + "|" +
                         juce::String (message.bar));
    return lines;
}

/** A file the peer shares: its bytes, the manifest it offers and the parts as its lane's store keeps them. */
struct PeerFile
{
    juce::MemoryBlock content;
    ft::Manifest manifest;
    std::vector<engine::Chunk> parts;
};

PeerFile peerFile (std::size_t size, std::uint16_t streamId, const juce::String& name, unsigned seed)
{
    PeerFile file;
    file.content.setSize (size);
    std::mt19937 random (seed);
    auto* bytes = static_cast<std::uint8_t*> (file.content.getData());
    for (std::size_t i = 0; i < size; ++i)
        bytes[i] = (std::uint8_t) random();

    const auto source = juce::File::createTempFile (".bin");
    source.replaceWithData (file.content.getData(), file.content.getSize());
    engine::ChunkStore scratch;
    const auto cut = AttachmentRelayService::cutFileIntoStore (scratch, source, streamId);
    source.deleteFile();
    file.manifest = cut.manifest;
    file.manifest.name = name;
    for (int index = 0; index < file.manifest.parts; ++index)
    {
        engine::Chunk part;
        scratch.get (ft::filePartKey (0, streamId, index), part);
        part.key.peer = filesPeerSlot;
        file.parts.push_back (std::move (part));
    }
    return file;
}

/** Stages the ledger's entry of the stream and waits for the outcome: (ok, text). */
std::pair<bool, juce::String> filesStage (PluginProcessor& processor, std::uint16_t streamId)
{
    int id = 0;
    for (const auto& entry : processor.getAttachmentLedger().snapshot().first)
        if (entry.slot == filesPeerSlot && entry.manifest.streamId == streamId)
            id = entry.id;
    if (id == 0)
        return { false, "no entry" };

    std::optional<std::pair<bool, juce::String>> outcome;
    processor.onAttachmentStaged = [&outcome] (int, bool ok, const juce::String& text) { outcome.emplace (ok, text); };
    processor.getAttachments().stageFileAttachment (id);
    if (! pumpUntil ([&] { return outcome.has_value(); }, 60000))
        return { false, "timed out" };
    processor.onAttachmentStaged = nullptr;
    return *outcome;
}

juce::MemoryBlock stagedBytes (PluginProcessor& processor, std::uint16_t streamId)
{
    juce::MemoryBlock bytes;
    for (const auto& row : processor.getAttachments().getFileAttachments())
        if (row.slot == filesPeerSlot && row.stagedPath.isNotEmpty() && row.name.isNotEmpty())
        {
            const auto entry = processor.getAttachmentLedger().findById (row.id);
            if (entry && entry->manifest.streamId == streamId)
                juce::File (row.stagedPath).loadFileAsData (bytes);
        }
    return bytes;
}

TEST (PeerChat, APeersLineJoinsTheHubsRelayOnceAndTheHubsLinesGoOutCut)
{
    ConnectivityRig rig;
    auto& processor = rig.processor;
    processor.setDisplayName ("Hana");
    auto* link = rig.connect (filesPeerSlot);
    rig.nameLane (filesPeerSlot, "Ann");

    link->receive (wire::encodeChat (5, "from ann"));
    pumpMessages();
    processor.getHubLink().serviceTrackLink();
    pumpMessages();
    EXPECT_EQ (linesOf (processor), std::vector<juce::String> { "2|Ann|from ann|5" });
    // A peer's line is never sent on (it would echo back to its writer).
    EXPECT_EQ (link->sentOfType (chatType), 0);

    const auto longLine = juce::String::repeatedString (juce::String::fromUTF8 ("\xc3\xa9"), 250);
    processor.getChatRelay().sendChat (longLine, 250000);
    ASSERT_EQ (link->sentOfType (chatType), 1);
    wire::Chat sent;
    for (const auto& message : link->sent())
        if (static_cast<const std::uint8_t*> (message.getData())[0] == chatType)
        {
            ASSERT_TRUE (wire::decodeChat (message.getData(), message.getSize(), sent));
        }
    EXPECT_EQ (sent.text.length(), 200);
    EXPECT_EQ (sent.bar, 100000);
    // The Hub's own line stays whole in its relay store.
    EXPECT_EQ (processor.getChatRelay().messagesAfter (1).at (0).text.length(), 250);
}

TEST (PeerFiles, AnOfferedFileIsRebuiltFromItsPartsOrRefusedWithTheOutcomeText)
{
    ConnectivityRig rig;
    auto& processor = rig.processor;
    auto* link = rig.connect (filesPeerSlot);
    rig.nameLane (filesPeerSlot, "Ann");
    ASSERT_TRUE (pumpUntil ([&] { return processor.isProjectCacheLoaded(); }));

    struct Case
    {
        std::uint16_t streamId;
        const char* name;
        int partsSent;
        bool flipOneByte;
        bool ok;
        const char* text;
    };
    const Case cases[] = {
        { 7, "whole.txt", 3, false, true, "" },
        { 8, "short.txt", 2, false, false, attachmenttext::stillReceiving },
        { 9, "flipped.txt", 3, true, false, attachmenttext::failedVerification },
    };
    for (const auto& c : cases)
    {
        auto file = peerFile (2 * 131072 + 99, c.streamId, c.name, c.streamId);
        link->receive (wire::encodeFileOffer (file.manifest));
        if (c.flipOneByte)
        {
            // The part is consistent in itself; only the whole file's hash can tell.
            auto& part = file.parts[1];
            static_cast<std::uint8_t*> (part.payload.getData())[17] ^= 1;
            part.contentHash = engine::fnv1a64 (part.payload.getData(), part.payload.getSize());
        }
        processor.getPeerSlots().withStore ((int) filesPeerSlot,
                                            [&] (engine::ChunkStore& store)
                                            {
                                                for (int i = 0; i < c.partsSent; ++i)
                                                    store.put (engine::Chunk (file.parts[(std::size_t) i]), false);
                                            });

        const auto outcome = filesStage (processor, c.streamId);
        EXPECT_EQ (outcome.first, c.ok) << c.name;
        EXPECT_EQ (outcome.second, juce::String (c.text)) << c.name;
        if (c.ok)
            EXPECT_EQ (stagedBytes (processor, c.streamId), file.content) << c.name;
        else
            EXPECT_TRUE (stagedBytes (processor, c.streamId).isEmpty()) << c.name;
    }

    // Nothing half-written is left behind by the failures.
    const auto files = processor.getProjectCache().projectFolder().getChildFile ("files");
    EXPECT_TRUE (files.findChildFiles (juce::File::findFiles, true, "*.kspart").isEmpty());
}

/** The file parts the instance asked the peer for in the messages it sent from `from` on; `from` moves on. */
std::vector<engine::Chunk::Key> fileRequestsSince (FakeLink& link, std::size_t& from)
{
    std::vector<engine::Chunk::Key> keys;
    const auto sent = link.sent();
    for (; from < sent.size(); ++from)
    {
        std::vector<engine::Chunk::Key> requested;
        if (wire::decodeChunkRequest (sent[from].getData(), sent[from].getSize(), requested))
            for (const auto& key : requested)
                if (key.streamType == engine::streamTypeByte (engine::StreamType::file))
                    keys.push_back (key);
    }
    return keys;
}

int sentOfTypeSince (FakeLink& link, std::uint8_t type, std::size_t from)
{
    const auto sent = link.sent();
    int count = 0;
    for (; from < sent.size(); ++from)
        count += static_cast<const std::uint8_t*> (sent[from].getData())[0] == type ? 1 : 0;
    return count;
}

TEST (PeerFiles, APeersFilesPastTheCacheBudgetPauseWithOneNoticeAndResumeWhenItGrows)
{
    // 50 MB of cache is 400 parts; the peer shares three files of 160 parts each.
    constexpr int budgetParts = 400;
    constexpr int partsPerFile = 160;
    constexpr std::uint16_t firstStream = 21;
    constexpr std::uint8_t resyncRequestType = 19;
    const auto fileType = engine::streamTypeByte (engine::StreamType::file);

    juce::MemoryBlock partBytes (ft::partBytes);
    for (std::size_t i = 0; i < partBytes.getSize(); ++i)
        static_cast<std::uint8_t*> (partBytes.getData())[i] = (std::uint8_t) (i * 7);
    const auto partHash = engine::fnv1a64 (partBytes.getData(), partBytes.getSize());

    for (const bool diskAttached : { true, false })
    {
        SCOPED_TRACE (diskAttached ? "disk store attached" : "no disk store (released)");
        engine::writeCacheMaxMb (engine::settingsFile(), 50);
        ConnectivityRig rig;
        auto& processor = rig.processor;
        auto* link = rig.connect (filesPeerSlot);
        rig.nameLane (filesPeerSlot, "Ann");
        processor.getPeerSlots().withSlot ((int) filesPeerSlot, [&] (engine::PeerSlot& peer)
                                           { processor.configurePeerSlotPlayback (peer); });
        ASSERT_TRUE (pumpUntil ([&] { return processor.isProjectCacheLoaded(); }));
        if (! diskAttached)
            processor.releaseResources();

        std::vector<AttachmentRelayService::Notice> notices;
        processor.onFileFetchPaused = [&notices] (const AttachmentRelayService::Notice& n) { notices.push_back (n); };

        std::vector<engine::ChunkStore::IndexEntry> index;
        for (std::uint16_t f = 0; f < 3; ++f)
        {
            ft::Manifest manifest;
            manifest.streamId = (std::uint16_t) (firstStream + f);
            manifest.size = (std::int64_t) partsPerFile * ft::partBytes;
            manifest.parts = partsPerFile;
            manifest.hash = 1234 + f;
            manifest.name = "stems" + juce::String (f) + ".zip";
            link->receive (wire::encodeFileOffer (manifest));
            for (int part = 0; part < partsPerFile; ++part)
                index.push_back ({ ft::filePartKey (0, manifest.streamId, part), partHash });
        }
        const auto offerIndex = [&]
        {
            for (std::size_t at = 0; at < index.size(); at += 256)
                link->receive (
                    wire::encodeIndexOffer (index.data() + at, std::min<std::size_t> (256, index.size() - at)));
        };
        const auto deliver = [&] (const std::vector<engine::Chunk::Key>& keys)
        {
            for (const auto& key : keys)
            {
                engine::Chunk part;
                part.key = key;
                part.contentHash = partHash;
                part.payload = partBytes;
                link->receive (engine::encodeChunkMessage (part));
            }
        };
        const auto held = [&]
        {
            int parts = 0;
            processor.getPeerSlots().withStore ((int) filesPeerSlot,
                                                [&] (engine::ChunkStore& store) { parts = store.filePartCount(); });
            return parts;
        };

        std::size_t seen = 0;
        offerIndex();
        const auto first = fileRequestsSince (*link, seen);
        EXPECT_EQ ((int) first.size(), budgetParts);
        // Files fill from their first parts, so the earlier ones can be completed.
        EXPECT_EQ (first.back(), ft::filePartKey (0, firstStream + 2, budgetParts - 2 * partsPerFile - 1));
        ASSERT_TRUE (pumpUntil ([&] { return ! notices.empty(); }));
        ASSERT_EQ (notices.size(), 1u);
        EXPECT_EQ (notices[0].title, "Paused receiving files from Ann");
        EXPECT_TRUE (notices[0].body.contains ("(50 MB)")) << notices[0].body;

        // The parts in flight still land; offering again asks for nothing more and raises no second notice.
        deliver (first);
        EXPECT_EQ (held(), budgetParts);
        offerIndex();
        EXPECT_TRUE (fileRequestsSince (*link, seen).empty());
        if (! diskAttached)
            processor.getPeerSlots().withStore ((int) filesPeerSlot, [&] (engine::ChunkStore& store)
                                                { EXPECT_LE (store.bytesByStreamType()[fileType], 50 * 1048576); });

        // The listed files keep every part while the peer's takes overflow the lane's own budget.
        for (int beat = 0; beat < 4; ++beat)
            rig.cacheChunk (filesPeerSlot, beat);
        EXPECT_EQ (held(), budgetParts);

        // Raising the cache size: the next message of the peer asks for its whole index, and the rest follows.
        engine::writeCacheMaxMb (engine::settingsFile(), 100);
        rig.clockMs += 5000;
        const auto beforeResume = seen;
        link->receive (wire::encodeU64Message (wire::typeByte (wire::MessageType::ping), 1));
        EXPECT_EQ (sentOfTypeSince (*link, resyncRequestType, beforeResume), 1);
        offerIndex();
        const auto rest = fileRequestsSince (*link, seen);
        EXPECT_EQ ((int) rest.size(), 3 * partsPerFile - budgetParts);
        deliver (rest);
        EXPECT_EQ (held(), 3 * partsPerFile);
        pumpMessages();
        EXPECT_EQ (notices.size(), 1u);

        processor.onFileFetchPaused = nullptr;
        engine::settingsFile().removeValue (engine::settings_keys::cacheMaxMB);
    }
}

TEST (PeerFiles, AFileCutOffByAPeerDroppingMidTransferResumesWithTheMissingPartsOnly)
{
    ConnectivityRig rig;
    auto& processor = rig.processor;
    auto* link = rig.connect (filesPeerSlot);
    rig.nameLane (filesPeerSlot, "Ann");
    ASSERT_TRUE (pumpUntil ([&] { return processor.isProjectCacheLoaded(); }));

    constexpr std::uint16_t streamId = 31;
    constexpr int parts = 4;
    const auto file = peerFile (3 * ft::partBytes + 5, streamId, "verse.wav", 31);
    ASSERT_EQ (file.manifest.parts, parts);
    std::vector<engine::ChunkStore::IndexEntry> index;
    for (const auto& part : file.parts)
        index.push_back ({ ft::filePartKey (0, streamId, part.key.tickStart), part.contentHash });
    const auto offer = [&] (FakeLink& to)
    {
        to.receive (wire::encodeFileOffer (file.manifest));
        to.receive (wire::encodeIndexOffer (index.data(), index.size()));
    };
    const auto deliver = [&] (FakeLink& to, const std::vector<engine::Chunk::Key>& keys)
    {
        for (const auto& key : keys)
            for (const auto& part : file.parts)
                if (part.key.tickStart == key.tickStart)
                    to.receive (engine::encodeChunkMessage (part));
    };

    // Two of the four parts arrive, then the peer drops: the file waits as still receiving.
    std::size_t seen = 0;
    offer (*link);
    const auto asked = fileRequestsSince (*link, seen);
    ASSERT_EQ ((int) asked.size(), parts);
    deliver (*link, { asked[0], asked[1] });
    link->close();
    pumpMessages();
    EXPECT_EQ (filesStage (processor, streamId), std::make_pair (false, juce::String (attachmenttext::stillReceiving)));

    // Back on the same lane, the peer offers again: only the missing parts are asked for, and the file is whole.
    auto* again = rig.connect (filesPeerSlot);
    std::size_t seenAgain = 0;
    offer (*again);
    const auto rest = fileRequestsSince (*again, seenAgain);
    ASSERT_EQ (rest.size(), 2u);
    EXPECT_EQ (rest[0].tickStart, asked[2].tickStart);
    EXPECT_EQ (rest[1].tickStart, asked[3].tickStart);
    deliver (*again, rest);
    const auto outcome = filesStage (processor, streamId);
    EXPECT_TRUE (outcome.first) << outcome.second;
    EXPECT_EQ (stagedBytes (processor, streamId), file.content);
}

TEST (PeerFiles, RetryingACopyThatFailedItsCheckAsksTheConnectedPeerForThePartsAgain)
{
    ConnectivityRig rig;
    auto& processor = rig.processor;
    auto* link = rig.connect (filesPeerSlot);
    rig.nameLane (filesPeerSlot, "Ann");
    ASSERT_TRUE (pumpUntil ([&] { return processor.isProjectCacheLoaded(); }));

    constexpr std::uint16_t streamId = 41;
    constexpr std::uint8_t resyncRequestType = 19;
    const auto file = peerFile (2 * ft::partBytes + 99, streamId, "take.wav", 41);
    std::vector<engine::ChunkStore::IndexEntry> index;
    for (const auto& part : file.parts)
        index.push_back ({ ft::filePartKey (0, streamId, part.key.tickStart), part.contentHash });
    const auto deliver = [&] (const std::vector<engine::Chunk::Key>& keys, bool flipOneByte)
    {
        for (const auto& key : keys)
        {
            auto part = file.parts[(std::size_t) key.tickStart];
            if (flipOneByte && key.tickStart == 1)
            {
                // Consistent in itself: only the whole file's hash can tell.
                static_cast<std::uint8_t*> (part.payload.getData())[17] ^= 1;
                part.contentHash = engine::fnv1a64 (part.payload.getData(), part.payload.getSize());
            }
            link->receive (engine::encodeChunkMessage (part));
        }
    };

    // The peer lists its parts once, as a real peer does; the copy that arrives is damaged.
    std::size_t seen = 0;
    link->receive (wire::encodeFileOffer (file.manifest));
    link->receive (wire::encodeIndexOffer (index.data(), index.size()));
    deliver (fileRequestsSince (*link, seen), true);
    EXPECT_EQ (filesStage (processor, streamId),
               std::make_pair (false, juce::String (attachmenttext::failedVerification)));

    int id = 0;
    for (const auto& entry : processor.getAttachmentLedger().snapshot().first)
        if (entry.slot == filesPeerSlot && entry.manifest.streamId == streamId)
            id = entry.id;
    rig.clockMs += 5000;
    const auto beforeRetry = link->sent().size();
    EXPECT_EQ (processor.getAttachments().retryFileAttachment (id).title, juce::String (attachmenttext::askingAgain));

    // The peer offered those parts already and does not offer them again unasked: the retry has to ask it to
    // list them once more, or the emptied chip waits for ever.
    ASSERT_EQ (sentOfTypeSince (*link, resyncRequestType, beforeRetry), 1);
    link->receive (wire::encodeIndexOffer (index.data(), index.size()));
    const auto again = fileRequestsSince (*link, seen);
    EXPECT_EQ ((int) again.size(), file.manifest.parts);
    deliver (again, false);
    const auto outcome = filesStage (processor, streamId);
    EXPECT_TRUE (outcome.first) << outcome.second;
    EXPECT_EQ (stagedBytes (processor, streamId), file.content);
}

TEST (PeerFiles, ANewPersonOnAFreedLaneGetsTheirFirstFileWholeAndTheOldStagedCopyStays)
{
    ConnectivityRig rig;
    auto& processor = rig.processor;
    ASSERT_TRUE (pumpUntil ([&] { return processor.isProjectCacheLoaded(); }));
    ASSERT_NE (processor.getPrimaryPeerSlot(), (int) filesPeerSlot);
    const auto share = [&] (FakeLink& link, const PeerFile& file)
    {
        link.receive (wire::encodeFileOffer (file.manifest));
        processor.getPeerSlots().withStore ((int) filesPeerSlot,
                                            [&] (engine::ChunkStore& store)
                                            {
                                                for (const auto& part : file.parts)
                                                    store.put (engine::Chunk (part), false);
                                            });
    };
    const auto rows = [&]
    {
        std::vector<juce::String> listed;
        for (const auto& row : processor.getAttachments().getFileAttachments())
            listed.push_back (juce::String (row.slot) + "|" + row.sender + "|" + row.name + "|" +
                              (row.complete ? "complete" : "partial"));
        return listed;
    };

    // Ann shares her first file (file stream 1) and it is staged.
    auto* ann = rig.connect (filesPeerSlot);
    rig.nameLane (filesPeerSlot, "Ann");
    const auto annFile = peerFile (ft::partBytes + 10, 1, "ann.txt", 1);
    share (*ann, annFile);
    const auto annOutcome = filesStage (processor, 1);
    ASSERT_TRUE (annOutcome.first) << annOutcome.second;
    juce::File annCopy;
    for (const auto& row : processor.getAttachments().getFileAttachments())
        annCopy = juce::File (row.stagedPath);
    ASSERT_TRUE (annCopy.existsAsFile());

    // Ann leaves and her lane is removed, which frees the slot.
    ann->close();
    pumpMessages();
    rig.service().teardownSlot (filesPeerSlot, true);
    ASSERT_FALSE (rig.isPresent (filesPeerSlot));

    // Bea is seated on the same slot; her first file is on file stream 1 too.
    auto* bea = rig.connect (filesPeerSlot);
    rig.nameLane (filesPeerSlot, "Bea");
    const auto beaFile = peerFile (2 * ft::partBytes + 7, 1, "bea.wav", 2);
    share (*bea, beaFile);
    ASSERT_EQ (rows(), std::vector<juce::String> { "2|Bea|bea.wav|complete" });
    const auto beaOutcome = filesStage (processor, 1);
    EXPECT_TRUE (beaOutcome.first) << beaOutcome.second;
    EXPECT_EQ (stagedBytes (processor, 1), beaFile.content);
    // What was rebuilt of Ann's file stays where the user may have dragged it from.
    EXPECT_TRUE (annCopy.existsAsFile());
}

TEST (PeerFiles, ALargeFileAtTheSmallestCacheKeepsEveryPartUntilItIsRebuilt)
{
    // 50 MB of cache gives each peer lane's store 10 MB: a 24 MB file overflows it while it arrives.
    engine::writeCacheMaxMb (engine::settingsFile(), 50);
    ConnectivityRig rig;
    engine::settingsFile().removeValue (engine::settings_keys::cacheMaxMB);
    auto& processor = rig.processor;
    auto* link = rig.connect (filesPeerSlot);
    processor.getPeerSlots().withSlot ((int) filesPeerSlot,
                                       [&] (engine::PeerSlot& peer) { processor.configurePeerSlotPlayback (peer); });
    std::int64_t budget = 0;
    processor.getPeerSlots().withStore ((int) filesPeerSlot,
                                        [&] (engine::ChunkStore& store) { budget = store.getByteBudget(); });
    ASSERT_EQ (budget, 10 * 1048576);
    ASSERT_TRUE (pumpUntil ([&] { return processor.isProjectCacheLoaded(); }));

    auto file = peerFile (24 * 1048576, 11, "stems.zip", 3);
    link->receive (wire::encodeFileOffer (file.manifest));
    for (auto& part : file.parts)
        processor.getPeerSlots().withStore ((int) filesPeerSlot, [&part] (engine::ChunkStore& store)
                                            { store.put (std::move (part), false); });
    // Beats of the peer's take that arrive afterwards still make room by eviction.
    for (int beat = 0; beat < 4; ++beat)
        rig.cacheChunk (filesPeerSlot, beat);

    const auto outcome = filesStage (processor, 11);
    EXPECT_TRUE (outcome.first) << outcome.second;
    EXPECT_EQ (stagedBytes (processor, 11), file.content);
}

} // namespace
} // namespace kestrove::rewrite::testing
