/*
 * Gives tests scratch folders that are deleted with their owner, and environment variables that
 * return to their earlier state when the scope ends.
 */
#include "support/TestEnvironment.h"

#include <cstdlib>

namespace kestrove::rewrite::testing
{
namespace
{
juce::File makeUniqueTempFolder (const juce::String& prefix)
{
    const auto base = juce::File::getSpecialLocation (juce::File::tempDirectory);
    for (int attempt = 0; attempt < 100; ++attempt)
    {
        auto candidate = base.getChildFile (prefix + "-" + juce::Uuid().toString().substring (0, 12));
        if (! candidate.exists() && candidate.createDirectory().wasOk())
            return candidate;
    }
    // After 100 failed tries the empty File stands for no folder, and ~TempDir checks for it
    // before deleting.
    return {};
}
} // namespace

TempDir::TempDir (const juce::String& prefix) : folder (makeUniqueTempFolder (prefix)) {}

TempDir::~TempDir()
{
    if (folder != juce::File() && folder.isDirectory())
        folder.deleteRecursively();
}

const juce::File& processSandbox()
{
    // Made on the first call; once removeProcessSandbox has deleted the folder, later calls return
    // the same path without making it again.
    static TempDir sandbox ("tavorine-sandbox");
    return sandbox.path();
}

void removeProcessSandbox()
{
    processSandbox().deleteRecursively();
}

ScopedEnv::ScopedEnv (const char* n, const juce::String& value) : name (n)
{
    if (const char* old = std::getenv (n))
    {
        // Tells a variable set to an empty text from one not set at all, which the destructor has
        // to unset.
        hadValue = true;
        previous = old;
    }
    ::setenv (n, value.toRawUTF8(), 1);
}

ScopedEnv::~ScopedEnv()
{
    if (hadValue)
        ::setenv (name.c_str(), previous.c_str(), 1);
    else
        ::unsetenv (name.c_str());
}

juce::File testDataFile (const juce::String& relativePath)
{
    return juce::File (TAVORINE_TEST_DATA_DIR).getChildFile (relativePath);
}
} // namespace kestrove::rewrite::testing
