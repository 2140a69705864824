// The file-name rule that FILE_OFFER names must already satisfy.

#include "engine/chunks/FileTransferManifest.h"
#include "engine/foundation/FileNameSanitiser.h"

#include <gtest/gtest.h>

namespace
{
using kestrove::rewrite::engine::sanitiseFileName;
namespace transfer = kestrove::rewrite::engine::filetransfer;

TEST (FileNameSanitiser, MakesOneSafeFileName)
{
    // Device names get an underscore in front, with or without an extension, but COM10 is not one
    // and stays. Runs of dots shrink to one, outer spaces and dots go, and a name left empty
    // becomes "file".
    const struct
    {
        juce::String in;
        juce::String out;
    } cases[] = {
        { "con.txt", "_con.txt" },
        { "COM10", "COM10" },
        { "LPT1", "_LPT1" },
        { "nul", "_nul" },
        { "a..b", "a.b" },
        { "...", "file" },
        { "", "file" },
        { " take. ", "take" },
        { "a/b\\c:d*e?f\"g<h>i|j", "abcdefghij" },
        { juce::String ("x") + juce::String::charToString (0x202E) + "vaw.exe", "xvaw.exe" },
        { juce::String ("tab\there\x7f"), "tabhere" },
        { juce::String::repeatedString ("a", 300), juce::String::repeatedString ("a", 255) },
    };

    for (const auto& c : cases)
        EXPECT_EQ (sanitiseFileName (c.in), c.out) << c.in;

    // Cut at 255 bytes without splitting a character.
    const auto wide = sanitiseFileName (juce::String::repeatedString (juce::String::charToString (0x20AC), 100));
    // The character takes three bytes, so 85 of them fill the 255 bytes exactly.
    EXPECT_EQ (wide.length (), 85);
    EXPECT_LE (wide.getNumBytesAsUTF8 (), 255u);
}

TEST (FileTransferManifest, IsValidOnlyWithConsistentParts)
{
    transfer::Manifest manifest;
    manifest.streamId = 3;
    // One byte more than a part of 131072 bytes, so two parts are needed and 1 is refused below.
    // Each later check spoils a single field and restores it afterwards.
    manifest.size = 131073;
    manifest.parts = 2;
    manifest.name = "a.wav";
    EXPECT_TRUE (manifest.isValid ());

    manifest.parts = 1;
    EXPECT_FALSE (manifest.isValid ());
    manifest.parts = 2;
    manifest.streamId = 0;
    EXPECT_FALSE (manifest.isValid ());
    manifest.streamId = 3;
    manifest.name = juce::String::repeatedString ("n", 256);
    EXPECT_FALSE (manifest.isValid ());

    // 2048 x 131072 is the largest size allowed. Beyond it, and for an empty file, the count is 0.
    EXPECT_EQ (transfer::partCountForSize (268435456), 2048);
    EXPECT_EQ (transfer::partCountForSize (268435457), 0);
    EXPECT_EQ (transfer::partCountForSize (0), 0);
}

} // namespace
