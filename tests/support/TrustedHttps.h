#pragma once

#include <juce_core/juce_core.h>

namespace kestrove::rewrite::testing
{
// HTTPS against the stand-in services on https://localhost, with trust that never touches the machine's own
// store. The parent makes a test CA (and a second, untrusted one) with openssl, then re-runs the current test
// in a child under `unshare -m`: a private mount namespace in which a folder holding only the test CA (the
// bundle and its hashed link) is bind-mounted over /etc/ssl/certs, where libcurl looks. Without root,
// unshare, openssl or python3 the test skips, saying which.
namespace TrustedHttps
{
/** A certificate for "localhost" and its key. */
struct ServerIdentity
{
    juce::File certificate;
    juce::File key;
};

/** What the child is handed. */
struct Material
{
    juce::File folder;
    juce::File caCertificate;
    /** Signed by the trusted test CA. */
    ServerIdentity trusted;
    /** Signed by a second CA that the child does not trust. */
    ServerIdentity untrusted;
};

/** Empty when HTTPS tests can run here, else why not. */
juce::String unavailableReason();

/** In the child (after the trust is in place): true. In the parent: false. Fails the test when the child
    cannot put the trust in place. */
bool enterChild();

/** The material of the child's trust; only valid in the child. */
Material material();

/** In the parent: makes the material, runs the current test in the child, and reports its outcome as this
    test's (a skip in the child is a skip here). The bound is for a child that hung, above what the waits inside a
    test add up to on a loaded machine (a window test's host run alone may take minutes there), and below the
    suite's timeout of a test so that the parent still reports the child's output. */
constexpr int defaultChildTimeoutMs = 540000;
void runCurrentTestInChild (int timeoutMs = defaultChildTimeoutMs);

/** For programs that are not tests (the benchmarks): makes the material and re-runs this executable with
    the given arguments in the child; its exit code, or -1 when it could not run (why says so). */
int runSelfInChild (const juce::StringArray& arguments, juce::String& why, int timeoutMs = 600000);

/** Makes a CA and a "localhost" certificate signed by it in the folder. */
bool makeAuthority (const juce::File& folder, const juce::String& name, juce::File& caCertificate,
                    ServerIdentity& server, juce::String& why);
} // namespace TrustedHttps
} // namespace kestrove::rewrite::testing

/** First statement of an HTTPS test: the parent runs the test in the trusted child and returns; the child
    goes on with the test's body. */
#define TAVORINE_HTTPS_TEST()                                                                                          \
    TAVORINE_HTTPS_TEST_WITHIN (::kestrove::rewrite::testing::TrustedHttps::defaultChildTimeoutMs)

/** The same for a test whose child may run longer than a window test usually does (given its own, longer suite
    timeout): the bound for the child. */
#define TAVORINE_HTTPS_TEST_WITHIN(childTimeoutMs)                                                                     \
    if (! ::kestrove::rewrite::testing::TrustedHttps::enterChild())                                                    \
    {                                                                                                                  \
        ::kestrove::rewrite::testing::TrustedHttps::runCurrentTestInChild (childTimeoutMs);                            \
        return;                                                                                                        \
    }
