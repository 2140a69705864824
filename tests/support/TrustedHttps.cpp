/*
 * Lets a test executable run itself again in a private mount namespace where /etc/ssl/certs holds
 * a throwaway CA. The parent side checks the prerequisites, writes keys and certificates into a
 * temporary folder and starts the child through unshare. Two environment variables carry the
 * hand-over: the folder's path, whose presence tells a process that it is the child, and the
 * parent's namespace id, which guards the mount. The child side binds the trust folder, then finds
 * the certificates by the same relative paths the parent wrote. Both entry points hold the
 * temporary folder until the child's run has returned.
 */
#include "support/TrustedHttps.h"

#include "support/ProcessRunner.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <memory>
#include <sys/mount.h>
#include <unistd.h>

namespace kestrove::rewrite::testing::TrustedHttps
{
namespace
{
constexpr const char* materialVariable = "TAVORINE_TRUSTED_HTTPS_MATERIAL";
constexpr const char* parentNamespaceVariable = "TAVORINE_TRUSTED_HTTPS_PARENT_MNT";
constexpr const char* systemCertificateFolder = "/etc/ssl/certs";
constexpr const char* bundleName = "ca-certificates.crt";
constexpr int opensslTimeoutMs = 60000;

// The link's text, such as "mnt:[4026531840]", is equal for processes that share a mount
// namespace, so comparing two of these strings tells whether they do. readlink adds no terminating
// zero, hence the explicit length; a failed read gives an empty string.
juce::String mountNamespaceId()
{
    char target[256] = {};
    const auto length = ::readlink ("/proc/self/ns/mnt", target, sizeof (target) - 1);
    return length > 0 ? juce::String (target, (size_t) length) : juce::String();
}

// Searches fixed folders in this order, not PATH, and the first match wins. A default File means
// not found, which unavailableReason tests for before a child is made.
juce::File findProgram (const juce::String& name)
{
    for (const auto& folder : { "/usr/bin", "/bin", "/usr/sbin", "/sbin" })
        if (auto file = juce::File (folder).getChildFile (name); file.existsAsFile())
            return file;
    return {};
}

bool openssl (const juce::StringArray& arguments, juce::String& why)
{
    juce::StringArray command { findProgram ("openssl").getFullPathName() };
    command.addArray (arguments);
    const auto result = runProcess (command, opensslTimeoutMs);
    if (result.finished && result.exitCode == 0)
        return true;
    // The first argument is the subcommand, so a failed signing reads "openssl x509 failed: ..."
    // with the tool's own output. On success why keeps what it held.
    why = "openssl " + arguments[0] + " failed: " + result.output.trim();
    return false;
}

/** The trust folder: the test CA as the bundle and under its subject-hash name. */
bool makeTrustFolder (const juce::File& folder, const juce::File& caCertificate, juce::String& why)
{
    const auto certs = folder.getChildFile ("certs");
    if (! certs.createDirectory() || ! caCertificate.copyFileTo (certs.getChildFile (bundleName)))
    {
        why = "cannot write the trust folder";
        return false;
    }

    const auto hash = runProcess ({ findProgram ("openssl").getFullPathName(), "x509", "-hash", "-noout", "-in",
                                    caCertificate.getFullPathName() },
                                  opensslTimeoutMs);
    // OpenSSL looks a CA up in a folder by its subject hash plus a counter: a hash printed as
    // "1a2b3c4d" gives the link name "1a2b3c4d.0". The trim drops the newline after the hash.
    const auto name = hash.output.trim() + ".0";
    // The link's target is the bare bundle name, so it still resolves when the folder is seen at
    // its mount point.
    if (hash.exitCode != 0 || ::symlink (bundleName, certs.getChildFile (name).getFullPathName().toRawUTF8()) != 0)
    {
        why = "cannot make the hashed link of the test CA";
        return false;
    }
    return true;
}

bool makeMaterial (const juce::File& folder, juce::String& why)
{
    juce::File trustedCa, otherCa;
    ServerIdentity trusted, untrusted;
    // The order matters: the first call fills trustedCa, which the last one copies. The other CA
    // stays out of the certs folder, so what it signs fails verification in the child.
    return makeAuthority (folder.getChildFile ("trusted"), "Tavorine Test CA", trustedCa, trusted, why) &&
           makeAuthority (folder.getChildFile ("other"), "Tavorine Other CA", otherCa, untrusted, why) &&
           makeTrustFolder (folder, trustedCa, why);
}

/** unshare, then this executable with the arguments, with the material and the parent's namespace named. */
ProcessResult runChild (const juce::File& folder, const juce::StringArray& arguments, int timeoutMs)
{
    // Set in this process, inherited by the child through unshare, and restored on return. The
    // namespace id has to be read here, on the parent's side of unshare, or the child would have
    // nothing different to compare with.
    ScopedEnv material (materialVariable, folder.getFullPathName());
    ScopedEnv parent (parentNamespaceVariable, mountNamespaceId());

    // Private propagation keeps the child's bind mount from spreading back to the parent's
    // namespace.
    juce::StringArray command { findProgram ("unshare").getFullPathName(), "-m", "--propagation", "private" };
    command.add (juce::File::getSpecialLocation (juce::File::currentExecutableFile).getFullPathName());
    command.addArray (arguments);
    return runProcess (command, timeoutMs);
}
} // namespace

juce::String unavailableReason()
{
    if (::geteuid() != 0)
        return "HTTPS tests need root for a private mount namespace that trusts only the test CA";
    for (const auto* program : { "unshare", "openssl", "python3" })
        if (findProgram (program) == juce::File())
            return juce::String (program) + " is not installed";
    return {};
}

bool makeAuthority (const juce::File& folder, const juce::String& name, juce::File& caCertificate,
                    ServerIdentity& server, juce::String& why)
{
    if (! folder.createDirectory())
    {
        why = "cannot make " + folder.getFullPathName();
        return false;
    }

    // The output files are named before openssl runs, so after a false return they may point at
    // files that do not exist.
    caCertificate = folder.getChildFile ("ca.pem");
    const auto caKey = folder.getChildFile ("ca.key");
    server.certificate = folder.getChildFile ("localhost.pem");
    server.key = folder.getChildFile ("localhost.key");
    const auto request = folder.getChildFile ("localhost.csr");
    const auto extensions = folder.getChildFile ("localhost.ext");
    // The signing step takes the certificate's extensions from this file, and clients match the
    // host name against subjectAltName.
    extensions.replaceWithText ("subjectAltName=DNS:localhost\nbasicConstraints=critical,CA:FALSE\n"
                                "keyUsage=critical,digitalSignature\nextendedKeyUsage=serverAuth\n");

    const auto path = [] (const juce::File& file) { return file.getFullPathName(); };
    // Each step reads files the one before it wrote, and the chain stops at the first failure with
    // its reason in why. The keys are left unencrypted so that nothing prompts for a pass phrase.
    return openssl ({ "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                      path (caKey), "-out", path (caCertificate), "-days", "2", "-subj", "/CN=" + name, "-addext",
                      "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign" },
                    why) &&
           openssl ({ "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-keyout",
                      path (server.key), "-out", path (request), "-subj", "/CN=localhost" },
                    why) &&
           openssl ({ "x509", "-req", "-in", path (request), "-CA", path (caCertificate), "-CAkey", path (caKey),
                      "-CAcreateserial", "-out", path (server.certificate), "-days", "2", "-extfile",
                      path (extensions) },
                    why);
}

bool enterChild()
{
    const auto folder = juce::SystemStats::getEnvironmentVariable (materialVariable, {});
    if (folder.isEmpty())
        return false;

    // Mounting in the parent's namespace would replace the machine's trust store for everyone.
    static const bool mounted = [&folder]
    {
        if (mountNamespaceId() == juce::SystemStats::getEnvironmentVariable (parentNamespaceVariable, {}))
            return false;
        const auto certs = juce::File (folder).getChildFile ("certs").getFullPathName();
        return ::mount (certs.toRawUTF8(), systemCertificateFolder, nullptr, MS_BIND, nullptr) == 0;
    }();
    if (! mounted)
        ADD_FAILURE() << "the trusted child could not bind its test CA over " << systemCertificateFolder;
    // Still true after a failed mount: false would send the child down the parent's path and start
    // yet another child.
    return true;
}

// Only builds paths, without checking that the files exist; the names must match those used by
// makeMaterial and makeAuthority.
Material material()
{
    const juce::File folder (juce::SystemStats::getEnvironmentVariable (materialVariable, {}));
    Material m;
    m.folder = folder;
    m.caCertificate = folder.getChildFile ("trusted/ca.pem");
    m.trusted = { folder.getChildFile ("trusted/localhost.pem"), folder.getChildFile ("trusted/localhost.key") };
    m.untrusted = { folder.getChildFile ("other/localhost.pem"), folder.getChildFile ("other/localhost.key") };
    return m;
}

void runCurrentTestInChild (int timeoutMs)
{
    if (const auto why = unavailableReason(); why.isNotEmpty())
        GTEST_SKIP() << why;

    TempDir folder ("tavorine-https");
    juce::String why;
    if (! makeMaterial (folder.path(), why))
        FAIL() << why;

    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto name = juce::String (test->test_suite_name()) + "." + test->name();
    // The parent may itself be running a disabled test; without the second flag the child would
    // filter it out and run nothing.
    const auto result =
        runChild (folder.path(), { "--gtest_filter=" + name, "--gtest_also_run_disabled_tests" }, timeoutMs);

    // Checked before the pass: a skipped test also exits with 0, but counts as no passed test.
    if (result.output.contains ("[  SKIPPED ] " + name))
        GTEST_SKIP() << "skipped in the trusted child:\n" << result.output;
    // The exit code alone is not enough, since a filter that matches no test exits with 0 as well;
    // "1 test" proves that this one ran.
    EXPECT_TRUE (result.finished && result.exitCode == 0 && result.output.contains ("[  PASSED  ] 1 test"))
        << "the trusted child of " << name << " did not pass:\n"
        << result.output;
}

int runSelfInChild (const juce::StringArray& arguments, juce::String& why, int timeoutMs)
{
    // The assignment also clears old text, so why ends up empty whenever the child finished, even
    // with a non-zero exit code.
    if ((why = unavailableReason()).isNotEmpty())
        return -1;

    TempDir folder ("tavorine-https");
    if (! makeMaterial (folder.path(), why))
        return -1;

    const auto result = runChild (folder.path(), arguments, timeoutMs);
    std::fputs (result.output.toRawUTF8(), stdout);
    if (! result.finished)
        why = "the trusted child did not finish";
    return result.finished ? result.exitCode : -1;
}

} // namespace kestrove::rewrite::testing::TrustedHttps
