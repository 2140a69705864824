// Two whole instances (tools/sessionpeer), each in its own network namespace and signed in through the account
// provider's environment, with the stand-in cloud in a third namespace reached through loopback forwarders. They
// never link to each other: A's takes travel through the cloud only. On the real clock, every wait bounded. The
// worker offers a take 45 s after it last changed and waits up to 16 s to fill a batch; the drivers run their
// workers' clocks four times as fast (the settle and batch rules have their own tests on a hand-driven clock), so
// each upload below takes about 15 s instead of a minute. A MIDI block still changes on every beat (half a second)
// while it is recorded, far inside the 11 s it must stand still before it is offered.

#include "support/CloudStandIn.h"
#include "support/LoopbackForwarder.h"
#include "support/SessionLab.h"
#include "support/TrustedHttps.h"
#include "support/WaitUntil.h"

#include "engine/chunks/ChunkFile.h"
#include "engine/chunks/ChunkMessage.h"
#include "engine/cloud/CloudIdentifiers.h"
#include "projectcache/CacheRoot.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <iterator>
#include <map>
#include <set>

namespace kestrove::rewrite::testing
{
namespace
{
constexpr const char* endBearer = "tok-cloud-e2e";
constexpr int lineWaitMs = SessionLab::lineWaitMs;
// Settling (45 s), a short batch's wait (16 s) and a retry after a restart (up to a few seconds) on the wall clock,
// as bounds for a loaded machine.
constexpr int uploadWaitMs = 180000;
constexpr int downloadWaitMs = labWaitMs;
// Each test uploads two or three times; the trusted child gets the time ctest grants the whole test.
constexpr int childTimeoutMs = 870000;
constexpr const char* cloudClockRate = "4";

/** The chunk messages of the current takes in the cache folders of that name under a settings folder. */
std::map<juce::String, juce::MemoryBlock> chunkMessagesUnder (const juce::File& folder, const juce::String& lane)
{
    std::map<juce::String, juce::MemoryBlock> messages;
    for (const auto& file :
         folder.findChildFiles (juce::File::findFiles, true, juce::String ("*") + engine::ChunkFile::extension))
    {
        if (! engine::isCurrentTakeFile (file) || file.getParentDirectory().getFileName() != lane)
            continue;
        juce::MemoryBlock bytes;
        file.loadFileAsData (bytes);
        if (bytes.getSize() > engine::ChunkFile::headerBytes)
            messages[file.getFileName()] =
                juce::MemoryBlock (static_cast<const char*> (bytes.getData()) + engine::ChunkFile::headerBytes,
                                   bytes.getSize() - engine::ChunkFile::headerBytes);
    }
    return messages;
}

/** A lane's chunk message as its uploader sent it: B keeps the chunk under its peer lane's number. */
juce::MemoryBlock asUploaded (const juce::MemoryBlock& message)
{
    engine::Chunk chunk;
    if (! engine::decodeChunkMessage (message.getData(), message.getSize(), chunk))
        return {};
    chunk.key.peer = 0;
    return engine::encodeChunkMessage (chunk);
}

std::vector<CloudStandIn::Request> storageRequests (CloudStandIn& standIn, const juce::String& method)
{
    std::vector<CloudStandIn::Request> found;
    for (auto& request : standIn.requests())
        if (request.server == "storage" && request.method == method)
            found.push_back (std::move (request));
    return found;
}

std::set<juce::String> pathsOf (const std::vector<CloudStandIn::Request>& requests)
{
    std::set<juce::String> paths;
    for (const auto& request : requests)
        paths.insert (request.path());
    return paths;
}

/** The contents the storage requests were for: a presigned path ends in the content hash. */
std::set<juce::String> contentsOf (const std::vector<CloudStandIn::Request>& requests)
{
    std::set<juce::String> hashes;
    for (const auto& request : requests)
        hashes.insert (request.path().fromLastOccurrenceOf ("/", false, false));
    return hashes;
}

/** The lab: drivers for A and B, the stand-in in its own namespace, a forwarder to it beside each driver. Made
    in the trusted child only. */
struct CloudLab
{
    SessionLab lab { TAVORINE_SESSIONPEER_EXE, { "a", "b", "cloud" } };
    TempDir cloudData { "tavorine-cloud-e2e" };
    TempDir states { "tavorine-cloud-e2e-states" };
    std::unique_ptr<CloudStandIn> standIn;
    std::unique_ptr<LoopbackForwarder> forwarderA, forwarderB;
    juce::StringPairArray signedIn;
    int apiPort = 0, storagePort = 0;
    /** The account announces placements and upload attempts (the stand-in's default) instead of none. */
    bool placementProtocol = false;

