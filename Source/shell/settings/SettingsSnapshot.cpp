/*
 * Compares snapshot parts field by field, so that a repeated refresh can be told from a real
 * change.
 */
#include "shell/settings/SettingsSnapshot.h"

#include <cmath>

namespace kestrove::rewrite::shell
{
bool SettingsSnapshot::CacheRow::operator== (const CacheRow& o) const
{
    // A field added to CacheRow has to be added here too, or rows differing only in it compare as
    // equal.
    return name == o.name && laneColour == o.laneColour && chunkCount == o.chunkCount && bytes == o.bytes &&
           audioBytes == o.audioBytes && midiBytes == o.midiBytes && fileBytes == o.fileBytes;
}

bool sameNumber (double a, double b)
{
    return a == b || (std::isnan (a) && std::isnan (b));
}

bool sameUpdateCheck (const engine::UpdateCheckResult& a, const engine::UpdateCheckResult& b)
{
    return a.state == b.state && a.latestVersion == b.latestVersion && a.timeMs == b.timeMs;
}
} // namespace kestrove::rewrite::shell
