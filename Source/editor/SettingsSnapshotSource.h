#pragma once

#include "shell/settings/SettingsSnapshot.h"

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
} // namespace editor
} // namespace kestrove::rewrite
