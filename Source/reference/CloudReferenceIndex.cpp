// The reference index file: rows, deleted and evicted recordings and the local choices of one account and
// scope. Several instances (in this process or others) may save one folder, so a save re-reads the file under a
// process-wide folder mutex and an inter-process lock and merges before it writes.

#include "reference/CloudReferenceLibrary.h"

#include "engine/cloud/CloudIdentifiers.h"
#include "engine/cloud/CloudReplyReaders.h"
#include "engine/foundation/FileHelpers.h"

#include <chrono>

#include <juce_cryptography/juce_cryptography.h>

namespace kestrove::rewrite
{

namespace
{

// The digest gives a key of 64 hex characters for a path of any length. saveIndex uses it both to
// find the folder mutex and to name the inter-process lock, so both locks refer to the same
// folder.
juce::String sha256Hex (const juce::String& text)
{
    const auto utf8 = text.toUTF8();
    // sizeInBytes counts the terminating zero, so one byte is taken off: "abc" is hashed as 3
    // bytes, not 4.
    return juce::SHA256 (utf8.getAddress(), utf8.sizeInBytes() - 1).toHexString();
}

/** Base64 with "-" and "_" for "+" and "/" and no padding. */
juce::String base64UrlSha256 (const juce::String& text)
{
    const auto utf8 = text.toUTF8();
    const auto digest = juce::SHA256 (utf8.getAddress(), utf8.sizeInBytes() - 1).getRawData();
    // The 32 digest bytes make 44 Base64 characters ending in one "="; without it the name has 43,
    // which is folderNameChars. A "/" has to be replaced because it would split the folder name
    // into two path parts.
    return juce::Base64::toBase64 (digest.getData(), digest.getSize())
        .replaceCharacter ('+', '-')
        .replaceCharacter ('/', '_')
        .removeCharacters ("=");
}

/** Leaves the inter-process lock on every path out of a save. */
struct ProcessLockHold
{
    juce::InterProcessLock& lock;
    // Holds the result of enter, so a save that gave up waiting does not exit a lock it never got.
    bool held = false;

    // The object is declared after the lock it refers to, so it is destroyed first and the lock
    // still exists when exit runs.
    ~ProcessLockHold()
    {
        if (held)
            lock.exit();
    }
};

/** The folder mutexes of this process, one per folder, kept until the process ends. */
std::timed_mutex& folderMutexFor (const juce::String& folderKey)
{
    // Guards the map alone and is released on return; the caller then waits on the folder's own
    // mutex without holding up other folders.
    static std::mutex mapMutex;
    static std::map<juce::String, std::unique_ptr<std::timed_mutex>> mutexes;
    const std::lock_guard<std::mutex> lock (mapMutex);
    auto& slot = mutexes[folderKey];
    // The mutex is created on first use. Entries are not erased, so the returned reference stays
    // valid after mapMutex is released.
    if (slot == nullptr)
        slot = std::make_unique<std::timed_mutex>();
    return *slot;
}

// Writes one row in the form that readRows takes back from the "chunks" array. The returned var
// takes ownership of the new object by reference counting.
juce::var rowToVar (const engine::CloudChunkEntry& row)
{
    auto* object = new juce::DynamicObject();
    object->setProperty ("projectId", row.projectId);
    object->setProperty ("placementId", row.placementId);
    object->setProperty ("accountId", row.accountId);
    object->setProperty ("epochId", row.epochId);
    object->setProperty ("streamId", (int) row.key.streamId);
    object->setProperty ("streamType", (int) row.key.streamType);
    object->setProperty ("tickStart", row.key.tickStart);
    object->setProperty ("tickEnd", row.key.tickEnd);
    // The hash is an unsigned 64-bit number, which juce::var cannot hold as such, so it is stored
    // as hex text.
    object->setProperty ("contentHash", engine::toHex64 (row.contentHash));
    object->setProperty ("sizeBytes", (juce::int64) row.sizeBytes);
    object->setProperty ("selected", row.selected);
    object->setProperty ("selectionRequired", row.selectionRequired);
    object->setProperty ("selectionRevision", (juce::int64) row.selectionRevision);
    // The two optional properties are left out when their ids are empty, so their absence means
    // that the row has none.
    if (row.grantId.isNotEmpty())
        object->setProperty ("uploadAuthority", engine::uploadAuthorityToVar (row));
    if (row.legacySessionId.isNotEmpty())
        object->setProperty ("legacySessionId", row.legacySessionId);
    return juce::var (object);
}

template<typename Value>
juce::var mapToVar (const std::map<juce::String, Value>& values)
{
    auto* object = new juce::DynamicObject();
    for (const auto& [key, value] : values)
        object->setProperty (key, juce::var (value));
    return juce::var (object);
}

// The array follows the set's sorted order, and an empty set becomes an empty array, not a missing
// property.
juce::var setToVar (const std::set<juce::String>& keys)
{
    juce::Array<juce::var> array;
    for (const auto& key : keys)
        array.add (key);
    return juce::var (array);
}

/** The rows of a "chunks" array, only when every row of it is readable. */
bool readRows (const juce::var& root, std::vector<engine::CloudChunkEntry>& rows)
{
    // One rejected row makes the whole array count as unreadable. The rows vector may then be
    // partly filled, so callers use it only when this returns true.
    std::int64_t rejected = 0;
    return engine::readCloudChunkIndex (root, rows, true, rejected) && rejected == 0;
}

/** Whether brackets outside strings nest deeper than the limit. Only depth counts here: a file cut short (an
    open string, unclosed brackets) is within the limits and is replaced by the next save, never preserved. */
bool nestsDeeperThan (const juce::String& text, int limit)
{
    // Starts at 0 and is raised before the comparison: with a limit of 16, the seventeenth bracket
    // open at once makes the function return true.
    int depth = 0;
    bool inString = false, escaped = false;
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        if (inString)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        else if ((c == '[' || c == '{') && ++depth > limit)
            return true;
        else if ((c == ']' || c == '}') && depth > 0)
            --depth;
    }
    return false;
}

/** Reads the index text within the limits: 1 read, 0 no file, -1 too large on disk, -2 unsupported. */
int readIndexText (const juce::File& file, juce::var& root)
{
    if (! file.existsAsFile())
        return 0;
    // The size on disk is tested before loading, so an oversized file is not read into memory.
    if (file.getSize() > CloudReferenceLibrary::maxIndexBytes)
        return -1;
    const auto text = file.loadFileAsString();
    // The loaded text is measured again because its UTF-8 form can differ in size from the bytes
    // on disk. Depth is checked before the parser, which recurses into nested values, sees the
    // text.
    if ((std::int64_t) text.getNumBytesAsUTF8() > CloudReferenceLibrary::maxIndexBytes ||
        nestsDeeperThan (text, CloudReferenceLibrary::maxIndexDepth))
        return -2;
    // Text that does not parse still returns 1 with a root that is no object; callers therefore
    // also test root.isObject() and otherwise go on as if there were no file.
    root = juce::JSON::parse (text);
    return 1;
}

} // namespace

