#pragma once

#include "tokens/Tokens.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace kestrove::rewrite::shell
{
// The full-window cover with the product mark shown while the editor starts. It takes its colours from its
// own theme id rather than from handed-down tokens, so it can paint before anything else is themed.
class LoadingOverlay : public juce::Component
{
public:
    LoadingOverlay () = default;
    ~LoadingOverlay () override = default;

    void setThemeId (tokens::ThemeId id);
    tokens::ThemeId getThemeId () const noexcept { return themeId; }

    void setMark (std::unique_ptr<juce::Drawable> newMark);
    const juce::Drawable* getMark () const noexcept { return mark.get (); }

    void setMarkAlpha (float newAlpha);
    float getMarkAlpha () const noexcept { return markAlpha; }

    // The whole cover's alpha (the editor fades it out); separate from the component's own alpha.
    void setOverlayAlpha (float newAlpha);
    float getOverlayAlpha () const noexcept { return overlayAlpha; }

    // The box the mark is fitted into: min(0.62 x width, 560) wide, half the height high, centred
    // horizontally, its top a quarter of the way down.
    static juce::Rectangle<float> markBox (int width, int height);

    void paint (juce::Graphics& g) override;

private:
    tokens::ThemeId themeId = tokens::kDefaultTheme;
    std::unique_ptr<juce::Drawable> mark;
    float markAlpha = 1.0f;
    float overlayAlpha = 1.0f;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (LoadingOverlay)
};
} // namespace kestrove::rewrite::shell
