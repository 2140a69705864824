/*
 * Checks how a DAW project gets tied to a cloud project, either from restored state or by the
 * user's choice, and what then shows in the reference view and in a save. Each test makes its own
 * CloudProjectBinding, feeds it values and small predicates that stand in for the sync settings,
 * then reads the outcome back through binding(), referenceView() or fillSnapshot(). Where log text
 * matters, the LogWatch is created before the first call, and the random project id keeps one
 * test's lines apart from another's.
 */
#include "hoststate/CloudProjectBinding.h"

#include "projectcache/CacheRoot.h"
#include "support/LogWatch.h"

#include <gtest/gtest.h>

using namespace kestrove::rewrite;

namespace
{

// Passed as the tag of this computer, and also as the saved tag where a restore should count as
// made on the same computer.
constexpr const char* bindingDeviceTag = "6f1c2d3e-4a5b-4c6d-8e7f-9a0b1c2d3e4f";
constexpr const char* savedEpoch = "1b4e28ba-2fa1-41d2-883f-0016d3cca427";

/** A project id no other test logs, so that the log can be searched for it. */
juce::String uniqueProject()
{
    // Uuid text without dashes is hex digits only, so the id is "prj-" plus 12 of them, 16
    // characters, and has nothing in it that the id check refuses.
    return "prj-" + juce::Uuid().toString().substring (0, 12);
}

// The predicate answers whether this computer has stopped syncing a project, so false means that
// it is synced here.
const CloudProjectBinding::ProjectTest syncedEverywhere = [] (const juce::String&) { return false; };

} // namespace

TEST (CloudProjectBinding, RestoredBindingKeepsTheEpochOnlyOnThisComputer)
{
    const kestrove::rewrite::testing::LogWatch log;
    const auto project = uniqueProject();
    CloudProjectBinding binding;

    // The saved tag differs from this computer's, so the project is bound but the saved epoch is
    // replaced by a newly made one.
    ASSERT_TRUE (binding.applyRestoredBinding (project, savedEpoch, "another-device-tag", false, bindingDeviceTag,
                                               syncedEverywhere));
    auto values = binding.binding();
    EXPECT_EQ (values.boundProjectId, project);
    EXPECT_NE (values.epochId, savedEpoch);
    EXPECT_TRUE (isCacheIdText (values.epochId));
    EXPECT_TRUE (log.contains ("CLOUD: restored cloud project binding " + project +
                               ", chosen on this computer (fresh epoch - new device or garbled epoch)"));

    // The reference view opens on the bound project unless the project restored its own open flag.
    const auto view = binding.referenceView();
    // No reference state was applied in this test, so the binding itself opens the view, and
    // autoOpened tells that apart from an open flag that came from the project.
    EXPECT_TRUE (view.open);
    EXPECT_TRUE (view.autoOpened);
    EXPECT_EQ (view.project, project);

    // The project is already bound, yet the call returns true: the tags now match, so the saved
    // epoch replaces the fresh one, and the true flag records the project as adopted from a
    // partner.
    ASSERT_TRUE (
        binding.applyRestoredBinding (project, savedEpoch, bindingDeviceTag, true, bindingDeviceTag, syncedEverywhere));
    values = binding.binding();
    EXPECT_EQ (values.epochId, savedEpoch);
    EXPECT_EQ (values.adoptedProjectId, project);
    EXPECT_TRUE (log.contains ("CLOUD: restored cloud project binding " + project +
                               ", adopted from a session partner (kept this device's epoch)"));

    // The same values again change nothing and log nothing.
    const auto before = log.countOccurrences (project);
    // The return value tells whether anything changed, so a repeated restore gives false. The log
    // count is compared before and after because the id already stands in earlier lines.
    EXPECT_FALSE (
        binding.applyRestoredBinding (project, savedEpoch, bindingDeviceTag, true, bindingDeviceTag, syncedEverywhere));
    EXPECT_EQ (log.countOccurrences (project), before);
}

TEST (CloudProjectBinding, ProjectNotSyncedHereIsHeldNotBound)
{
    const kestrove::rewrite::testing::LogWatch log;
    const auto project = uniqueProject();
    CloudProjectBinding binding;
    binding.applyReferenceState ({}, false, false, {}, true);

    // The predicate names just this project as no longer synced. The call still returns true,
    // because the held id is a change even though nothing gets bound.
    ASSERT_TRUE (binding.applyRestoredBinding (project, savedEpoch, bindingDeviceTag, false, bindingDeviceTag,
                                               [&project] (const juce::String& id) { return id == project; }));
    const auto values = binding.binding();
    EXPECT_TRUE (values.boundProjectId.isEmpty());
    EXPECT_EQ (values.heldNotSyncedProjectId, project);
    EXPECT_TRUE (log.contains ("CLOUD: this DAW project is bound to cloud project " + project +
                               ", which this computer has stopped syncing"));
    EXPECT_FALSE (binding.referenceView().open);

    // The held project is still what a save writes.
    ProjectStateCodec::Snapshot snapshot;
    // The held id and its epoch both reach the snapshot, so opening and saving the project on this
    // computer does not strip the binding from it.
    binding.fillSnapshot (snapshot);
    EXPECT_EQ (snapshot.cloudProjectId, project);
    EXPECT_EQ (snapshot.cloudEpochId, savedEpoch);
    EXPECT_TRUE (snapshot.cloudReferenceSave);
}

