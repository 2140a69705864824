/*
 * Tests how a plug-in instance gets, changes and gives up its project identity: adopting a saved
 * id, forking away from a duplicate Hub, reclaiming an id once it is free, and resuming a recent
 * session. InstanceIdentity does the work through a Services interface; the fake here keeps the
 * identity in plain fields, asks a shared registry who holds an id and logs the calls whose order
 * matters. An IdentityRig joins that fake to a state codec under one registry entry. Real files in
 * a temporary cache root show what is carried from one project folder to another.
 */
#include "hoststate/StateFixtures.h"

#include "engine/foundation/SessionCodes.h"
#include "hoststate/InstanceIdentity.h"
#include "projectcache/CacheRoot.h"

#include <gtest/gtest.h>

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

namespace
{

// The id that an instance starts with. The saved id below belongs to the other project, whose
// state or folder the tests have it take over.
constexpr const char* identityOwnId = "00000000-0000-4000-8000-000000000001";
constexpr const char* identitySavedId = "2d7f0a6c-95b1-4c3e-a8d2-6f40b9e1c7a5";

/** The processor side of the identity steps: identity fields, the registry entry of one instance (shared with
    its codec's host double), project folders under a temporary cache root, and a log of the service calls. */
class FakeIdentityServices final : public InstanceIdentity::Services
{
public:
    // The registry is kept by reference and must outlive this object. The holder pointer is the
    // key that tells this instance's claim from another's.
    FakeIdentityServices (FakeIdentityRegistry& registryToUse, const void* registryHolder, const juce::File& root)
        : registry (registryToUse), holder (registryHolder), cacheRootFolder (root)
    {
    }

    // Tests set these fields up before a call and read them as results after it.
    juce::String cacheId = identityOwnId;
    juce::String handle = "quiet-azure-otter-lake";
    juce::String label;
    bool committed = false;
    int connectedPeers = 0;
    juce::String linkHubProjectId;
    // Only methods that call note() appear here. The store, claim and query methods leave no
    // entry, so an exact comparison of this list says nothing about them.
    std::vector<std::string> calls;
    std::vector<ProjectStateCodec::KeptLane> lanes;
    std::map<std::int32_t, std::vector<TempoPoint>> peerTempoMaps;

    juce::String getProjectCacheId() override { return cacheId; }
    void storeProjectCacheId (const juce::String& id) override { cacheId = id; }
    juce::String getProjectHandle() override { return handle; }
    void storeProjectHandle (const juce::String& newHandle) override { handle = newHandle; }
    void storeSessionLabel (const juce::String& newLabel) override { label = newLabel; }
    void setIdentityCommitted (bool value) override { committed = value; }

    // Claims in the name of the holder shared with the codec, so the instance does not count as
    // "another" to itself.
    bool claimRegistryId (const juce::String& id) override { return registry.claim (holder, id); }
    bool isIdHeldByAnotherInstance (const juce::String& id) override { return registry.isHeldByAnother (holder, id); }
    // The extra true narrows the question to entries registered as a Hub, so a track instance with
    // the same id does not count.
    bool isIdUsedByAnotherHub (const juce::String& id) override { return registry.isHeldByAnother (holder, id, true); }
    int connectedPeerCount() override { return connectedPeers; }

    void waitForAttachPass() override { note ("waitForAttachPass"); }
    void detachDiskStores() override { note ("detach"); }
    // Logs the id in force at this moment, so the entry proves that the new id was stored before
    // the stores were attached again.
    void attachDiskStores() override { note ("attach:" + cacheId); }
    juce::File cacheRoot() override { return cacheRootFolder; }
    juce::File legacyCacheRoot() override { return {}; }
    // Follows the current cacheId: asked before the new id is stored it gives the old folder,
    // afterwards the new one.
    juce::File projectFolder() override { return cacheRootFolder.getChildFile (cacheId); }
    std::set<std::uint16_t> endFreshStreamIds() override
    {
        note ("endFreshStreamIds");
        return freshStreamIds;
    }
    // Set by a test to name the streams whose takes must stay behind. The fake does not empty the
    // set when it is read.
    std::set<std::uint16_t> freshStreamIds;

