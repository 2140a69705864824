// Session chat and shared files between whole instances (tools/sessionpeer) in network namespaces, paired by
// pasted links: A hosts the Hub and one track instance of its DAW project, B and C are peers of A. Files travel
// byte for byte both ways (peer to the Hub and its track; the Hub's track to the peers), chat lines reach every
// instance but their writer, and a hostile peer's malformed offers, chat lines and spoiled parts are refused
// without harm.

#include "support/SessionLab.h"

#include "engine/chunks/ChunkMessage.h"
#include "engine/chunks/FileReassembly.h"
#include "engine/wire/WireProtocol.h"

#include <juce_cryptography/juce_cryptography.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <random>

namespace kestrove::rewrite::testing
{
namespace
{
namespace ft = engine::filetransfer;
namespace wire = engine::WireProtocol;
constexpr int filesLineWaitMs = SessionLab::lineWaitMs;
constexpr int transferWaitMs = 180000;
constexpr int lookMs = 250;

struct ChatDriverLab : SessionLab
{
    explicit ChatDriverLab (const juce::StringArray& hosts) : SessionLab (TAVORINE_SESSIONPEER_EXE, hosts) {}

    LabProcess& start (const juce::String& host, const juce::StringArray& arguments = {})
    {
        auto& driver = SessionLab::start (host, arguments);
        EXPECT_TRUE (started (host)) << "the driver in " << host << " did not start";
        return driver;
    }
};

/** Whether a line starting with the text was printed (earlier or within the bound). */
bool saw (LabProcess& driver, const juce::String& text, int timeoutMs = filesLineWaitMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    for (;;)
    {
        for (const auto& line : driver.seenLines())
            if (line.startsWith (text))
                return true;
        if (juce::Time::getMillisecondCounter() >= deadline)
            return false;
        driver.collect (lookMs);
    }
}

int countSeen (LabProcess& driver, const juce::String& text)
{
    int count = 0;
    for (const auto& line : driver.seenLines())
        count += line.contains (text) ? 1 : 0;
    return count;
}

/** What a command to the driver's instance starts with (track 0: its own instance), and its answers. */
juce::String commandPrefix (int track)
{
    return track == 0 ? juce::String() : "@" + juce::String (track) + " ";
}

juce::String answerPrefix (int track)
{
    return track == 0 ? juce::String() : "track=" + juce::String (track) + " ";
}

/** The fields of the file row of that name, from a fresh "files" listing of the instance. */
std::map<juce::String, juce::String> fileRow (LabProcess& driver, int track, const juce::String& name)
{
    const auto prefix = answerPrefix (track);
    driver.writeLine (commandPrefix (track) + "files");
    if (driver.waitForLine (prefix + "files=", filesLineWaitMs).isEmpty())
        return {};
    const auto& lines = driver.seenLines();
    for (int i = lines.size() - 2; i >= 0 && ! lines[i].startsWith (prefix + "files="); --i)
        if (lines[i].startsWith (prefix + "file id=") && lines[i].endsWith (" name=" + name))
            return fieldsOf (lines[i].fromFirstOccurrenceOf (prefix, false, false));
    return {};
}

/** Lists until the named file is whole on the instance; its id, 0 when no part of it arrived for timeoutMs (a
    starved machine moves a large file slowly, and only a transfer that stopped is a failure). */
int waitForWholeFile (LabProcess& driver, int track, const juce::String& name, int timeoutMs = transferWaitMs)
{
    auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    int partsHere = -1;
    for (;;)
    {
        auto row = fileRow (driver, track, name);
        if (row["complete"] == "1")
            return row["id"].getIntValue();
        if (const auto here = row["here"].getIntValue(); here > partsHere)
        {
            partsHere = here;
            deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        }
        if (juce::Time::getMillisecondCounter() >= deadline)
        {
            std::printf ("[ stalled  ] %s: %d parts here, none more for %d ms\n", name.toRawUTF8(), partsHere,
                         timeoutMs);
            return 0;
        }
        driver.collect (lookMs * 4);
    }
}

juce::String sha256Of (const juce::File& file)
{
    return juce::SHA256 (file).toHexString();
}

juce::File seededFile (const juce::File& folder, const juce::String& name, std::size_t size, unsigned seed)
{
    juce::MemoryBlock bytes (size);
    std::mt19937 random (seed);
    auto* data = static_cast<std::uint32_t*> (bytes.getData());
    for (std::size_t i = 0; i < size / 4; ++i)
        data[i] = random();
    const auto file = folder.getChildFile (name);
    file.replaceWithData (bytes.getData(), bytes.getSize());
    return file;
}

/** Saves the file on the instance and waits for the outcome; true when it was written. */
bool save (LabProcess& driver, int track, int id, const juce::File& target)
{
    driver.writeLine (commandPrefix (track) + "save " + juce::String (id) + " " + target.getFullPathName());
    return saw (driver, answerPrefix (track) + "hook=attachmentSaved id=" + juce::String (id) + " ok=1",
                transferWaitMs);
}

juce::StringArray partialFilesUnder (const juce::File& folder)
{
    juce::StringArray names;
    for (const auto& file : folder.findChildFiles (juce::File::findFiles, true, "*.kspart"))
        names.add (file.getFullPathName());
    return names;
}

juce::String hex (const juce::MemoryBlock& message)
{
    return juce::String::toHexString (message.getData(), (int) message.getSize(), 0);
}

TEST (SessionPeerChatFiles, FilesAndChatReachEveryInstanceThroughTheHub)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    ChatDriverLab lab ({ "a", "b", "c" });
    ASSERT_TRUE (lab.ready());
    TempDir files { "tavorine-shared" };
    auto& a = lab.start ("a", { "--tracks", "silence,silence" });
    auto& b = lab.start ("b");
    auto& c = lab.start ("c");
    ASSERT_TRUE (SessionLab::pair (a, b));
    ASSERT_TRUE (SessionLab::pair (a, c));
    ASSERT_TRUE (SessionLab::waitForState (
        a, [] (auto& s) { return s["connected"] == "2"; }, filesLineWaitMs));