TEST (CloudProjectBinding, UserBindingNeverReplacesABinding)
{
    const kestrove::rewrite::testing::LogWatch log;
    const auto project = uniqueProject();
    CloudProjectBinding binding;
    const auto active = [] (const juce::String&) { return true; };
    const auto inactive = [] (const juce::String&) { return false; };

    // Nothing follows the prefix here, the next id has a space in it, and the third is 4 + 61 = 65
    // characters long. All are refused although both predicates would let them through.
    EXPECT_FALSE (binding.bindByUser ("prj-", active, syncedEverywhere));
    EXPECT_FALSE (binding.bindByUser ("prj-a b", active, syncedEverywhere));
    EXPECT_FALSE (binding.bindByUser ("prj-" + juce::String::repeatedString ("x", 61), active, syncedEverywhere));
    // A well-formed id is still refused when the first predicate does not find it active, and in
    // the next call when the second says it is not synced here.
    EXPECT_FALSE (binding.bindByUser (project, inactive, syncedEverywhere));
    EXPECT_FALSE (binding.bindByUser (project, active, [] (const juce::String&) { return true; }));
    EXPECT_TRUE (binding.binding().boundProjectId.isEmpty());

    ASSERT_TRUE (binding.bindByUser (project, active, syncedEverywhere));
    EXPECT_TRUE (log.contains ("CLOUD: bound this DAW project to cloud project " + project +
                               " by user choice (persists on the next save)"));
    EXPECT_TRUE (isCacheIdText (binding.binding().epochId));

    // This id passes the same predicates as the first one, so the existing binding is the one
    // reason left for refusing it. The refusal leaves no log line either.
    const auto other = uniqueProject();
    EXPECT_FALSE (binding.bindByUser (other, active, syncedEverywhere));
    EXPECT_EQ (binding.binding().boundProjectId, project);
    EXPECT_FALSE (log.contains (other));
}

TEST (CloudProjectBinding, RestoredReferenceViewAndCaptureOwner)
{
    CloudProjectBinding binding;

    // An unusable project id is emptied without rejecting the rest of the call: openRestored is
    // set and the capture owner is taken.
    binding.applyReferenceState ("not a project", false, true, "acct-1", true);
    auto view = binding.referenceView();
    EXPECT_FALSE (view.open);
    EXPECT_TRUE (view.project.isEmpty());
    EXPECT_TRUE (view.openRestored);
    EXPECT_EQ (binding.captureOwner(), "acct-1");

    // An owner of 97 characters is refused and clears the earlier "acct-1" instead of leaving it
    // in force. The change counter stands at 2 after the two calls.
    binding.applyReferenceState ({}, true, true, juce::String::repeatedString ("o", 97), false);
    view = binding.referenceView();
    EXPECT_TRUE (view.open);
    EXPECT_TRUE (view.personal);
    EXPECT_EQ (view.changes, 2u);
    EXPECT_TRUE (binding.captureOwner().isEmpty());

    // A line break or a quote makes the owner invalid, while the project id of the same call is
    // still taken, as the check after the loop shows.
    for (const auto* bad : { "a\rb", "a\nb", "a\"b" })
    {
        binding.applyReferenceState ("prj-x", false, true, bad, true);
        EXPECT_TRUE (binding.captureOwner().isEmpty()) << bad;
    }
    EXPECT_EQ (binding.referenceView().project, "prj-x");

    // One character more than 256 * 1024 = 262144; text of that length is dropped whole, not cut.
    binding.setReferenceChoices (juce::String::repeatedString ("c", 262145));
    EXPECT_TRUE (binding.referenceView().heldChoices.isEmpty());
    binding.setReferenceChoices ("{\"accountId\":\"a\"}");
    ProjectStateCodec::Snapshot snapshot;
    // The snapshot arrives with choices already in it, to show that the held ones overwrite them.
    snapshot.cloudReferenceChoices = "{\"from\":\"library\"}";
    binding.fillSnapshot (snapshot);
    EXPECT_EQ (snapshot.cloudReferenceChoices, "{\"accountId\":\"a\"}");
    EXPECT_TRUE (snapshot.cloudReferenceOpen);
}