    /** The stand-in on its ports (any free ones the first time) over the same data folder; the forwarders are
        made once and stay. */
    bool startCloud()
    {
        standIn = std::make_unique<CloudStandIn> (TrustedHttps::material().trusted, cloudData.path(), lab.network(),
                                                  "cloud", true, apiPort, storagePort);
        if (! standIn->ready())
            return false;
        // An account without the placement protocol: bound projects sync through the session worker's own path.
        const auto accountId = standIn->account (endBearer);
        if (! placementProtocol)
            standIn->command (juce::JSON::parse (R"({"cmd":"capabilities","accountId":)" + juce::String (accountId) +
                                                 R"(,"capabilities":{}})"));
        if (forwarderA != nullptr)
            return true;
        apiPort = standIn->apiPort();
        storagePort = standIn->storagePort();
        const std::vector<int> ports { apiPort, storagePort };
        forwarderA = std::make_unique<LoopbackForwarder> (lab.network(), "a", "cloud", ports);
        forwarderB = std::make_unique<LoopbackForwarder> (lab.network(), "b", "cloud", ports);
        signedIn.set ("TAVORINE_CLOUD_API_BASE", standIn->apiOrigin());
        signedIn.set ("TAVORINE_ACCOUNT_BEARER", endBearer);
        signedIn.set ("TAVORINE_ACCOUNT_IDENTITY", "ann");
        return forwarderA->ready() && forwarderB->ready();
    }

    juce::File state (const juce::String& host) const { return states.path().getChildFile (host + ".state"); }

    /** A driver of the host, signed in; with a saved state it restores it (and with it the project binding and
        the cache of that project). */
    LabProcess* start (const juce::String& host, juce::StringArray arguments, bool restore)
    {
        arguments.addArray ({ "--stop", "0", "--cloud-clock-rate", cloudClockRate });
        auto* driver = &lab.start (host, arguments, signedIn);
        if (! lab.started (host))
            return nullptr;
        if (restore && ! command (*driver, "restore " + state (host).getFullPathName(), "restored="))
            return nullptr;
        // A take recorded before the instance has its account's answer belongs to no account and stays local:
        // nothing records until the recordings' ownership is bound to the signed-in account.
        if (! SessionLab::waitForState (*driver, [] (auto& s) { return s["owned"] == "1"; }, lineWaitMs))
            return nullptr;
        return driver;
    }

    bool save (LabProcess& driver, const juce::String& host)
    {
        return command (driver, "save " + state (host).getFullPathName(), "saved=");
    }

    static bool quit (LabProcess& driver)
    {
        driver.writeLine ("quit");
        return driver.waitForExit (lineWaitMs) == 0;
    }

    static bool command (LabProcess& driver, const juce::String& line, const juce::String& answer)
    {
        driver.writeLine (line);
        return driver.waitForLine (answer, lineWaitMs).isNotEmpty();
    }

    /** The contents of the host's current own takes (16 hex digits each), and its MIDI takes. */
    std::set<juce::String> ownContents (const juce::String& host, std::vector<engine::Chunk>* midi = nullptr)
    {
        std::set<juce::String> hashes;
        for (const auto& [name, message] : chunkMessagesUnder (lab.fileOf (host, {}), cache_layout::ownFolderName))
        {
            engine::Chunk chunk;
            if (! engine::decodeChunkMessage (message.getData(), message.getSize(), chunk))
                continue;
            hashes.insert (engine::toHex64 (chunk.contentHash));
            if (midi != nullptr && chunk.key.streamType == engine::streamTypeByte (engine::StreamType::midi))
                midi->push_back (chunk);
        }
        return hashes;
    }

