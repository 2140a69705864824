/*
 * Checks how a StreamDirectory names, counts, encodes and limits the rows of each member slot.
 * setLabel writes this instance's rows in slot 0, noteStream adds default rows to a given slot and
 * applyPeerRows stores what a peer announced; the tests read them back as names, encoded bytes,
 * snapshots or lists. One counter for the whole directory and one per slot tell readers that
 * something changed. Each test builds its own directory, but the calls within a test build on each
 * other, so their order matters.
 */
#include "chunks/ChunkTestSupport.h"

#include "engine/chunks/StreamDirectory.h"

#include <gtest/gtest.h>

namespace
{
using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;
namespace wp = engine::WireProtocol;

juce::String hexOf (const juce::MemoryBlock& block)
{
    // Group size 0 gives hex digits without spaces, so the pieces of an expected message can be
    // joined and compared as one string.
    return juce::String::toHexString (block.getData(), (int) block.getSize(), 0);
}

juce::String hexOfText (const juce::String& text)
{
    return juce::String::toHexString (text.toRawUTF8(), (int) text.getNumBytesAsUTF8(), 0);
}

TEST (StreamDirectory, SetLabelNamesOwnStreams)
{
    const juce::String seventy = juce::String::repeatedString ("0123456789", 7);
    struct Case
    {
        const char* what;
        std::uint16_t streamId;
        std::uint8_t streamType;
        juce::String name;
        bool changes;
        juce::String stored;
    };
    const std::vector<Case> cases {
        { "empty name on stream 0", 0, 0, "", true, "Master" },
        { "empty name on stream 12", 12, 1, "", true, "Stream 12" },
        { "the same default again", 12, 1, "", false, "Stream 12" },
        { "a name", 12, 1, "Bass", true, "Bass" },
        { "the same name again", 12, 1, "Bass", false, "Bass" },
        { "a long name is cut to 64 characters", 4, 0, seventy, true, seventy.substring (0, 64) },
    };

    // One directory serves all the cases, so a repeat is judged against the row left by the case
    // before: the default name on stream 12 counts as a change once, then no longer.
    StreamDirectory directory;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        const auto revision = directory.revision.load();
        const auto ownRevision = directory.slotRevision[0].load();
        EXPECT_EQ (directory.setLabel (c.streamId, c.streamType, c.name), c.changes);
        EXPECT_EQ (directory.nameOf (0, c.streamId, c.streamType), c.stored);
        EXPECT_EQ (directory.revision.load(), revision + (c.changes ? 1 : 0));
        EXPECT_EQ (directory.slotRevision[0].load(), ownRevision + (c.changes ? 1 : 0));
    }
    EXPECT_EQ (directory.slotRevision[1].load(), 0u);
}

TEST (StreamDirectory, StreamDirectoryMessageCarriesOnlyNamedOwnStreams)
{
    StreamDirectory directory;
    EXPECT_TRUE (directory.noteStream (0, 0, 0));
    EXPECT_TRUE (directory.noteStream (0, 3, 1));
    EXPECT_FALSE (directory.noteStream (0, 3, 1)) << "a stream is noted once";
    EXPECT_TRUE (directory.noteStream (2, 6, 0));
    EXPECT_EQ (directory.encodeOwnStreams().getSize(), 0u) << "default rows are not announced";

    directory.setLabel (3, 1, "Keys");
    // An empty label still turns the noted default row into an announced one, which is why
    // "Master" is in the message below.
    directory.setLabel (0, 0, "");
    directory.setLabel (12, 0, juce::String::repeatedString ("ab", 35));
    EXPECT_FALSE (directory.noteStream (0, 3, 1));
    EXPECT_EQ (directory.nameOf (0, 3, 1), "Keys") << "noting a named stream keeps its name";

    // Numbers are little-endian: 0c0000 is stream 12 in two bytes and type 0 in one, and 4000 is a
    // name length of 64 bytes, the 70 characters set having been cut. Stream 6 belongs to slot 2
    // and stays out.
    const juce::String expected = juce::String ("0b02") + "03000000"         // type, version, three records
                                  + "000000" + "0600" + hexOfText ("Master") // stream 0 audio
                                  + "030001" + "0400" + hexOfText ("Keys")   // stream 3 MIDI
                                  + "0c0000" + "4000" + hexOfText (juce::String::repeatedString ("ab", 32));
    EXPECT_EQ (hexOf (directory.encodeOwnStreams()), expected);
}

