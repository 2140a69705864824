// One message of every type, written by the encoders and compared byte for byte with the vectors in
// tests/data/wire/messages.hex (one "name hex" line each), then read back field by field.

#include "support/TestEnvironment.h"
#include "wire/WireTestSupport.h"

#include "engine/chunks/ChunkMessage.h"
#include "engine/wire/WireProtocol.h"

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <set>

namespace
{
using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;
namespace wp = engine::WireProtocol;

// Peer is fixed at 0 and the type at audio, so tests vary only the stream and the tick range. The
// read-back test compares decoded keys with keys built here, so it expects peer 0 to come back
// too.
engine::Chunk::Key keyAt (std::uint16_t stream, std::int32_t start, std::int32_t end)
{
    return makeKey (0, stream, engine::StreamType::audio, start, end);
}

// The read-back test repeats these values as literals, so a change here needs the same change
// there and a new vector. The eight bytes of the hash all differ, which makes a swapped byte order
// show up in the comparison.
engine::filetransfer::Manifest goldenManifest ()
{
    engine::filetransfer::Manifest manifest;
    manifest.streamId = 7;
    manifest.size = 300000;
    manifest.parts = 3;
    manifest.hash = 0x1122334455667788ull;
    manifest.name = "take one.wav";
    return manifest;
}

// Every field is set explicitly, because a default left to the struct could change the encoded
// bytes without any edit in this test.
engine::TempoPolicy goldenPolicy ()
{
    engine::TempoPolicy policy;
    policy.authority = 1;
    policy.authPeer = 2;
    policy.authName = "Grace";
    policy.autoApply = 1;
    policy.warn = 0;
    policy.epoch = 5;
    policy.epochMine = 1;
    return policy;
}

wp::AnnotationMsg goldenStroke ()
{
    wp::AnnotationMsg stroke;
    stroke.kind = wp::annotationStroke;
    stroke.id = 11;
    // The first point's owner is 0 and the 3 in the second point equals the slot that
    // goldenMessages hands to encodeAnnotation, so the read-back can check that owners are
    // renumbered. The positions and y values are exact in binary floating point.
    stroke.points = { { 960.0f, 0, 1, 0, 0.25f }, { 1440.5f, 3, 2, 1, 0.75f } };
    return stroke;
}

// Each name must match the first word of a line in the vector file, so it can't contain a space. A
// new message type needs an entry here, a vector, a case in decodeAny and a higher type count in
// the first test.
std::vector<std::pair<std::string, juce::MemoryBlock>> goldenMessages ()
{
    // Two packets of three bytes, 40 40 40 and 41 41 41, each behind a two-byte length with the
    // low byte first. The payload is therefore 03 00 40 40 40 03 00 41 41 41, while the hash
    // covers only the six packet bytes.
    const auto opus = opusRecordChunk (keyAt (2, 0, 960), 2, 3, 0x40);

    engine::Chunk lossless;
    lossless.key = keyAt (1, 960, 1920);
    // Eight bytes that start with the FLAC marker but hold no audio. Frames are therefore set by
    // hand below instead of through losslessChunk, which asks the FLAC code for the count.
    lossless.payload = toBlock ({ 'f', 'L', 'a', 'C', 1, 2, 3, 4 });
    // Unlike the Opus chunk above, the hash covers the whole payload, so it has to be computed
    // after the payload is assigned.
    lossless.contentHash = engine::fnv1a64 (lossless.payload.getData (), lossless.payload.getSize ());
    lossless.frames = 2;
    lossless.lossless = true;

    // The ranges adjoin: the second entry starts at tick 960, where the first ends.
    const std::vector<engine::ChunkStore::IndexEntry> offer { { keyAt (0, 0, 960), 0x0102030405060708ull },
                                                              { keyAt (0, 960, 1920), 0xa0b0c0d0e0f00010ull } };

    // Ping and pong carry the same stamp, so they test that the type alone tells them apart. One
    // requested key starts at -960 to cover negative ticks. The chunk part takes the first element
    // with at(0), which throws if the encoder returns no parts.
    return {
        { "chunk", engine::encodeChunkMessage (opus) },
        { "hello", wp::encodeHello ("Ada Lovelace", "0.99.12", true) },
        { "transport", wp::encodeTransport (16.5, true, 120.004, true) },
        { "index-offer", wp::encodeIndexOffer (offer.data (), offer.size ()) },
        { "chunk-request", wp::encodeChunkRequest ({ keyAt (0, 0, 960), keyAt (3, -960, 0) }) },
        { "ping", engine::WireProtocol::encodeU64Message (6, 1700000000123ull) },
        { "pong", engine::WireProtocol::encodeU64Message (7, 1700000000123ull) },
        { "chat", wp::encodeChat (4, "hi there") },
        { "take-flag", wp::encodeTakeFlag (keyAt (0, 1920, 2880), true) },
        { "silence", engine::encodeChunkMessage (engine::makeSilenceMarker (keyAt (0, 2880, 3840))) },
        { "stream-directory", wp::encodeStreamDirectory ({ { 0, 0, "Main" }, { 5, 1, "Keys" } }) },
        { "annotation", wp::encodeAnnotation (goldenStroke (), 3) },
        { "annotation-clear", wp::encodeAnnotation ({ wp::annotationClear, 0, {} }, 3) },
        { "file-offer", wp::encodeFileOffer (goldenManifest ()) },
        { "tempo-map", wp::encodeTempoMap ({ { 0, 120.0 }, { 3840, 90.5 } }) },
        { "tempo-authority", wp::encodeTempoAuthority (goldenPolicy ()) },
        { "session-config", wp::encodeSessionConfig ({ 2.0, 7, wp::SessionWireCodec::flac }) },
        { "resync-request", wp::encodeEmpty (wp::MessageType::resyncRequest) },
        { "cloud-project", wp::encodeCloudProject ("prj-abc.DEF_1~2") },
        { "friend-offer", wp::encodeFriendOffer ("tok-123", "Linus") },
        { "chunk-lossless", engine::encodeChunkMessage (lossless) },
        { "chunk-part", wp::encodeChunkParts (lossless.key, lossless.contentHash, 2, lossless.payload).at (0) },
        { "session-bye", wp::encodeEmpty (wp::MessageType::sessionBye) },
        { "friend-refresh", wp::encodeEmpty (wp::MessageType::friendRefresh) },
        { "cloud-enrollment", wp::encodeCloudEnrollment ("prj-abc", "cap.Token-0123456789") },
    };
}

// Maps each message name to its hex text. A file that can't be read gives an empty map, so the
// encoding test then stops at its first lookup.
std::map<std::string, juce::String> loadGolden ()
{
    std::map<std::string, juce::String> golden;
    juce::StringArray lines;
    lines.addLines (testDataFile ("wire/messages.hex").loadFileAsString ());

    for (const auto& line : lines)
    {
        const auto trimmed = line.trim ();

        // Blank lines and lines starting with # are skipped. The rest is split at the first space,
        // and if a name occurs twice the later line wins.
        if (trimmed.isNotEmpty () && !trimmed.startsWith ("#"))
            golden[trimmed.upToFirstOccurrenceOf (" ", false, false).toStdString ()] =
                trimmed.fromFirstOccurrenceOf (" ", false, false).trim ();
    }

    return golden;
}

TEST (WireGolden, EveryTypeEncodesToItsVector)
{
    const auto golden = loadGolden ();
    const auto messages = goldenMessages ();
    std::set<int> types;

    for (const auto& [name, message] : messages)
    {
        // Group size 0 gives lower-case digits with no separators. The comparison is on text, so
        // the vectors must be written the same way.
        const auto hex = juce::String::toHexString (message.getData (), (int)message.getSize (), 0);
        const auto it = golden.find (name);
        // The failure text includes the encoded hex, so the bytes for a missing vector can be read
        // from the test output.
        ASSERT_NE (it, golden.end ()) << "no vector for " << name << ": " << hex;
        EXPECT_EQ (hex, it->second) << name;
        // Matching bytes prove only the encoder; this also requires the reader chosen by the type
        // byte to accept the message.
        EXPECT_TRUE (decodeAny (toBytes (message))) << name;
        types.insert (static_cast<const std::uint8_t*> (message.getData ())[0]);
    }

    // There are 25 messages but 24 types, because the stroke and the clear are both annotation
    // messages.
    EXPECT_EQ (types.size (), 24u) << "every type but the two retired ones";
}

// Decodes the stored vectors rather than fresh encoder output, so an encoder and a reader that
// drift together still fail. A failed ASSERT leaves the whole test, so the blocks after it don't
// run.
TEST (WireGolden, VectorsReadBackFieldByField)
{
    const auto golden = loadGolden ();
    const auto bytesOf = [&golden] (const std::string& name)
    {
        juce::MemoryBlock block;
        // A missing name makes at() throw, which fails the test instead of decoding an empty
        // block.
        block.loadFromHexString (golden.at (name));
        return toBytes (block);
    };

    {
        const auto m = bytesOf ("hello");
        wp::Hello hello;
        ASSERT_TRUE (wp::decodeHello (m.data (), m.size (), hello));
        EXPECT_EQ (hello.name, "Ada Lovelace");
        EXPECT_EQ (hello.clientVersion, "0.99.12");
        EXPECT_TRUE (hello.losslessCapable);
    }
    {
        const auto m = bytesOf ("transport");
        wp::TransportState state;
        ASSERT_TRUE (wp::decodeTransport (m.data (), m.size (), state));
        EXPECT_FLOAT_EQ (state.position, 16.5f);
        EXPECT_TRUE (state.playing);
        // The encoder was given 120.004. EXPECT_FLOAT_EQ tolerates only a few units in the last
        // place, so this passes only if the fraction is dropped on the way.
        EXPECT_FLOAT_EQ (state.tempo, 120.0f);
    }
    {
        const auto m = bytesOf ("index-offer");
        std::vector<engine::ChunkStore::IndexEntry> entries;
        ASSERT_TRUE (wp::decodeIndexOffer (m.data (), m.size (), entries));
        ASSERT_EQ (entries.size (), 2u);
        EXPECT_EQ (entries[1].key, keyAt (0, 960, 1920));
        EXPECT_EQ (entries[1].contentHash, 0xa0b0c0d0e0f00010ull);
    }
    {
        const auto m = bytesOf ("chunk-request");
        std::vector<engine::Chunk::Key> keys;
        ASSERT_TRUE (wp::decodeChunkRequest (m.data (), m.size (), keys));
        ASSERT_EQ (keys.size (), 2u);
        // The start of -960 must come back with its sign.
        EXPECT_EQ (keys[1], keyAt (3, -960, 0));
    }
    {
        const auto m = bytesOf ("pong");
        std::uint64_t stamp = 0;
        // A pong read as a ping must be refused, although both carry the same kind of stamp.
        EXPECT_FALSE (wp::decodeTimestamp (wp::MessageType::ping, m.data (), m.size (), stamp));
        ASSERT_TRUE (wp::decodeTimestamp (wp::MessageType::pong, m.data (), m.size (), stamp));
        EXPECT_EQ (stamp, 1700000000123ull);
    }
    {
        const auto m = bytesOf ("take-flag");
        engine::Chunk::Key key;
        bool flagged = false;
        ASSERT_TRUE (wp::decodeTakeFlag (m.data (), m.size (), key, flagged));
        EXPECT_EQ (key, keyAt (0, 1920, 2880));
        EXPECT_TRUE (flagged);
    }
    {
        const auto m = bytesOf ("stream-directory");
        std::vector<wp::StreamDirectoryRow> rows;
        ASSERT_TRUE (wp::decodeStreamDirectory (m.data (), m.size (), rows));
        ASSERT_EQ (rows.size (), 2u);
        EXPECT_EQ (rows[1].streamId, 5);
        EXPECT_EQ (rows[1].streamType, 1);
        EXPECT_EQ (rows[1].name, "Keys");
    }
    {
        const auto m = bytesOf ("annotation");
        wp::AnnotationMsg stroke;
        // The 2 is the sender's slot as the receiver sees it. The first point's owner went in as 0
        // and comes back as 2, while the second went in non-zero and comes back as 0.
        ASSERT_TRUE (wp::decodeAnnotation (m.data (), m.size (), 2, stroke));
        ASSERT_EQ (stroke.points.size (), 2u);
        EXPECT_EQ (stroke.points[0].owner, 2);
        EXPECT_EQ (stroke.points[1].owner, 0);
        EXPECT_FLOAT_EQ (stroke.points[1].position, 1440.5f);
        EXPECT_EQ (stroke.points[1].streamId, 2);
        EXPECT_FLOAT_EQ (stroke.points[1].y, 0.75f);
    }
    {
        const auto m = bytesOf ("file-offer");
        engine::filetransfer::Manifest manifest;
        ASSERT_TRUE (wp::decodeFileOffer (m.data (), m.size (), manifest));
        EXPECT_EQ (manifest.streamId, 7);
        EXPECT_EQ (manifest.size, 300000);
        EXPECT_EQ (manifest.parts, 3);
        EXPECT_EQ (manifest.hash, 0x1122334455667788ull);
        EXPECT_EQ (manifest.name, "take one.wav");
    }
    {
        const auto m = bytesOf ("tempo-authority");
        engine::TempoPolicy policy;
        ASSERT_TRUE (wp::decodeTempoAuthority (m.data (), m.size (), policy));
        EXPECT_EQ (policy.authName, "Grace");
        EXPECT_EQ (policy.epoch, 5);
        EXPECT_EQ (policy.epochMine, 1);
        EXPECT_EQ (policy.autoApply, 1);
    }
    {
        const auto m = bytesOf ("cloud-enrollment");
        wp::CloudEnrollment enrollment;
        ASSERT_TRUE (wp::decodeCloudEnrollment (m.data (), m.size (), enrollment));
        EXPECT_EQ (enrollment.projectId, "prj-abc");
        EXPECT_EQ (enrollment.capabilityToken, "cap.Token-0123456789");
    }
    {
        const auto m = bytesOf ("chunk-part");
        wp::ChunkPart part;
        ASSERT_TRUE (wp::decodeChunkPart (m.data (), m.size (), part));
        // The eight-byte payload fits into one part, so the part's size equals the total.
        EXPECT_EQ (part.count, 1);
        EXPECT_EQ (part.total, 8u);
        EXPECT_EQ (part.size, 8u);
        EXPECT_EQ (std::memcmp (part.bytes, "fLaC", 4), 0);
    }
}

} // namespace
