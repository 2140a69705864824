// Every UI test runs with the product's look-and-feel installed first, as the editor installs it before it
// builds anything, so that text measures and renders with the embedded faces.

#include "shell/BrandTypeLookAndFeel.h"

#include <gtest/gtest.h>

namespace
{
struct UiEnvironment : ::testing::Environment
{
    void SetUp () override
    {
        kestrove::rewrite::shell::BrandTypeLookAndFeel::installAsDefault ();
        juce::Typeface::clearTypefaceCache ();
    }

    void TearDown () override { juce::LookAndFeel::setDefaultLookAndFeel (nullptr); }
};

[[maybe_unused]] auto* const uiEnvironment = ::testing::AddGlobalTestEnvironment (new UiEnvironment);
} // namespace
