#include "housekeeping/UpdateChecker.h"
#include "housekeeping/UsageReporting.h"
#include "support/CloudStandIn.h"
#include "support/TestEnvironment.h"
#include "support/TrustedHttps.h"

#include "HousekeepingTestSupport.h"

#include <gtest/gtest.h>
#include <juce_cryptography/juce_cryptography.h>

namespace kestrove::rewrite::testing
{
namespace
{
// The update check and a usage report over HTTPS against the stand-in cloud, with the product's transports.
TEST (HousekeepingStandIn, ManifestCheckAndUsageRowsOverHttps)
{
    TAVORINE_HTTPS_TEST();
    TempDir data ("tavorine-cloud");
    CloudStandIn standIn (TrustedHttps::material().trusted, data.path());
    ASSERT_TRUE (standIn.ready()) << standIn.startupOutput();

    const Ed25519TestKey key;
    // The key's identifier is part of the signed text, and the signature covers these exact bytes,
    // so the envelope has to carry the string unchanged.
    const auto manifest = "{\"keyId\":\"" + key.keyId() + "\",\"latestVersion\":\"0.99.13\"}";

    struct Case
    {
        const char* what;
        juce::String body;
        int state;
    };
    // The signed manifest names 0.99.13 against a current 0.99.12 and gives state 7; the bare one,
    // with the same version but no envelope, gives 5 and stores no check time.
    const Case cases[] = {
        { "signed, newer", envelopeJson (manifest, key.sign (manifest)), 7 },
        { "plain", "{\"latestVersion\":\"0.99.13\"}", 5 },
    };
    for (const auto& c : cases)
    {
        standIn.manifest (c.body);
        standIn.clearLog();
        std::vector<engine::UpdateCheckResult> results;
        int writes = 0;
        engine::UpdateChecker checker;
        // The added slash must not show up doubled in the path the server sees.
        checker.params.cloudOrigin = standIn.apiOrigin() + "/";
        checker.params.currentVersion = "0.99.12";
        checker.params.trustedKeys = engine::buildTrustedKeyRing (key.hex(), "");
        checker.runHttp = engine::makeJuceUrlTransport (10000, nullptr);
        checker.writeLastCheckMs = [&writes] (std::int64_t) { ++writes; };
        checker.onResult = [&results] (const engine::UpdateCheckResult& r) { results.push_back (r); };
        checker.run (true);

        ASSERT_EQ (results.size(), 1u) << c.what;
        EXPECT_EQ (results[0].state, c.state) << c.what;
        EXPECT_EQ (writes, c.state == 7 ? 1 : 0) << c.what;
        const auto requests = standIn.requests();
        ASSERT_EQ (requests.size(), 1u) << c.what;
        EXPECT_EQ (requests[0].method, "GET");
        EXPECT_EQ (requests[0].path(), "/v1/manifest.json");
        EXPECT_EQ (requests[0].headerCount ("Authorization"), 0);
        EXPECT_EQ (requests[0].bodySize, 0);
    }

    // One usage window with relayed and direct traffic: one POST per bucket, with the account's bearer.
    standIn.clearLog();
    UsageReporter::Seams seams;
    seams.consent = [] { return true; };
    seams.salt = [] { return juce::String ("0123456789abcdef"); };
    seams.cloudOrigin = [&] { return standIn.apiOrigin(); };
    seams.bearer = [] { return juce::String ("tok-usage"); };
    seams.projectHandle = [] { return juce::String ("amber-otter-42"); };
    seams.takeTrafficDeltas = []
    {
        TrafficDeltas deltas;
        deltas.relay = { 10, 20, 1 };
        deltas.direct = { 30, 40, 2 };
        return deltas;
    };
    // Takes over the job and runs it on the spot, so both posts are in the server's log when
    // reportUsageWindow returns.
    seams.runOnGeneralPool = [] (juce::ThreadPoolJob* job)
    {
        job->runJob();
        delete job;
    };
    seams.transport = engine::CloudHttpTransport::makeWorkerTransport (nullptr);
    UsageReporter reporter (seams);
    reporter.armUsageReporting();
    reporter.reportUsageWindow (true);

    const auto posts = standIn.requests();
    ASSERT_EQ (posts.size(), 2u);
    // The relay bucket is posted before the direct one, so the position in the log identifies the
    // bucket.
    const char* transports[] = { "relay", "direct" };
    for (size_t i = 0; i < posts.size(); ++i)
    {
        EXPECT_EQ (posts[i].method, "POST");
        EXPECT_EQ (posts[i].path(), "/v1/telemetry/usage");
        EXPECT_EQ (posts[i].header ("Authorization"), "Bearer tok-usage");
        EXPECT_EQ (posts[i].header ("Content-Type"), "application/json");
        EXPECT_EQ (posts[i].headerCount ("Idempotency-Key"), 0);
        EXPECT_EQ (juce::JSON::parse (posts[i].body.toString())["transport"].toString(), transports[i]);
    }
}
} // namespace
} // namespace kestrove::rewrite::testing
