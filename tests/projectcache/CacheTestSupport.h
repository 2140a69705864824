#pragma once

// Shared pieces of the chunk persistence and project cache tests: chunks with real payloads, chunk files
// written by hand, and child processes (plain, or in a private mount namespace where a folder can be made
// read-only without touching the host's mounts).

#include "chunks/ChunkTestSupport.h"
#include "support/EncodedChunk.h"
#include "support/FilePath.h"
#include "support/LogWatch.h"
#include "support/ProcessRunner.h"
#include "support/TestEnvironment.h"
#include "support/WaitUntil.h"

#include "engine/chunks/AudioChunkPayload.h"
#include "engine/chunks/ChunkFile.h"
#include "engine/chunks/ChunkMessage.h"
#include "engine/chunks/FlacAudioChunkPayload.h"
#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/Environment.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <sys/mount.h>
#include <unistd.h>

namespace juce
{
/** Readable failure messages for lists of names. */
inline void PrintTo (const StringArray& names, std::ostream* out)
{
    *out << "[" << names.joinIntoString (" | ") << "]";
}
} // namespace juce

namespace kestrove::rewrite::testing
{

/** An Opus chunk of the given audio (48 kHz stereo), the way the encoder stores it. */
inline engine::Chunk makeOpusChunk (const engine::Chunk::Key& key, const juce::AudioBuffer<float>& audio)
{
    engine::AudioChunkPayload codec;
    EXPECT_TRUE (codec.codecReady ());
    engine::EncodedPayload encoded;
    EXPECT_TRUE (codec.encode (audio, audio.getNumSamples (), encoded));
    return encodedChunk (key, std::move (encoded));
}

inline engine::Chunk makeFlacChunk (const engine::Chunk::Key& key, const juce::AudioBuffer<float>& audio)
{
    engine::FlacAudioChunkPayload codec;
    engine::EncodedPayload encoded;
    EXPECT_TRUE (codec.encode (audio, audio.getNumSamples (), encoded));
    return encodedChunk (key, std::move (encoded), true);
}

/** A small MIDI-typed chunk with arbitrary bytes: enough for everything that does not decode it. */
inline engine::Chunk makeSmallChunk (const engine::Chunk::Key& key, std::uint8_t fill, std::size_t size = 64)
{
    return makeChunk (key, filled (size, fill), 1);
}

inline engine::Chunk::Key audioKey (std::uint32_t peer, std::int32_t beat, std::uint16_t stream = 0)
{
    return makeKey (peer, stream, engine::StreamType::audio, beat * 960, (beat + 1) * 960);
}

/** Writes a chunk as the disk store would, under the given file name (default: the key's current take). */
inline juce::File writeChunkFile (const juce::File& folder, const engine::Chunk& chunk, const juce::String& name = {})
{
    folder.createDirectory ();
    const auto file = folder.getChildFile (name.isEmpty () ? engine::chunkTakeFileName (chunk.key, 0) : name);
    const auto bytes = engine::chunkFileBytes (engine::encodeChunkMessage (chunk));
    EXPECT_TRUE (file.replaceWithData (bytes.getData (), bytes.getSize ()));
    return file;
}

inline juce::StringArray chunkFileNamesIn (const juce::File& folder)
{
    juce::StringArray names;
    for (const auto& file : folder.findChildFiles (juce::File::findFiles, false, "*"))
        names.add (file.getFileName ());
    names.sort (false);
    return names;
}

/** A gate a worker thread can be held at until the test opens it. */
class Latch
{
public:
    void wait ()
    {
        std::unique_lock<std::mutex> lock (mutex);
        condition.wait (lock, [this] { return open; });
    }

    void release ()
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            open = true;
        }
        condition.notify_all ();
    }

    /** Waits at most timeoutMs for arrived() to have been called count times. */
    bool waitForArrivals (int count, int timeoutMs = 10000)
    {
        std::unique_lock<std::mutex> lock (mutex);
        return condition.wait_for (lock, std::chrono::milliseconds (timeoutMs), [&] { return arrivals >= count; });
    }

    void arrived ()
    {
        {
            const std::lock_guard<std::mutex> lock (mutex);
            ++arrivals;
        }
        condition.notify_all ();
    }

private:
    std::mutex mutex;
    std::condition_variable condition;
    bool open = false;
    int arrivals = 0;
};

//==============================================================================
// Child processes. A child test is a DISABLED_ test that skips unless the parent started it.

constexpr const char* childRoleVariable = "TAVORINE_CACHE_TEST_CHILD";
constexpr const char* childFolderVariable = "TAVORINE_CACHE_TEST_FOLDER";
constexpr const char* privateMountsVariable = "TAVORINE_CACHE_TEST_PRIVATE_MOUNTS";

inline juce::String childEnv (const char* name)
{
    return juce::SystemStats::getEnvironmentVariable (name, {});
}

inline bool runningAsChild ()
{
    return childEnv (childRoleVariable).isNotEmpty ();
}

/** Runs one test of this executable in a child process with the given variables set. */
inline ProcessResult runChild (const juce::String& testName,
                               const std::vector<std::pair<const char*, juce::String>>& variables,
                               bool privateMounts = false, int timeoutMs = 120000)
{
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    scoped.push_back (std::make_unique<ScopedEnv> (childRoleVariable, "1"));
    if (privateMounts)
        scoped.push_back (std::make_unique<ScopedEnv> (privateMountsVariable, "1"));
    for (const auto& [name, value] : variables)
        scoped.push_back (std::make_unique<ScopedEnv> (name, value));

    const auto self = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName ();
    juce::StringArray arguments;
    if (privateMounts)
        arguments.addArray ({ "unshare", "-m", "--propagation", "private" });
    arguments.addArray ({ self, "--gtest_filter=" + testName, "--gtest_also_run_disabled_tests" });
    return runProcess (arguments, timeoutMs);
}

/** Whether this machine lets a test build a private mount namespace with a read-only bind mount. */
inline bool canUsePrivateMounts (juce::String& why)
{
    if (::geteuid () != 0)
    {
        why = "needs root for a private mount namespace with a read-only bind mount";
        return false;
    }
    if (juce::File ("/usr/bin/unshare").existsAsFile () || juce::File ("/bin/unshare").existsAsFile ())
        return true;
    why = "unshare(1) is not installed";
    return false;
}

/** In a child started with private mounts: makes the folder read-only (a read-only bind mount over itself). */
inline bool makeFolderReadOnly (const juce::File& folder)
{
    if (childEnv (privateMountsVariable).isEmpty ())
        return false;
    const auto path = folder.getFullPathName ().toStdString ();
    return ::mount (path.c_str (), path.c_str (), nullptr, MS_BIND, nullptr) == 0 &&
           ::mount (nullptr, path.c_str (), nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr) == 0;
}

/** Undoes makeFolderReadOnly. */
inline bool makeFolderWritableAgain (const juce::File& folder)
{
    return ::umount2 (folder.getFullPathName ().toRawUTF8 (), MNT_DETACH) == 0;
}

/** A folder anywhere (also on another device) that is removed with its content when the object dies. */
struct ScopedFolder
{
    explicit ScopedFolder (const juce::File& folder) : path (folder) { path.createDirectory (); }
    ~ScopedFolder () { path.deleteRecursively (); }
    ScopedFolder (const ScopedFolder&) = delete;
    ScopedFolder& operator= (const ScopedFolder&) = delete;

    juce::File path;
};

/** The device that is not the temp folder's: /tmp and /dev/shm are different file systems here. */
inline juce::File otherDeviceFolder ()
{
    return juce::File ("/dev/shm");
}

} // namespace kestrove::rewrite::testing