    /** ownContents once the host's own folder holds at least `files` take files: the store counts a take before
        its disk writer has written it, which a loaded machine can leave behind by seconds. */
    std::set<juce::String> settledOwnContents (const juce::String& host, int files,
                                               std::vector<engine::Chunk>* midi = nullptr)
    {
        const auto folder = lab.fileOf (host, {});
        EXPECT_TRUE (waitUntil (
            [&] { return (int) chunkMessagesUnder (folder, cache_layout::ownFolderName).size() >= files; },
            lineWaitMs))
            << host << " wrote fewer than " << files << " take files";
        return ownContents (host, midi);
    }

    /** A solo take over the beats; how many chunks the own store holds once it settled (0 when it did not). */
    static int record (LabProcess& driver, int fromBeat, int toBeat, int atLeast)
    {
        if (! command (driver, "gate solo", "gate=open") ||
            ! command (driver, "play " + juce::String (fromBeat) + " " + juce::String (toBeat), "play="))
            return 0;
        return SessionLab::takeOf (driver, atLeast);
    }

    /** The own store holds that many takes again: a restore loads them from the cache behind its answer. */
    static bool ownTakes (LabProcess& driver, int takes)
    {
        return SessionLab::waitForState (
            driver, [&] (auto& s) { return s["chunksOwn"].getIntValue() == takes; }, lineWaitMs);
    }

    /** The worker says it is up to date with at least that many chunks uploaded in this run; every status text
        it showed meanwhile goes into seen. */
    static bool allUploaded (LabProcess& driver, int uploads, juce::StringArray* seen = nullptr)
    {
        return SessionLab::waitForState (
            driver,
            [&] (auto& s)
            {
                if (seen != nullptr)
                    seen->addIfNotAlreadyThere (s["sync"]);
                return s["uploaded"].getIntValue() >= uploads && s["sync"] == "Up_to_date";
            },
            uploadWaitMs);
    }

    /** B's primary peer lane holds this many chunks and its worker is up to date. */
    static bool laneHolds (LabProcess& driver, int chunks)
    {
        return SessionLab::waitForState (
            driver,
            [&] (auto& s) { return s["chunks" + s["primary"]].getIntValue() == chunks && s["sync"] == "Up_to_date"; },
            downloadWaitMs);
    }

