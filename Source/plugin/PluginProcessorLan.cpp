// The processor's side of pairing on the local network: the user's switch.

#include "plugin/PluginProcessor.h"

#include "engine/foundation/SettingsFile.h"
#include "engine/foundation/SettingsKeys.h"

namespace kestrove::rewrite
{

void PluginProcessor::setLanAutoConnectEnabled (bool enabled)
{
    lanAutoConnectEnabled.store (enabled);
    engine::writeSetting (engine::settingsFile(), engine::bool_settings::lanAutoConnectEnabled, enabled);
    engine::settingsFile().saveIfDirty();
    if (enabled)
        connectivity.applyLanDiscoverySetting (getDisplayName());
    else
        connectivity.stopLanNetworking();
}

} // namespace kestrove::rewrite
