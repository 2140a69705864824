#pragma once

#include "editor/window/EditorSize.h"

#include <cstdint>
#include <optional>

namespace kestrove::rewrite::editor
{
constexpr std::uint32_t kWindowSizeSaveDelayMs = 500;

// Remembers the window's size 500 ms after the last resize, so that dragging the corner writes the settings
// once rather than on every step.
class WindowSizeSaver
{
public:
    explicit WindowSizeSaver (WindowSize applied) noexcept : lastSaved (applied) {}

    // The editor's resize handler: a size other than the last saved one starts (or restarts) the wait.
    void noteResized (WindowSize size, std::uint32_t now) noexcept;

    // The pass: once more than 499 ms passed since the last resize, the size to store in the processor and the
    // settings, or nothing when the size is unchanged, collapsed, or what the processor already holds.
    std::optional<WindowSize> due (WindowSize current, WindowSize processorHolds, std::uint32_t now) noexcept;

    bool isPending() const noexcept { return resizedAt != 0; }

private:
    WindowSize lastSaved;
    std::uint32_t resizedAt = 0; // 0: nothing pending
};
} // namespace kestrove::rewrite::editor
