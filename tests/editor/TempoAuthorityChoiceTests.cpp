// The Display tab's tempo authority menu: what it lists and selects for every kind of authority record, and a
// choice made in it reaching the running instance's session tempo record with a new epoch to announce, only on a
// Hub that holds its session's authority.

#include "editor/PluginEditor.h"
#include "editor/session/TempoAuthorityChoice.h"
#include "engine/wire/WireProtocol.h"
#include "plugin/PluginProcessor.h"
#include "shell/RegionTestSupport.h"
#include "support/ScriptedShellSources.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{
using editor::AuthorityChoice;
using editor::AuthorityPeerChoice;

// Checks both directions without a processor or editor: authorityMenu turns a record into entries
// and an index, authorityForEntry turns an index back into a record. The two must agree on the row
// order, or picking a row would store a different authority from the one it shows.
TEST (TempoAuthorityMenu, ListsTheChoicesAndSelectsTheRecordsAuthority)
{
    // Dev is the fourth row, index 3, but holds slot 4, so code that mixed up row and slot would
    // fail here.
    const std::vector<AuthorityPeerChoice> peers { { 2, "Cleo", "Cleo" }, { 4, "Dev", "Dev" } };
    const auto fixed = juce::StringArray { utf8 ("Host-default \xc2\xb7 per-section merge"), "This instance",
                                           utf8 ("Peer \xc2\xb7 Cleo"), utf8 ("Peer \xc2\xb7 Dev") };
    struct Case
    {
        const char* what;
        // Kind, peer, name. For kind 1, peer 0 is this instance, a positive peer is a slot, and -1
        // is a member known by name only.
        AuthorityChoice record;
        juce::String appended; // empty: nothing appended
        int index;
    };
    const Case cases[] = {
        { "host default", { 0, 0, {} }, {}, 0 },
        { "this instance", { 1, 0, "Ann" }, {}, 1 },
        { "the second peer", { 1, 4, "Dev" }, {}, 3 },
        { "a named member not here", { 1, -1, "Eve" }, "Eve (not connected)", 4 },
        { "a slot nobody named holds", { 1, 5, {} }, "An instance not connected here", 4 },
        { "negotiated", { 2, 0, {} }, "Shared transfer (negotiated)", 4 },
        { "an unknown kind reads as the merge", { 7, 3, "X" }, {}, 0 },
    };
    for (const auto& c : cases)
    {
        const auto menu = editor::authorityMenu (c.record, peers);
        // Copied afresh for each case, so an entry appended for one record does not carry over
        // into the next.
        auto expected = fixed;
        if (c.appended.isNotEmpty())
            expected.add (c.appended);
        EXPECT_EQ (menu.choices, expected) << c.what;
        EXPECT_EQ (menu.index, c.index) << c.what;
    }

    // Each fixed entry maps back to its record; an appended entry changes nothing.
    EXPECT_EQ (editor::authorityForEntry (0, peers, "Ann")->kind, 0);
    const auto self = editor::authorityForEntry (1, peers, "Ann");
    EXPECT_TRUE (self->kind == 1 && self->peer == 0 && self->name == "Ann");
    // Two fixed rows come before the peers, so entry 3 is the peer at position 1, and the record
    // gets its slot 4.
    const auto dev = editor::authorityForEntry (3, peers, "Ann");
    EXPECT_TRUE (dev->kind == 1 && dev->peer == 4 && dev->name == "Dev");
    // Two fixed rows and two peers fill 0 to 3, so 4 is the appended row, which stands for no
    // record that could be chosen.
    EXPECT_FALSE (editor::authorityForEntry (4, peers, "Ann").has_value());
}

// Runs a real editor on one processor, with Cleo in slot 2 and a known tempo record. Both are in
// place before the settings open, so the menu's first state can be checked without a refresh.
struct TempoAuthorityEditor : ::testing::Test
{
    PluginProcessor processor { false };
    std::unique_ptr<PluginEditor> editor;

    void SetUp() override
    {
        processor.getPeerSlots().ensureSlot (2);
        processor.getPeerSlots().withSlot (2, [] (engine::PeerSlot& s) { s.displayName = "Cleo"; });
        {
            auto& tempo = processor.getSessionTempo();
            const std::lock_guard<std::mutex> lock (tempo.mutex);
            // Higher than the record's own epoch of 4, so a new epoch counted from the wrong one
            // of the two would show as 5 instead of 7.
            tempo.highestEpochSeen = 6;
            tempo.tempoEpoch = 4;
            tempo.tempoAutoApply = true;
        }
        PluginEditor::Seams seams;
        seams.counter = [] { return 0x40000000u; };
        seams.sources = std::make_unique<ScriptedShellSources>();
        // With no timer running, a test that alters the processor directly has to refresh the
        // dialog itself.
        seams.startTimer = false;
        editor = std::make_unique<PluginEditor> (processor, std::move (seams));
        editor->setSettingsOpen (true);
    }
    void TearDown() override
    {
        // The editor goes before the default look and feel is reset, so no component is still
        // alive when that changes.
        editor.reset();
        juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    }