    // A file of B: whole on A (the Hub), then through the Hub on A's track.
    const auto fromB = seededFile (files.path(), "fromb.bin", 12 * 1048576, 21);
    b.writeLine ("share " + fromB.getFullPathName());
    ASSERT_TRUE (saw (b, "hook=fileShared ok=1")) << lab.logOf ("b");
    const auto onA = waitForWholeFile (a, 0, "fromb.bin");
    ASSERT_GT (onA, 0) << lab.logOf ("a");
    ASSERT_TRUE (save (a, 0, onA, files.path().getChildFile ("a-fromb.bin")));
    EXPECT_EQ (sha256Of (files.path().getChildFile ("a-fromb.bin")), sha256Of (fromB));
    const auto onTrack = waitForWholeFile (a, 1, "fromb.bin");
    ASSERT_GT (onTrack, 0);
    ASSERT_TRUE (save (a, 1, onTrack, files.path().getChildFile ("t-fromb.bin")));
    EXPECT_EQ (sha256Of (files.path().getChildFile ("t-fromb.bin")), sha256Of (fromB));

    // A file of A's track: handed to the Hub, offered to both peers.
    const auto fromTrack = seededFile (files.path(), "fromtrack.bin", 3 * 131072 + 5, 22);
    a.writeLine ("@1 share " + fromTrack.getFullPathName());
    ASSERT_TRUE (saw (a, "track=1 hook=fileShared ok=1"));
    for (auto* peer : { &b, &c })
    {
        const auto id = waitForWholeFile (*peer, 0, "fromtrack.bin");
        ASSERT_GT (id, 0);
        const auto target = files.path().getChildFile ("copy-" + juce::String (peer == &b ? "b" : "c") + ".bin");
        ASSERT_TRUE (save (*peer, 0, id, target));
        EXPECT_EQ (sha256Of (target), sha256Of (fromTrack));
    }

