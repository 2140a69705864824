// Every shared library the built module needs, beyond the C and C++ runtime, is covered by a row of the
// third-party notices table, so the About page's notices name everything the module ships with.

#include "shell/settings/NoticesOverlay.h"
#include "support/ProcessRunner.h"

#include <gtest/gtest.h>

#include <regex>

namespace kestrove::rewrite::testing
{
namespace
{
// The C/C++ runtime and the sanitizers' own runtime, which the product does not ship.
const std::regex runtime (
    R"(^(linux-vdso|ld-linux|libc|libm|libstdc\+\+|libgcc_s|libpthread|libdl|librt|libasan|libubsan|libtsan)[.-].*)");

juce::File moduleLibrary()
{
    const auto folder = builtModuleBundle().getChildFile ("Contents/x86_64-linux");
    const auto found = folder.findChildFiles (juce::File::findFiles, false, "*.so");
    return found.isEmpty() ? juce::File() : found.getFirst();
}
} // namespace

TEST (ThirdPartyNotices, CoverEveryLibraryTheModuleNeeds)
{
    const auto library = moduleLibrary();
    ASSERT_TRUE (library.existsAsFile()) << builtModuleBundle().getFullPathName();
    const auto ldd = runProcess ({ "ldd", library.getFullPathName() });
    ASSERT_TRUE (ldd.finished && ldd.exitCode == 0) << ldd.output;

    std::vector<std::regex> patterns;
    const auto table = juce::StringArray::fromLines (shell::settings_tabs::noticesTable());
    for (const auto& row : table)
        for (const auto& pattern :
             juce::StringArray::fromTokens (row.fromLastOccurrenceOf ("|", false, false), ",", {}))
            if (pattern.isNotEmpty())
                patterns.emplace_back (pattern.toStdString());

    juce::StringArray missing;
    int checked = 0;
    for (const auto& line : juce::StringArray::fromLines (ldd.output))
    {
        const auto name =
            line.trim().upToFirstOccurrenceOf (" ", false, false).fromLastOccurrenceOf ("/", false, false);
        if (name.isEmpty() || std::regex_match (name.toStdString(), runtime))
            continue;
        ++checked;
        const bool covered =
            std::any_of (patterns.begin(), patterns.end(),
                         [&] (const std::regex& p) { return std::regex_search (name.toStdString(), p); });
        if (! covered)
            missing.add (name);
    }
    EXPECT_GT (checked, 5) << ldd.output;
    EXPECT_TRUE (missing.isEmpty()) << "not in the notices table: " << missing.joinIntoString (", ");
}
} // namespace kestrove::rewrite::testing
