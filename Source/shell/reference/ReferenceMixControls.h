#pragma once

#include "reference/CloudReferenceLibrary.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace kestrove::rewrite::shell
{
// The local mix of a saved recording that plays as a reference lane: the whole recording (gain, timeline offset,
// mute) or one take of one range (offset, hidden). Every change goes out through `apply` at once, also while a
// slider is dragged; `save` runs once when the panel goes (its call-out closed), even when nothing changed. The
// panel keeps nothing of the processor: its controls start from the lane and take it was built with. Message
// thread only.
class ReferenceMixControls : public juce::Component
{
public:
    using Apply = std::function<bool (engine::CloudReferenceControl, const juce::var&)>;

    static constexpr int width = 360;
    static constexpr int recordingHeight = 298;
    static constexpr int rangeHeight = 238;
    static constexpr double ticksPerBeat = 960.0;

    static constexpr const char* saveFailedText = "Could not save; reopen to retry.";

    /** `take` null: the whole recording; otherwise that take's range. */
    ReferenceMixControls (const engine::CloudReferenceLane& lane, const engine::CloudReferenceTake* take, Apply apply,
                          std::function<void()> save);
    ~ReferenceMixControls() override;

    void paint (juce::Graphics& g) override;
    void resized() override;

    bool editsRange() const noexcept { return rangePanel; }
    juce::Slider& getGainSlider() noexcept { return gainSlider; }
    juce::Slider& getOffsetSlider() noexcept { return offsetSlider; }
    juce::ToggleButton& getToggle() noexcept { return toggle; }
    juce::TextButton& getResetButton() noexcept { return resetButton; }
    juce::String getStatusText() const { return statusLabel.getText(); }

private:
    void send (engine::CloudReferenceControl control, const juce::var& value);
    void showOutcome (bool stored);
    void resetEdits();

    Apply apply;
    std::function<void()> save;
    bool rangePanel = false;
    juce::Label titleLabel, subtitleLabel, gainLabel, offsetLabel, statusLabel;
    juce::Slider gainSlider { juce::Slider::LinearHorizontal, juce::Slider::TextBoxRight };
    juce::Slider offsetSlider { juce::Slider::IncDecButtons, juce::Slider::TextBoxLeft };
    juce::ToggleButton toggle;
    juce::TextButton resetButton { "Reset local edits" };

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ReferenceMixControls)
};
} // namespace kestrove::rewrite::shell