    void configureCloudSync() override { note ("configureCloudSync"); }
    void setLinkHubProjectId (const juce::String& id, bool clearChosenHub) override
    {
        linkHubProjectId = id;
        // Two names, so that the call list shows whether the chosen Hub was cleared: a fork does
        // so, an adoption does not.
        note (clearChosenHub ? "link+clear" : "link");
    }
    void resetSessionForFork() override { note ("resetSessionForFork"); }
    void restoreKeptLane (std::int32_t slot, const juce::String& name, std::int64_t lastSeen) override
    {
        lanes.push_back ({ slot, name, lastSeen });
    }
    void setPeerTempoMap (std::int32_t slot, const std::vector<TempoPoint>& points) override
    {
        peerTempoMaps[slot] = points;
    }
    void republishHubLink() override { note ("republishHubLink"); }
    void recordRecentSession() override { note ("recordRecentSession"); }

    // Compares whole entries, so "attach" does not find "attach:" followed by an id, and "link"
    // does not find "link+clear".
    bool wasCalled (const std::string& name) const
    {
        return std::find (calls.begin(), calls.end(), name) != calls.end();
    }

private:
    void note (const juce::String& name) { calls.push_back (name.toStdString()); }

    FakeIdentityRegistry& registry;
    const void* holder;
    juce::File cacheRootFolder;
};

// Without a relative path this is the project folder itself, which lets a test check that it does
// not exist at all.
juce::File inCache (const TempDir& root, const juce::String& id, const juce::String& relative = {})
{
    const auto folder = root.path().getChildFile (id);
    return relative.isEmpty() ? folder : folder.getChildFile (relative);
}

// A failed ASSERT_TRUE leaves only this helper. The failure is recorded, but the calling test runs
// on without the file.
void writeFile (const juce::File& file, const juce::String& text)
{
    file.getParentDirectory().createDirectory();
    ASSERT_TRUE (file.replaceWithText (text));
}

/** An instance whose codec and identity steps share one registry entry, under a temporary cache root. */
struct IdentityRig
{
    // Passing the codec's host as the holder is what gives both sides one registry entry. The
    // cache id is set to the same id, so the fake agrees with what the state rig registered.
    IdentityRig (FakeIdentityRegistry& registry, const juce::File& root, const juce::String& id = identityOwnId)
        : state (registry, id), services (registry, &state.host, root)
    {
        services.cacheId = id;
    }

    // Declaration order matters: services takes the address of state.host, and identity refers to
    // both, so they must be built first and destroyed last.
    StateRig state;
    FakeIdentityServices services;
    InstanceIdentity identity { services, state.codec };
};

} // namespace

TEST (InstanceIdentity, ProjectHandleRule)
{
    // Valid handles are lower-case words joined by single hyphens, up to 64 characters. Digits,
    // spaces, capitals, accented letters and a hyphen at either end or doubled are refused.
    const std::vector<std::pair<juce::String, bool>> cases {
        { "quiet-azure-otter-lake", true },
        { "a", true },
        { juce::String::repeatedString ("a", 64), true },
        { juce::String::repeatedString ("a", 65), false },
        { "", false },
        { "Quiet-azure", false },
        { "quiet--azure", false },
        { "-quiet", false },
        { "quiet-", false },
        { "quiet azure", false },
        { "quiet-4", false },
        { "caf\xc3\xa9", false },
    };

    for (const auto& [handle, valid] : cases)
        EXPECT_EQ (isValidProjectHandle (handle), valid) << handle;

    // The generators have to satisfy the checks that are applied to typed or restored values;
    // otherwise a new identity would be refused later.
    EXPECT_TRUE (isValidProjectHandle (engine::makeWordId()));
    EXPECT_TRUE (isCacheIdText (makeProjectCacheId()));
}

TEST (InstanceIdentity, SetProjectHandleReconfiguresOnlyOnChange)
{
    FakeIdentityRegistry registry;
    TempDir root;
    IdentityRig rig (registry, root.path());

    // The handle it already has and one with a capital both give false and cause no service call,
    // so false does not tell an invalid handle from an unchanged one.
    EXPECT_FALSE (rig.identity.setProjectHandle ("quiet-azure-otter-lake"));
    EXPECT_FALSE (rig.identity.setProjectHandle ("Loud-one"));
    EXPECT_TRUE (rig.services.calls.empty());
    EXPECT_TRUE (rig.identity.setProjectHandle ("loud-one"));
    EXPECT_EQ (rig.services.handle, "loud-one");
    EXPECT_EQ (rig.services.calls, std::vector<std::string> { "configureCloudSync" });
}