juce::File CloudReferenceLibrary::folderFor (const juce::File& cacheRoot, const juce::String& account,
                                             const juce::String& scope)
{
    // The line feed keeps account and scope apart in the hash: "ab" with "c" and "a" with "bc"
    // give different folders.
    return cacheRoot.getChildFile (folderParentName).getChildFile (base64UrlSha256 (account + "\n" + scope));
}

// The caller holds the main mutex. The file's content is merged with this instance's rows,
// deletions and changed choices, the result is written, and only then are the dirty marks cleared,
// so a failed save can be repeated without losing an edit.
bool CloudReferenceLibrary::saveIndex (std::function<bool()> writeStep)
{
    const auto folderKey = sha256Hex (referenceFolder.getFullPathName());
    auto& folderMutex = folderMutexFor (folderKey);
    std::unique_lock<std::timed_mutex> folderLock (folderMutex, std::defer_lock);
    juce::InterProcessLock processLock (lockPrefix + folderKey);
    ProcessLockHold processHold { processLock };
    // The inter-process lock is tried only once the folder mutex is held, which keeps the lock
    // order. Each wait is at most 100 ms, so a busy folder delays the caller by about 200 ms at
    // worst. On failure the dirty sets stay and indexSavePending marks the save as still owed.
    if (! folderLock.try_lock_for (std::chrono::milliseconds (indexLockWaitMs)) ||
        ! (processHold.held = processLock.enter (indexLockWaitMs)))
    {
        statusText = Texts::lockBusy;
        indexSavePending = true;
        return false;
    }

    // These maps hold the choices to be written, starting from the file's. They are not copied
    // back into the members, so choices saved by another instance are kept in the file but do not
    // change what this instance plays.
    std::map<juce::String, bool> fileAudible;
    std::map<juce::String, juce::String> fileSelections;
    std::map<juce::String, juce::var> fileMix;

    const auto indexFile = referenceFolder.getChildFile (indexFileName);
    juce::var root;
    const int read = readIndexText (indexFile, root);
    // For both refusals the function returns before any write, which is what preserves the file.
    if (read == -1)
    {
        statusText = Texts::indexTooLarge;
        return false;
    }
    if (read == -2)
    {
        statusText = Texts::indexUnsupported;
        return false;
    }
    if (read == 1 && root.isObject())
    {
        fileMix = parseLocalMix (root["localMix"]);
        if (auto* audible = root["audible"].getDynamicObject())
            for (const auto& property : audible->getProperties())
                if (property.value.isBool())
                    fileAudible[property.name.toString()] = (bool) property.value;
        if (auto* selections = root["localSelections"].getDynamicObject())
            for (const auto& property : selections->getProperties())
                if (property.value.isString())
                    fileSelections[property.name.toString()] = property.value.toString();

        // Deletions are taken over before the rows are merged, because mergeEntry rejects a row
        // whose digest is in deletedKeys. In the reverse order a deleted recording would enter
        // entries again.
        if (const auto* deleted = root["deleted"].getArray())
            for (const auto& element : *deleted)
            {
                const auto digest = element.toString().toLowerCase();
                // referenceFileForDigest gives an empty File for text that is not 64 hex digits,
                // so malformed elements are skipped.
                if (! element.isString() || referenceFileForDigest (digest) == juce::File())
                    continue;
                deletedKeys.insert (digest);
                // A removal is queued only when the digest is newly suppressed; re-reading the
                // same list on later saves does not queue it again.
                if (suppressedKeys.insert (digest).second)
                    pendingRemovals.insert (digest);
                entries.erase (digest);
                verifiedFiles.erase (digest);
                frozenSelection.erase (digest);
            }
        // An eviction noted by another instance is ignored when this one has verified the file or
        // restored the recording, since its own knowledge is newer than the list.
        if (const auto* evicted = root["evicted"].getArray())
            for (const auto& element : *evicted)
            {
                const auto digest = element.toString().toLowerCase();
                if (element.isString() && referenceFileForDigest (digest) != juce::File() &&
                    verifiedFiles.count (digest) == 0 && restoredKeys.count (digest) == 0)
                    evictedKeys.insert (digest);
            }
        std::vector<engine::CloudChunkEntry> rows;
        if (readRows (root, rows))
            for (const auto& row : rows)
                if (row.isValidPlacement())
                    mergeEntry (row, false);
    }

    // With replaceLocalChoices set, this instance's maps replace the file's entirely, including
    // keys that another instance added.
    if (replaceLocalChoices)
    {
        fileAudible = audibleLanes;
        fileSelections = localSelections;
        fileMix = localMix;
    }
    else
    {
        // Only keys changed here override the file. A dirty key missing from mine was removed
        // here, so it is erased: with A and B dirty, only A in mine and A, B, C in the file, A is
        // overwritten, B goes and C stays.
        const auto mergeDirty = [] (const auto& dirty, const auto& mine, auto& file)
        {
            for (const auto& key : dirty)
            {
                const auto found = mine.find (key);
                if (found != mine.end())
                    file[key] = found->second;
                else
                    file.erase (key);
            }
        };
        mergeDirty (dirtyLocalMix, localMix, fileMix);
        mergeDirty (dirtyAudible, audibleLanes, fileAudible);
        mergeDirty (dirtyLocalSelections, localSelections, fileSelections);
    }

    // The merge can add, replace or erase rows, so the cloud's choice per range has to be worked
    // out again.
    rebuildCloudSelections();

    juce::Array<juce::var> chunks;
    for (const auto& [digest, row] : entries)
        chunks.add (rowToVar (row));
    auto* object = new juce::DynamicObject();
    object->setProperty ("deleted", setToVar (deletedKeys));
    object->setProperty ("evicted", setToVar (evictedKeys));
    object->setProperty ("chunks", chunks);
    object->setProperty ("projectId", scopeId);
    object->setProperty ("lastOpenedMs", (juce::int64) juce::Time::currentTimeMillis());
    object->setProperty ("audible", mapToVar (fileAudible));
    object->setProperty ("localSelections", mapToVar (fileSelections));
    object->setProperty ("localMix", mapToVar (fileMix));
    const auto text = juce::JSON::toString (juce::var (object), true);
    const auto utf8 = text.toUTF8();
    const auto bytes = utf8.sizeInBytes() - 1;
    // The size is checked first, so no index is written that readIndexText would then refuse. The
    // short circuit also makes sure the folder exists before the file is written.
    if ((std::int64_t) bytes > maxIndexBytes || ! engine::createDirectoryTree (referenceFolder) ||
        ! engine::writeFileAtomically (indexFile, utf8.getAddress(), bytes))
    {
        statusText = Texts::indexWriteFailed;
        return false;
    }

    // Deletions made by this instance are queued for file removal only now, after the index that
    // records them is on disk.
    for (const auto& digest : deletedKeys)
        if (suppressedKeys.insert (digest).second)
            pendingRemovals.insert (digest);
    // Only the two texts that a successful save disproves are cleared; other messages stay
    // visible.
    if (statusText == Texts::indexWriteFailed || statusText == Texts::lockBusy)
        statusText.clear();
    indexSavePending = false;
    dirtyAudible.clear();
    dirtyLocalSelections.clear();
    dirtyLocalMix.clear();
    replaceLocalChoices = false;

    // Runs with both folder locks still held and the new index in place. Its result becomes the
    // return value, but a false does not bring back the dirty marks cleared above.
    return writeStep ? writeStep() : true;
}

