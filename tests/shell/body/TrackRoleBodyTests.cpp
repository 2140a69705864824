// The track-role body: which controls each role shows, where the column and the stream list go, the rows rebuilt
// only when what they show changed, and the role model's texts and rows built from the hub link's facts.

#include "shell/ShellTestSupport.h"
#include "shell/body/TrackRoleBody.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{
namespace rolemodel = shell::rolemodel;

// Builds a row with fixed kind and detail texts, so that rows made here differ only in slot,
// stream id and label. Fields it leaves alone keep their defaults, and the click test below relies
// on that: the 0 that ends its expected text is the kind of a row that was given none.
rolemodel::StreamRowVM bodyRow (int slot, int streamId, const juce::String& label)
{
    rolemodel::StreamRowVM vm;
    vm.slot = slot;
    vm.streamId = streamId;
    vm.label = label;
    vm.kindLabel = "AUDIO";
    vm.detail = "1 bar";
    return vm;
}

// A narrow body keeps 24 px free on either side of the column: 300 - 2 * 24 = 252. A wide one
// stops the column at 560 and splits the rest evenly: (1000 - 560) / 2 = 220.
TEST (TrackRoleBody, TheColumnIsCentredAndAtMost560Wide)
{
    shell::TrackRoleBody body;
    for (const auto& [width, x, w] : { std::tuple { 300, 24, 252 }, std::tuple { 1000, 220, 560 } })
    {
        body.setSize (width, 600);
        EXPECT_EQ (body.column().getX(), x) << width;
        EXPECT_EQ (body.column().getWidth(), w) << width;
    }
}

TEST (TrackRoleBody, EachRoleShowsItsOwnControls)
{
    struct Case
    {
        int role;
        bool canBecomeHub, midi;
        juce::String prompt;
        int hubs;
        bool streams;
        // list, name, toggle, hub button, settings button, picker
        std::array<bool, 6> visible;
    };
    // Role 0 comes first with a hub chance, a prompt, three hubs and streams all set, and still
    // shows nothing: the role decides before the other facts do. The picker goes with a second
    // hub, in role 1 as in role 2. Being able to become the hub brings up the hub button in role 1
    // but not in role 2.
    const Case cases[] = {
        { 0, true, false, "x", 3, true, { false, false, false, false, false, false } },
        { 1, false, false, "", 1, true, { false, true, true, false, false, false } },
        { 1, true, false, "", 2, false, { false, true, true, true, false, true } },
        { 2, true, true, "Set up", 1, true, { true, false, false, false, true, false } },
        { 2, false, false, "", 2, false, { false, false, false, false, false, true } },
    };
    for (const auto& c : cases)
    {
        shell::TrackRoleBody body;
        body.role = c.role;
        body.canBecomeHub = c.canBecomeHub;
        body.isMidiInstance = c.midi;
        body.settingsPrompt = c.prompt;
        body.showHubStreams = c.streams;
        for (int i = 0; i < c.hubs; ++i)
            body.hubChoices.push_back ({ "id" + juce::String (i), "Hub " + juce::String (i), 0 });
        // The fields are plain values, so all of them, the hub choices included, have to be in
        // place before this call turns them into visible or hidden controls.
        body.refreshRoleControls();
        const std::array<bool, 6> seen { body.streamList.isVisible(),         body.streamNameEditor.isVisible(),
                                         body.contributeToggle.isVisible(),   body.hubButton.isVisible(),
                                         body.openSettingsButton.isVisible(), body.hubPicker.isVisible() };
        EXPECT_EQ (seen, c.visible) << "role " << c.role << " hubs " << c.hubs;
        EXPECT_FALSE (body.kindChooser.isVisible());
    }
}

