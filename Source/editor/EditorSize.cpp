/*
 * Turns the interface scale and a saved window size into the sizes the editor may open at. Each
 * public function passes its scale through usableScale, so zero, negative, infinite or NaN scales
 * act as 1.
 */
#include "editor/EditorSize.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace kestrove::rewrite::editor
{
namespace
{
int scaledSide (int side, double scale) noexcept
{
    // Halves round away from zero: 101 at scale 1.5 is 151.5 and gives 152.
    return (int) std::clamp (std::lround (side * scale), 0L, (long) kMaximumSide);
}

int openingSide (int saved, int minimum, int fallback) noexcept
{
    // A saved side below 1 counts as none. The minimum was already capped by scaledSide, so the
    // clamp's bounds stay in order.
    if (saved >= 1)
        return std::clamp (saved, minimum, kMaximumSide);
    return std::min (fallback, kMaximumSide);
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
    // Saved sides are used unscaled; only the minimum and the defaults follow the scale.
    return { openingSide (savedWidth, minimum.width, scaledSide (kDefaultWidth, s)),
             openingSide (savedHeight, minimum.height, scaledSide (kDefaultHeight, s)) };
}
} // namespace kestrove::rewrite::editor
