#pragma once

#include <juce_data_structures/juce_data_structures.h>

#include <map>
#include <memory>

namespace kestrove::rewrite::engine
{
/** The user settings of the whole host process, on an XML properties file (juce::PropertiesFile's layout, read
    and written here in time linear in its size) that other processes read and write too. Getters are cheap and
    never touch the disk; setValue and removeValue only record pending changes; save re-reads the file under an
    inter-process lock, applies this process's pending changes key by key and writes the result, so that what
    other processes wrote to other keys survives. */
class SettingsFile
{
public:
    static constexpr int processLockTimeoutMs = 1500;
    /** A file larger than this is never read (it would hold the host's thread while an instance is made): it is
        moved aside to a sibling named "<name>-set-aside-<date>-<time>.settings" and the store starts from the
        defaults. The settings this program writes take a few kilobytes. */
    static constexpr juce::int64 maxFileBytes = 1048576;

    /** Opens the store on this file. When the file is missing and "KestroveRewrite.settings" exists beside it,
        the legacy file is copied first (it stays) and "themeId" is set to 8 and saved. */
    static std::unique_ptr<SettingsFile> open (const juce::File& settingsFile);

    /** Saves pending changes (the store's exit save) and makes sure the file object writes nothing more. */
    ~SettingsFile();

    SettingsFile (const SettingsFile&) = delete;
    SettingsFile& operator= (const SettingsFile&) = delete;

    /** A decimal integer that is not 0 (so the text "true" reads as false). */
    bool getBool (const juce::String& key, bool defaultValue) const;
    /** The decimal integer at the start of the text, 0 when there is none (saturated to the int range). */
    int getInt (const juce::String& key, int defaultValue) const;
    double getDouble (const juce::String& key, double defaultValue) const;
    juce::String getString (const juce::String& key, const juce::String& defaultValue) const;

    /** The key is set, as a pending change or in the loaded file. */
    bool containsKey (const juce::String& key) const;

    void setValue (const juce::String& key, const juce::var& value);
    void removeValue (const juce::String& key);

    /** Merges and writes. True when the file was written; otherwise every pending change stays. */
    bool save();
    /** True without any work when nothing is pending, else the result of save. */
    bool saveIfDirty();
    /** Replaces the snapshot with the file's current contents when it reads; pending changes stay. */
    void reload();

    /** Whether the last save reached the disk, and its one-line message for the settings dialog. */
    bool isPersisted() const;
    juce::String getStatusText() const;

    const juce::File& getFile() const noexcept { return path; }
    const juce::String& getProcessLockName() const noexcept { return processLockName; }

    /** "tavorine-settings-" + lower-case hex (no leading zeros) of hashCode64 of the lower-cased full path. */
    static juce::String processLockNameFor (const juce::File& settingsFile);

private:
    struct PendingChange
    {
        juce::String value;
        bool removed = false;

        bool operator== (const PendingChange& other) const { return removed == other.removed && value == other.value; }
    };

    explicit SettingsFile (const juce::File& settingsFile);

    bool lookUp (const juce::String& key, juce::String& text) const;

    juce::File path;
    juce::String processLockName;
    juce::InterProcessLock processLock;
    std::map<juce::String, juce::String> snapshot;
    std::map<juce::String, PendingChange> pending;
    bool persisted = true;
    juce::String statusText;
};

/** The process-wide store, opened on first call on "Tavorine.settings" in the settings override folder, else
    "~/Orbanvale/Tavorine.settings"; saved if dirty at process exit. Never null. */
SettingsFile& settingsFile();

/** The settings file path settingsFile() opens (the override folder is created when set). */
juce::File defaultSettingsFilePath();

/** When the target does not exist as a file and the legacy file does: creates the target's folder and copies
    the legacy file to the target (the legacy file stays). Returns whether such a copy succeeded. */
bool migrateLegacyFile (const juce::File& legacy, const juce::File& target);

/** The decimal integer at the start of a settings text (after blanks, with an optional sign), saturated to the
    64-bit range; 0 when the text does not start with one. */
juce::int64 leadingDecimalInteger (const juce::String& text);

bool isFirstRunTourSeen();
void markFirstRunTourSeen();

} // namespace kestrove::rewrite::engine
