/*
 * Tests LAN discovery without sending anything: the 96-byte beacon datagram, the order of
 * interfaces, the UTF-8 cut and the peer registry. Fields are encoded to a datagram and decoded
 * again with the receiver's own nonce and id, by which it drops its own beacons. What a receiver
 * learns goes to the registry through observe(), which limits new ids per address and in total,
 * evicts when full and forgets silent peers. Those rules depend on time, so the registry tests
 * move a fake clock by hand.
 */
#include "engine/foundation/Utf8Text.h"
#include "engine/rtc/LanBeacon.h"
#include "engine/rtc/LanPeerRegistry.h"

#include <gtest/gtest.h>

#include <cstring>

namespace kestrove::rewrite::engine
{
namespace
{
// Gives distinct ids for 0 to 65535, high byte first: 500 becomes 1, 244. The fixed last byte
// keeps idOf (0) from being the all-zero id, which decode refuses.
LanBeacon::PeerId idOf (int n)
{
    LanBeacon::PeerId id {};
    id[0] = (std::uint8_t) (n >> 8);
    id[1] = (std::uint8_t) n;
    id[15] = 0xee;
    return id;
}

TEST (LanBeacon, EncodesTheGoldenDatagram)
{
    LanBeacon::Fields fields;
    for (std::size_t i = 0; i < 16; ++i)
        fields.peerId[i] = (std::uint8_t) (0xa0 + i);
    fields.nonce = 0x04030201;
    fields.signalPort = 0xbeef;
    fields.name = "Ana";

    // Starts as zeros, so the comparison also requires zeros wherever nothing is written below,
    // such as bytes 28 to 31 and the rest of the name field.
    LanBeacon::Datagram expected {};
    // Four magic bytes, the version, then the port low byte first: 0xbeef becomes ef, be. The
    // nonce at offset 24 follows the same byte order.
    const std::uint8_t head[] = { 'K', 'S', 'L', 'B', 1, 0xef, 0xbe, 0 };
    std::memcpy (expected.data(), head, sizeof (head));
    for (std::size_t i = 0; i < 16; ++i)
        expected[8 + i] = (std::uint8_t) (0xa0 + i);
    const std::uint8_t nonce[] = { 1, 2, 3, 4 };
    std::memcpy (expected.data() + 24, nonce, 4);
    std::memcpy (expected.data() + 32, "Ana", 3);
    EXPECT_EQ (LanBeacon::encode (fields), expected);

    // An empty name is replaced when encoding. Decoding does not do this: a datagram with an empty
    // name is kept and its name stays empty.
    fields.name = {};
    const auto unnamed = LanBeacon::encode (fields);
    EXPECT_STREQ ((const char*) unnamed.data() + 32, LanBeacon::defaultName);
}

TEST (LanBeacon, CutsALongNameAtACharacterBoundaryWithin63Bytes)
{
    LanBeacon::Fields fields;
    fields.peerId = idOf (1);
    // 62 ASCII bytes then a 3-byte character: whole it would need 65 bytes, so it goes entirely.
    fields.name = juce::String (std::string (62, 'x')) + juce::String::fromUTF8 ("\xe2\x82\xac");
    const auto datagram = LanBeacon::encode (fields);
    EXPECT_EQ (std::strlen ((const char*) datagram.data() + 32), 62u);

    // The 7 and idOf (2) are the receiver's own nonce and id; had they matched the sender's, the
    // beacon would be dropped.
    const auto decoded = LanBeacon::decode (datagram.data(), datagram.size(), 7, idOf (2));
    ASSERT_TRUE (decoded.has_value());
    // The wire carries up to 63 bytes of name, but decoding shortens it further: of the 62 letters
    // that arrive, 31 are kept.
    EXPECT_EQ (decoded->name, juce::String (std::string (31, 'x')));
    EXPECT_EQ (decoded->peerId, idOf (1));
}

TEST (LanBeacon, IgnoresEveryDatagramTheTableRulesOut)
{
    // Has to fit in one byte: the "own nonce" case overwrites just the lowest byte of nonce 5, and
    // the three above it are already 0.
    const std::uint32_t ownNonce = 99;
    const auto ownId = idOf (500);
    LanBeacon::Fields good;
    good.peerId = idOf (1);
    good.nonce = 5;
    good.signalPort = 40000;
    good.name = "Bo";
    const auto base = LanBeacon::encode (good);

    struct Case
    {
        const char* what;
        std::function<void (std::vector<std::uint8_t>&)> change;
        bool kept;
    };
    // Every case edits a copy of the same well-formed datagram, so a refusal comes from that one
    // change. In the UTF-8 case "Bo" becomes 'B' and a lead byte with no continuation. The last
    // case fills the whole field and leaves no terminating zero, so decode has to stop at the end
    // of the field by itself.
    const Case cases[] = {
        { "well formed", [] (auto&) {}, true },
        { "95 bytes", [] (auto& d) { d.pop_back(); }, false },
        { "97 bytes", [] (auto& d) { d.push_back (0); }, false },
        { "version 2", [] (auto& d) { d[4] = 2; }, false },
        { "foreign magic", [] (auto& d) { d[3] = 'X'; }, false },
        { "own nonce", [] (auto& d) { d[24] = ownNonce; }, false },
        { "own peer id", [&] (auto& d) { std::copy (ownId.begin(), ownId.end(), d.begin() + 8); }, false },
        { "all-zero peer id", [] (auto& d) { std::fill (d.begin() + 8, d.begin() + 24, 0); }, false },
        { "invalid UTF-8 name", [] (auto& d) { d[33] = 0xc3; }, false },
        { "empty name", [] (auto& d) { std::fill (d.begin() + 32, d.end(), 0); }, true },
        { "64 bytes of name", [] (auto& d) { std::fill (d.begin() + 32, d.end(), 'n'); }, true },
    };
    for (const auto& c : cases)
    {
        std::vector<std::uint8_t> datagram (base.begin(), base.end());
        c.change (datagram);
        const auto decoded = LanBeacon::decode (datagram.data(), datagram.size(), ownNonce, ownId);
        EXPECT_EQ (decoded.has_value(), c.kept) << c.what;
        if (decoded && juce::String (c.what) == "64 bytes of name")
        {
            EXPECT_EQ (decoded->name, juce::String (std::string (31, 'n')));
        }
        if (decoded && juce::String (c.what) == "empty name")
        {
            EXPECT_TRUE (decoded->name.isEmpty());
        }
        if (decoded && juce::String (c.what) == "well formed")
        {
            EXPECT_EQ (decoded->signalPort, 40000);
        }
    }
}

TEST (LanBeacon, InterfaceScanDropsUnusableAddressesAndPutsCarrierGradeNatLast)
{
    const std::vector<juce::IPAddress> found { juce::IPAddress ("100.64.0.1"),  juce::IPAddress ("0.0.0.0"),
                                               juce::IPAddress ("10.0.0.2"),    juce::IPAddress ("127.0.1.1"),
                                               juce::IPAddress ("100.128.0.1"), juce::IPAddress ("100.127.9.9"),
                                               juce::IPAddress ("192.168.1.5") };
    juce::StringArray ordered;
    for (const auto& address : LanBeacon::orderInterfaces (found))
        ordered.add (address.toString());
    EXPECT_EQ (ordered.joinIntoString (" "), "10.0.0.2 100.128.0.1 192.168.1.5 100.64.0.1 100.127.9.9");

    // Runs on the real interfaces of the machine, so it checks a property instead of a list, and
    // passes when none is found.
    for (const auto& address : LanBeacon::scanInterfaces())
        EXPECT_FALSE (address.isNull() || address.address[0] == 127) << address.toString();
}

TEST (Utf8Text, PrefixNeverSplitsACharacter)
{
    // The literal is split because a hex escape takes in all hex digits that follow, and the 'c'
    // would count as one.
    const char text[] = "ab\xe2\x82\xac"
                        "c\xf0\x9f\x8e\xb5";
    const auto size = sizeof (text) - 1;
    // Indexed by limit. The 3-byte character fills bytes 2 to 4, so limits 2, 3 and 4 all cut at 2
    // and limit 5 lets it in. The 4-byte one fills 6 to 9 and needs limit 10. Limit 11 exceeds the
    // text and gives its full size, 10.
    const std::size_t expected[] = { 0, 1, 2, 2, 2, 5, 6, 6, 6, 6, 10, 10 };
    for (std::size_t limit = 0; limit <= size + 1; ++limit)
    {
        const auto cut = utf8PrefixLength (text, size, limit);
        EXPECT_EQ (cut, expected[limit]) << limit;
        EXPECT_TRUE (isValidUtf8 ((const std::uint8_t*) text, cut));
    }
}

struct FakeClock
{
    std::int64_t nowMs = 1000000;
    LanPeerRegistry::Clock clock()
    {
        // Reads nowMs through this object, so the clock must outlive the registry; the tests
        // declare it first.
        return [this] { return nowMs; };
    }
};

TEST (LanPeerRegistry, AdmitsFourNewIdsPerAddressAndStillRefreshesKnownOnes)
{
    FakeClock t;
    LanPeerRegistry registry (t.clock(), LanPeerRegistry::defaultTtlMs, LanPeerRegistry::defaultCapacity);
    for (int i = 0; i < 4; ++i)
        EXPECT_TRUE (registry.observe (idOf (i), "p", "10.0.0.9", 1).has_value());
    EXPECT_FALSE (registry.observe (idOf (4), "p", "10.0.0.9", 1).has_value());
    EXPECT_TRUE (registry.observe (idOf (4), "p", "10.0.0.8", 1).has_value()) << "another address has its own window";

    t.nowMs += 5000;
    // observe() returns a value just for a newly admitted id. Empty here means already known, not
    // refused: the snapshot shows the new name, port and time, and the second beacon has confirmed
    // the entry.
    EXPECT_FALSE (registry.observe (idOf (0), "renamed", "10.0.0.9", 2).has_value());
    auto peers = registry.snapshot();
    ASSERT_EQ (peers.size(), 5u);
    EXPECT_EQ (peers[0].name, "renamed");
    EXPECT_EQ (peers[0].port, 2);
    EXPECT_EQ (peers[0].lastSeenMs, t.nowMs);
    EXPECT_TRUE (peers[0].confirmed);
    EXPECT_FALSE (peers[1].confirmed);

    // Five seconds into the ten-second window the address is still at its four new ids, so a new
    // one is refused.
    EXPECT_FALSE (registry.observe (idOf (5), "p", "10.0.0.9", 1).has_value());
    t.nowMs += 5000; // the address's window ran out
    EXPECT_TRUE (registry.observe (idOf (5), "p", "10.0.0.9", 1).has_value());
}

TEST (LanPeerRegistry, AdmitsSixtyFourNewIdsInAllPerWindow)
{
    FakeClock t;
    LanPeerRegistry registry (t.clock(), LanPeerRegistry::defaultTtlMs, LanPeerRegistry::defaultCapacity);
    // i / 4 puts four ids on each of sixteen addresses. That just reaches the limit per address,
    // so the refusal of the 65th id, from a fresh address, can come only from the limit on all.
    for (int i = 0; i < 64; ++i)
        ASSERT_TRUE (registry.observe (idOf (i), "p", "10.0.1." + juce::String (i / 4), 1).has_value()) << i;
    EXPECT_FALSE (registry.observe (idOf (64), "p", "10.0.2.1", 1).has_value());
    t.nowMs += LanPeerRegistry::admissionWindowMs;
    EXPECT_TRUE (registry.observe (idOf (64), "p", "10.0.2.1", 1).has_value());
}

TEST (LanPeerRegistry, EvictsTheOldestUnconfirmedEntryElseTheOldestOfAll)
{
    FakeClock t;
    // Room for three entries, and a lifetime long enough that none expires while add() moves the
    // clock 20 s a time. Entries leave by eviction alone.
    LanPeerRegistry registry (t.clock(), 1000000, 3);
    auto add = [&] (int id, const char* address)
    {
        t.nowMs += 20000; // past every admission window
        return registry.observe (idOf (id), "p", address, 1).has_value();
    };
    auto ids = [&]
    {
        std::vector<int> out;
        for (const auto& peer : registry.snapshot())
            out.push_back (peer.peerId[1]);
        return out;
    };
    add (1, "10.0.0.1");
    add (2, "10.0.0.2");
    add (3, "10.0.0.3");
    add (1, "10.0.0.1"); // confirms 1, now the newest
    ASSERT_TRUE (add (4, "10.0.0.4"));
    EXPECT_EQ (ids(), (std::vector<int> { 1, 3, 4 })) << "2 was the oldest unconfirmed";

    // Second beacons for 3 and 4 leave no unconfirmed entry, so the next eviction has to go by age
    // among confirmed ones.
    add (3, "10.0.0.3");
    add (4, "10.0.0.4");
    ASSERT_TRUE (add (5, "10.0.0.5"));
    EXPECT_EQ (ids(), (std::vector<int> { 3, 4, 5 })) << "all confirmed: 1, seen longest ago, goes";
}

TEST (LanPeerRegistry, ForgetsAnEntryMoreThanTenSecondsAfterItsLastBeacon)
{
    FakeClock t;
    LanPeerRegistry registry (t.clock(), LanPeerRegistry::defaultTtlMs, LanPeerRegistry::defaultCapacity);
    registry.observe (idOf (1), "p", "10.0.0.1", 1);
    // An entry exactly ten seconds old is kept; one millisecond more and prune() removes it.
    t.nowMs += 10000;
    registry.prune();
    EXPECT_EQ (registry.snapshot().size(), 1u);
    t.nowMs += 1;
    registry.prune();
    EXPECT_TRUE (registry.snapshot().empty());
}

TEST (LanPeerRegistry, ABeaconFloodWithChangingIdsAndAddressesStaysWithinTheLimits)
{
    FakeClock t;
    LanPeerRegistry registry (t.clock(), LanPeerRegistry::defaultTtlMs, LanPeerRegistry::defaultCapacity);
    // The fixed seed makes every run see the same flood.
    juce::Random random (2112);
    std::size_t admitted = 0;
    // A beacon every 5 ms, each with a new id and most from a new address: hundreds of times what a window admits.
    for (int i = 0; i < 40000; ++i)
    {
        LanPeerRegistry::PeerId id;
        for (auto& byte : id)
            byte = (juce::uint8) random.nextInt (256);
        const auto address =
            "10." + juce::String (random.nextInt (256)) + "." + juce::String (random.nextInt (256)) + ".1";
        admitted += registry.observe (id, "flood", address, 1).has_value() ? 1 : 0;
        t.nowMs += 5; // 200 s of flood: twenty admission windows
        if (i % 20 != 0)
            continue;
        registry.prune();
        ASSERT_LE (registry.snapshot().size(), (std::size_t) LanPeerRegistry::defaultCapacity);
        ASSERT_LE (registry.sourceCount(), LanPeerRegistry::maxSources);
    }
    // 40000 beacons 5 ms apart last 200 s, or twenty windows of 10 s. Where the windows start may
    // let a 21st begin, hence the upper bound. The lower bound shows that the flood really used up
    // the windows.
    EXPECT_LE (admitted, 21u * LanPeerRegistry::maxNewIdsInAll);
    EXPECT_GE (admitted, 20u * LanPeerRegistry::maxNewIdsInAll);
}
} // namespace
} // namespace kestrove::rewrite::engine