TEST (TrackRoleBody, TheStreamListHoldsFiveRowsAndScrollsTheRest)
{
    shell::TrackRoleBody body;
    body.applyTokens (&probeTokens());
    body.role = 2;
    body.showHubStreams = true;
    body.refreshRoleControls();
    body.setSize (1000, 800);
    EXPECT_EQ (body.streamList.getHeight(), 44) << "no rows still give the list a row's height";

    std::vector<rolemodel::StreamRowVM> rows;
    for (int i = 0; i < 9; ++i)
        rows.push_back (bodyRow (1, i + 1, "Peer " + juce::String (i)));
    body.rebuildRows (rows);
    // The body's size has not changed since setSize above, and setting the same size again would
    // not lay it out. Calling resized directly lets the list take its height from the nine rows
    // instead of from none.
    body.resized();
    // At most 250 px, and short of the guide and footnote under it: 200 px above the column's end.
    EXPECT_EQ (body.streamList.getHeight(), 560 - 200 - 114 - 22);
    // A row takes 50 px, 44 of its own and a gap of 6, so nine need 9 * 50 = 450 while the list
    // shows 224 of them. The last row starts at 8 * 50 = 400.
    EXPECT_EQ (body.streamListContent.getHeight(), 450);
    ASSERT_EQ (body.getStreamRows().size(), 9u);
    EXPECT_EQ (body.getStreamRows()[8]->getBounds(), juce::Rectangle<int> (0, 400, 550, 44));

    // Same signature: the rows stay; a changed detail rebuilds them. A click raises the row's stream.
    const auto* first = body.getStreamRows()[0].get();
    // Colour and data flag are changed first because neither counts towards a rebuild. The row's
    // address is compared, not its content, as only the address tells a kept component from a new
    // one that looks the same.
    auto recoloured = rows;
    recoloured[0].colourIndex = 7;
    recoloured[0].hasData = true;
    body.rebuildRows (recoloured);
    EXPECT_EQ (body.getStreamRows()[0].get(), first);
    recoloured[0].detail = "2 bars";
    body.rebuildRows (recoloured);
    EXPECT_NE (body.getStreamRows()[0].get(), first);

    juce::String picked;
    body.onStreamPicked = [&] (int slot, int streamId, int kind) { picked << slot << ":" << streamId << ":" << kind; };
    // The handler is called directly, past hit testing, so the scroll position does not matter.
    // Row index 2 was built with slot 1 and stream id 2 + 1 = 3.
    body.getStreamRows()[2]->mouseDown (mouseAt (*body.getStreamRows()[2], 20.0f, 20.0f));
    EXPECT_EQ (picked, "1:3:0");
}

// An advance adds 1/24 to the phase and returns whether the dot is moving, so two of them give
// 2/24. Only a line that goes idle falls back to 0 here; a new rate on an active line must not, or
// the dot would jump with each update.
TEST (TrackRoleBody, TheActivityLineKeepsItsPulseWhileItStaysActive)
{
    shell::TrackRoleBody body;
    body.role = 1;
    body.setLinkActivity (rolemodel::buildLinkActivity (true, 3, 0, {}));
    EXPECT_TRUE (body.advancePulse());
    EXPECT_TRUE (body.advancePulse());
    const auto phase = body.linkPulsePhase;
    EXPECT_NEAR (phase, 2.0f / 24.0f, 1e-6f);
    body.setLinkActivity (rolemodel::buildLinkActivity (true, 5, 0, {}));
    EXPECT_EQ (body.linkDetail, "~5/s");
    EXPECT_EQ (body.linkPulsePhase, phase) << "a new detail on an active line keeps the phase";
    body.setLinkActivity (rolemodel::buildLinkActivity (true, 0, 5000, {}));
    EXPECT_EQ (body.linkText, "idle");
    EXPECT_EQ (body.linkPulsePhase, 0.0f);
    EXPECT_FALSE (body.advancePulse());
    // The line is active again at this point, with a rate of 2, so the false that follows comes
    // from the reduced motion flag and not from an idle link as it did above.
    body.reduceMotion = true;
    body.setLinkActivity (rolemodel::buildLinkActivity (false, 2, 0, "Ann"));
    EXPECT_EQ (body.linkText, "Receiving from Ann");
    EXPECT_FALSE (body.advancePulse()) << "reduced motion holds the dot still";
}

TEST (RoleModel, StreamRowsNameTheirStreamsAndSayHowMuchTheyHold)
{
    struct Case
    {
        rolemodel::HubStream stream;
        const char* label;
        const char* detail;
        int colour;
    };
    // In the fourth number, 3840 makes a bar and 960 a beat. A started unit counts in full: 1 is
    // already "1 beat", and 3840 * 5 / 2 = 9600 is 2.5 bars, shown as "3 bars". Slot 0 is the hub
    // and has no colour (-1); a peer's colour is its slot less one, so slot 3 gives 2. Without a
    // name, stream 0 is "Master" and others go by their number.
    const Case cases[] = {
        { { 0, 0, 0, 3840, true, "", "" }, "Hub \xc2\xb7 Master", "1 bar", -1 },
        { { 1, 0, 0, 1920, true, "Bass", "Ann" }, "Ann \xc2\xb7 Bass", "2 beats", 0 },
        { { 3, 4, 0, 480, true, "", "" }, "Peer 3 \xc2\xb7 Stream 4", "1 beat", 2 },
        { { 2, 0, 0, 1, true, "", "" }, "Peer 2 \xc2\xb7 Master", "1 beat", 1 },
        { { 0, 2, 0, 0, true, "", "" }, "Hub \xc2\xb7 Stream 2", "no audio", -1 },
        { { 0, 2, 1, 9600, false, "Keys", "" }, "Hub \xc2\xb7 Keys", "no events", -1 },
        { { 0, 1, 0, 3840 * 5 / 2, true, "", "" }, "Hub \xc2\xb7 Stream 1", "3 bars", -1 },
    };
    for (const auto& c : cases)
    {
        // The arguments after the stream name the selected one, slot 1 with stream 0, so of the
        // cases above just Ann's "Bass" comes out selected.
        const auto rows = rolemodel::buildStreamRows ({ c.stream }, 1, 0, 0);
        ASSERT_EQ (rows.size(), 1u);
        EXPECT_EQ (rows[0].label, juce::String (juce::CharPointer_UTF8 (c.label)));
        EXPECT_EQ (rows[0].detail, c.detail) << c.label;
        EXPECT_EQ (rows[0].colourIndex, c.colour) << c.label;
        EXPECT_EQ (rows[0].selected, c.stream.slot == 1 && c.stream.streamId == 0) << c.label;
        EXPECT_EQ (rows[0].kindLabel, c.stream.streamType == 1 ? "MIDI" : "AUDIO");
    }
}

