#pragma once

#include <juce_core/juce_core.h>

namespace kestrove::rewrite::testing
{
// A folder under the system temp folder that is removed with everything in it when the object dies.
class TempDir
{
public:
    explicit TempDir (const juce::String& prefix = "tavorine-test");
    ~TempDir();

    TempDir (const TempDir&) = delete;
    TempDir& operator= (const TempDir&) = delete;

    const juce::File& path() const noexcept { return folder; }
    juce::File operator/ (const juce::String& child) const { return folder.getChildFile (child); }

private:
    juce::File folder;
};

// The per-process folder that TAVORINE_SETTINGS_DIR, XDG_CONFIG_HOME, XDG_MUSIC_DIR and HOME point at while the
// tests run, so that no test ever touches the user's own files.
const juce::File& processSandbox();

// Removes the sandbox now (the process's last step, when it ends without running its static destructors).
void removeProcessSandbox();

// Sets an environment variable for the lifetime of the object and restores the previous value afterwards.
class ScopedEnv
{
public:
    ScopedEnv (const char* name, const juce::String& value);
    ~ScopedEnv();

    ScopedEnv (const ScopedEnv&) = delete;
    ScopedEnv& operator= (const ScopedEnv&) = delete;

private:
    std::string name;
    bool hadValue = false;
    std::string previous;
};

// Path of a file under tests/data.
juce::File testDataFile (const juce::String& relativePath);
} // namespace kestrove::rewrite::testing