void CloudReferenceLibrary::resetFolderStateLocked()
{
    frozenSelection.clear();
    entries.clear();
    deletedKeys.clear();
    suppressedKeys.clear();
    pendingRemovals.clear();
    evictedKeys.clear();
    restoredKeys.clear();
    verifiedFiles.clear();
    audibleLanes.clear();
    localSelections.clear();
    cloudSelection.clear();
    rangesNeedingChoice.clear();
    localMix.clear();
    dirtyAudible.clear();
    dirtyLocalSelections.clear();
    dirtyLocalMix.clear();
    indexSavePending = false;
    replaceLocalChoices = false;
    statusText.clear();
    // The failed flush of the previous folder's mix edits is shown again here, as the clear above
    // would otherwise hide it.
    if (mixSaveErrorText.isNotEmpty())
        statusText = mixSaveErrorText;
    // The Nodes stay in liveLanes but fall silent at once; lanesChanged asks for their rebuild.
    silenceLiveLanesLocked();
    lanesChanged = true;
}

void CloudReferenceLibrary::switchFolder (const juce::File& folder, const juce::String& scope)
{
    // The flush has to come before referenceFolder and scopeId change, since saveIndex writes to
    // the one and stores the other. An empty referenceFolder means that there is no file to save
    // into.
    if (! dirtyLocalMix.empty() && referenceFolder != juce::File())
    {
        if (saveIndex())
            mixSaveErrorText.clear();
        else
            mixSaveErrorText = Texts::mixSaveFailed;
    }
    changeCounter.fetch_add (1);
    scopeId = scope;
    referenceFolder = folder;
    loadedForAccount = accountId;
    resetFolderStateLocked();
    loadIndexLocked();
}