    // Chat: the track's line everywhere but on the track (peers name it after A's lane); B's line on A, listed
    // there with B's slot, and on A's track as relayed.
    a.writeLine ("@1 chat from the track 4");
    ASSERT_TRUE (saw (a, "track=1 chat status=1"));
    EXPECT_TRUE (saw (a, "hook=chatLine slot=6 bar=4 author=a-1 text=from the track"));
    EXPECT_TRUE (saw (b, "hook=chatLine slot=6 bar=4 author=a text=from the track"));
    EXPECT_TRUE (saw (c, "hook=chatLine slot=6 bar=4 author=a text=from the track"));
    b.writeLine ("chat hello from b");
    ASSERT_TRUE (saw (b, "chat status=1"));
    EXPECT_TRUE (saw (a, "hook=chatLine slot=6 bar=-1 author=b text=hello from b")) << lab.logOf ("a") << "\n"
                                                                                    << lab.logOf ("b");
    EXPECT_TRUE (saw (a, "track=1 hook=chatLine slot=6 bar=-1 author=b text=hello from b"));
    a.writeLine ("chat list");
    ASSERT_FALSE (a.waitForLine ("lines=", filesLineWaitMs).isEmpty());
    EXPECT_EQ (countSeen (a, "slot=1 mine=0 status=1 bar=-1 author=b text=hello from b"), 1);
    b.writeLine ("chat list");
    ASSERT_FALSE (b.waitForLine ("lines=", filesLineWaitMs).isEmpty());
    EXPECT_EQ (countSeen (b, "text=hello from b"), 1) << "listed as its own, and no hook echoed it back";
    EXPECT_EQ (countSeen (c, "text=hello from b"), 0) << "a peer's line is not relayed to other peers";