TEST (RoleModel, RoleTextsFollowTheLinkState)
{
    struct Case
    {
        int role, state, hubs, sendId;
        std::int64_t received;
        const char* title;
        int tone;
        bool rows, makeHub;
    };
    // States 2 and 3 share a title and differ in tone alone, so the tone has to be checked beside
    // the text. With no stream name given, a send id of 3 is quoted as "Stream 3", and an id of 0
    // drops the quoted part altogether.
    const Case cases[] = {
        { 0, 5, 1, 0, 0, "", 0, false, false },
        { 1, 1, 1, 0, 0, "No Hub in this project", 2, false, true },
        { 2, 1, 2, 0, 0, "Multiple Hubs available: pick one", 2, false, false },
        { 2, 2, 1, 0, 0, "Linked to Ann", 1, true, false },
        { 2, 3, 1, 0, 0, "Linked to Ann", 2, true, false },
        { 1, 5, 1, 3, 0, "Contributing to the Hub as \xe2\x80\x9cStream 3\xe2\x80\x9d", 1, false, false },
        { 1, 5, 1, 0, 0, "Contributing to the Hub", 1, false, false },
        { 1, 7, 1, 0, 0, "Waiting for a hub stream id", 2, false, false },
        { 1, 8, 1, 0, 0, "Not contributing", 0, false, false },
    };
    for (const auto& c : cases)
    {
        rolemodel::RoleFacts facts;
        facts.role = c.role;
        facts.linkState = c.state;
        facts.hubCount = c.hubs;
        facts.sendStreamId = c.sendId;
        facts.hubName = "Ann";
        const auto texts = rolemodel::buildRoleTexts (facts);
        EXPECT_EQ (texts.title, juce::String (juce::CharPointer_UTF8 (c.title))) << c.role << "/" << c.state;
        EXPECT_EQ (texts.tone, c.tone) << c.title;
        EXPECT_EQ (texts.showStreamRows, c.rows) << c.title;
        EXPECT_EQ (texts.offerMakeHub, c.makeHub) << c.title;
    }
    // The title cases leave the body text unchecked; these facts cover it. Source stream type 1 is
    // what adds the second line about routing MIDI output.
    rolemodel::RoleFacts playing;
    playing.role = 2;
    playing.linkState = 5;
    playing.streamName = "Bass";
    playing.ownerName = "Ann";
    playing.sourceStreamType = 1;
    EXPECT_EQ (rolemodel::buildRoleTexts (playing).body,
               "Receiving Bass from Ann\nRoute this track's MIDI output to an instrument.");
    playing.linkState = 1;
    playing.receivedChunks = 4;
    // The same facts are reused with the link state changed and chunks already received. Only the
    // ending is compared, so the lines above it may be reworded freely.
    EXPECT_TRUE (rolemodel::buildRoleTexts (playing).body.endsWith (
        "\nThis track keeps playing the audio it already received; reconnecting the Hub resumes new audio."));
}

TEST (RoleModel, NoteLinesJoinWithNewlinesAndAnEmptyLineChangesNothing)
{
    EXPECT_EQ (rolemodel::appendNoteLine ("", "a"), "a");
    EXPECT_EQ (rolemodel::appendNoteLine ("b", ""), "b");
    // The second argument ends up on top and the first below it. When either is empty the other
    // comes back alone, with no stray newline.
    EXPECT_EQ (rolemodel::appendNoteLine ("b", "a"), "a\nb");
}
} // namespace
} // namespace kestrove::rewrite::testing
