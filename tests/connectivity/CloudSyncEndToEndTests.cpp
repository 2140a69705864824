// Two whole instances (tools/sessionpeer), each in its own network namespace and signed in through the account
// provider's environment, with the stand-in cloud in a third namespace reached through loopback forwarders. They
// never link to each other: A's takes travel through the cloud only. On the real clock (every wait bounded):
// A's takes settle and are committed to the project its worker creates; B, whose restored host state binds that
// project, gets them in its primary peer lane byte for byte and plays them at their beats; a restarted B fetches
// nothing again; a stand-in restarted under a held upload makes A retry, then finish; A killed while the stand-in
// holds its PUTs and started again on the same folders still delivers every take, to the cloud and to B, once.

#include "support/CloudStandIn.h"
#include "support/LoopbackForwarder.h"
#include "support/SessionLab.h"
#include "support/TrustedHttps.h"
#include "support/WaitUntil.h"

#include "engine/chunks/ChunkFile.h"
#include "engine/chunks/ChunkMessage.h"
#include "projectcache/CacheRoot.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <set>

namespace kestrove::rewrite::testing
{
namespace
{
constexpr const char* bearer = "tok-cloud-e2e";
constexpr int lineWaitMs = SessionLab::lineWaitMs;
// The worker offers a take 45 s after it last changed and sends a short batch 16 s after queueing it; a retry
// waits up to 60 s. These bounds leave room for a loaded machine on top.
constexpr int uploadWaitMs = 180000;
constexpr int downloadWaitMs = 60000;
constexpr int firstTakeBeats = 16;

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

/** A chunk message as its uploader sent it: B keeps the chunk under its peer lane's number. */
juce::MemoryBlock asUploaded (const juce::MemoryBlock& message)
{
    engine::Chunk chunk;
    if (! engine::decodeChunkMessage (message.getData(), message.getSize(), chunk))
        return {};
    chunk.key.peer = 0;
    return engine::encodeChunkMessage (chunk);
}

std::set<juce::String> storagePaths (CloudStandIn& standIn, const juce::String& method)
{
    std::set<juce::String> paths;
    for (const auto& request : standIn.requests())
        if (request.server == "storage" && request.method == method)
            paths.insert (request.path());
    return paths;
}

int storageRequests (CloudStandIn& standIn, const juce::String& method)
{
    int count = 0;
    for (const auto& request : standIn.requests())
        count += request.server == "storage" && request.method == method ? 1 : 0;
    return count;
}

/** The lab: drivers for A and B, the stand-in in its own namespace, a forwarder to it beside each driver. Made
    in the trusted child only (the parent of an HTTPS test only starts the child). */
struct CloudLab
{
    SessionLab lab { TAVORINE_SESSIONPEER_EXE, { "a", "b", "cloud" } };
    TempDir cloudData { "tavorine-cloud-e2e" };
    std::unique_ptr<CloudStandIn> standIn;
    std::unique_ptr<LoopbackForwarder> forwarderA, forwarderB;
    juce::StringPairArray signedIn;
    TempDir states { "tavorine-cloud-e2e-states" };

    bool startCloud()
    {
        standIn = std::make_unique<CloudStandIn> (TrustedHttps::material().trusted, cloudData.path(), lab.network(),
                                                  "cloud", true);
        if (! standIn->ready())
            return false;
        const std::vector<int> ports { standIn->apiPort(), standIn->storagePort() };
        forwarderA = std::make_unique<LoopbackForwarder> (lab.network(), "a", "cloud", ports);
        forwarderB = std::make_unique<LoopbackForwarder> (lab.network(), "b", "cloud", ports);
        standIn->account (bearer);
        signedIn.set ("TAVORINE_CLOUD_API_BASE", standIn->apiOrigin());
        signedIn.set ("TAVORINE_ACCOUNT_BEARER", bearer);
        signedIn.set ("TAVORINE_ACCOUNT_IDENTITY", "ann");
        return forwarderA->ready() && forwarderB->ready();
    }

    /** The stand-in again on the same ports and data folder (the forwarders stay). */
    bool restartCloud()
    {
        const auto apiPort = standIn->apiPort(), storagePort = standIn->storagePort();
        standIn.reset();
        standIn = std::make_unique<CloudStandIn> (TrustedHttps::material().trusted, cloudData.path(), lab.network(),
                                                  "cloud", true, apiPort, storagePort);
        return standIn->ready();
    }

