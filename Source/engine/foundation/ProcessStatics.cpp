#include "engine/foundation/ProcessStatics.h"

#include "engine/foundation/CrashReporter.h"

// The manifest signing keys belong to whoever publishes this build's updates; they are handed in at build
// time and are empty when the build is not configured to trust any update source.
#ifndef TAVORINE_UPDATE_ED25519_PUBLIC_KEY
#define TAVORINE_UPDATE_ED25519_PUBLIC_KEY ""
#endif
#ifndef TAVORINE_UPDATE_RSA_PUBLIC_KEY
#define TAVORINE_UPDATE_RSA_PUBLIC_KEY ""
#endif

namespace kestrove::rewrite::engine
{

const char* const updateManifestEd25519PublicKey = TAVORINE_UPDATE_ED25519_PUBLIC_KEY;
const char* const updateManifestRsaPublicKey = TAVORINE_UPDATE_RSA_PUBLIC_KEY;

namespace
{
CacheSweepRegistry sweepRegistry;
CrashReporterStatics crashStatics {};
CrashReporterTexts crashTexts;

/** Declared after the reporter's state, so it runs first when the module unloads or the process exits. */
struct CrashReporterUnload
{
    ~CrashReporterUnload() { uninstallCrashReporter(); }
} crashReporterUnload;
} // namespace

CrashReporterStatics& crashReporterStatics() noexcept
{
    return crashStatics;
}

CrashReporterTexts& crashReporterTexts() noexcept
{
    return crashTexts;
}

CacheSweepRegistry& cacheRootsBeingSwept()
{
    return sweepRegistry;
}

} // namespace kestrove::rewrite::engine
