#include "engine/chunks/ChunkDiskStore.h"

#include "engine/chunks/ChunkFile.h"
#include "engine/chunks/ChunkMessage.h"
#include "engine/chunks/VerifiedChunkFiles.h"
#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/FileHelpers.h"

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <dirent.h>
#include <fcntl.h>
#include <map>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

namespace kestrove::rewrite::engine
{

namespace
{

using Lock = std::lock_guard<std::mutex>;

/** The names of the regular files directly in a folder (symbolic links to files count as files), in
    directory order. Empty when the folder cannot be listed. */
std::vector<juce::String> fileNamesIn (const juce::File& folder)
{
    std::vector<juce::String> names;
    const auto path = folder.getFullPathName ();
    DIR* dir = ::opendir (path.toRawUTF8 ());

    if (dir == nullptr)
        return names;

    while (const auto* entry = ::readdir (dir))
    {
        const auto type = entry->d_type;

        if (type != DT_REG)
        {
            if (type != DT_LNK && type != DT_UNKNOWN)
                continue;

            struct stat status
            {
            };
            const auto full = path + "/" + juce::String::fromUTF8 (entry->d_name);

            if (::stat (full.toRawUTF8 (), &status) != 0 || !S_ISREG (status.st_mode))
                continue;
        }

        names.push_back (juce::String::fromUTF8 (entry->d_name));
    }

    ::closedir (dir);
    return names;
}

bool isChunkFileName (const juce::String& name)
{
    return name.endsWith (ChunkFile::extension);
}

bool isTempChunkFileName (const juce::String& name)
{
    return name.endsWith (ChunkFile::tempExtension);
}

/** Files read before their bodies are hashed: one file's hash is a chain of multiplies each waiting for the last,
    and fnv1a64Each runs the chains of this many files side by side. */
constexpr std::size_t filesHashedTogether = 4;

struct ScanCounts
{
    int legacySkipped = 0;
    int quarantined = 0;
    int unreadable = 0;
    int oversized = 0;
};

/** One listed file of a scan, read and waiting for its hash. */
struct ScannedFile
{
    const juce::String* name = nullptr;
    RawChunkFile raw;
    ChunkFileRead read = ChunkFileRead::unreadable;
};

/** A folder open for the scan's reads relative to it; fd is negative when it could not be opened. */
struct ScopedFolderFd
{
    explicit ScopedFolderFd (const juce::File& folder)
        : fd (::open (folder.getFullPathName().toRawUTF8(), O_RDONLY | O_DIRECTORY | O_CLOEXEC))
    {
    }
    ~ScopedFolderFd()
    {
        if (fd >= 0)
            ::close (fd);
    }
    ScopedFolderFd (const ScopedFolderFd&) = delete;
    ScopedFolderFd& operator= (const ScopedFolderFd&) = delete;

