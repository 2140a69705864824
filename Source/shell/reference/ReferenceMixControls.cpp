/*
 * Builds a panel of mix controls, passes each user change to the apply callback at once and shows
 * whether it was stored. Whether a take was given decides the layout, the limits of the offset and
 * which controls are edited. Values set by the code itself are set without notification, so that
 * only user changes reach the callback through the controls. Reset calls the callback directly and
 * moves the controls afterwards.
 */
#include "shell/reference/ReferenceMixControls.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrove::rewrite::shell
{
namespace
{
constexpr int mixMargin = 14;
constexpr int titleHeight = 26;
constexpr int subtitleHeight = 24;
constexpr int mixLabelHeight = 24;
constexpr int gainSliderHeight = 36;
constexpr int offsetSliderHeight = 32;
constexpr int mixToggleHeight = 32;
constexpr int resetHeight = 28;
constexpr double gainStep = 0.1;
constexpr double defaultGainPercent = 80.0;

// Doubles hold both 32-bit limits exactly, and subtracting a tick position from them in double
// cannot overflow as int arithmetic could.
constexpr double minTick = (double) std::numeric_limits<std::int32_t>::min();
constexpr double maxTick = (double) std::numeric_limits<std::int32_t>::max();

constexpr const char* offsetTooltip = "Quarter-note beats. Positive moves later; negative moves earlier. Limited to "
                                      "the signed tick timeline.";
} // namespace

ReferenceMixControls::ReferenceMixControls (const engine::CloudReferenceLane& lane,
                                            const engine::CloudReferenceTake* take, Apply applyEdit,
                                            std::function<void()> saveIndex)
    : apply (std::move (applyEdit)), save (std::move (saveIndex)), rangePanel (take != nullptr)
{
    using Control = engine::CloudReferenceControl;
    titleLabel.setText (rangePanel ? "Local clip placement" : "Local recording mix", juce::dontSendNotification);
    titleLabel.setFont (juce::Font (16.0f, juce::Font::bold));
    subtitleLabel.setText ("Saved on this account and computer", juce::dontSendNotification);
    gainLabel.setText ("Gain (0 to 100%)", juce::dontSendNotification);
    offsetLabel.setText ("Offset (beats; positive = later)", juce::dontSendNotification);
    // The gain label is missing from this list because it is added only for a whole recording.
    for (auto* label : { &titleLabel, &subtitleLabel, &offsetLabel, &statusLabel })
        addAndMakeVisible (*label);

    if (! rangePanel)
    {
        addAndMakeVisible (gainLabel);
        gainSlider.setTextBoxStyle (juce::Slider::TextBoxRight, false, 72, 24);
        gainSlider.setRange (0.0, 100.0, gainStep);
        gainSlider.setTextValueSuffix ("%");
        gainSlider.setName ("Recording gain percent");
        // The lane holds gain as a fraction and the slider shows percent: 0.8 is shown as 80, and
        // 80 is sent back as 0.8.
        gainSlider.setValue (100.0 * lane.gain, juce::dontSendNotification);
        gainSlider.onValueChange = [this] { send (Control::gain, gainSlider.getValue() / 100.0); };
        addAndMakeVisible (gainSlider);
    }

    // One slider step is one tick, 1/960 beat. For a take from tick 960 to 4800 the highest offset
    // is (maxTick - 4800) / 960 beats, which puts its end on maxTick. The lowest is minTick / 960,
    // since minTick - 960 would itself be below the 32-bit range.
    offsetSlider.setTextBoxStyle (juce::Slider::TextBoxLeft, false, 180, 26);
    // A moved take must keep both its ends on the signed 32-bit tick timeline.
    if (rangePanel)
        offsetSlider.setRange (std::max (minTick - take->tickStart, minTick) / ticksPerBeat,
                               std::min (maxTick - take->tickEnd, maxTick) / ticksPerBeat, 1.0 / ticksPerBeat);
    else
        offsetSlider.setRange (-maxTick / ticksPerBeat, maxTick / ticksPerBeat, 1.0 / ticksPerBeat);
    offsetSlider.setTooltip (offsetTooltip);
    offsetSlider.setName ("Local offset in beats");
    offsetSlider.setValue (rangePanel ? take->offsetTicks / ticksPerBeat : lane.timelineBeats,
                           juce::dontSendNotification);
    // A range stores its offset in whole ticks, so 1.5 beats go out as 1440; rounding absorbs the
    // small error of the beat fraction. A recording stores beats directly.
    offsetSlider.onValueChange = [this]
    {
        if (rangePanel)
            send (Control::offset, (int) std::llround (offsetSlider.getValue() * ticksPerBeat));
        else
            send (Control::timeline, offsetSlider.getValue());
    };
    addAndMakeVisible (offsetSlider);

    toggle.setButtonText (rangePanel ? "Hide this range locally" : "Mute recording");
    toggle.setToggleState (rangePanel ? take->hidden : lane.muted, juce::dontSendNotification);
    toggle.onClick = [this] { send (rangePanel ? Control::hidden : Control::muted, toggle.getToggleState()); };
    addAndMakeVisible (toggle);

    resetButton.onClick = [this] { resetEdits(); };
    addAndMakeVisible (resetButton);

    // Sizing comes last because it triggers resized(), which places the children set up above.
    setSize (width, rangePanel ? rangeHeight : recordingHeight);
}

ReferenceMixControls::~ReferenceMixControls()
{
    // The edits reached the lane as they were made; the index file is written once, when the panel goes.
    if (save)
        save();
}

void ReferenceMixControls::send (engine::CloudReferenceControl control, const juce::var& value)
{
    // A missing callback counts as a failed save. The control keeps the user's value after a
    // failure; the status text alone tells of it.
    showOutcome (apply && apply (control, value));
}

void ReferenceMixControls::showOutcome (bool stored)
{
    statusLabel.setText (stored ? juce::String() : juce::String (saveFailedText), juce::dontSendNotification);
}

void ReferenceMixControls::resetEdits()
{
    using Control = engine::CloudReferenceControl;
    // Unlike send, this leaves the status text alone, so that one outcome can be shown for the
    // whole reset.
    const auto sent = [this] (Control control, const juce::var& value) { return apply && apply (control, value); };
    bool all = true;
    // Every edit is sent even after one failed, so as much as possible goes back to its default.
    if (rangePanel)
    {
        // The call stands to the left of && on purpose: with `all` first, short-circuiting would
        // skip the remaining edits after a failure.
        all = sent (Control::offset, 0) && all;
        all = sent (Control::hidden, false) && all;
    }
    else
    {
        all = sent (Control::timeline, 0.0) && all;
        all = sent (Control::muted, false) && all;
        all = sent (Control::gain, defaultGainPercent / 100.0) && all;
    }
    // After a partial failure the controls stay where they were, even for edits that were stored.
    // The new values are set without notification, or each would be sent a second time.
    if (all)
    {
        offsetSlider.setValue (0.0, juce::dontSendNotification);
        toggle.setToggleState (false, juce::dontSendNotification);
        gainSlider.setValue (defaultGainPercent, juce::dontSendNotification);
    }
    showOutcome (all);
}

void ReferenceMixControls::paint (juce::Graphics& g)
{
    g.fillAll (getLookAndFeel().findColour (juce::PopupMenu::backgroundColourId));
}

void ReferenceMixControls::resized()
{
    const int w = std::max (0, getWidth() - 2 * mixMargin);
    int y = mixMargin;
    const int bottom = getHeight() - mixMargin;
    // Stacks the children downwards and cuts a height to what is left, so a panel that is too
    // small gives zero heights, never negative ones.
    const auto place = [&] (juce::Component& child, int nominal)
    {
        const int h = std::max (0, std::min (nominal, bottom - y));
        child.setBounds (mixMargin, y, w, h);
        y += h;
    };
    place (titleLabel, titleHeight);
    place (subtitleLabel, subtitleHeight);
    if (! rangePanel)
    {
        place (gainLabel, mixLabelHeight);
        place (gainSlider, gainSliderHeight);
    }
    place (offsetLabel, mixLabelHeight);
    place (offsetSlider, offsetSliderHeight);
    place (toggle, mixToggleHeight);
    place (resetButton, resetHeight);
    // The status line takes the rest. In a recording panel 298 - 28 leaves 270 pixels, the rows
    // above use 226, and 44 remain; a range panel also ends with 44.
    place (statusLabel, std::max (0, bottom - y));
}
} // namespace kestrove::rewrite::shell