TEST (InstanceIdentity, AdoptionCarriesCapturedTakesIntoTheAdoptedFolder)
{
    FakeIdentityRegistry registry;
    TempDir root;
    IdentityRig rig (registry, root.path());
    // take-1 exists only in the old folder and should be carried over. take-0 exists in both, and
    // there the adopted project's own file must win.
    writeFile (inCache (root, identityOwnId, "self/take-1.kschunk"), "mine");
    writeFile (inCache (root, identitySavedId, "self/take-0.kschunk"), "saved");
    writeFile (inCache (root, identityOwnId, "self/take-0.kschunk"), "would overwrite");
    // As a Hub it handed out stream 4 to a track against the old folder; in the adopted one 4 may be another
    // track's stream. Stream 5 was brought by its track, and a peer's stream 4 is that peer's.
    rig.services.freshStreamIds = { 4 };
    // In these names the second number is the stream: two files of stream 4 in the own folder, one
    // of stream 5, and stream 4 of peer 2.
    for (const auto* name : { "self/0_4_0_0_960.kschunk", "self/0_4_0_960_1920.v1.kschunk", "self/0_5_0_0_960.kschunk",
                              "peer-2/2_4_0_0_960.kschunk" })
        writeFile (inCache (root, identityOwnId, name), "contributed");

    // The empty handle means that none was saved, so the current one stays and cloud sync is not
    // set up again.
    rig.identity.adoptProjectCacheIdentity (identitySavedId, {});

    for (const auto* name : { "self/0_4_0_0_960.kschunk", "self/0_4_0_960_1920.v1.kschunk" })
    {
        EXPECT_FALSE (inCache (root, identitySavedId, name).exists()) << name;
        EXPECT_TRUE (inCache (root, identityOwnId, name).existsAsFile()) << name << " stays where it was";
    }
    for (const auto* name : { "self/0_5_0_0_960.kschunk", "peer-2/2_4_0_0_960.kschunk" })
        EXPECT_TRUE (inCache (root, identitySavedId, name).existsAsFile()) << name;

    EXPECT_EQ (rig.services.cacheId, identitySavedId);
    EXPECT_TRUE (rig.services.committed);
    EXPECT_EQ (rig.services.linkHubProjectId, identitySavedId);
    EXPECT_EQ (rig.services.handle, "quiet-azure-otter-lake");
    EXPECT_EQ (inCache (root, identitySavedId, "self/take-1.kschunk").loadFileAsString(), "mine");
    EXPECT_EQ (inCache (root, identitySavedId, "self/take-0.kschunk").loadFileAsString(), "saved");
    // Takes are copied, not moved, so the old folder still has its file.
    EXPECT_TRUE (inCache (root, identityOwnId, "self/take-1.kschunk").existsAsFile());
    // Running attach work is waited for and the stores are let go before anything else. The fresh
    // streams are ended ahead of the attach because their ids decide which files are left out. The
    // attach entry already bears the saved id, so the switch came before it.
    EXPECT_EQ (
        rig.services.calls,
        (std::vector<std::string> { "waitForAttachPass", "detach", "endFreshStreamIds",
                                    juce::String ("attach:" + juce::String (identitySavedId)).toStdString(), "link" }));

    // Adopting the id it already has only commits the identity and takes a valid handle.
    rig.services.calls.clear();
    // With the id unchanged there is no detach, no copy and no attach. The new handle is what
    // brings in configureCloudSync.
    rig.identity.adoptProjectCacheIdentity (identitySavedId, "river-song");
    EXPECT_EQ (rig.services.calls, (std::vector<std::string> { "link", "configureCloudSync" }));
    EXPECT_EQ (rig.services.handle, "river-song");
}

