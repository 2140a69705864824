/*
 * Debounces window resizes: each new size restarts a wait, and a later polled pass hands out the
 * size once it has settled.
 */
#include "editor/window/WindowSizeSaver.h"

#include "editor/window/PassGate.h"

namespace kestrove::rewrite::editor
{
void WindowSizeSaver::noteResized (WindowSize size, std::uint32_t now) noexcept
{
    if (size == lastSaved)
        return;
    // 0 marks "nothing pending", so a resize at counter value 0 is taken one millisecond later.
    resizedAt = now == 0 ? 1 : now;
}

std::optional<WindowSize> WindowSizeSaver::due (WindowSize current, WindowSize processorHolds,
                                                std::uint32_t now) noexcept
{
    if (resizedAt == 0 || elapsedMs (now, resizedAt) <= kWindowSizeSaveDelayMs - 1)
        return std::nullopt;
    // The wait ends here whatever the size turns out to be, so a collapsed one is not retried
    // until another resize.
    resizedAt = 0;
    if (current.width <= 0 || current.height <= 0 || current == lastSaved)
        return std::nullopt;
    // Recorded even when the processor already holds this size, so noteResized ignores it from
    // then on.
    lastSaved = current;
    if (current == processorHolds)
        return std::nullopt;
    return current;
}
} // namespace kestrove::rewrite::editor
