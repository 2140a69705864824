#pragma once

#include <juce_core/juce_core.h>

#include <mutex>
#include <set>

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

} // namespace kestrove::rewrite::engine
