#include "engine/foundation/SettingsFile.h"

#include "engine/foundation/DiagnosticsLog.h"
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
// settingsMutex guards every field of the store; the save mutex lets one save or reload run at a time in the
// process. Order: save mutex, settingsMutex (only for copying and bookkeeping, never during file I/O), the
// inter-process lock.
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

// Where juce::PropertiesFile would keep the file of these options: "~/Orbanvale/Tavorine.settings".
juce::File defaultPropertiesFile()
{
    juce::PropertiesFile::Options options;
    options.applicationName = "Tavorine";
    options.filenameSuffix = "settings";
    options.folderName = "Orbanvale";
    options.commonToAllUsers = false;
    options.storageFormat = juce::PropertiesFile::storeAsXML;
    return options.getDefaultFile();
}

using Values = std::map<juce::String, juce::String>;

constexpr const char* fileTag = "PROPERTIES";
constexpr const char* valueTag = "VALUE";

constexpr const char* nameAttribute = "name";
constexpr const char* valueAttribute = "val";

// What the file on disk holds right now; loaded is false for a missing file, one that does not parse and one
// too large to be read at all.
struct DiskRead
{
    bool exists = false;
    bool loaded = false;
    bool tooLarge = false;
    juce::int64 size = 0;
    Values values;
};

// juce::PropertiesFile reads and writes this same layout, but adds each key with a search of those before it and
// appends each element by walking the ones before it: a file of a hundred thousand keys then holds the host's
// thread for minutes. Here each key costs one map insertion, and each element one insertion at the front.
DiskRead readFromDisk (const juce::File& path)
{
    DiskRead result;
    result.exists = path.exists();
    if (! result.exists)
        return result;

    result.size = path.getSize();
    if (path.existsAsFile() && result.size > SettingsFile::maxFileBytes)
    {
        result.tooLarge = true;
        return result;
    }

    const auto document = juce::parseXMLIfTagMatches (path, fileTag);
    if (document == nullptr)
        return result;

    // As juce::PropertiesFile reads it: a value held as XML is its text on one line; a later duplicate wins.
    for (auto* element : document->getChildWithTagNameIterator (valueTag))
    {
        const auto name = element->getStringAttribute (nameAttribute);
        if (name.isEmpty())
            continue;
        const auto* child = element->getFirstChildElement();
        result.values[name] = child != nullptr
                                  ? child->toString (juce::XmlElement::TextFormat().singleLine().withoutHeader())
                                  : element->getStringAttribute (valueAttribute);
    }
    result.loaded = true;
    return result;
}

/** Writes the values as juce::PropertiesFile would (a value that parses as XML is kept as an element), through
    a temporary sibling that replaces the file. */
bool writeToDisk (const juce::File& path, const Values& values)
{
    if (path == juce::File() || path.isDirectory() || ! path.getParentDirectory().createDirectory())
        return false;

    juce::XmlElement document (fileTag);
    for (auto it = values.rbegin(); it != values.rend(); ++it)
    {
        auto* element = new juce::XmlElement (valueTag);
        element->setAttribute (nameAttribute, it->first);
        if (auto child = juce::parseXML (it->second))
            element->addChildElement (child.release());
        else
            element->setAttribute (valueAttribute, it->second);
        document.insertChildElement (element, 0);
    }
    return document.writeTo (path, {});
}

/** Moves the file to an unused "<name>-set-aside-<date>-<time>" sibling with its extension; the sibling, or no
    file when the move failed. */
juce::File setAside (const juce::File& path)
{
    const auto stamp = juce::Time::getCurrentTime().formatted ("%Y%m%d-%H%M%S");
    const auto target =
        path.getSiblingFile (path.getFileNameWithoutExtension() + "-set-aside-" + stamp + path.getFileExtension())
            .getNonexistentSibling (false);
    return path.moveFileTo (target) ? target : juce::File();
}

juce::String tooLargeText (juce::int64 size)
{
    return "The settings file was too large to read (" + juce::String (size) + " bytes, more than " +
           juce::String (SettingsFile::maxFileBytes) + ")";
}