// Expects the state emptied by resetFolderStateLocked, since it adds to the members without
// clearing them.
void CloudReferenceLibrary::loadIndexLocked()
{
    const auto indexFile = referenceFolder.getChildFile (indexFileName);
    juce::var root;
    const int read =
        scopeId.isNotEmpty() ? readIndexText (indexFile, root) : (indexFile.getSize() > maxIndexBytes ? -1 : 0);
    if (read == -2)
    {
        // The file stays as it is and the library stays empty for this folder.
        statusText = Texts::indexUnsupported;
        return;
    }
    if (read == -1)
        statusText = Texts::indexTooLarge;

    if (read == 1 && root.isObject())
    {
        // Rows go straight into entries without mergeEntry, so for duplicate digests the last row
        // wins.
        std::vector<engine::CloudChunkEntry> rows;
        if (readRows (root, rows))
            for (const auto& row : rows)
                if (row.isValidPlacement())
                    entries[recordingDigest (row)] = row;
        // Here the deletions come after the rows, because the direct assignment above does not
        // look at deletedKeys; erasing afterwards gives the same result as the order in saveIndex.
        if (const auto* deleted = root["deleted"].getArray())
            for (const auto& element : *deleted)
            {
                const auto digest = element.toString().toLowerCase();
                if (! element.isString() || referenceFileForDigest (digest) == juce::File())
                    continue;
                deletedKeys.insert (digest);
                if (suppressedKeys.insert (digest).second)
                    pendingRemovals.insert (digest);
                entries.erase (digest);
            }
        if (const auto* evicted = root["evicted"].getArray())
            for (const auto& element : *evicted)
                if (element.isString() && referenceFileForDigest (element.toString()) != juce::File())
                    evictedKeys.insert (element.toString().toLowerCase());
        // Loaded choices are not marked dirty, so the next save does not present them as edits
        // made here and leaves newer values of another instance alone.
        if (auto* audible = root["audible"].getDynamicObject())
            for (const auto& property : audible->getProperties())
                if (property.value.isBool())
                    audibleLanes[property.name.toString()] = (bool) property.value;
        if (auto* selections = root["localSelections"].getDynamicObject())
            for (const auto& property : selections->getProperties())
                if (property.value.isString())
                    localSelections[property.name.toString()] = property.value.toString();
        localMix = parseLocalMix (root["localMix"]);
    }

    // Handles the removals queued from the deleted list above. The flags below leave
    // re-verification, the folder sweep and the lane rebuild to the maintenance pass.
    processPendingRemovals();
    rebuildCloudSelections();
    lanesChanged = true;
    reverifyPending = true;
    sweepPending = true;
}

} // namespace kestrove::rewrite
