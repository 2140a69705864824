#pragma once

namespace kestrove::rewrite::editor
{
constexpr int kDefaultWidth = 1056;
constexpr int kDefaultHeight = 984;
constexpr int kMinimumWidth = 480;
constexpr int kMinimumHeight = 600;
constexpr int kMaximumSide = 8192;
// What a host's window takes around the plug-in's view on a screen: the window manager's title bar and borders
// and the host's own bar of plug-in controls above the view.
constexpr int kHostFrameWidth = 16;
constexpr int kHostFrameHeight = 96;

struct WindowSize
{
    int width = 0;
    int height = 0;

    bool operator== (const WindowSize& other) const noexcept { return width == other.width && height == other.height; }
    bool operator!= (const WindowSize& other) const noexcept { return ! (*this == other); }
};

// The scale the window uses: the preference, or 1 when it is not finite or not above 0.
double usableScale (double scale) noexcept;

// Whether the scale is 1 within one double epsilon (relative): then `root` gets no transform.
bool isUnitScale (double scale) noexcept;

// The smallest window at this scale (480 x 600 scaled, rounded, within 0..8192).
WindowSize minimumSize (double scale) noexcept;

// The size the window opens at: a saved side of 1 or more, clamped to [minimum, 8192]; otherwise (not saved,
// 0 or negative) the default 1056 x 984 scaled and rounded, at most 8192.
WindowSize initialSize (double scale, int savedWidth, int savedHeight) noexcept;

// The size the window opens at on a screen whose usable area is screenWidth x screenHeight (0: unknown): a saved
// side as initialSize keeps it; a side at the default is cut so that the view and a host's frame around it fit
// the screen, but never below the minimum.
WindowSize openingSize (double scale, int savedWidth, int savedHeight, int screenWidth, int screenHeight) noexcept;
} // namespace kestrove::rewrite::editor
