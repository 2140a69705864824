#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <memory>

namespace kestrove::rewrite::widgets
{
// The built-in line icons, drawn in a 24-unit box with a black stroke that drawing replaces.
enum class IconId : int
{
    settings = 0,
    activity = 1,
    copy = 2,
    link = 3,
    plus = 4,
    chevronDown = 5,
    close = 6,
    info = 7,
    check = 8,
    warning = 9,
    mic = 10,
    micOff = 11,
    play = 12,
    headphones = 13,
    pencil = 14,
    eye = 15,
    eyeOff = 16,
    cloud = 17
};

constexpr int kNumIcons = 18;

// The icon drawn in `colour`: its SVG parsed, then opaque black replaced by `colour`. Null for ids outside
// 0..17.
std::unique_ptr<juce::Drawable> makeIconDrawable (IconId id, juce::Colour colour);
} // namespace kestrove::rewrite::widgets
