#pragma once

#include "engine/timeline/TempoMap.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace kestrove::rewrite::editor
{
// Prepared texts of the settings snapshot, kept apart from the builder so that each rule reads as one function.

// The trash line of the Cache tab: takes, size and date of the last reset still in the trash folder, or
// "Nothing to restore." when there are none.
juce::String trashLineText (int takes, std::int64_t bytes, std::int64_t resetTimeMs);

// The size as the trash line words it: whole B, KB and MB, GB with one decimal.
juce::String trashSizeText (std::int64_t bytes);

// Where the cache folder stands, as the Cache tab explains it under the path.
struct CacheFolderNote
{
    juce::String text;
    bool warning = false;
};

// rootState is ProjectCacheStore::CacheRootState. The editor's own message from the last folder change comes
// first, then the path problem, then a cloud-synced folder, then the root's health.
CacheFolderNote cacheFolderNote (const juce::String& folderChangeMessage, const juce::String& pathProblem,
                                 const juce::File& root, int rootState);

// The tempo group's texts from the session map, the play position and the host's time signature.
struct TempoTexts
{
    juce::String summary;
    juce::StringArray steps;
    juce::String mapLine;
};

juce::String bpmText (double bpm);
TempoTexts tempoTexts (const std::vector<TempoPoint>& points, double ppq, int numerator, int denominator,
                       bool timeSignatureFromHost);
} // namespace kestrove::rewrite::editor