/** Sets a file too large to read aside and says so in the log; the text for the settings dialog. */
juce::String setAsideTooLarge (const juce::File& path, juce::int64 size, bool& movedAside)
{
    const auto aside = setAside (path);
    movedAside = aside != juce::File();
    const auto text = movedAside ? tooLargeText (size) + ", so it was set aside as " + aside.getFileName() +
                                       " and the settings start from their defaults."
                                 : tooLargeText (size) + " and could not be moved aside, so nothing was written to " +
                                       path.getFullPathName() + ".";
    logToDiagnostics ("SETTINGS: " + text);
    return text;
}
} // namespace

juce::int64 leadingDecimalInteger (const juce::String& text)
{
    auto p = text.getCharPointer();
    while (! p.isEmpty() && p.isWhitespace())
        ++p;

    bool negative = false;
    if (*p == '-' || *p == '+')
    {
        negative = *p == '-';
        ++p;
    }

    constexpr auto maxValue = std::numeric_limits<juce::int64>::max();
    juce::uint64 magnitude = 0;
    const juce::uint64 limit = negative ? (juce::uint64) maxValue + 1 : (juce::uint64) maxValue;
    for (; *p >= '0' && *p <= '9'; ++p)
        magnitude = std::min (limit, magnitude * 10 + (juce::uint64) (*p - '0'));

    if (! negative)
        return (juce::int64) magnitude;
    return magnitude == (juce::uint64) maxValue + 1 ? std::numeric_limits<juce::int64>::min()
                                                    : -(juce::int64) magnitude;
}

bool migrateLegacyFile (const juce::File& legacy, const juce::File& target)
{
    if (target.existsAsFile() || ! legacy.existsAsFile())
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
    : path (settingsFile), processLockName (processLockNameFor (settingsFile)), processLock (processLockName)
{
    auto disk = readFromDisk (path);
    if (disk.tooLarge)
    {
        bool movedAside = false;
        statusText = setAsideTooLarge (path, disk.size, movedAside);
    }
    snapshot = std::move (disk.values);
}

SettingsFile::~SettingsFile()
{
    saveIfDirty();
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
    const auto found = snapshot.find (key);
    if (found == snapshot.end())
        return false;
    text = found->second;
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
    if (! lookUp (key, text))
        return defaultValue;
    return (int) juce::jlimit<juce::int64> (std::numeric_limits<int>::min(), std::numeric_limits<int>::max(),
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
    Values base;
    {
        const juce::ScopedLock lock (settingsMutex());
        changes = pending;
        base = snapshot;
    }

    path.getParentDirectory().createDirectory();

    // Without the lock the save goes on all the same; it only skips the release.
    const bool locked = processLock.enter (processLockTimeoutMs);

    auto disk = readFromDisk (path);
    juce::String setAsideText;
    if (disk.tooLarge)
    {
        // Never written over: whatever it holds stays readable by hand beside the fresh file.
        bool movedAside = false;
        setAsideText = setAsideTooLarge (path, disk.size, movedAside);
        if (! movedAside)
        {
            if (locked)
                processLock.exit();
            const juce::ScopedLock lock (settingsMutex());
            persisted = false;
            statusText = setAsideText;
            return false;
        }
    }

    const bool unreadable = disk.exists && ! disk.loaded && ! disk.tooLarge;
    if (disk.loaded)
        base = std::move (disk.values);

    for (const auto& [key, change] : changes)
    {
        if (change.removed)
            base.erase (key);
        else
            base[key] = change.value;
    }

    {
        const juce::ScopedLock lock (settingsMutex());
        snapshot = base;
    }

    const bool written = writeToDisk (path, base);

    if (locked)
        processLock.exit();

    const juce::ScopedLock lock (settingsMutex());
    if (! written)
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
    statusText = setAsideText.isNotEmpty() ? setAsideText : unreadable ? unreadableRewrittenText : "";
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

    auto disk = readFromDisk (path);
    if (! disk.loaded)
        return;

    const juce::ScopedLock lock (settingsMutex());
    snapshot = std::move (disk.values);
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
        return defaultPropertiesFile();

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