    juce::ComboBox& combo() { return editor->getSettingsDialog().syncTab->authorityCombo; }

    // Copies the record under its mutex. The optional epoch and announce flag are read under the
    // same lock, so all the values belong to one state.
    AuthorityChoice record (std::int32_t* epoch = nullptr, bool* announce = nullptr)
    {
        auto& tempo = processor.getSessionTempo();
        const std::lock_guard<std::mutex> lock (tempo.mutex);
        if (epoch != nullptr)
            *epoch = tempo.tempoEpoch;
        if (announce != nullptr)
            *announce = tempo.authorityChanged;
        return { tempo.tempoAuthority, tempo.tempoAuthPeer, tempo.tempoAuthName };
    }
};

TEST_F (TempoAuthorityEditor, AChoiceOnTheHubSetsTheAuthorityWithANewEpochToAnnounce)
{
    // The merge, this instance and Cleo. Item ids are the menu index plus one, because a ComboBox
    // keeps id 0 for no selection.
    ASSERT_EQ (combo().getNumItems(), 3);
    EXPECT_EQ (combo().getSelectedId(), 1);
    EXPECT_TRUE (combo().isEnabled());
    EXPECT_TRUE (editor->getSettingsDialog().syncTab->applyTempoSwitch.isOn());

    // The synchronous notification runs the change handler before this returns, so the record can
    // be read straight away.
    combo().setSelectedId (3, juce::sendNotificationSync); // "Peer · Cleo"
    std::int32_t epoch = 0;
    bool announce = false;
    const auto chosen = record (&epoch, &announce);
    EXPECT_EQ (chosen.kind, 1);
    EXPECT_EQ (chosen.peer, 2);
    EXPECT_EQ (chosen.name, "Cleo");
    EXPECT_EQ (epoch, 7) << "the epoch is above every one seen";
    EXPECT_TRUE (announce);
    {
        auto& tempo = processor.getSessionTempo();
        const std::lock_guard<std::mutex> lock (tempo.mutex);
        EXPECT_TRUE (tempo.tempoAutoApply) << "the auto-apply flag keeps its value";
    }

    // What the Hub's next pass sends its peers.
    const auto message = processor.getHubLink().encodeTempoAuthority();
    engine::TempoPolicy policy;
    // Asserted, since the fields below mean nothing if the message did not decode.
    ASSERT_TRUE (engine::WireProtocol::decodeTempoAuthority (message.getData(), message.getSize(), policy));
    EXPECT_EQ (policy.authority, 1);
    EXPECT_EQ (policy.authPeer, 2);
    EXPECT_EQ (policy.authName, "Cleo");
    EXPECT_EQ (policy.epoch, 7);
    EXPECT_EQ (policy.epochMine, 1);

    // The menu follows the instance: "This instance" takes the own display name and the next epoch.
    EXPECT_EQ (combo().getSelectedId(), 3);
    combo().setSelectedId (2, juce::sendNotificationSync);
    const auto self = record (&epoch);
    EXPECT_TRUE (self.kind == 1 && self.peer == 0 && self.name == processor.getDisplayName());
    EXPECT_EQ (epoch, 8);
}

TEST_F (TempoAuthorityEditor, AGuestInAnotherHostsSessionShowsTheMenuReadOnlyAndAChoiceChangesNothing)
{
    {
        auto& authority = processor.getSessionAuthority();
        const std::lock_guard<std::mutex> lock (authority.mutex);
        // Slot 2 is Cleo's, so the session's authority now lies with a peer.
        authority.authoritySlot = 2;
    }
    editor->refreshSettingsDialog();
    EXPECT_FALSE (combo().isEnabled());
    // Calls the handler directly, past the disabled control, to show that the choice is refused
    // there too.
    editor->getSettingsDialog().syncTab->onTempoAuthorityChanged (1);
    std::int32_t epoch = 0;
    // Starts as true, so the check below passes only if the record really held false.
    bool announce = true;
    EXPECT_EQ (record (&epoch, &announce).kind, 0);
    EXPECT_EQ (epoch, 4);
    EXPECT_FALSE (announce);
}
} // namespace
} // namespace kestrove::rewrite::testing
