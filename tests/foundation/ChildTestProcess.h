#pragma once

#include "support/ProcessRunner.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <memory>
#include <utility>
#include <vector>

namespace kestrove::rewrite::testing
{
// Some behaviour belongs to a whole process (first-call set-up, per-process salts) or needs a second process
// (settings merged by two savers). Such tests re-run this executable as a child that runs one disabled test,
// handing it its inputs through environment variables. The child test skips unless it runs as a child.

constexpr const char* childFolderVariable = "TAVORINE_TEST_CHILD_DIR";

inline ProcessResult runChildTest (const juce::String& testName,
                                   const std::vector<std::pair<const char*, juce::String>>& environment,
                                   int timeoutMs = 60000)
{
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    for (const auto& [name, value] : environment)
        scoped.push_back (std::make_unique<ScopedEnv> (name, value));

    const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile);
    return runProcess ({ self.getFullPathName(), "--gtest_filter=" + testName, "--gtest_also_run_disabled_tests" },
                       timeoutMs);
}

// In a child: the folder the parent handed over, made the process's settings folder before anything reads it.
// Empty when the test runs outside a child.
inline juce::File adoptChildSettingsFolder()
{
    const auto value = juce::SystemStats::getEnvironmentVariable (childFolderVariable, {});
    if (value.isEmpty())
        return {};
    ::setenv ("TAVORINE_SETTINGS_DIR", value.toRawUTF8(), 1);
    return juce::File (value);
}
} // namespace kestrove::rewrite::testing