TEST (InstanceIdentity, OnlyAnotherHubWithTheSameIdMakesTheInstanceFork)
{
    FakeIdentityRegistry registry;
    TempDir root;
    IdentityRig rig (registry, root.path());
    writeFile (inCache (root, identityOwnId, "self/take-1.kschunk"), "shared");
    {
        // A pending identity, which a fork drops.
        StateRig holder (registry, identitySavedId);
        // While the holder is alive its claim blocks the saved id, so the restore leaves that id
        // pending instead of taking it. The holder goes at the end of the block, but the pending
        // identity stays.
        rig.state.restore (StateRig::blobOf (juce::String ("<Tavorine projectCacheId=\"") + identitySavedId + "\"/>"));
    }
    ASSERT_TRUE (rig.state.codec.getPendingIdentity().pending);
    rig.services.committed = true;

    // These variables serve as registry holders through their addresses alone; their values are
    // not used.
    int trackInstance = 0, hubInstance = 0;
    // Registered with false, so not as a Hub. Sharing the id with such an entry is normal and must
    // not cause a fork.
    registry.addEntry (&trackInstance, identityOwnId, false);
    EXPECT_FALSE (rig.identity.forkDuplicatedHubIdentityIfNeeded());
    EXPECT_TRUE (rig.services.calls.empty());

    // A second Hub under one id would mean two writers for the same project, so this entry
    // triggers the fork.
    registry.addEntry (&hubInstance, identityOwnId, true);
    ASSERT_TRUE (rig.identity.forkDuplicatedHubIdentityIfNeeded());

    // The new id is random, so it is read back here and then used to check the link, the attach
    // entry and the folder.
    const auto freshId = rig.services.cacheId;
    EXPECT_NE (freshId, identityOwnId);
    EXPECT_TRUE (isCacheIdText (freshId));
    EXPECT_NE (rig.services.handle, "quiet-azure-otter-lake");
    EXPECT_TRUE (isValidProjectHandle (rig.services.handle));
    // The fork also takes back the commitment and drops the pending saved id, so the new identity
    // starts without ties to the old project.
    EXPECT_FALSE (rig.services.committed);
    EXPECT_FALSE (rig.state.codec.getPendingIdentity().pending);
    EXPECT_EQ (rig.services.linkHubProjectId, freshId);
    // The disk stores are detached before the session is reset and attached last, under the new
    // id. endFreshStreamIds is missing because a fork carries no takes over.
    EXPECT_EQ (rig.services.calls,
               (std::vector<std::string> { "waitForAttachPass", "detach", "resetSessionForFork", "configureCloudSync",
                                           "link+clear", ("attach:" + freshId).toStdString() }));
    // The new project folder starts empty; the Hub's folder is left alone.
    EXPECT_FALSE (inCache (root, freshId).exists());
    EXPECT_TRUE (inCache (root, identityOwnId, "self/take-1.kschunk").existsAsFile());
}

TEST (InstanceIdentity, ReclaimOutcomes)
{
    FakeIdentityRegistry registry;
    TempDir root;
    // Held by pointer so that the test can close the original halfway through, which frees its id
    // in the registry.
    auto original = std::make_unique<StateRig> (registry, identitySavedId);
    fillRichState (*original);
    const auto blob = original->save();

    IdentityRig duplicate (registry, root.path());
    EXPECT_EQ (duplicate.identity.reclaimSavedIdentity(), reclaim_outcome::nothingPending);
    EXPECT_FALSE (duplicate.identity.pendingIdentityReclaim().pending);

    // The original still holds the id, so the duplicate keeps its own and remembers the saved one
    // as pending.
    duplicate.state.restore (blob);
    auto reclaim = duplicate.identity.pendingIdentityReclaim();
    EXPECT_TRUE (reclaim.pending);
    EXPECT_EQ (reclaim.savedId, identitySavedId);
    EXPECT_FALSE (reclaim.free);

    // Both obstacles exist at this point, a connected peer and a held id. The answer peerConnected
    // shows that the peer is checked first.
    duplicate.services.connectedPeers = 1;
    EXPECT_EQ (duplicate.identity.reclaimSavedIdentity(), reclaim_outcome::peerConnected);
    duplicate.services.connectedPeers = 0;
    EXPECT_EQ (duplicate.identity.reclaimSavedIdentity(), reclaim_outcome::stillHeld);
    EXPECT_EQ (duplicate.services.cacheId, identityOwnId);
    // A refused reclaim makes no logged call and leaves the identity pending, so it can be tried
    // again later.
    EXPECT_TRUE (duplicate.services.calls.empty());
    EXPECT_TRUE (duplicate.state.codec.getPendingIdentity().pending);

    // The original closes: its id comes free and the duplicate takes the saved project back.
    writeFile (inCache (root, identityOwnId, "self/take-9.kschunk"), "recorded by the duplicate");
    original.reset();
    // The earlier result is a plain value from before the close, so the question has to be asked
    // again.
    reclaim = duplicate.identity.pendingIdentityReclaim();
    EXPECT_TRUE (reclaim.free);

    EXPECT_EQ (duplicate.identity.reclaimSavedIdentity(), reclaim_outcome::restored);
    EXPECT_EQ (duplicate.services.cacheId, identitySavedId);
    EXPECT_TRUE (duplicate.services.committed);
    // The kept lanes and tempo maps of the saved project were withheld while its identity was
    // pending; the reclaim now hands them on through the services.
    ASSERT_EQ (duplicate.services.lanes.size(), 2u);
    EXPECT_EQ (duplicate.services.lanes[1].name, "Cy");
    EXPECT_EQ (duplicate.services.lanes[1].lastSeen, 1700000000456);
    EXPECT_EQ (duplicate.services.peerTempoMaps.at (4).size(), 2u);
    EXPECT_FALSE (duplicate.state.codec.getPendingIdentity().pending);
    EXPECT_TRUE (duplicate.services.wasCalled ("republishHubLink"));
    // What the duplicate recorded under its temporary id moves into the reclaimed project, so the
    // takes made in between are not lost.
    EXPECT_TRUE (inCache (root, identitySavedId, "self/take-9.kschunk").existsAsFile());

    // From now on the duplicate saves its own live state under the reclaimed id.
    const auto saved = StateRig::rootOf (duplicate.state.save());
    // The attribute marks a state saved under a duplicate's id. It is gone once the saved identity
    // is the live one.
    EXPECT_FALSE (saved->hasAttribute ("duplicateCacheId"));
    EXPECT_EQ (duplicate.identity.reclaimSavedIdentity(), reclaim_outcome::nothingPending);
}