    const int fd;
};

/** Hashes the bodies of the files read whole together, then checks and decodes each file in listing order (so
    the first damaged file named is the first listed), keeping the good takes and deleting the damaged files. */
void settleScannedFiles (ScannedFile* files, std::size_t count, const juce::String& folderPrefix,
                         const juce::String& shownFolder, int peerOverride, bool recordVerified, ScanCounts& counts,
                         std::vector<std::pair<int, Chunk>>& loaded)
{
    std::array<const std::uint8_t*, filesHashedTogether> bodies {};
    std::array<std::size_t, filesHashedTogether> bodySizes {};
    std::array<std::uint64_t, filesHashedTogether> bodyHashes {};
    std::size_t hashed = 0;

    for (std::size_t i = 0; i < count; ++i)
    {
        if (files[i].read == ChunkFileRead::ok)
        {
            bodies[hashed] = files[i].raw.body();
            bodySizes[hashed++] = files[i].raw.bodySize();
        }
    }

    fnv1a64Each (bodies.data(), bodySizes.data(), bodyHashes.data(), hashed);
    std::size_t nextHash = 0;

    for (std::size_t i = 0; i < count; ++i)
    {
        const auto& name = *files[i].name;
        auto result = files[i].read;
        Chunk chunk;

        if (result == ChunkFileRead::ok)
            result = decodeChunkFileBytes (files[i].raw, bodyHashes[nextHash++], chunk);

        switch (result)
        {
            case ChunkFileRead::ok:
            {
                const auto takeNumber = chunkTakeNumberOf (name);

                if (recordVerified && takeNumber == 0)
                    VerifiedChunkFiles::record (files[i].raw.stamp, TakeStamp::of (chunk));

                if (peerOverride >= 0)
                    chunk.key.peer = static_cast<std::uint32_t> (peerOverride);

                loaded.emplace_back (takeNumber, std::move (chunk));
                break;
            }

            case ChunkFileRead::legacyVersion:
                ++counts.legacySkipped;
                break;

            // Nothing is known about the content of a file that could not be read (a transient EMFILE, EIO or
            // EACCES), and a large one is not damaged for its size alone: both stay for a later start.
            case ChunkFileRead::unreadable:
                ++counts.unreadable;
                break;

            case ChunkFileRead::oversized:
                ++counts.oversized;
                break;

            case ChunkFileRead::corrupt:
                if (++counts.quarantined == 1)
                    logToDiagnostics ("ChunkDiskStore::loadInto quarantine: corrupt/truncated " + name + " under " +
                                      shownFolder + " (deleted; further this scan counted only)");

                juce::File (folderPrefix + name).deleteFile();
                break;
        }
    }
}

/** Older take numbers an erase looks for whatever gaps lie between them; past them it goes on while the numbers
    run without a gap. The writer only writes number 1; higher ones come from earlier generations of the format. */
constexpr int takeNumbersErasedAcrossGaps = 8;

/** A regular file, or a symbolic link to one, as the folder listing counts files. */
bool isRegularFile (const juce::String& path)
{
    struct stat status
    {
    };

    return ::stat (path.toRawUTF8(), &status) == 0 && S_ISREG (status.st_mode);
}

bool writeAll (int fd, const std::uint8_t* data, std::size_t size) noexcept
{
    std::size_t done = 0;

    while (done < size)
    {
        const auto wrote = ::write (fd, data + done, size - done);

        if (wrote < 0 && errno == EINTR)
            continue;

        if (wrote <= 0)
            return false;

        done += static_cast<std::size_t> (wrote);
    }

    return true;
}

} // namespace

ChunkDiskStore::~ChunkDiskStore ()
{
    stop ();
}

void ChunkDiskStore::setRoot (const juce::File& folder)
{
    const Lock lock (rootMutex);
    root = folder;
}

juce::File ChunkDiskStore::getRoot () const
{
    const Lock lock (rootMutex);
    return root;
}

void ChunkDiskStore::setOnTakePersisted (TakePersistedHook hook)
{
    const Lock lock (hookMutex);
    onTakePersisted = std::move (hook);
}

void ChunkDiskStore::start ()
{
    if (running.exchange (true))
        return;

    {
        const Lock lock (queueMutex);
        stopRequested = false;
    }

    writer = std::thread ([this] { writerLoop (); });
}

void ChunkDiskStore::stop ()
{
    if (running.exchange (false))
    {
        const Lock lock (queueMutex);
        stopRequested = true;
    }

    workCondition.notify_all ();

    if (writer.joinable ())
        writer.join ();
}

void ChunkDiskStore::waitForIdle ()
{
    std::unique_lock<std::mutex> lock (queueMutex);
    idleCondition.wait (lock, [this] { return queue.empty () && !busy; });
}

void ChunkDiskStore::store (const std::vector<Chunk>& takes)
{
    if (takes.empty () || !running.load ())
        return;

    IoOp op;
    op.kind = IoOp::write;
    op.key = takes.front ().key;
    op.contentHash = takes.front ().contentHash;
    op.current = TakeStamp::of (takes.front());
    op.messages.reserve (takes.size ());

    for (const auto& take : takes)
        op.messages.push_back (encodeChunkMessage (take));

    enqueue (std::move (op));
}

void ChunkDiskStore::clear ()
{
    {
        const Lock lock (notPersistedMutex);
        notPersisted.clear ();
        notPersistedOverflow = false;
    }

    IoOp op;
    op.kind = IoOp::clear;
    enqueue (std::move (op));
}

void ChunkDiskStore::erase (const std::vector<Chunk::Key>& keys)
{
    if (keys.empty ())
        return;

    IoOp op;
    op.kind = IoOp::erase;
    op.keys = keys;
    enqueue (std::move (op));
}

bool ChunkDiskStore::load (const Chunk::Key& key, Chunk& out)
{
    const auto folder = getRoot ();

    if (!folder.isDirectory ())
        return false;

    return readChunkFile (folder.getChildFile (chunkTakeFileName (key, 0)), out);
}

std::int64_t ChunkDiskStore::messageBytesOf (const IoOp& op) noexcept
{
    std::int64_t bytes = 0;

    for (const auto& message : op.messages)
        bytes += static_cast<std::int64_t> (message.getSize ());

    return bytes;
}

void ChunkDiskStore::noteQueuedWrite (const IoOp& op)
{
    queuedWriteBytes += messageBytesOf (op);
    queuedWriteKeys.insert (op.key);
}

void ChunkDiskStore::forgetQueuedWrite (const IoOp& op)
{
    queuedWriteBytes -= messageBytesOf (op);
    queuedWriteKeys.erase (op.key);
}

bool ChunkDiskStore::backlogOverCaps () const noexcept
{
    return queuedWriteBytes > pendingByteCap || queuedWriteKeys.size () > static_cast<std::size_t> (pendingWriteCap);
}

void ChunkDiskStore::enqueue (IoOp&& op)
{
    std::vector<Chunk::Key> dropped;

    {
        const Lock lock (queueMutex);

        if (!running.load ())
            return;

        const auto removeWrite = [this] (std::deque<IoOp>::iterator it)
        {
            forgetQueuedWrite (*it);
            return queue.erase (it);
        };

        if (op.kind == IoOp::clear)
        {
            queue.clear ();
            queuedWriteBytes = 0;
            queuedWriteKeys.clear ();
        }
        else if (op.kind == IoOp::write)
        {
            // At most one write per key is ever queued: the newest goes to the back, behind what was queued
            // in the meantime.
            if (queuedWriteKeys.count (op.key) != 0)
                removeWrite (std::find_if (queue.begin (), queue.end (),
                                           [&op] (const IoOp& queued)
                                           { return queued.kind == IoOp::write && queued.key == op.key; }));

            noteQueuedWrite (op);
        }
        else
        {
            std::set<Chunk::Key> erased;

            for (const auto& key : op.keys)
                if (queuedWriteKeys.count (key) != 0)
                    erased.insert (key);

            for (auto it = queue.begin (); !erased.empty () && it != queue.end ();)
                it = it->kind == IoOp::write && erased.count (it->key) != 0 ? removeWrite (it) : std::next (it);
        }

        queue.push_back (std::move (op));

        // Oldest writes first; clears, erases and the operation just queued always stay.
        for (auto it = queue.begin (); backlogOverCaps () && std::next (it) != queue.end ();)
        {
            if (it->kind != IoOp::write)
            {
                ++it;
                continue;
            }

            dropped.push_back (it->key);
            it = removeWrite (it);
        }
    }

    if (!dropped.empty ())
    {
        count (&CaptureStatus::pendingWritesDropped, static_cast<std::int64_t> (dropped.size ()));
        logOnce (backlogLogged, "ChunkDiskStore: IO backlog over cap - dropping oldest pending writes "
                                "(slow/contended disk?); those takes stay in memory");

        // A dropped take is in memory only: remembered like a failed write, the next retry writes it.
        for (const auto& key : dropped)
            recordNotPersisted (key);
    }

    workCondition.notify_one ();
}

void ChunkDiskStore::writerLoop ()
{
    for (;;)
    {
        IoOp op;

        {
            std::unique_lock<std::mutex> lock (queueMutex);

            while (queue.empty ())
            {
                if (stopRequested)
                    return;

                workCondition.wait (lock);
            }

            op = std::move (queue.front ());
            queue.pop_front ();

            if (op.kind == IoOp::write)
                forgetQueuedWrite (op);

            busy = true;
        }

        carryOut (op);

        {
            const Lock lock (queueMutex);
            busy = false;

            if (queue.empty ())
                idleCondition.notify_all ();
        }
    }
}

void ChunkDiskStore::carryOut (IoOp& op)
{
    try
    {
        if (op.kind == IoOp::write)
            doWrite (op);
        else if (op.kind == IoOp::clear)
            doClear ();
        else
            doErase (op.keys);
    }
    catch (const std::exception& e)
    {
        logToDiagnostics ("ChunkDiskStore: writer operation threw: " + juce::String (e.what ()) +
                          " (suppressed to avoid std::terminate)");
    }
    catch (...)
    {
        logToDiagnostics ("ChunkDiskStore: writer operation threw (suppressed to avoid std::terminate)");
    }
}

void ChunkDiskStore::doWrite (const IoOp& op)
{
    const auto folder = getRoot ();

    if (folder.getFullPathName ().isEmpty ())
    {
        count (&CaptureStatus::takesNotPersisted);
        recordNotPersisted (op.key);
        logOnce (rootUnsetLogged, "ChunkDiskStore::doWrite dropped: write root unset (take NOT persisted)");
        return;
    }

    if (!createDirectoryTree (folder))
    {
        count (&CaptureStatus::takesNotPersisted);
        recordNotPersisted (op.key);
        logOnce (rootNotDirectoryLogged, "ChunkDiskStore::doWrite dropped: root is not a directory (" +
                                             abbreviatePathForLog (folder.getFullPathName ()) +
                                             ") - take NOT persisted");
        return;
    }

    bool currentWritten = false;
    bool retryWanted = false;
    const auto takes = static_cast<int> (op.messages.size ());

    const bool recordCurrent = recordsVerified.load();

    for (int k = 0; k < takes; ++k)
    {
        const auto* verifiedTake = k == 0 && recordCurrent ? &op.current : nullptr;
        const auto result = writeOneVersion (folder, op.key, k, op.messages[(std::size_t) k], verifiedTake);

        if (k == 0)
            currentWritten = result == TakeWrite::written;

        retryWanted = retryWanted || result == TakeWrite::failed;
    }

    count (currentWritten ? &CaptureStatus::takesPersisted : &CaptureStatus::takesNotPersisted);

    if (retryWanted)
        recordNotPersisted (op.key);

    // Older takes the store no longer keeps.
    for (int m = takes;; ++m)
    {
        const auto stale = folder.getChildFile (chunkTakeFileName (op.key, m));

        if (!stale.existsAsFile ())
            break;

        stale.deleteFile ();
    }

    if (!currentWritten)
        return;

    TakePersistedHook hook;

    {
        const Lock lock (hookMutex);
        hook = onTakePersisted;
    }

    if (hook)
        hook (op.key, op.contentHash);
}

ChunkDiskStore::TakeWrite ChunkDiskStore::writeOneVersion (const juce::File& folder, const Chunk::Key& key,
                                                           int takeNumber, const juce::MemoryBlock& message,
                                                           const TakeStamp* verifiedTake)
{
    const auto target = folder.getChildFile (chunkTakeFileName (key, takeNumber));
    const auto temp = folder.getChildFile (chunkTempFileName (target.getFileName ()));
    const auto bytes = chunkFileBytes (message);

    if (bytes.getSize () > ChunkFile::maxFileBytes)
    {
        ++oversizedRefused;
        logOnce (oversizedLogged,
                 "ChunkDiskStore::writeOneVersion refused: " + target.getFileName () + " would be " +
                     juce::String ((juce::int64)bytes.getSize ()) + " bytes, above the chunk file limit of " +
                     juce::String ((juce::int64)ChunkFile::maxFileBytes) + " - take NOT persisted (kept in memory)");
        return TakeWrite::refused;
    }

    // O_TRUNC: a leftover temporary file of the same name never contributes bytes to this take.
    const auto fd = ::open (temp.getFullPathName ().toRawUTF8 (), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);

    if (fd < 0)
    {
        logOnce (tempOpenLogged,
                 "ChunkDiskStore::writeOneVersion temp-open failed: " + temp.getFileName () + " (take NOT persisted)");
        return TakeWrite::failed;
    }

    // The take counts as written only once its bytes are synced: a rename of unsynced data could leave an
    // empty target after a power cut.
    const bool wrote =
        writeAll (fd, static_cast<const std::uint8_t*> (bytes.getData ()), bytes.getSize ()) && ::fsync (fd) == 0;
    struct stat written
    {
    };
    const bool stamped = wrote && verifiedTake != nullptr && ::fstat (fd, &written) == 0;
    const bool closed = ::close (fd) == 0;

    if (!wrote || !closed)
    {
        temp.deleteFile ();
        logOnce (writeFailedLogged, "ChunkDiskStore::writeOneVersion write failed: " + temp.getFileName () +
                                        " (disk full?) - take NOT persisted");
        return TakeWrite::failed;
    }

    int attempt = 1;

    for (;; ++attempt)
    {
        bool crossDevice = false;

        if (renameFile (temp, target, crossDevice))
        {
            // The bytes just synced are the take: the target is known to hold it while it is that very file (the
            // rename changed its change time, so the status is taken again, and only kept if it is still ours).
            VerifiedChunkFiles::FileStamp renamed;

            if (stamped && VerifiedChunkFiles::stampOf (target, renamed) &&
                renamed.device == (std::uint64_t) written.st_dev && renamed.inode == (std::uint64_t) written.st_ino &&
                renamed.size == (std::int64_t) bytes.getSize())
                VerifiedChunkFiles::record (renamed, *verifiedTake);

            return TakeWrite::written;
        }

        if (crossDevice && replaceFileAcrossDevices (temp, target))
            return TakeWrite::written;

        if (attempt == renameAttempts)
            break;

        std::this_thread::sleep_for (std::chrono::milliseconds (renameRetryDelayMs));
    }

    temp.deleteFile ();
    logOnce (renameFailedLogged, "ChunkDiskStore::writeOneVersion rename failed after " + juce::String (attempt) +
                                     " attempts over " + juce::String ((attempt - 1) * renameRetryDelayMs) +
                                     " ms: " + temp.getFileName () + " -> " + target.getFileName () +
                                     " - take NOT persisted (file locked by another process, or the cache "
                                     "directory is read-only)");
    return TakeWrite::failed;
}

void ChunkDiskStore::doClear ()
{
    const auto folder = getRoot ();

    if (!folder.isDirectory ())
        return;

    const auto names = fileNamesIn (folder);

    for (const auto& name : names)
        if (isChunkFileName (name))
            folder.getChildFile (name).deleteFile ();

    for (const auto& name : names)
        if (isTempChunkFileName (name))
            folder.getChildFile (name).deleteFile ();
}

void ChunkDiskStore::doErase (const std::vector<Chunk::Key>& keys)
{
    const auto folder = getRoot ();

    if (!folder.isDirectory ())
        return;

    // Each key's take files by name, so an erase costs the same in a folder of any size (a listing costs as
    // much as the folder holds). Gaps in the take numbers do not end the search: an older take left behind
    // would come back as the key's only take at the next start. Temporary files are left alone: the writer
    // has none open during an erase, and a leftover is removed by the next scan.
    const auto prefix = folder.getFullPathName() + "/";

    for (const auto& key : keys)
    {
        for (int take = 0;; ++take)
        {
            const auto path = prefix + chunkTakeFileName (key, take);
            const bool found = isRegularFile (path);

            if (found)
                ::unlink (path.toRawUTF8());
            else if (take >= takeNumbersErasedAcrossGaps)
                break;
        }
    }
}

void ChunkDiskStore::recordNotPersisted (const Chunk::Key& key)
{
    const Lock lock (notPersistedMutex);

    if (notPersisted.size () >= notPersistedLimit && notPersisted.count (key) == 0)
        notPersistedOverflow = true;
    else
        notPersisted.insert (key);
}

std::size_t ChunkDiskStore::notPersistedCount () const
{
    const Lock lock (notPersistedMutex);
    return notPersisted.size ();
}

void ChunkDiskStore::count (std::atomic<std::int64_t> CaptureStatus::*counter, std::int64_t amount) noexcept
{
    if (auto* record = counters.load ())
        (record->*counter).fetch_add (amount);
}

void ChunkDiskStore::logOnce (std::atomic<bool>& flag, const juce::String& text)
{
    if (!flag.exchange (true))
        logToDiagnostics (text);
}

void ChunkDiskStore::retryNotPersisted (ChunkStore& chunkStore)
{
    const bool overflowed = notPersistedOverflow.exchange (false);
    std::vector<Chunk::Key> keys;

    {
        const Lock lock (notPersistedMutex);
        keys.assign (notPersisted.begin (), notPersisted.end ());
        notPersisted.clear ();
    }

    if (overflowed)
    {
        // The set could not hold every failed key: write them all.
        chunkStore.persistKeysTo (*this, chunkStore.allKeys ());
        return;
    }

    if (!keys.empty ())
        chunkStore.persistKeysTo (*this, keys);
}

void ChunkDiskStore::loadInto (const juce::File& folder, ChunkStore& chunkStore, int peerOverride,
                               const juce::File& formerFolder, bool recordVerified)
{
    // A clear requested while detached must not wipe what is about to be loaded.
    chunkStore.discardPendingClear ();

    const auto shownFolder = abbreviatePathForLog (folder.getFullPathName ());

    if (!folder.isDirectory ())
    {
        logToDiagnostics ("ChunkDiskStore::loadInto scan done: " + shownFolder +
                          " takes=0 keys=0 legacySkipped=0 quarantined=0 absent=1 (no cache directory yet - "
                          "nothing has been captured here)");
        return;
    }

    const auto names = fileNamesIn (folder);

    for (const auto& name : names)
        if (isTempChunkFileName (name))
            folder.getChildFile (name).deleteFile ();

    ScanCounts counts;
    std::vector<std::pair<int, Chunk>> loaded;
    loaded.reserve (names.size());

    {
        // Names straight from the listing are opened relative to the folder: no path building or walking.
        const ScopedFolderFd folderFd (folder);
        const auto prefix = folder.getFullPathName() + "/";
        std::array<ScannedFile, filesHashedTogether> batch;
        std::size_t batched = 0;

        const auto settle = [&]
        {
            settleScannedFiles (batch.data(), batched, prefix, shownFolder, peerOverride, recordVerified, counts,
                                loaded);
            batched = 0;
        };

        for (const auto& name : names)
        {
            if (! isChunkFileName (name))
                continue;

            auto& scanned = batch[batched++];
            scanned.name = &name;
            scanned.read = folderFd.fd >= 0 ? readChunkFileBytes (folderFd.fd, name.toRawUTF8(), scanned.raw)
                                            : readChunkFileBytes (AT_FDCWD, (prefix + name).toRawUTF8(), scanned.raw);

            if (batched == batch.size())
                settle();
        }

        settle();
    }

    // One sort puts every key's takes together, newest first: the current take (number 0), then the older takes
    // by number.
    std::stable_sort (loaded.begin(), loaded.end(),
                      [] (const auto& a, const auto& b)
                      {
                          if (a.second.key < b.second.key)
                              return true;

                          return ! (b.second.key < a.second.key) && a.first < b.first;
                      });

    int takes = 0;
    int keys = 0;
    std::vector<Chunk> newestFirst;

    for (auto run = loaded.begin(); run != loaded.end();)
    {
        const auto key = run->second.key;
        newestFirst.clear();

        for (; run != loaded.end() && run->second.key == key; ++run)
            newestFirst.push_back (std::move (run->second));

        ++keys;
        takes += static_cast<int> (newestFirst.size());

        if (chunkStore.loadFromDisk (newestFirst))
            continue;

        // The store plays a file part whose bytes were written only to the folder it was attached to before.
        Chunk former;

        if (formerFolder.isDirectory() &&
            readChunkFile (formerFolder.getChildFile (chunkTakeFileName (key, 0)), former))
        {
            former.key = key;

            if (chunkStore.restoreDroppedPayload (std::move (former)) && chunkStore.loadFromDisk (newestFirst))
                continue;
        }

        // Its bytes are gone: the files' takes are all there is, oldest first so the newest ends up current.
        for (auto it = newestFirst.rbegin(); it != newestFirst.rend(); ++it)
            chunkStore.put (std::move (*it), true);
    }

    juce::String line;
    line << "ChunkDiskStore::loadInto scan done: " << shownFolder << " takes=" << takes << " keys=" << keys
         << " legacySkipped=" << counts.legacySkipped << " quarantined=" << counts.quarantined;

    if (counts.unreadable > 0 || counts.oversized > 0)
        line << " unreadable=" << counts.unreadable << " oversized=" << counts.oversized << " (left in place)";

    logToDiagnostics (line);
}

} // namespace kestrove::rewrite::engine
