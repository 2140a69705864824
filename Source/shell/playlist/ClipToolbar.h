#pragma once

#include "shell/Region.h"

#include <functional>
#include <vector>

namespace kestrove::rewrite::shell
{
// The small floating bar above the selected clip: audition (or stop), restore, pin (or unpin) and delete. It
// knows nothing of the clip; its owner sets the flags from the editor's answer, positions it and forwards the
// presses with the clip they concern.
class ClipToolbar : public Region
{
public:
    struct State
    {
        bool auditionEnabled = false;
        bool auditioning = false;
        bool restoreEnabled = false;
        bool pinEnabled = false;
        bool pinned = false;
        bool deleteEnabled = false;
    };

    struct Item
    {
        juce::String label;
        bool enabled = false;
        bool danger = false;
        int width = 0;
        const std::function<void()>* callback = nullptr;
    };

    static constexpr int kHeight = 26;

    ClipToolbar();
    ~ClipToolbar() override;

    // Rebuilds the four items from `state`.
    void rebuildItems();

    // 1 + the sum of (item width + 1): the items and their separators between 1 px margins.
    int getIdealWidth() const noexcept;

    // The item under `point`, or -1 (separators and margins hit nothing).
    int itemIndexAt (juce::Point<int> point) const noexcept;

    const std::vector<Item>& getItems() const noexcept { return items; }
    int getHoveredIndex() const noexcept { return hoveredIndex; }

    void mouseMove (const juce::MouseEvent& e) override;
    void mouseExit (const juce::MouseEvent& e) override;
    void mouseDown (const juce::MouseEvent& e) override;
    void paint (juce::Graphics& g) override;

    State state;

    std::function<void()> onAuditionClicked;
    std::function<void()> onRestoreClipClicked;
    std::function<void()> onPinClicked;
    std::function<void()> onDeleteClicked;

private:
    std::vector<Item> items;
    int hoveredIndex = -1;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (ClipToolbar)
};
} // namespace kestrove::rewrite::shell
