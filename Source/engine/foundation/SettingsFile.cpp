#include "engine/foundation/SettingsFile.h"

#include "engine/foundation/Environment.h"
#include "engine/foundation/SettingsKeys.h"

#include <limits>
#include <mutex>

namespace kestrove::rewrite::engine
{
namespace
{
constexpr const char* legacySettingsFileName = "KestroveRewrite.settings";
constexpr const char* unreadableRewrittenText = "The settings file was unreadable and has been rewritten.";

// Process-wide and never destroyed: the store's own exit save runs while statics are torn down.
// settingsMutex guards every field of the store except the file object's property set; the save mutex lets
// one save or reload run at a time in the process. Order: save mutex, settingsMutex (only for copying and
// bookkeeping, never during file I/O), the inter-process lock, the file object's own lock.
juce::CriticalSection& settingsMutex()
{
    static auto* mutex = new juce::CriticalSection();
    return *mutex;
}

std::mutex& saveMutex()
{
    static auto* mutex = new std::mutex();
    return *mutex;
}

juce::PropertiesFile::Options propertiesOptions (bool neverSave)
{
    juce::PropertiesFile::Options options;
    options.applicationName = "Tavorine";
    options.filenameSuffix = "settings";
    options.folderName = "Orbanvale";
    options.commonToAllUsers = false;
    options.ignoreCaseOfKeyNames = false;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    options.millisecondsBeforeSaving = -1;
    options.processLock = nullptr;
    options.doNotSave = neverSave;
    return options;
}

// What the file on disk holds right now; loaded is false for a missing file or one that does not parse.
struct DiskRead
{
    bool exists = false;
    bool loaded = false;
    juce::StringPairArray values { false };
};

DiskRead readFromDisk (const juce::File& path)
{
    DiskRead result;
    result.exists = path.exists();
    if (!result.exists)
        return result;

    juce::PropertiesFile probe (path, propertiesOptions (true));
    result.loaded = probe.isValidFile();
    if (result.loaded)
        result.values = probe.getAllProperties();
    return result;
}
} // namespace

juce::int64 leadingDecimalInteger (const juce::String& text)
{
    auto p = text.getCharPointer();
    while (!p.isEmpty() && p.isWhitespace())
        ++p;

    bool negative = false;
    if (*p == '-' || *p == '+')
    {
        negative = *p == '-';
        ++p;
    }

    constexpr auto maxValue = std::numeric_limits<juce::int64>::max();
    juce::uint64 magnitude = 0;
    const juce::uint64 limit = negative ? (juce::uint64)maxValue + 1 : (juce::uint64)maxValue;
    for (; *p >= '0' && *p <= '9'; ++p)
        magnitude = std::min (limit, magnitude * 10 + (juce::uint64) (*p - '0'));

    if (!negative)
        return (juce::int64)magnitude;
    return magnitude == (juce::uint64)maxValue + 1 ? std::numeric_limits<juce::int64>::min() : -(juce::int64)magnitude;
}

bool migrateLegacyFile (const juce::File& legacy, const juce::File& target)
{
    if (target.existsAsFile() || !legacy.existsAsFile())
        return false;
    target.getParentDirectory().createDirectory();
    return legacy.copyFileTo (target);
}

juce::String SettingsFile::processLockNameFor (const juce::File& settingsFile)
{
    const auto hash = settingsFile.getFullPathName().toLowerCase().hashCode64();
    return "tavorine-settings-" + juce::String::toHexString (hash);
}

std::unique_ptr<SettingsFile> SettingsFile::open (const juce::File& settingsFile)
{
    const bool migrated = migrateLegacyFile (settingsFile.getSiblingFile (legacySettingsFileName), settingsFile);

    std::unique_ptr<SettingsFile> store (new SettingsFile (settingsFile));

    // A migrated user always starts on the default theme, whatever the legacy file held.
    if (migrated)
    {
        store->setValue (settings_keys::themeId, defaultThemeId);
        store->saveIfDirty();
    }
    return store;
}

SettingsFile::SettingsFile (const juce::File& settingsFile)
    : path (settingsFile), file (std::make_unique<juce::PropertiesFile> (settingsFile, propertiesOptions (false))),
      processLockName (processLockNameFor (settingsFile)), processLock (processLockName)
{
    const juce::ScopedLock fileLock (file->getLock());
    snapshot = file->getAllProperties();
}

SettingsFile::~SettingsFile()
{
    saveIfDirty();
    const juce::ScopedLock fileLock (file->getLock());
    file->setNeedsToBeSaved (false);
}

bool SettingsFile::lookUp (const juce::String& key, juce::String& text) const
{
    const juce::ScopedLock lock (settingsMutex());
    if (const auto it = pending.find (key); it != pending.end())
    {
        if (it->second.removed)
            return false;
        text = it->second.value;
        return true;
    }
    if (!snapshot.containsKey (key))
        return false;
    text = snapshot[key];
    return true;
}

bool SettingsFile::containsKey (const juce::String& key) const
{
    juce::String text;
    return lookUp (key, text);
}

bool SettingsFile::getBool (const juce::String& key, bool defaultValue) const
{
    juce::String text;
    return lookUp (key, text) ? leadingDecimalInteger (text) != 0 : defaultValue;
}

int SettingsFile::getInt (const juce::String& key, int defaultValue) const
{
    juce::String text;
    if (!lookUp (key, text))
        return defaultValue;
    return (int)juce::jlimit<juce::int64> (std::numeric_limits<int>::min(), std::numeric_limits<int>::max(),
                                           leadingDecimalInteger (text));
}

double SettingsFile::getDouble (const juce::String& key, double defaultValue) const
{
    juce::String text;
    return lookUp (key, text) ? text.getDoubleValue() : defaultValue;
}

juce::String SettingsFile::getString (const juce::String& key, const juce::String& defaultValue) const
{
    juce::String text;
    return lookUp (key, text) ? text : defaultValue;
}

void SettingsFile::setValue (const juce::String& key, const juce::var& value)
{
    const juce::ScopedLock lock (settingsMutex());
    pending[key] = { value.toString(), false };
}

void SettingsFile::removeValue (const juce::String& key)
{
    const juce::ScopedLock lock (settingsMutex());
    pending[key] = { {}, true };
}

bool SettingsFile::save()
{
    const std::lock_guard<std::mutex> saveLock (saveMutex());

    std::map<juce::String, PendingChange> changes;
    juce::StringPairArray base { false };
    {
        const juce::ScopedLock lock (settingsMutex());
        changes = pending;
        base = snapshot;
    }

    path.getParentDirectory().createDirectory();

    // Without the lock the save goes on all the same; it only skips the release.
    const bool locked = processLock.enter (processLockTimeoutMs);

    const auto disk = readFromDisk (path);
    const bool unreadable = disk.exists && !disk.loaded;
    if (disk.loaded)
        base = disk.values;

    for (const auto& [key, change] : changes)
    {
        if (change.removed)
            base.remove (juce::StringRef (key));
        else
            base.set (key, change.value);
    }

    {
        const juce::ScopedLock lock (settingsMutex());
        snapshot = base;
    }

    bool written = false;
    {
        const juce::ScopedLock fileLock (file->getLock());
        file->getAllProperties() = base;
        file->setNeedsToBeSaved (true);
        written = file->save();
    }

    if (locked)
        processLock.exit();

    const juce::ScopedLock lock (settingsMutex());
    if (!written)
    {
        persisted = false;
        statusText = "Could not write " + path.getFullPathName();
        return false;
    }

    // A change made while this save ran stays pending; one set back to the saved text counts as saved.
    for (const auto& [key, change] : changes)
        if (const auto it = pending.find (key); it != pending.end() && it->second == change)
            pending.erase (it);

    persisted = true;
    statusText = unreadable ? unreadableRewrittenText : "";
    return true;
}

bool SettingsFile::saveIfDirty()
{
    {
        const juce::ScopedLock lock (settingsMutex());
        if (pending.empty())
            return true;
    }
    return save();
}

void SettingsFile::reload()
{
    const std::lock_guard<std::mutex> saveLock (saveMutex());

    const auto disk = readFromDisk (path);
    if (!disk.loaded)
        return;

    {
        const juce::ScopedLock lock (settingsMutex());
        snapshot = disk.values;
    }
    const juce::ScopedLock fileLock (file->getLock());
    file->getAllProperties() = disk.values;
}

bool SettingsFile::isPersisted() const
{
    const juce::ScopedLock lock (settingsMutex());
    return persisted;
}

juce::String SettingsFile::getStatusText() const
{
    const juce::ScopedLock lock (settingsMutex());
    return statusText;
}

juce::File defaultSettingsFilePath()
{
    const auto overrideFolder = settingsOverrideFolder();
    if (overrideFolder == juce::File())
        return propertiesOptions (false).getDefaultFile();

    overrideFolder.createDirectory();
    return overrideFolder.getChildFile ("Tavorine.settings");
}

SettingsFile& settingsFile()
{
    static const std::unique_ptr<SettingsFile> store = SettingsFile::open (defaultSettingsFilePath());
    return *store;
}

bool isFirstRunTourSeen()
{
    return readSetting (settingsFile(), bool_settings::firstRunTourSeen);
}

void markFirstRunTourSeen()
{
    auto& store = settingsFile();
    writeSetting (store, bool_settings::firstRunTourSeen, true);
    store.saveIfDirty();
}

} // namespace kestrove::rewrite::engine