    /** Every current take of A's own folder is in B's primary lane as A sent it, byte for byte; what kinds of
        chunk those were. */
    std::set<juce::String> expectSameTakes (int primarySlot)
    {
        const auto own = chunkMessagesUnder (lab.fileOf ("a", {}), cache_layout::ownFolderName);
        const auto laneFolder = cache_layout::peerFolderPrefix + juce::String (primarySlot);
        // The lane's files are written behind its store.
        waitUntil ([&] { return chunkMessagesUnder (lab.fileOf ("b", {}), laneFolder).size() >= own.size(); },
                   lineWaitMs);
        const auto lane = chunkMessagesUnder (lab.fileOf ("b", {}), laneFolder);
        std::set<juce::String> ownMessages, laneMessages, kinds;
        for (const auto& [name, message] : own)
        {
            ownMessages.insert (message.toBase64Encoding());
            engine::Chunk chunk;
            if (engine::decodeChunkMessage (message.getData(), message.getSize(), chunk))
                kinds.insert (chunk.key.streamType == engine::streamTypeByte (engine::StreamType::midi) ? "midi"
                              : chunk.lossless                                                          ? "flac"
                                                                                                        : "opus");
        }
        for (const auto& [name, message] : lane)
            laneMessages.insert (asUploaded (message).toBase64Encoding());
        EXPECT_FALSE (ownMessages.empty());
        EXPECT_EQ (ownMessages, laneMessages);
        return kinds;
    }
};

/** A fresh state line of the driver, for a failure's message. */
std::string stateOf (LabProcess& driver)
{
    juce::String text;
    for (const auto& [key, value] : SessionLab::state (driver))
        text << key << "=" << value << " ";
    return text.toStdString();
}

TEST (CloudSyncEndToEnd, TakesReachTheOtherComputerByteForByteAndOnce)
{
    if (! TrustedHttps::enterChild())
    {
        TrustedHttps::runCurrentTestInChild (childTimeoutMs);
        return;
    }
    if (const auto why = NetNamespaces::unavailableReason(); why.isNotEmpty())
        GTEST_SKIP() << "skipped: " << why;
    CloudLab cloud;
    ASSERT_TRUE (cloud.lab.ready());
    ASSERT_TRUE (cloud.startCloud()) << (cloud.standIn != nullptr ? cloud.standIn->startupOutput() : juce::String());

    // A records 32 beats with a note on each: the first 8 in Opus, then (a driver's codec is fixed for its run)
    // the rest in FLAC after a restart on the same folders. The two 16-beat MIDI blocks hold the same pattern.
    auto* a = cloud.start ("a", { "--codec", "opus", "--noise", "7", "--beat-notes" }, false);
    ASSERT_NE (a, nullptr);
    const auto firstRun = CloudLab::record (*a, 0, 8, 8);
    ASSERT_GE (firstRun, 8);
    ASSERT_TRUE (cloud.save (*a, "a"));
    ASSERT_TRUE (CloudLab::quit (*a));
    a = cloud.start ("a", { "--codec", "flac", "--noise", "8", "--beat-notes" }, true);
    ASSERT_NE (a, nullptr);
    ASSERT_TRUE (CloudLab::ownTakes (*a, firstRun)) << "the first run's takes did not come back";
    const auto takes = CloudLab::record (*a, 8, 32, 34);
    ASSERT_GE (takes, 34);
    std::vector<engine::Chunk> midi;
    auto contents = cloud.settledOwnContents ("a", takes, &midi);
    std::map<int, std::uint64_t> blocks;
    for (const auto& chunk : midi)
        blocks[chunk.key.tickStart] = chunk.contentHash;
    ASSERT_EQ (blocks.count (0), 1u);
    ASSERT_EQ (blocks.count (16 * 960), 1u);
    EXPECT_EQ (blocks[0], blocks[16 * 960]) << "the same pattern in both blocks";

    // Its worker creates the project, binds it and commits every take. Each content is PUT once; how long the
    // first run's MIDI block stood before the second run changed it decides whether that version went too.
    ASSERT_TRUE (CloudLab::allUploaded (*a, (int) contents.size())) << stateOf (*a) << cloud.lab.logOf ("a");
    const auto projectId = SessionLab::state (*a)["project"];
    ASSERT_TRUE (projectId.isNotEmpty());
    ASSERT_TRUE (cloud.save (*a, "a"));
    const auto puts = storageRequests (*cloud.standIn, "PUT");
    EXPECT_EQ (puts.size(), pathsOf (puts).size()) << "a content PUT twice";
    const auto put = contentsOf (puts);
    EXPECT_TRUE (std::includes (put.begin(), put.end(), contents.begin(), contents.end()));
    EXPECT_LE (put.size(), contents.size() + 1);

    // B restores a host state that binds the project and gets A's current takes in its primary peer lane, the
    // pattern under both its keys, each content fetched once and no superseded one.
    cloud.state ("a").copyFileTo (cloud.state ("b"));
    auto* b = cloud.start ("b", {}, true);
    ASSERT_NE (b, nullptr);
    ASSERT_TRUE (CloudLab::laneHolds (*b, takes)) << stateOf (*b) << cloud.lab.logOf ("b");
    auto stateB = SessionLab::state (*b);
    EXPECT_EQ (stateB["project"], projectId);
    const auto primary = stateB["primary"].getIntValue();
    ASSERT_GE (primary, 1);
    EXPECT_EQ (cloud.expectSameTakes (primary), (std::set<juce::String> { "flac", "midi", "opus" }));
    auto gets = storageRequests (*cloud.standIn, "GET");
    EXPECT_EQ (gets.size(), pathsOf (gets).size()) << "a content fetched twice";
    EXPECT_EQ (contentsOf (gets), contents);

    // Played at their beats: while B's transport crossed beat k, its lane's mixer held the chunk of beat k.
    ASSERT_TRUE (CloudLab::command (*b, "play 0 16", "play="));
    ASSERT_TRUE (SessionLab::waitForState (
        *b, [] (auto& s) { return s["playing"] == "0" && s["beat"].getDoubleValue() >= 16.0; }, lineWaitMs));
    b->writeLine ("times");
    std::set<int> heldBeats;
    const auto held = fieldsOf (b->waitForLine ("times", lineWaitMs))["held" + juce::String (primary)];
    for (const auto& item : juce::StringArray::fromTokens (held, ",", ""))
        heldBeats.insert (item.upToFirstOccurrenceOf (":", false, false).getIntValue());
    for (int beat = 0; beat < 16; ++beat)
        EXPECT_EQ (heldBeats.count (beat), 1u) << "beat " << beat << " of " << held;
    ASSERT_TRUE (CloudLab::quit (*b));

    // A starts again on its folders and state: its own takes, all in the cloud, never come back to it as a
    // partner's. Then it records the first beats again.
    ASSERT_TRUE (CloudLab::quit (*a));
    a = cloud.start ("a", { "--codec", "flac", "--noise", "9", "--beat-notes" }, true);
    ASSERT_NE (a, nullptr);
    ASSERT_TRUE (CloudLab::ownTakes (*a, takes)) << stateOf (*a);
    ASSERT_TRUE (CloudLab::allUploaded (*a, 0)) << stateOf (*a) << cloud.lab.logOf ("a");
    auto stateA = SessionLab::state (*a);
    EXPECT_EQ (stateA["downloaded"], "0") << stateOf (*a);
    EXPECT_EQ (stateA["chunks" + stateA["primary"]], "0") << stateOf (*a);
    const auto takesNow = CloudLab::record (*a, 0, 4, takes);
    ASSERT_GE (takesNow, takes);
    const auto rerecorded = cloud.settledOwnContents ("a", takesNow);
    std::set<juce::String> fresh;
    std::set_difference (rerecorded.begin(), rerecorded.end(), contents.begin(), contents.end(),
                         std::inserter (fresh, fresh.begin()));
    ASSERT_GE (fresh.size(), 4u) << "the four beats are new takes";
    ASSERT_TRUE (CloudLab::allUploaded (*a, (int) fresh.size())) << stateOf (*a) << cloud.lab.logOf ("a");

    // B started again on its folders plays the new takes, and fetches those and nothing it holds.
    b = cloud.start ("b", {}, true);
    ASSERT_NE (b, nullptr);
    ASSERT_TRUE (SessionLab::waitForState (
        *b, [&] (auto& s) { return s["downloaded"].getIntValue() >= (int) fresh.size(); }, downloadWaitMs))
        << stateOf (*b) << cloud.lab.logOf ("b");
    ASSERT_TRUE (CloudLab::laneHolds (*b, takesNow)) << stateOf (*b) << cloud.lab.logOf ("b");
    cloud.expectSameTakes (primary);
    gets = storageRequests (*cloud.standIn, "GET");
    EXPECT_EQ (gets.size(), pathsOf (gets).size()) << "a content fetched twice";
    std::set<juce::String> fetched;
    const auto all = contentsOf (gets);
    std::set_difference (all.begin(), all.end(), contents.begin(), contents.end(),
                         std::inserter (fetched, fetched.begin()));
    EXPECT_EQ (fetched, fresh);

    EXPECT_TRUE (CloudLab::quit (*a));
    EXPECT_TRUE (CloudLab::quit (*b));
}

TEST (CloudSyncEndToEnd, UploadsSurviveAStandInRestartAndAKilledInstance)
{
    if (! TrustedHttps::enterChild())
    {
        TrustedHttps::runCurrentTestInChild (childTimeoutMs);
        return;
    }
    if (const auto why = NetNamespaces::unavailableReason(); why.isNotEmpty())
        GTEST_SKIP() << "skipped: " << why;
    CloudLab cloud;
    ASSERT_TRUE (cloud.lab.ready());
    ASSERT_TRUE (cloud.startCloud()) << (cloud.standIn != nullptr ? cloud.standIn->startupOutput() : juce::String());
    const auto holdPuts = R"({"server":"storage","method":"PUT","hold":true})";

    // The stand-in goes away under a held PUT: A shows its back-off while the cloud is down, then finishes once
    // it is back on the same ports and data.
    cloud.standIn->knob (holdPuts);
    auto* a = cloud.start ("a", { "--codec", "opus", "--noise", "7" }, false);
    ASSERT_NE (a, nullptr);
    const auto firstTakes = CloudLab::record (*a, 0, 4, 4);
    ASSERT_GE (firstTakes, 4);
    ASSERT_TRUE (cloud.save (*a, "a"));
    ASSERT_TRUE (waitUntil ([&] { return cloud.standIn->held() > 0; }, uploadWaitMs)) << cloud.lab.logOf ("a");
    cloud.standIn.reset();
    ASSERT_TRUE (SessionLab::waitForState (
        *a, [] (auto& s) { return s["sync"].startsWith ("Retrying_in_"); }, lineWaitMs))
        << cloud.lab.logOf ("a");
    ASSERT_TRUE (cloud.startCloud()) << cloud.standIn->startupOutput();
    ASSERT_TRUE (CloudLab::allUploaded (*a, firstTakes)) << stateOf (*a) << cloud.lab.logOf ("a");
    ASSERT_TRUE (cloud.save (*a, "a"));

    // A dies (kill -9) while the stand-in holds the PUTs of its next take, then starts again on the same folders
    // and state: every take still reaches the cloud.
    cloud.standIn->knob (holdPuts);
    const auto allTakes = CloudLab::record (*a, 4, 8, firstTakes + 4);
    ASSERT_GE (allTakes, firstTakes + 4);
    ASSERT_TRUE (waitUntil ([&] { return cloud.standIn->held() > 0; }, uploadWaitMs)) << cloud.lab.logOf ("a");
    a->signal (SIGKILL);
    EXPECT_NE (a->waitForExit (lineWaitMs), -1);
    cloud.standIn->release();
    cloud.standIn->clearKnobs();
    a = cloud.start ("a", { "--codec", "opus" }, true);
    ASSERT_NE (a, nullptr);
    ASSERT_TRUE (CloudLab::ownTakes (*a, allTakes)) << "a take was lost: " << stateOf (*a);
    ASSERT_TRUE (CloudLab::allUploaded (*a, allTakes - firstTakes)) << stateOf (*a) << cloud.lab.logOf ("a");
    // Its restored takes in the cloud are its own: none came back as a partner's.
    auto stateA = SessionLab::state (*a);
    EXPECT_EQ (stateA["downloaded"], "0") << stateOf (*a);
    EXPECT_EQ (stateA["chunks" + stateA["primary"]], "0") << stateOf (*a);

    // B, bound to the project, gets every take of A byte for byte, each fetched once.
    cloud.state ("a").copyFileTo (cloud.state ("b"));
    auto* b = cloud.start ("b", {}, true);
    ASSERT_NE (b, nullptr);
    ASSERT_TRUE (CloudLab::laneHolds (*b, allTakes)) << stateOf (*b) << cloud.lab.logOf ("b");
    cloud.expectSameTakes (SessionLab::state (*b)["primary"].getIntValue());
    const auto gets = storageRequests (*cloud.standIn, "GET");
    EXPECT_EQ ((int) gets.size(), allTakes);
    EXPECT_EQ ((int) pathsOf (gets).size(), allTakes);

    EXPECT_TRUE (CloudLab::quit (*a));
    EXPECT_TRUE (CloudLab::quit (*b));
}

TEST (CloudSyncEndToEnd, PlacedTakesAreSelectedAndPlayOnTheOtherComputer)
{
    if (! TrustedHttps::enterChild())
    {
        TrustedHttps::runCurrentTestInChild (childTimeoutMs);
        return;
    }
    if (const auto why = NetNamespaces::unavailableReason(); why.isNotEmpty())
        GTEST_SKIP() << "skipped: " << why;
    CloudLab cloud;
    cloud.placementProtocol = true;
    ASSERT_TRUE (cloud.lab.ready());
    ASSERT_TRUE (cloud.startCloud()) << (cloud.standIn != nullptr ? cloud.standIn->startupOutput() : juce::String());

    // A records 8 beats in FLAC with a note on each; its worker creates the project and places every take
    // through an upload attempt, then selects it for its range.
    auto* a = cloud.start ("a", { "--codec", "flac", "--noise", "7", "--beat-notes" }, false);
    ASSERT_NE (a, nullptr);
    const auto takes = CloudLab::record (*a, 0, 8, 8);
    ASSERT_GE (takes, 8);
    const auto contents = cloud.settledOwnContents ("a", takes);
    juce::StringArray seen;
    ASSERT_TRUE (CloudLab::allUploaded (*a, takes, &seen)) << stateOf (*a) << cloud.lab.logOf ("a");
    EXPECT_TRUE (seen.joinIntoString (" ").contains ("Syncing")) << seen.joinIntoString (" ");
    const auto projectId = SessionLab::state (*a)["project"];
    ASSERT_TRUE (projectId.isNotEmpty());

    // The cloud holds each take once, committed and selected; every attempt ended committed; nothing went the
    // plain way.
    const auto rows = cloud.standIn->command (juce::JSON::parse (R"({"cmd":"rows"})"));
    int placed = 0;
    std::set<juce::String> placedContents;
    for (const auto& row : *rows["placements"].getArray())
    {
        if (row["projectId"].toString() != projectId)
            continue;
        ++placed;
        placedContents.insert (row["contentHash"].toString());
        EXPECT_EQ ((int) row["committed"], 1);
        EXPECT_EQ ((int) row["selected"], 1);
        EXPECT_EQ ((int) row["selectionRevision"], 1);
    }
    EXPECT_EQ (placed, takes);
    EXPECT_EQ (placedContents, contents);
    for (const auto& row : *rows["attempts"].getArray())
        if (row["projectId"].toString() == projectId)
        {
            EXPECT_EQ (row["state"].toString(), "committed");
        }
    for (const auto& request : cloud.standIn->requests())
        EXPECT_FALSE (request.path().endsWith ("/upload-urls")) << request.path();
    ASSERT_TRUE (cloud.save (*a, "a"));

    // B, bound to the project on its own device epoch, reads the placement index and plays A's selected takes
    // on their beats, FLAC byte for byte.
    cloud.state ("a").copyFileTo (cloud.state ("b"));
    auto* b = cloud.start ("b", {}, true);
    ASSERT_NE (b, nullptr);
    ASSERT_TRUE (CloudLab::laneHolds (*b, takes)) << stateOf (*b) << cloud.lab.logOf ("b");
    const auto primary = SessionLab::state (*b)["primary"].getIntValue();
    ASSERT_GE (primary, 1);
    EXPECT_EQ (cloud.expectSameTakes (primary), (std::set<juce::String> { "flac", "midi" }));
    ASSERT_TRUE (CloudLab::command (*b, "play 0 8", "play="));
    ASSERT_TRUE (SessionLab::waitForState (
        *b, [] (auto& s) { return s["playing"] == "0" && s["beat"].getDoubleValue() >= 8.0; }, lineWaitMs));
    b->writeLine ("times");
    std::set<int> heldBeats;
    const auto held = fieldsOf (b->waitForLine ("times", lineWaitMs))["held" + juce::String (primary)];
    for (const auto& item : juce::StringArray::fromTokens (held, ",", ""))
        heldBeats.insert (item.upToFirstOccurrenceOf (":", false, false).getIntValue());
    for (int beat = 0; beat < 8; ++beat)
        EXPECT_EQ (heldBeats.count (beat), 1u) << "beat " << beat << " of " << held;

    EXPECT_TRUE (CloudLab::quit (*a));
    EXPECT_TRUE (CloudLab::quit (*b));
}
} // namespace
} // namespace kestrove::rewrite::testing