TEST (InstanceIdentity, ResumingARecentSession)
{
    FakeIdentityRegistry registry;
    TempDir root;
    IdentityRig rig (registry, root.path());
    // One take that should be copied, and one file in the trash folder that should not.
    writeFile (inCache (root, identitySavedId, "self/take-3.kschunk"), "old session");
    writeFile (inCache (root, identitySavedId, "trash/take-2.kschunk"), "deleted");

    // expected is the return value. copies tells whether the disk stores get detached, the step
    // that goes with copying from another project.
    struct Case
    {
        const char* what;
        juce::String projectId;
        bool expected;
        bool copies;
    };

    // The own project or none at all needs no copy and succeeds. A malformed id fails before the
    // stores are touched. A well-formed id without a folder fails only after the detach, so it has
    // copies true and expected false.
    const std::vector<Case> cases {
        { "same project", identityOwnId, true, false },
        { "no project", {}, true, false },
        { "not a cache id", "NOT-AN-ID", false, false },
        { "missing folder", "00000000-0000-4000-8000-00000000dead", false, true },
        { "another project", identitySavedId, true, true },
    };

    for (const auto& c : cases)
    {
        rig.services.calls.clear();
        engine::RecentSessionEntry row;
        row.sessionId = "river-song-blue-note";
        row.label = "  A very long session label that goes on and on past the sixty-four character limit  ";
        row.projectId = c.projectId;

        EXPECT_EQ (rig.identity.applySessionIdentity (row), c.expected) << c.what;
        // Resuming brings the other project's takes in but does not take over its id, unlike an
        // adoption. Handle and label are set even when the call returns false.
        EXPECT_EQ (rig.services.cacheId, identityOwnId) << c.what;
        EXPECT_EQ (rig.services.handle, "river-song-blue-note") << c.what;
        // The label is cut to 64 characters first and trimmed afterwards: the two leading spaces
        // use up two places, which leaves these 62 characters.
        EXPECT_EQ (rig.services.label, "A very long session label that goes on and on past the sixty-f") << c.what;
        EXPECT_EQ (rig.services.wasCalled ("detach"), c.copies) << c.what;
        // The session is recorded as the last step in each case, failed copies included.
        EXPECT_EQ (rig.services.calls.back(), "recordRecentSession") << c.what;
    }

    // The cases share one rig, so these files are what is left after all of them. Just the last
    // case names a folder that holds the take.
    EXPECT_EQ (inCache (root, identityOwnId, "self/take-3.kschunk").loadFileAsString(), "old session");
    EXPECT_FALSE (inCache (root, identityOwnId, "trash").exists());
    EXPECT_TRUE (inCache (root, identityOwnId, "capture-source-inventory.json").existsAsFile());
}
