#pragma once

#include <juce_core/juce_core.h>

#include <cstdlib>

namespace kestrove::rewrite::bench
{
/** Points the product's settings folder (its settings, the diagnostics log and the project cache) at a scratch folder
    of this benchmark process, made at the first call and removed when the process ends. The product reads the
    settings folder once per process, so every benchmark of the process shares this one: a folder of each
    benchmark's own was written again by the benchmarks after it once it had been removed. */
inline const juce::File& useScratchSettings()
{
    struct Scratch
    {
        Scratch()
        {
            folder.createDirectory();
            ::setenv ("TAVORINE_SETTINGS_DIR", folder.getFullPathName().toRawUTF8(), 1);
        }
        ~Scratch() { folder.deleteRecursively(); }
        juce::File folder = juce::File::createTempFile ("tavorine-bench");
    };
    static const Scratch scratch;
    return scratch.folder;
}
} // namespace kestrove::rewrite::bench
