// Housekeeping costs against their plain baselines: Ed25519 verification of a 65536-byte manifest with the
// encoding checks against libsodium alone, and the crash-report sweep of 4096 entries against a bare
// readdir/lstat of the same folder.

#include "AlternatingCompare.h"
#include "BenchRuns.h"
#include "housekeeping/CrashReportSweep.h"
#include "housekeeping/SignedEnvelope.h"
#include "support/TestEnvironment.h"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <chrono>
#include <vector>

#include <dirent.h>
#include <sys/stat.h>

namespace kestrove::rewrite::bench
{
namespace
{
// Wall time of one call, in seconds. Both benchmarks wrap the path and the baseline in it alike,
// so the cost of the std::function call falls on both sides of the ratio, and time spent waiting
// on the file system counts too.
double secondsOf (const std::function<void()>& run)
{
    const auto start = std::chrono::steady_clock::now();
    run();
    return std::chrono::duration<double> (std::chrono::steady_clock::now() - start).count();
}

void Ed25519Verify65536 (benchmark::State& state)
{
    // sodium_init returns 1 when the library is already initialised, so only a negative result is
    // a failure.
    if (sodium_init() < 0)
    {
        state.SkipWithError ("libsodium did not initialise");
        return;
    }
    unsigned char publicKey[32], secretKey[64], signature[64];
    crypto_sign_ed25519_keypair (publicKey, secretKey);
    std::vector<unsigned char> message (65536, 'x');
    // A genuine signature makes both verifiers hash the whole message instead of stopping at an
    // early rejection. The length output may be null because a detached Ed25519 signature is
    // always 64 bytes.
    crypto_sign_ed25519_detached (signature, nullptr, message.data(), message.size(), secretKey);

    compare (
        state,
        [&]
        {
            return secondsOf (
                [&] {
                    benchmark::DoNotOptimize (
                        engine::verifyEd25519 (message.data(), message.size(), signature, publicKey));
                });
        },
        [&]
        {
            return secondsOf (
                [&]
                {
                    benchmark::DoNotOptimize (
                        crypto_sign_ed25519_verify_detached (signature, message.data(), message.size(), publicKey));
                });
        });
}
BENCHMARK (Ed25519Verify65536)->UseManualTime()->Iterations (kestrove::rewrite::bench::runs (400));

void CrashSweep4096 (benchmark::State& state)
{
    testing::TempDir folder ("bench-sweep");
    const auto now = juce::Time::currentTimeMillis();
    // Each name is a distinct millisecond stamp, from now down to now - 4095, with even steps
    // ending in .json and odd ones in .log. The files are empty.
    for (int i = 0; i < 4096; ++i)
        folder.path().getChildFile (juce::String (now - i) + (i % 2 == 0 ? ".json" : ".log")).create();
    const auto path = folder.path().getFullPathName().toStdString();

    // Every run gets the same now that named the files, so the stamps stay 0 to 4095 ms behind it
    // however long the benchmark lasts.
    compare (
        state, [&] { return secondsOf ([&] { sweepCrashReports (path, now, nullptr); }); },
        [&]
        {
            return secondsOf (
                [&]
                {
                    DIR* dir = ::opendir (path.c_str());
                    int count = 0;
                    // readdir also yields "." and "..", which cost an lstat each but are
                    // directories and so are not counted.
                    while (const auto* entry = ::readdir (dir))
                    {
                        // Zeroed so that an entry whose lstat fails has mode 0 and adds nothing to
                        // the count.
                        struct stat status
                        {
                        };
                        ::lstat ((path + "/" + entry->d_name).c_str(), &status);
                        count += S_ISREG (status.st_mode) ? 1 : 0;
                    }
                    ::closedir (dir);
                    benchmark::DoNotOptimize (count);
                });
        });
}
BENCHMARK (CrashSweep4096)->UseManualTime()->Iterations (kestrove::rewrite::bench::runs (30));
} // namespace
} // namespace kestrove::rewrite::bench
