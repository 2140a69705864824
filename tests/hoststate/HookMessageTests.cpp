/*
 * Pins the exact bytes of the chat and file offer messages, since any change to them would break
 * the exchange with peers that expect this layout. Each test encodes a message with WireProtocol,
 * turns the block into hex and compares it with a literal. Numbers go out with the low byte first,
 * and texts follow a two-byte length that counts bytes.
 */
#include "engine/chunks/FileTransferManifest.h"
#include "engine/wire/WireProtocol.h"

#include <gtest/gtest.h>

using namespace kestrove::rewrite;

namespace
{

// A group size of 0 leaves out the spaces, so each byte is exactly two digits and byte n starts at
// digit 2 * n.
juce::String hexOf (const juce::MemoryBlock& block)
{
    return juce::String::toHexString (block.getData(), static_cast<int> (block.getSize()), 0);
}

} // namespace

// The messages the chat and attachment hooks broadcast, byte for byte.

TEST (HookMessages, ChatCarriesTheClampedBarAndTheCutText)
{
    // After the two leading bytes come the bar in four bytes, the text length in two, then the
    // text. 250000 is clamped to 100000, 0x000186a0, sent as a0860100.
    EXPECT_EQ (hexOf (engine::WireProtocol::encodeChat (250000, "hi")), "0802a08601000200"
                                                                        "6869");
    // Negative bars are clamped to -1, which is ffffffff.
    EXPECT_EQ (hexOf (engine::WireProtocol::encodeChat (-7, "hi")), "0802ffffffff0200"
                                                                    "6869");
    EXPECT_EQ (hexOf (engine::WireProtocol::encodeChat (12, {})), "08020c0000000000");

    // Cut to 200 characters, so the length is 0x00c8, sent as c800.
    const auto long250 = engine::WireProtocol::encodeChat (1, juce::String::repeatedString ("a", 250));
    EXPECT_EQ (hexOf (long250), "080201000000c800" + juce::String::repeatedString ("61", 200));

    // 250 four-byte characters: the first 200 of them, 800 bytes.
    const juce::String clef = juce::String::fromUTF8 ("\xf0\x9d\x84\x9e");
    // The cut counts characters but the length field counts bytes: 800 is 0x0320, sent as 2003.
    const auto wide = engine::WireProtocol::encodeChat (1, juce::String::repeatedString (clef, 250));
    EXPECT_EQ (hexOf (wide), "0802010000002003" + juce::String::repeatedString ("f09d849e", 200));
}

TEST (HookMessages, FileOfferCarriesTheManifestAndACleanName)
{
    engine::filetransfer::Manifest manifest;
    manifest.streamId = 0x0102;
    manifest.size = 300000;
    // 300000 bytes in parts of 131072 need 3, the last one partly filled.
    manifest.parts = engine::filetransfer::partCountForSize (manifest.size);
    manifest.hash = 0xfedcba9876543210ULL;
    manifest.name = "take 2.wav";

    // The literals follow the fields in order: leading bytes, stream, size in eight bytes, part
    // count in four, hash in eight, name length in two, then the name.
    EXPECT_EQ (hexOf (engine::WireProtocol::encodeFileOffer (manifest)), "0d02"
                                                                         "0201"
                                                                         "e093040000000000"
                                                                         "03000000"
                                                                         "1032547698badcfe"
                                                                         "0a00"
                                                                         "74616b6520322e776176");

    // A name of 300 bytes (100 three-byte characters) goes out as its first 255 bytes.
    const juce::String euro = juce::String::fromUTF8 ("\xe2\x82\xac");
    // 255 bytes are exactly 85 of these characters, so the cut does not split one.
    manifest.name = juce::String::repeatedString (euro, 100);
    const auto offer = engine::WireProtocol::encodeFileOffer (manifest);
    // The fixed fields take 2 + 2 + 8 + 4 + 8 + 2 = 26 bytes, or 52 hex digits; the name length
    // 0x00ff follows the cut name, not the original 300 bytes.
    EXPECT_EQ (hexOf (offer).substring (0, 2 * 26), "0d02"
                                                    "0201"
                                                    "e093040000000000"
                                                    "03000000"
                                                    "1032547698badcfe"
                                                    "ff00");
    EXPECT_EQ (offer.getSize(), 26u + 255u);

    // Path characters are cleaned out of the name before it is sent.
    manifest.name = "../notes/a:b.txt";
    // The slash and the colon vanish without a substitute, which joins the pieces into
    // "notesab.txt", while the dot before the extension stays. Just the end of the message is
    // compared.
    EXPECT_TRUE (hexOf (engine::WireProtocol::encodeFileOffer (manifest))
                     .endsWith (hexOf (juce::MemoryBlock ("notesab.txt", 11))));
}
