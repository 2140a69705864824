#pragma once

#include "shell/Region.h"
#include "shell/digest/DigestLine.h"
#include "widgets/KSIconButton.h"

#include <functional>
#include <vector>

namespace kestrove::rewrite::shell
{
// The small "SINCE YOU LEFT" card listing what the other musicians changed while the user was away, one row per
// change with the peer's lane colour. A click on a row hands it back; the close button dismisses the card. The
// editor fills the rows, sizes the card (320 wide, 26 per row plus 40) and shows or hides it. Message thread.
class DigestPanel : public Region
{
public:
    static constexpr int kRowTop = 30;
    static constexpr int kRowHeight = 26;
    static constexpr int kWidth = 320;
    static constexpr int kPadding = 40;

    DigestPanel();
    ~DigestPanel() override;

    // The height of a card of `lineCount` rows.
    static int heightFor (int lineCount) noexcept { return kRowHeight * juce::jmax (0, lineCount) + kPadding; }
    // The row under y, or -1.
    int rowAt (juce::Point<int> p) const;

    void mouseMove (const juce::MouseEvent& e) override;
    void mouseExit (const juce::MouseEvent& e) override;
    void mouseDown (const juce::MouseEvent& e) override;
    void paint (juce::Graphics& g) override;
    void resized() override;
    void applyTokens (const tokens::Tokens* newTokens) override;

    std::vector<digest::DigestLine> lines;
    int hoveredIndex = -1;
    widgets::KSIconButton closeButton;

    std::function<void (const digest::DigestLine&)> onLineClicked;
    std::function<void()> onDismiss;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (DigestPanel)
};
} // namespace kestrove::rewrite::shell