TEST (StreamDirectory, MemberHoldsAtMost32Rows)
{
    StreamDirectory directory;
    // Ids 33 to 40 find the member full and leave no row.
    for (std::uint16_t id = 1; id <= 40; ++id)
        directory.setLabel (id, 0, "Track " + juce::String (id));

    std::vector<wp::StreamDirectoryRow> rows;
    const auto message = directory.encodeOwnStreams();
    ASSERT_TRUE (wp::decodeStreamDirectory (message.getData(), message.getSize(), rows));
    ASSERT_EQ (rows.size(), 32u);
    EXPECT_EQ (rows.back().name, "Track 32");
    EXPECT_FALSE (directory.noteStream (0, 41, 0));
    EXPECT_TRUE (directory.setLabel (32, 0, "Renamed")) << "a full member can still rename its rows";
    // 32 stored labels and one rename make 33; the refused calls add nothing.
    EXPECT_EQ (directory.revision.load(), 33u);
}

TEST (StreamDirectory, PeerRowsAreBoundedPerSlot)
{
    // 64 rows whose names are 64 four-byte characters (256 bytes): the largest message a peer can send.
    const juce::String wide =
        juce::String::repeatedString (juce::String (juce::CharPointer_UTF8 ("\xf0\x9f\x8e\xb8")), 64);
    std::vector<wp::StreamDirectoryRow> announced;
    for (std::uint16_t id = 0; id < 64; ++id)
        announced.push_back ({ id, (std::uint8_t) (id % 3), id == 1 ? juce::String() : wide });
    const auto message = wp::encodeStreamDirectory (announced);
    std::vector<wp::StreamDirectoryRow> decoded;
    ASSERT_TRUE (wp::decodeStreamDirectory (message.getData(), message.getSize(), decoded));
    ASSERT_EQ (decoded.size(), 64u);

    StreamDirectory directory;
    EXPECT_FALSE (directory.applyPeerRows (0, decoded)) << "slot 0 is this instance's own";
    EXPECT_FALSE (directory.applyPeerRows (6, decoded));
    EXPECT_TRUE (directory.applyPeerRows (3, decoded));
    EXPECT_FALSE (directory.applyPeerRows (3, decoded)) << "the same announcement again changes nothing";

    const auto rows = directory.snapshot();
    // A message may carry 64 rows, but a slot keeps no more than 32 of them.
    ASSERT_EQ (rows.size(), 32u);
    EXPECT_EQ (rows[1].name, "Stream 1") << "an empty announced name reads as the default";
    // The name limit counts characters, not bytes: 64 characters pass whole although they take 256
    // bytes.
    EXPECT_EQ (rows[0].name.length(), 64);
    for (const auto& row : rows)
        EXPECT_TRUE (row.peer == 3 && row.announced);
    // One step for each kept row; the repeated announcement added none.
    EXPECT_EQ (directory.slotRevision[3].load(), 32u);

    EXPECT_TRUE (directory.eraseMember (3));
    EXPECT_TRUE (directory.snapshot().empty());
}

TEST (StreamDirectory, ListedStreamsLeaveOutMastersAndFiles)
{
    StreamDirectory directory;
    directory.noteStream (0, 0, 0);
    directory.noteStream (0, 4, 2);
    directory.noteStream (0, 5, 1);
    directory.noteStream (2, 0, 1);
    directory.noteStream (2, 7, 0);

    // Stream 0 is left out in either slot whatever its type, and stream 4 for its type 2. A row
    // needs no announced name to be listed.
    const std::vector<StreamDirectory::StreamRef> expected { { 0, 5, 1 }, { 2, 7, 0 } };
    EXPECT_EQ (directory.listedStreams(), expected);
}

} // namespace
