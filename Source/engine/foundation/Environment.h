#pragma once

#include <juce_core/juce_core.h>

#include <vector>

namespace kestrove::rewrite::engine
{
class SettingsFile;

/** The trimmed value of the current variable when it is not empty, else the trimmed value of the legacy one
    (possibly empty). A legacy name still in use, or two differing values, queue a warning text; nothing is
    logged from here because the diagnostics log itself looks variables up while it sets up its file. */
juce::String getEnvWithLegacyName (const juce::String& currentName, const juce::String& legacyName);

/** Takes every queued environment warning in queue order and leaves the queue empty. The processor logs
    them once it is constructed. */
juce::StringArray takeQueuedEnvWarnings();

/** The folder named by TAVORINE_SETTINGS_DIR (or its legacy name), fixed at the first call of the process;
    an empty juce::File when the variable is unset or does not begin with "/" or "~". */
juce::File settingsOverrideFolder();

/** The override-folder rule applied to one variable value (trimmed; only "/..." or "~..." counts). */
juce::File settingsOverrideFolderFromValue (const juce::String& value);

/** "cache" in the override folder, else "cache" in "Tavorine" of the user application data folder (the
    folder "Tavorine" is created; "cache" itself is created by its users). */
juce::File defaultCacheFolder();

/** The origin every resolution falls back to when neither environment nor settings give a usable one.
    Fixed at build time; empty means no service is configured for this build. */
juce::String builtInServiceOrigin();

/** The variable that switches LAN pairing off for the whole process, and its value that does so. */
constexpr const char* lanEnvironmentVariable = "TAVORINE_LAN";
constexpr const char* lanEnvironmentOff = "off";

/** False when TAVORINE_LAN is "off" (any case): then no beacon, signal listener or LAN dial runs, whatever the
    setting says. For machines on which nothing may be announced, and the test runs outside their namespaces. */
bool lanAllowedByEnvironment();

/** The pairing broker origin: TAVORINE_BROKER_BASE, then the setting "brokerBase", then the built-in origin;
    the first that passes isSafeServiceUrl (plain http to this computer allowed). Empty: not configured. */
juce::String resolveBrokerBase (SettingsFile& settings);

/** The cloud API origin, resolved like the broker's from TAVORINE_CLOUD_API_BASE and "cloudApiBase". */
juce::String resolveCloudApiBase (SettingsFile& settings);

/** The one rule for every URL the system fetches or opens: https to a public destination, plain http only
    to this computer ("localhost", "::1" or a canonical dotted quad in 127/8) and only when the caller allows
    it; private, loopback (over https by address), link-local and cloud metadata destinations are refused,
    also when an IPv6 address carries them or a final "." qualifies the name. Numeric hosts other than the
    canonical dotted quad, and hosts with characters a plain name does not hold, are refused whatever they
    reach. */
bool isSafeServiceUrl (const juce::String& text, bool allowLoopbackHttp);

/** Parses colon-separated IPv6 groups (a trailing canonical dotted quad counts as two groups). An empty
    text is valid and gives no groups. */
bool parseIpv6Groups (const juce::String& text, std::vector<juce::uint16>& groups);

} // namespace kestrove::rewrite::engine
