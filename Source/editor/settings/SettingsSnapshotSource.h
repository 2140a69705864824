#pragma once

#include "shell/settings/SettingsSnapshot.h"

#include <cstdint>
#include <optional>

namespace kestrove::rewrite
{
class PluginProcessor;
namespace engine
{
class SettingsFile;
}

namespace editor
{
// The settings dialog's snapshot: settings through the SettingsKeys readers, the cache rows from the processor,
// the banner from the store's last save. Fields of services that are not running keep their defaults.
// Message thread.
shell::SettingsSnapshot buildSettingsSnapshot (PluginProcessor& processor, engine::SettingsFile& settings);

// The lane colour a cache row shows: none for the own store (its bytes are not from peers), else the peer
// slot's colour.
int cacheRowLaneColour (int slot);

// The row one store's usage shows: "You" for this computer's own store, a peer's trimmed name (or "Peer N");
// none for a peer slot that is not in use and holds nothing.
std::optional<shell::SettingsSnapshot::CacheRow> cacheRowFor (std::int32_t slot, const juce::String& name,
                                                              std::int64_t entryCount, std::int64_t totalBytes,
                                                              std::int64_t audioBytes, std::int64_t midiBytes,
                                                              std::int64_t fileBytes, bool live);
} // namespace editor
} // namespace kestrove::rewrite
