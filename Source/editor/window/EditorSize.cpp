/*
 * Works out the window's minimum and opening sizes from the scale, the saved size and the screen.
 * The functions build on one another: the scale is made usable, the sides are scaled and capped,
 * and the opening size is then fitted to the screen. Width and height are treated apart, so one
 * can be saved while the other falls back to its default.
 */
#include "editor/window/EditorSize.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrove::rewrite::editor
{
namespace
{
int scaledSide (int side, double scale) noexcept
{
    // At scale 1.25 the minimum of 480 x 600 becomes 600 x 750.
    return (int) std::clamp (std::lround (side * scale), 0L, (long) kMaximumSide);
}

int openingSide (int saved, int minimum, int fallback) noexcept
{
    // The clamp needs a minimum no larger than kMaximumSide, which scaledSide ensures.
    if (saved >= 1)
        return std::clamp (saved, minimum, kMaximumSide);
    return std::min (fallback, kMaximumSide);
}

// A default side cut to the room the screen leaves beside a host's frame; an unknown screen leaves it as it is.
int fittedSide (int side, bool saved, int minimum, int screen, int frame) noexcept
{
    if (saved || screen <= 0)
        return side;
    // The minimum is applied last and wins: a height of 984 becomes 804 on a screen of 900, but
    // 600 and not 554 on one of 650.
    return std::max (minimum, std::min (side, screen - frame));
}
} // namespace

double usableScale (double scale) noexcept
{
    return std::isfinite (scale) && scale > 0.0 ? scale : 1.0;
}

bool isUnitScale (double scale) noexcept
{
    const double s = usableScale (scale);
    return std::abs (s - 1.0) <= std::numeric_limits<double>::epsilon() * std::max (std::abs (s), 1.0);
}

WindowSize minimumSize (double scale) noexcept
{
    const double s = usableScale (scale);
    return { scaledSide (kMinimumWidth, s), scaledSide (kMinimumHeight, s) };
}

WindowSize initialSize (double scale, int savedWidth, int savedHeight) noexcept
{
    const double s = usableScale (scale);
    const auto minimum = minimumSize (s);
    return { openingSide (savedWidth, minimum.width, scaledSide (kDefaultWidth, s)),
             openingSide (savedHeight, minimum.height, scaledSide (kDefaultHeight, s)) };
}
WindowSize openingSize (double scale, int savedWidth, int savedHeight, int screenWidth, int screenHeight) noexcept
{
    const auto minimum = minimumSize (scale);
    const auto size = initialSize (scale, savedWidth, savedHeight);
    return { fittedSide (size.width, savedWidth >= 1, minimum.width, screenWidth, kHostFrameWidth),
             fittedSide (size.height, savedHeight >= 1, minimum.height, screenHeight, kHostFrameHeight) };
}
} // namespace kestrove::rewrite::editor