    // Quitting while B's next file is still on its way leaves no partial file and no thread behind.
    const auto late = seededFile (files.path(), "late.bin", 12 * 1048576, 23);
    b.writeLine ("share " + late.getFullPathName());
    ASSERT_TRUE (saw (b, "hook=fileShared ok=1"));
    for (auto* driver : { &a, &b, &c })
    {
        driver->writeLine ("quit");
        const auto quitLine = driver->waitForLine ("quit ", filesLineWaitMs);
        const auto exitCode = driver->waitForExit (filesLineWaitMs);
        driver->collect (lookMs); // whatever it said last
        EXPECT_EQ (fieldsOf (quitLine)["ownThreads"], "0") << quitLine;
        EXPECT_EQ (exitCode, 0) << outputTail (*driver);
    }
    for (const auto* host : { "a", "b", "c" })
        EXPECT_TRUE (partialFilesUnder (lab.fileOf (host, "")).isEmpty()) << host;
    EXPECT_TRUE (partialFilesUnder (files.path()).isEmpty());
}

TEST (SessionPeerChatFiles, AHostilePeersOffersLinesAndPartsAreRefusedWithoutHarm)
{
    SKIP_WITHOUT_NETWORK_NAMESPACES();
    ChatDriverLab lab ({ "a", "h" });
    ASSERT_TRUE (lab.ready());
    auto& a = lab.start ("a");
    auto& h = lab.start ("h");
    ASSERT_TRUE (SessionLab::pair (a, h));
    ASSERT_TRUE (SessionLab::waitForState (
        a, [] (auto& s) { return s["connected"] == "1"; }, filesLineWaitMs));

    const auto offer = [] (std::uint16_t streamId, std::uint64_t size, std::uint32_t parts, const std::string& name)
    {
        juce::MemoryBlock message;
        const auto put = [&message] (std::uint64_t value, int width)
        {
            for (int i = 0; i < width; ++i)
            {
                const auto byte = (std::uint8_t) (value >> (8 * i));
                message.append (&byte, 1);
            }
        };
        put (13, 1);
        put (2, 1);
        put (streamId, 2);
        put (size, 8);
        put (parts, 4);
        put (99, 8);
        put (name.size(), 2);
        message.append (name.data(), name.size());
        return message;
    };
    // Two offers of three parts: one whose parts are each consistent but spoil the whole file, one never sent.
    juce::MemoryBlock content (2 * 131072 + 10);
    std::mt19937 random (9);
    for (std::size_t i = 0; i < content.getSize(); ++i)
        content[i] = (char) random();
    ft::Manifest spoiled;
    spoiled.streamId = 50;
    spoiled.size = (std::int64_t) content.getSize();
    spoiled.parts = ft::partCountForSize (spoiled.size);
    spoiled.hash = engine::fnv1a64 (content.getData(), content.getSize());
    spoiled.name = "spoiled.bin";
    content[131072 + 3] ^= 1;
    auto missing = spoiled;
    missing.streamId = 51;
    missing.name = "missing.bin";
    h.writeLine ("raw " + hex (wire::encodeFileOffer (spoiled)));
    h.writeLine ("raw " + hex (wire::encodeFileOffer (missing)));
    for (int index = 0; index < spoiled.parts; ++index)
    {
        engine::Chunk part;
        part.key = ft::filePartKey (0, spoiled.streamId, index);
        const auto bytes = ft::expectedPartBytes (spoiled, index);
        part.payload.append (static_cast<const char*> (content.getData()) + (std::size_t) index * 131072,
                             (std::size_t) bytes);
        part.contentHash = engine::fnv1a64 (part.payload.getData(), part.payload.getSize());
        h.writeLine ("raw " + hex (engine::encodeChunkMessage (part)));
    }
    const std::vector<juce::MemoryBlock> refused {
        offer (5, 268435457, 2049, "big.bin"),
        offer (5, 131073, 1, "count.bin"),
        offer (0, 10, 1, "zero.bin"),
        offer (5, 10, 1, "dir/name.bin"),
        offer (5, 10, 1, std::string ("nul\0.bin", 8)),
        offer (5, 10, 1, "bad\xff.bin"),
        offer (5, 10, 1, std::string (256, 'n')),
    };
    for (const auto& message : refused)
        h.writeLine ("raw " + hex (message));
    // A flood of well-formed offers: the lane keeps at most its share of the ledger.
    for (std::uint16_t stream = 100; stream < 400; ++stream)
        h.writeLine ("raw " + hex (offer (stream, 10, 1, "f" + std::to_string (stream) + ".bin")));
    // Chat lines that lie about their length.
    h.writeLine ("raw 08020100000021037878");
    h.writeLine ("raw 0802010000000500787878");

    h.writeLine ("state");
    ASSERT_FALSE (h.waitForLine ("state ", filesLineWaitMs).isEmpty());
    // The answer to "state" says only that the hostile peer sent everything, not that A has taken it in: A is
    // looked at once the spoiled file's parts are all there (whole by count; its check comes when it is staged).
    ASSERT_GT (waitForWholeFile (a, 0, "spoiled.bin"), 0) << lab.logOf ("a");

    // What A kept: the lane's 32 files at most, none of the malformed ones, no chat line.
    const auto listed = [&a]
    {
        a.writeLine ("files");
        return a.waitForLine ("files=", filesLineWaitMs).fromFirstOccurrenceOf ("files=", false, false).getIntValue();
    };
    EXPECT_LE (listed(), 32);
    for (const auto* name : { "big.bin", "count.bin", "zero.bin", "dir/name.bin" })
        EXPECT_TRUE (fileRow (a, 0, name).empty()) << name;
    EXPECT_EQ (countSeen (a, "hook=chatLine"), 0);

    // The spoiled file fails its check; the one never sent is still on its way; nothing is written.
    const auto outcome = [&a] (const juce::String& name)
    {
        const auto id = fileRow (a, 0, name)["id"];
        if (id.isEmpty())
            return juce::String ("not listed");
        a.writeLine ("stage " + id);
        const auto line = a.waitForLine ("hook=attachmentStaged id=" + id, transferWaitMs);
        return line.fromFirstOccurrenceOf (" text=", false, false);
    };
    const auto spoiledOutcome = outcome ("spoiled.bin");
    const auto missingOutcome = outcome ("missing.bin");
    EXPECT_EQ (spoiledOutcome, "Transfer failed verification - ask the sender to re-share");
    EXPECT_EQ (missingOutcome, "Still receiving - try again when the transfer completes");
    EXPECT_TRUE (partialFilesUnder (lab.fileOf ("a", "")).isEmpty());

    // A still answers, and ends cleanly.
    EXPECT_EQ (SessionLab::state (a)["connected"], "1");
    for (auto* driver : { &a, &h })
    {
        driver->writeLine ("quit");
        EXPECT_EQ (driver->waitForExit (filesLineWaitMs), 0) << outputTail (*driver);
    }
}

} // namespace
} // namespace kestrove::rewrite::testing
