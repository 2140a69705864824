#pragma once

#include "tokens/TokenHolder.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace kestrove::rewrite::widgets
{
// A row of mutually exclusive segments in two looks: a pill selector (style 0) and the card row that picks the
// instance's role (style 1). Without segments it paints nothing and ignores clicks.
class KSSegmented : public juce::Component, public tokens::TokenHolder
{
public:
    enum Style : int
    {
        pill = 0,
        cards = 1
    };

    KSSegmented ();
    ~KSSegmented () override = default;

    void setSegments (const juce::StringArray& newSegments);
    const juce::StringArray& getSegments () const noexcept { return segments; }

    void setStyle (int newStyle);
    int getStyle () const noexcept { return style; }

    // Selects without calling onChange.
    void setSelected (int index);
    int getSelected () const noexcept { return selected; }

    // The segment a press at x selects (clamped to the segments); -1 without segments.
    int indexAt (int x) const;

    std::function<void (int)> onChange;
    std::function<void (const juce::MouseEvent&)> onDisabledClick;

    void applyTokens (const tokens::Tokens* newTokens) override;
    void paint (juce::Graphics& g) override;
    void mouseDown (const juce::MouseEvent& e) override;
    void enablementChanged () override;

private:
    void paintPill (juce::Graphics& g, const tokens::Tokens& t, bool enabled);
    void paintCards (juce::Graphics& g, const tokens::Tokens& t, bool enabled);

    juce::StringArray segments;
    int style = pill;
    int selected = 0;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KSSegmented)
};
} // namespace kestrove::rewrite::widgets
