#pragma once

#include <juce_core/juce_core.h>

#include <atomic>
#include <exception>
#include <mutex>
#include <set>

#include <signal.h>

namespace kestrove::rewrite::engine
{
// Process-wide constants and registries that exist from the module's load, before the host creates the
// first plug-in instance. Texts are plain UTF-8 so that they need no dynamic initialisation.

/** The product name composed into names and texts. */
constexpr const char* productName = "Tavorine";

/** Labels of the annotation overlay's tools (UTF-8). */
constexpr const char* annotationDrawLabel = "\xe2\x9c\x8e Draw";
constexpr const char* annotationEraseMineLabel = "\xe2\x8c\xab Erase mine";
constexpr const char* annotationClearLabel = "Clear";

/** The public keys that signed update manifests are checked against, fixed when the program is built:
    the Ed25519 key as 64 lower-case hexadecimal digits, and the RSA key as the public exponent in
    hexadecimal, a comma and the 4096-bit modulus as 1024 hexadecimal digits. An empty text means no key of
    that kind was configured for this build, and no manifest signed with such a key is trusted. */
extern const char* const updateManifestEd25519PublicKey;
extern const char* const updateManifestRsaPublicKey;

/** The cache roots an orphan sweep of this process is working on: a sweep claims its root here under the
    mutex and skips a root that another instance is already sweeping. */
struct CacheSweepRegistry
{
    std::mutex mutex;
    std::set<juce::String> roots;
};

CacheSweepRegistry& cacheRootsBeingSwept();

/** The crash reporter's process-wide state. Plain memory that is zero at load, so that a signal handler reads
    it without any initialisation guard; its texts are formatted once, at installation. At unload every
    action the reporter installed that is still its own is put back. */
struct CrashReporterStatics
{
    static constexpr int signalCount = 6;
    static constexpr std::size_t folderBytes = 1024;
    static constexpr std::size_t headBytes = 1024;
    static constexpr std::size_t tailBytes = 384;
    static constexpr std::size_t pathBytes = 1064;
    static constexpr std::size_t bodyBytes = 1920;
    static constexpr std::size_t logCopyBytes = 16385;

    std::atomic<bool> installed;
    std::atomic<bool> reportWritten;
    std::atomic<bool> consent;
    std::atomic<bool> anyHandlerInstalled;
    char folderPath[folderBytes];
    char head[headBytes];
    char tailWithoutIdentifier[tailBytes];
    char tailWithIdentifier[tailBytes];
    struct sigaction previousActions[signalCount];
    bool handlerInstalled[signalCount];
    std::terminate_handler previousTerminate;
    char logCopy[logCopyBytes];
    char path[pathBytes];
    char body[bodyBytes];
};

static_assert (std::atomic<bool>::is_always_lock_free, "the crash flags are exchanged in signal handlers");

CrashReporterStatics& crashReporterStatics() noexcept;

/** The texts the terminate path formats with the ordinary facilities; empty at load. */
struct CrashReporterTexts
{
    juce::String folder;
    juce::String pluginVersion;
    juce::String osName;
    juce::String machineIdentifier;
};

CrashReporterTexts& crashReporterTexts() noexcept;

} // namespace kestrove::rewrite::engine