    static bool command (LabProcess& driver, const juce::String& line, const juce::String& answer)
    {
        driver.writeLine (line);
        return driver.waitForLine (answer, lineWaitMs).isNotEmpty();
    }

    /** The driver's own takes are all uploaded and its worker says so. */
    static bool allUploaded (LabProcess& driver, int takes, int timeoutMs, juce::StringArray* seen = nullptr)
    {
        return SessionLab::waitForState (
            driver,
            [&] (auto& s)
            {
                if (seen != nullptr)
                    seen->addIfNotAlreadyThere (s["sync"]);
                return s["uploaded"].getIntValue() >= takes && s["sync"] == "Up_to_date";
            },
            timeoutMs);
    }

    /** B's primary peer lane holds this many chunks and its worker is up to date. */
    static bool laneHolds (LabProcess& driver, int chunks, int timeoutMs)
    {
        return SessionLab::waitForState (
            driver,
            [&] (auto& s)
            {
                const auto slot = s["primary"];
                return s["chunks" + slot].getIntValue() == chunks && s["sync"] == "Up_to_date";
            },
            timeoutMs);
    }

    /** Every current take of A's folder, as uploaded, is in B's primary lane, byte for byte. */
    void expectSameTakes (int primarySlot)
    {
        const auto own = chunkMessagesUnder (lab.fileOf ("a", {}), cache_layout::ownFolderName);
        const auto lane =
            chunkMessagesUnder (lab.fileOf ("b", {}), cache_layout::peerFolderPrefix + juce::String (primarySlot));
        std::set<juce::String> ownMessages, laneMessages;
        for (const auto& [name, message] : own)
            ownMessages.insert (message.toBase64Encoding());
        for (const auto& [name, message] : lane)
            laneMessages.insert (asUploaded (message).toBase64Encoding());
        EXPECT_FALSE (ownMessages.empty());
        EXPECT_EQ (ownMessages, laneMessages);
    }
};

TEST (CloudSyncEndToEnd, TakesReachTheOtherComputerOnceWhateverRestarts)
{
    TAVORINE_HTTPS_TEST();
    if (const auto why = NetNamespaces::unavailableReason(); why.isNotEmpty())
        GTEST_SKIP() << "skipped: " << why;
    CloudLab cloudLab;
    auto& lab = cloudLab.lab;
    auto& standIn = cloudLab.standIn;
    const auto command = CloudLab::command;
    ASSERT_TRUE (lab.ready());
    ASSERT_TRUE (cloudLab.startCloud()) << (standIn != nullptr ? standIn->startupOutput() : juce::String());

    // A records 16 beats alone; its worker creates the project, binds it and commits every take.
    const auto stateA = cloudLab.states.path().getChildFile ("a.state");
    auto* a = &lab.start ("a", { "--codec", "opus", "--noise", "7", "--stop", "0" }, cloudLab.signedIn);
    ASSERT_TRUE (lab.started ("a"));
    ASSERT_TRUE (command (*a, "gate solo", "gate=open"));
    ASSERT_TRUE (command (*a, "play 0 " + juce::String (firstTakeBeats), "play="));
    const auto firstTakes = SessionLab::takeOf (*a, firstTakeBeats);
    ASSERT_GE (firstTakes, firstTakeBeats);
    ASSERT_TRUE (CloudLab::allUploaded (*a, firstTakes, uploadWaitMs)) << lab.logOf ("a");
    const auto projectId = SessionLab::state (*a)["project"];
    ASSERT_TRUE (projectId.startsWith ("prj-")) << projectId;
    ASSERT_TRUE (command (*a, "save " + stateA.getFullPathName(), "saved="));
    EXPECT_EQ (storageRequests (*standIn, "PUT"), firstTakes);

    // B restores a host state that binds the project and plays A's takes from its primary peer lane.
    auto* b = &lab.start ("b", { "--stop", "0" }, cloudLab.signedIn);
    ASSERT_TRUE (lab.started ("b"));
    ASSERT_TRUE (command (*b, "restore " + stateA.getFullPathName(), "restored="));
    ASSERT_TRUE (CloudLab::laneHolds (*b, firstTakes, downloadWaitMs)) << lab.logOf ("b");
    auto stateB = SessionLab::state (*b);
    EXPECT_EQ (stateB["project"], projectId);
    const auto primary = stateB["primary"].getIntValue();
    ASSERT_GE (primary, 1);
    cloudLab.expectSameTakes (primary);
    // Played at their beats: while B's transport crossed beat k, its lane's mixer held the chunk of beat k.
    ASSERT_TRUE (command (*b, "play 0 " + juce::String (firstTakeBeats), "play="));
    ASSERT_TRUE (SessionLab::waitForState (
        *b, [] (auto& s) { return s["playing"] == "0"; }, lineWaitMs));
    b->writeLine ("times");
    std::set<int> heldBeats;
    const auto held = fieldsOf (b->waitForLine ("times", lineWaitMs))["held" + juce::String (primary)];
    for (const auto& item : juce::StringArray::fromTokens (held, ",", ""))
        heldBeats.insert (item.upToFirstOccurrenceOf (":", false, false).getIntValue());
    for (int beat = 0; beat < firstTakeBeats; ++beat)
        EXPECT_EQ (heldBeats.count (beat), 1u) << "beat " << beat << " of " << held;

    // B started again on its folders fetches nothing it holds.
    const auto getsBefore = storageRequests (*standIn, "GET");
    EXPECT_EQ (getsBefore, firstTakes);
    b = &lab.start ("b", { "--stop", "0" }, cloudLab.signedIn);
    ASSERT_TRUE (command (*b, "restore " + stateA.getFullPathName(), "restored="));
    ASSERT_TRUE (CloudLab::laneHolds (*b, firstTakes, downloadWaitMs)) << lab.logOf ("b");
    EXPECT_EQ (storageRequests (*standIn, "GET"), getsBefore);

    // The stand-in goes away under a held upload and comes back on the same ports: A retries, then finishes.
    standIn->knob (R"({"server":"storage","method":"PUT","hold":true})");
    ASSERT_TRUE (command (*a, "play 16 20", "play="));
    const auto secondTakes = SessionLab::takeOf (*a, firstTakes + 4);
    ASSERT_GT (secondTakes, firstTakes);
    ASSERT_TRUE (waitUntil ([&] { return standIn->held() > 0; }, uploadWaitMs));
    ASSERT_TRUE (cloudLab.restartCloud()) << standIn->startupOutput();
    juce::StringArray seen;
    EXPECT_TRUE (CloudLab::allUploaded (*a, secondTakes, uploadWaitMs, &seen)) << lab.logOf ("a");
    EXPECT_TRUE (seen.joinIntoString (" ").contains ("Retrying_in_")) << seen.joinIntoString (" ");

    // A dies (kill -9) while the stand-in holds its PUTs, then starts again on the same folders and state.
    standIn->knob (R"({"server":"storage","method":"PUT","hold":true})");
    ASSERT_TRUE (command (*a, "play 20 24", "play="));
    const auto thirdTakes = SessionLab::takeOf (*a, secondTakes + 4);
    ASSERT_GT (thirdTakes, secondTakes);
    ASSERT_TRUE (waitUntil ([&] { return standIn->held() > 0; }, uploadWaitMs));
    a->signal (SIGKILL);
    EXPECT_NE (a->waitForExit (lineWaitMs), -1);
    standIn->release();
    standIn->clearKnobs();
    a = &lab.start ("a", { "--codec", "opus", "--stop", "0" }, cloudLab.signedIn);
    ASSERT_TRUE (command (*a, "restore " + stateA.getFullPathName(), "restored="));
    ASSERT_EQ (SessionLab::state (*a)["chunksOwn"].getIntValue(), thirdTakes) << "a take was lost";
    ASSERT_TRUE (command (*a, "gate solo", "gate=open"));
    ASSERT_TRUE (CloudLab::allUploaded (*a, thirdTakes - secondTakes, uploadWaitMs)) << lab.logOf ("a");

    // B, started again, holds every take of A byte for byte, and fetched none of them twice (the restarted
    // stand-in's log covers the takes made since).
    b = &lab.start ("b", { "--stop", "0" }, cloudLab.signedIn);
    ASSERT_TRUE (command (*b, "restore " + stateA.getFullPathName(), "restored="));
    ASSERT_TRUE (CloudLab::laneHolds (*b, thirdTakes, downloadWaitMs)) << lab.logOf ("b");
    cloudLab.expectSameTakes (primary);
    EXPECT_EQ (storageRequests (*standIn, "GET"), (int) storagePaths (*standIn, "GET").size());
    EXPECT_EQ (storageRequests (*standIn, "GET"), thirdTakes - firstTakes);

    for (auto* driver : { a, b })
    {
        driver->writeLine ("quit");
        EXPECT_EQ (driver->waitForExit (lineWaitMs), 0);
    }
}
} // namespace
} // namespace kestrove::rewrite::testing
