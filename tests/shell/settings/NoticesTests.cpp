// The third-party notices the About page shows: assembled at configure time, they carry both font licences
// byte for byte and, for every row of the notices table, that package's copyright file.

#include "shell/settings/NoticesOverlay.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

using namespace kestrove::rewrite;

namespace
{
juce::File sourceRoot()
{
    // Two folders up from the test data folder; a data folder at another depth would break the
    // licence paths built on this.
    return kestrove::rewrite::testing::testDataFile ({}).getParentDirectory().getParentDirectory();
}

bool containsBytes (const juce::MemoryBlock& haystack, const juce::MemoryBlock& needle)
{
    const auto* begin = static_cast<const char*> (haystack.getData());
    const auto* end = begin + haystack.getSize();
    const auto* n = static_cast<const char*> (needle.getData());
    // An empty needle would count as found at the start of anything, so a licence file without
    // content has to fail here.
    return needle.getSize() > 0 && std::search (begin, end, n, n + needle.getSize()) != end;
}
} // namespace

TEST (ThirdPartyNotices, CarryBothFontLicencesAndEveryCopyrightFile)
{
    const auto text = shell::settings_tabs::noticesText();
    juce::MemoryBlock notices (text.toRawUTF8(), text.getNumBytesAsUTF8());
    for (const char* licence : { "Resources/fonts/OFL-Inter.txt", "Resources/fonts/OFL-DMMono.txt" })
    {
        juce::MemoryBlock bytes;
        ASSERT_TRUE (sourceRoot().getChildFile (licence).loadFileAsData (bytes)) << licence;
        EXPECT_TRUE (containsBytes (notices, bytes)) << licence << " is not in the notices byte for byte";
    }

    const auto table = juce::StringArray::fromLines (shell::settings_tabs::noticesTable());
    int rows = 0;
    for (const auto& row : table)
    {
        if (row.isEmpty())
            continue;
        ++rows;
        const auto package = juce::StringArray::fromTokens (row, "|", {})[1];
        // The line end closes the name, so a package is not taken as listed because a longer name
        // begins with it.
        EXPECT_TRUE (text.contains ("| " + package + "\n")) << package << " is not listed";
        juce::MemoryBlock copyright;
        ASSERT_TRUE (juce::File ("/usr/share/doc/" + package + "/copyright").loadFileAsData (copyright)) << package;
        EXPECT_TRUE (containsBytes (notices, copyright)) << package;
    }
    // The loop checks nothing for an empty table, so the count needs a floor.
    EXPECT_GE (rows, 15);
    for (const char* component : { "JUCE", "VST3 SDK", "libopus", "libFLAC", "libsodium", "GStreamer", "libnice",
                                   "GLib", "libcurl", "FreeType" })
        EXPECT_TRUE (table.joinIntoString ("\n").contains (component)) << component;
}
