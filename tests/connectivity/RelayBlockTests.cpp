// The cloud refusing a relay reaches the window's hook: a real processor signed in to the stand-in cloud parks a
// pairing step behind a relay-credential fetch over HTTPS, the stand-in answers GET /v1/turn, and the step goes
// on either way.

#include "connectivity/ConnectivityRig.h"
#include "support/CloudStandIn.h"
#include "support/TestEnvironment.h"
#include "support/TrustedHttps.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <vector>

namespace kestrove::rewrite::testing
{
namespace
{
constexpr const char* blockBearer = "tok-relay-block";

TEST (RelayBlock, AnAccountWhoseRelaysAreAllInUseRaisesTheBlockWithItsDevicesAndThePairingGoesOn)
{
    TAVORINE_HTTPS_TEST();
    TempDir data;
    CloudStandIn cloud (TrustedHttps::material().trusted, data.path());
    ASSERT_TRUE (cloud.ready()) << cloud.startupOutput();
    cloud.account (blockBearer);
    cloud.turnReply (R"({"iceServers":[{"urls":"turn:127.0.0.1:3478","username":"u","credential":"c"}]})");

    struct Case
    {
        const char* name;
        int status; // 0: no knob, the stand-in's reply
        juce::String body;
        // Empty when the hook must stay silent for this reply.
        std::optional<engine::RelayBlock> block;
        std::size_t turnServers;
    };
    // The first three cases share status 409, so the error code has to decide whether a block is
    // raised. Holders come as an object with machineLabel or as a bare string, and both must end
    // up as names, in order.
    const std::vector<Case> cases {
        { "limit reached, devices named", 409,
          R"({"error":{"code":"relay_concurrency_exceeded","maxConcurrentRelays":2},)"
          R"("relayHolders":[{"machineLabel":"Studio PC"},"Laptop"]})",
          engine::RelayBlock { engine::RelayBlock::devicesInUse, 2, { "Studio PC", "Laptop" } }, 0 },
        { "limit reached, nobody named", 409,
          R"({"error":{"code":"relay_concurrency_exceeded","maxConcurrentRelays":1}})",
          engine::RelayBlock { engine::RelayBlock::devicesInUse, 1, {} }, 0 },
        { "another conflict", 409, R"({"error":{"code":"busy"}})", std::nullopt, 0 },
        { "refused outright", 403, R"({"error":{"code":"forbidden"}})", std::nullopt, 0 },
        { "credentials given", 0, {}, std::nullopt, 1 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // The last case sets no knob, so a 403 left over from the case before it would be served
        // instead of the credentials.
        cloud.clearKnobs();
        cloud.clearLog();
        if (c.status != 0)
        {
            auto knob = std::make_unique<juce::DynamicObject>();
            knob->setProperty ("server", "api");
            knob->setProperty ("method", "GET");
            knob->setProperty ("path", "/v1/turn");
            knob->setProperty ("status", c.status);
            knob->setProperty ("body", c.body);
            // The var takes over the object by reference count, so the unique_ptr must release it
            // or it would be deleted twice.
            cloud.knob (juce::JSON::toString (juce::var (knob.release()), true));
        }

        PluginProcessor processor (false);
        processor.getAccountCredentials().setCloudOrigin (cloud.apiOrigin());
        processor.getAccountCredentials().setAccount ({ blockBearer, "ann", true });
        std::vector<engine::RelayBlock> blocks;
        processor.onRelayBlocked = [&] (const engine::RelayBlock& block) { blocks.push_back (block); };

        std::optional<engine::IceConfig> given;
        processor.getConnectivity().withTransportIce ([&] (const engine::IceConfig& ice) { given = ice; }, {});
        ASSERT_TRUE (pumpUntil ([&] { return given.has_value(); }, 30000)) << "the parked step ran";
        // One more pump lets a hook call queued behind the step arrive, so that an empty list
        // means no block was raised.
        pumpMessages();

        // A refusal still hands the step a config, just one with no relay in it.
        EXPECT_EQ (given->turnServers.size(), c.turnServers);
        int turnRequests = 0;
        for (const auto& request : cloud.requests())
            if (request.path() == "/v1/turn")
            {
                ++turnRequests;
                EXPECT_EQ (request.header ("Authorization"), juce::String ("Bearer ") + blockBearer);
            }
        EXPECT_EQ (turnRequests, 1);

        if (! c.block)
        {
            EXPECT_TRUE (blocks.empty());
            continue;
        }
        ASSERT_EQ (blocks.size(), 1u);
        EXPECT_EQ (blocks[0].kind, c.block->kind);
        EXPECT_EQ (blocks[0].deviceCount, c.block->deviceCount);
        EXPECT_EQ (blocks[0].deviceNames, c.block->deviceNames);

        // With the window gone the hook is empty: a block then reaches nobody and nothing is posted.
        processor.onRelayBlocked = nullptr;
        // Emptied so that the second wait can only be ended by the second step.
        given.reset();
        processor.getConnectivity().withTransportIce ([&] (const engine::IceConfig& ice) { given = ice; }, {});
        ASSERT_TRUE (pumpUntil ([&] { return given.has_value(); }, 30000));
        pumpMessages();
        // The 1 is the block from before the hook was cleared.
        EXPECT_EQ (blocks.size(), 1u);
    }
}

} // namespace
} // namespace kestrove::rewrite::testing
