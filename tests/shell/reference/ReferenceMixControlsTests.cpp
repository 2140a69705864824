// The local mix panel of a saved recording: what each control sends and when, the offset's limits on the signed
// tick timeline, the reset, the failure text, and the one save when the panel goes.

#include "shell/RegionTestSupport.h"
#include "shell/reference/ReferenceMixControls.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

namespace kestrove::rewrite::testing
{
namespace
{
using Control = engine::CloudReferenceControl;

struct Sent
{
    Control control;
    juce::var value;
};

/** A panel whose apply records every edit (answering `accept`) and whose save counts. */
struct PanelRig
{
    // A null take opens the panel for the whole recording, any other for that range. The callbacks
    // capture this, so the rig has to stay where it was built.
    explicit PanelRig (const engine::CloudReferenceTake* take = nullptr)
    {
        lane.gain = 0.8f;
        lane.timelineBeats = 1.5;
        panel = std::make_unique<shell::ReferenceMixControls> (
            lane, take,
            [this] (Control control, const juce::var& value)
            {
                sent.push_back ({ control, value });
                return accept;
            },
            [this] { ++saves; });
    }

    engine::CloudReferenceLane lane;
    std::vector<Sent> sent;
    bool accept = true;
    int saves = 0;
    // Declared last, so it is destroyed first: its destructor calls the save, which still counts
    // in saves.
    std::unique_ptr<shell::ReferenceMixControls> panel;
};

TEST (ReferenceMixControls, TheWholeRecordingSendsGainTimelineAndMuteAtEachStep)
{
    PanelRig rig;
    auto& panel = *rig.panel;
    EXPECT_EQ (panel.getBounds(), juce::Rectangle<int> (0, 0, 360, 298));
    EXPECT_DOUBLE_EQ (panel.getGainSlider().getValue(), 80.0);
    EXPECT_DOUBLE_EQ (panel.getOffsetSlider().getValue(), 1.5);
    EXPECT_EQ (panel.getToggle().getButtonText(), "Mute recording");
    EXPECT_TRUE (rig.sent.empty()) << "the initial values send nothing";

    // A drag from 80 to 50 applies every value it passes, at once.
    for (double v = 79.0; v >= 50.0; v -= 1.0)
        panel.getGainSlider().setValue (v, juce::sendNotificationSync);
    // 79 down to 50 is 30 values. sendNotificationSync runs the callback inside setValue, so the
    // edits are here without pumping messages.
    ASSERT_EQ (rig.sent.size(), 30u);
    EXPECT_EQ (rig.sent.front().control, Control::gain);
    // The slider counts percent and the edit a fraction: 79 is sent as 0.79.
    EXPECT_NEAR ((double) rig.sent.front().value, 0.79, 1.0e-9);
    EXPECT_NEAR ((double) rig.sent.back().value, 0.5, 1.0e-9);

    rig.sent.clear();
    panel.getOffsetSlider().setValue (-2.25, juce::sendNotificationSync);
    panel.getToggle().setToggleState (true, juce::sendNotificationSync);
    ASSERT_EQ (rig.sent.size(), 2u);
    EXPECT_EQ (rig.sent[0].control, Control::timeline);
    EXPECT_NEAR ((double) rig.sent[0].value, -2.25, 1.0e-9);
    EXPECT_EQ (rig.sent[1].control, Control::muted);
    EXPECT_TRUE ((bool) rig.sent[1].value);
    EXPECT_EQ (panel.getStatusText(), "");

    // Nothing is written until the panel goes; then once.
    EXPECT_EQ (rig.saves, 0);
    // Destroys the panel but keeps the rig, so the count can be read after the destructor ran.
    rig.panel.reset();
    EXPECT_EQ (rig.saves, 1);
}

TEST (ReferenceMixControls, ARangeMovesWholeTicksWithinTheSignedTimelineAndHides)
{
    engine::CloudReferenceTake take;
    take.tickStart = 1000;
    take.tickEnd = 5000;
    take.offsetTicks = 960;
    PanelRig rig (&take);
    auto& panel = *rig.panel;
    // 60 px shorter than the panel of a whole recording, which also has the gain slider.
    EXPECT_EQ (panel.getBounds(), juce::Rectangle<int> (0, 0, 360, 238));
    EXPECT_FALSE (panel.getGainSlider().isVisible());
    EXPECT_EQ (panel.getToggle().getButtonText(), "Hide this range locally");
    // The slider counts beats of 960 ticks, so the take's 960 ticks show as 1.
    EXPECT_DOUBLE_EQ (panel.getOffsetSlider().getValue(), 1.0);
    // The offset itself may go down to the smallest 32-bit integer: -2147483648 / 960 beats.
    // Upwards the range's end sets the limit: tick 5000 plus the offset may reach 2147483647 and
    // no more.
    EXPECT_NEAR (panel.getOffsetSlider().getMinimum(), -2236962.1333333333, 1.0e-6);
    EXPECT_NEAR (panel.getOffsetSlider().getMaximum(), (2147483647.0 - 5000.0) / 960.0, 1.0e-6);

    panel.getOffsetSlider().setValue (-0.5, juce::sendNotificationSync);
    panel.getToggle().setToggleState (true, juce::sendNotificationSync);
    ASSERT_EQ (rig.sent.size(), 2u);
    EXPECT_EQ (rig.sent[0].control, Control::offset);
    // -0.5 beats x 960 = -480, sent as an integer var and not as a double.
    EXPECT_TRUE (rig.sent[0].value.isInt());
    EXPECT_EQ ((int) rig.sent[0].value, -480);
    EXPECT_EQ (rig.sent[1].control, Control::hidden);
    EXPECT_TRUE ((bool) rig.sent[1].value);
}

TEST (ReferenceMixControls, ResetSendsEachDefaultAndAFailureKeepsTheValues)
{
    engine::CloudReferenceTake take;
    take.tickStart = 0;
    take.tickEnd = 3840;
    struct Case
    {
        const engine::CloudReferenceTake* take;
        std::vector<Control> expected;
    };
    // The edits a reset must send, in this order. Gain stands last for the recording, which the
    // check of back() below relies on.
    const Case cases[] = { { nullptr, { Control::timeline, Control::muted, Control::gain } },
                           { &take, { Control::offset, Control::hidden } } };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.take != nullptr ? "range" : "recording");
        for (const bool accept : { false, true })
        {
            PanelRig rig (c.take);
            auto& panel = *rig.panel;
            // Moves both controls off their defaults while edits are still accepted, then drops
            // those edits, so that sent holds only what the reset sends.
            panel.getOffsetSlider().setValue (2.0, juce::sendNotificationSync);
            panel.getToggle().setToggleState (true, juce::sendNotificationSync);
            rig.sent.clear();
            rig.accept = accept;
            panel.getResetButton().triggerClick();
            // triggerClick posts the click as a message, so nothing has been sent before the
            // messages are pumped.
            pumpMessages();

            std::vector<Control> controls;
            for (const auto& s : rig.sent)
                controls.push_back (s.control);
            EXPECT_EQ (controls, c.expected) << "every edit is sent, also after a failure";
            if (c.take == nullptr)
            {
                EXPECT_NEAR ((double) rig.sent.back().value, 0.8, 1.0e-12);
            }
            EXPECT_EQ (panel.getStatusText(), accept ? "" : "Could not save; reopen to retry.");
            // Accepted, the controls go to their defaults; refused, they keep the 2 beats and the
            // set toggle from before the reset.
            EXPECT_DOUBLE_EQ (panel.getOffsetSlider().getValue(), accept ? 0.0 : 2.0);
            EXPECT_EQ (panel.getToggle().getToggleState(), ! accept);
            if (c.take == nullptr)
            {
                // Gain was not moved and its default of 0.8 equals the rig's lane, so 80 shows in
                // both cases.
                EXPECT_DOUBLE_EQ (panel.getGainSlider().getValue(), 80.0);
            }
        }
    }
}

TEST (ReferenceMixControls, AnEditThatIsNotStoredSaysSoUntilOneIs)
{
    PanelRig rig;
    rig.accept = false;
    rig.panel->getGainSlider().setValue (40.0, juce::sendNotificationSync);
    EXPECT_EQ (rig.panel->getStatusText(), "Could not save; reopen to retry.");
    EXPECT_DOUBLE_EQ (rig.panel->getGainSlider().getValue(), 40.0) << "the control keeps what the user gave it";
    rig.accept = true;
    // One accepted edit is enough to clear the text, with no reset or reopening.
    rig.panel->getGainSlider().setValue (45.0, juce::sendNotificationSync);
    EXPECT_EQ (rig.panel->getStatusText(), "");
}
} // namespace
} // namespace kestrove::rewrite::testing
