// The shell's tests put regions on the desktop and drive them through their native peer, so a private X server
// is started before JUCE opens its display connection; and they run with the product's look-and-feel, as the
// editor installs it before it builds anything, so that text measures and renders with the embedded faces.

#include "shell/BrandTypeLookAndFeel.h"
#include "support/VirtualDisplay.h"

#include <gtest/gtest.h>

namespace
{
[[maybe_unused]] const bool displayStarted = kestrove::rewrite::testing::startVirtualDisplay();

struct ShellEnvironment : ::testing::Environment
{
    void SetUp() override
    {
        kestrove::rewrite::shell::BrandTypeLookAndFeel::installAsDefault();
        juce::Typeface::clearTypefaceCache();
    }

    void TearDown() override { juce::LookAndFeel::setDefaultLookAndFeel (nullptr); }
};

[[maybe_unused]] auto* const shellEnvironment = ::testing::AddGlobalTestEnvironment (new ShellEnvironment);
} // namespace
