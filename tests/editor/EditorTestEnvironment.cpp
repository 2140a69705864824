// The editor installs the product's look-and-feel as the desktop default; it is taken down again before the
// process's statics go, as a host unloading the module would.

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace
{
struct EditorEnvironment : ::testing::Environment
{
    void TearDown() override { juce::LookAndFeel::setDefaultLookAndFeel (nullptr); }
};

[[maybe_unused]] auto* const editorEnvironment = ::testing::AddGlobalTestEnvironment (new EditorEnvironment);
} // namespace
