/*
 * Tests the readers of recording ownership files, from raw bytes up to a verdict on a whole
 * project folder. The guarded reader turns a small, well-formed file into JSON, the strict parser
 * and the lenient loader turn rows into capture records, and the provenance summary reduces a
 * folder's inventory, ownership files and marker to three flags. Each test is a table of cases run
 * by one loop, with helpers that write the files on disk first. Many cases come in pairs on either
 * side of a limit, so changing a limit means changing both.
 */
#include "cloud/CaptureSourceInventory.h"
#include "engine/chunks/Chunk.h"
#include "engine/cloud/CaptureOwnershipFiles.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <functional>

#include <unistd.h>

namespace kestrove::rewrite
{
namespace
{
using testing::TempDir;
namespace files = engine::ownership_files;

// A row that both the strict and the lenient reader accept: whole numbers, a range that is not
// empty and a hash of exactly 16 hex digits. The bad rows below mostly differ from it in a single
// field.
constexpr const char* validRow =
    R"({"streamId":3,"streamType":0,"tickStart":0,"tickEnd":960,"hash":"00000000000000ab"})";

// Takes raw bytes because a juce::String cannot carry an embedded NUL or malformed UTF-8. A failed
// ASSERT leaves only this helper; the calling test goes on with the failure recorded.
void writeBytes (const juce::File& file, const void* data, size_t size)
{
    ASSERT_TRUE (file.replaceWithData (data, size)) << file.getFullPathName();
}

void writeText (const juce::File& file, const juce::String& text)
{
    // Writes plain UTF-8 without a byte order mark and leaves line endings alone, so the size on
    // disk is exactly that of the text, which the byte counts and caps below rely on.
    ASSERT_TRUE (file.replaceWithText (text, false, false, nullptr)) << file.getFullPathName();
}

void symlinkTo (const juce::File& target, const juce::File& link)
{
    // The link stores the target's full path, so it resolves from whatever folder it lies in.
    ASSERT_EQ (::symlink (target.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);
}

/** The name an atomic write of that account's ownership file goes through (the name only: the temporary file
    object that picks it is gone before anything is written). */
juce::File writeSibling (const juce::File& folder, const juce::String& accountId)
{
    return juce::TemporaryFile (folder.getChildFile (files::ownershipFileName (accountId))).getFile();
}

// Gives depth arrays inside one another, 2 * depth bytes long: nested (16) is 32 bytes.
juce::String nested (int depth)
{
    return juce::String::repeatedString ("[", depth) + juce::String::repeatedString ("]", depth);
}

/** An ownership file's text; padded with trailing spaces to padTo bytes when given. */
juce::String ownershipText (const juce::String& accountId, const juce::String& rows, int padTo = 0)
{
    // The rows go in as they are, so a case can pass broken ones. The text is ASCII in these
    // tests, so padding by characters gives an exact size in bytes, and trailing spaces keep the
    // JSON valid. A padTo below the text's own length changes nothing.
    auto text = "{\"accountId\":\"" + accountId + "\",\"captures\":[" + rows + "]}";
    if (padTo > text.length())
        text += juce::String::repeatedString (" ", padTo - text.length());
    return text;
}

// File name and content come from the same account id and therefore agree; cases that need them to
// differ call writeText themselves.
void writeOwnership (const juce::File& folder, const juce::String& accountId, const juce::String& rows, int padTo = 0)
{
    writeText (folder.getChildFile (files::ownershipFileName (accountId)), ownershipText (accountId, rows, padTo));
}

// The byte count shows at which stage a file was refused. It is 0 when the size, the cap or the
// kind of file ruled it out before reading, and the full size when the content was read and then
// rejected: the NUL case gives 9, the case one byte over its cap gives 0.
TEST (CaptureOwnershipFiles, TheGuardedReaderRefusesWhatIsNotASmallCleanJsonFile)
{
    TempDir dir;
    struct Case
    {
        const char* name;
        // Gets a free path, puts the case's file there and returns the path to read.
        std::function<juce::File (const juce::File&)> make;
        std::int64_t cap;
        bool reads;
        std::int64_t bytesRead;
    };
    // The inner lambda must hold its own copy of the text: the argument is a temporary that is
    // gone once the table is built, while the lambda runs later in the loop.
    const auto file = [] (const juce::String& text)
    {
        return [text] (const juce::File& f)
        {
            writeText (f, text);
            return f;
        };
    };
    const auto raw = [] (std::vector<std::uint8_t> bytes)
    {
        return [bytes] (const juce::File& f)
        {
            writeBytes (f, bytes.data(), bytes.size());
            return f;
        };
    };
    // The cap is inclusive: {"a":1} has 7 bytes and passes a cap of 7, while {"a":12} has 8 and
    // does not. In the bad UTF-8 case 0xc3 opens a two-byte character but 0x28 cannot continue it;
    // in the cut one a quote stands where the third byte of a character belongs. The surrogate's
    // three bytes are well shaped but encode U+D800, which UTF-8 does not allow.
    const Case cases[] = {
        { "a small object", file ("{\"a\":1}"), 100, true, 7 },
        { "exactly the cap", file ("{\"a\":1}"), 7, true, 7 },
        { "the cap + 1", file ("{\"a\":12}"), 7, false, 0 },
        { "empty", file (""), 100, false, 0 },
        { "a NUL inside", raw ({ '{', '"', 'a', '"', ':', '"', 0, '"', '}' }), 100, false, 9 },
        { "bad UTF-8", raw ({ '{', '"', 'a', '"', ':', '"', 0xc3, 0x28, '"', '}' }), 100, false, 10 },
        { "a cut multi-byte character", raw ({ '[', '"', 0xe2, 0x82, '"', ']' }), 100, false, 6 },
        { "two- and four-byte characters", raw ({ '[', '"', 0xc3, 0xa9, 0xf0, 0x9f, 0x8e, 0xb5, '"', ']' }), 100, true,
          10 },
        // An overlong NUL has no NUL byte, yet ends the text it converts to: what follows would go unread.
        { "an overlong NUL before more bytes", raw ({ '{', '"', 'a', '"', ':', '1', '}', 0xc0, 0x80, 'x' }), 100, false,
          10 },
        { "a surrogate", raw ({ '[', '"', 0xed, 0xa0, 0x80, '"', ']' }), 100, false, 7 },
        { "depth 16", file (nested (16)), 100, true, 32 },
        { "depth 17", file (nested (17)), 100, false, 34 },
        { "not JSON", file ("{nope"), 100, false, 5 },
        { "a cap of 0", file ("{}"), 0, false, 0 },
        { "missing", [] (const juce::File& f) { return f; }, 100, false, 0 },
        { "a folder",
          [] (const juce::File& f)
          {
              f.createDirectory();
              return f;
          },
          100, false, 0 },
        { "a symbolic link to a good file",
          [&dir] (const juce::File& f)
          {
              // The target would read well on its own, so the refusal can only come from the link.
              writeText (dir / "real.json", "{\"a\":1}");
              symlinkTo (dir / "real.json", f);
              return f;
          },
          100, false, 0 },
    };

    int index = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A new name for each case keeps an earlier case's file from standing in for a missing
        // one.
        const auto target = c.make (dir / ("case-" + juce::String (index++) + ".json"));
        // Starts at -1, a value no case expects, to prove that the reader sets the count even when
        // it refuses the file.
        std::int64_t bytesRead = -1;
        const auto value = engine::readJsonFileCapped (target, c.cap, &bytesRead);
        EXPECT_EQ (! value.isVoid(), c.reads);
        EXPECT_EQ (bytesRead, c.bytesRead);
    }
}

// The rows fall into three groups: accepted by both readers, kept by the loader alone, and kept by
// neither. No row is accepted by the strict parser and dropped by the loader.
TEST (CaptureOwnershipFiles, TheStrictReaderRefusesWhatTheLenientLoaderConvertsOrSkips)
{
    TempDir dir;
    struct Case
    {
        const char* row;
        bool strict;
        bool lenientKeeps;
    };
    // The second row sits on two edges: tickEnd is the largest signed 32-bit value and the hash is
    // in capitals. One tick more, 2147483648, is refused by both readers, as is streamId 65536,
    // the first value that does not fit 16 bits. The rows only the loader keeps have a number
    // given as text, a fractional tick, or a hash that is prefixed, short or the silence marker.
    const Case cases[] = {
        { validRow, true, true },
        { R"({"streamId":3,"streamType":1,"tickStart":0,"tickEnd":2147483647,"hash":"00000000000000AB"})", true, true },
        { R"({"streamId":"3","streamType":0,"tickStart":0,"tickEnd":960,"hash":"00000000000000ab"})", false, true },
        { R"({"streamId":3,"streamType":0,"tickStart":1.5,"tickEnd":960,"hash":"00000000000000ab"})", false, true },
        { R"({"streamId":3,"streamType":0,"tickStart":0,"tickEnd":960,"hash":"0x00000000000000ab"})", false, true },
        { R"({"streamId":3,"streamType":0,"tickStart":0,"tickEnd":960,"hash":"abc"})", false, true },
        // Not a real recording: the silence marker's hash.
        { R"({"streamId":3,"streamType":0,"tickStart":0,"tickEnd":960,"hash":"53494c454e434531"})", false, true },
        { R"({"streamId":3,"streamType":0,"tickStart":0,"tickEnd":960,"hash":"0000000000000000"})", false, false },
        { R"({"streamId":3,"streamType":0,"tickStart":960,"tickEnd":960,"hash":"00000000000000ab"})", false, false },
        { R"({"streamId":3,"streamType":0,"tickStart":-1,"tickEnd":960,"hash":"00000000000000ab"})", false, false },
        { R"({"streamId":3,"streamType":2,"tickStart":0,"tickEnd":960,"hash":"00000000000000ab"})", false, false },
        { R"({"streamId":65536,"streamType":0,"tickStart":0,"tickEnd":960,"hash":"00000000000000ab"})", false, false },
        { R"({"streamType":0,"tickStart":0,"tickEnd":960,"hash":"00000000000000ab"})", false, false },
        { R"({"streamId":3,"streamType":0,"tickStart":0,"tickEnd":2147483648,"hash":"00000000000000ab"})", false,
          false },
        { R"([3,0,0,960])", false, false },
    };

    const auto file = dir / files::ownershipFileName ("7");
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.row);
        engine::CaptureRecord record;
        EXPECT_EQ (engine::parseCaptureRecord (juce::JSON::parse (c.row), record), c.strict);

        writeText (file, ownershipText ("7", c.row));
        std::set<engine::CaptureRecord> records;
        juce::String message;
        // A skipped row is not a failed load: the loader still returns true with an empty message,
        // and only the missing record shows that the row was dropped.
        ASSERT_TRUE (CaptureSourceInventory::readOwnershipFile ({ file, "7" }, records, message));
        EXPECT_EQ (records.size(), c.lenientKeeps ? 1u : 0u);
        EXPECT_TRUE (message.isEmpty());
    }

    engine::CaptureRecord record;
    ASSERT_TRUE (engine::parseCaptureRecord (juce::JSON::parse (validRow), record));
    // Checks the values as well as the verdict: ticks 0 to 960 and stream 3 of type 0 make up the
    // key, and the hash text is read as hexadecimal.
    EXPECT_EQ (record.key, (engine::Chunk::Key { 0, 0, 960, 3, 0 }));
    EXPECT_EQ (record.hash, 0xabu);
}

TEST (CaptureOwnershipFiles, TheLoaderSaysWhyAFileCannotBeLoaded)
{
    TempDir dir;
    // The wording is compared in full, so a changed message in the loader must be changed here
    // too.
    const auto tooLarge = "Recording ownership index is too large. Cloud uploads are paused for uncertified audio.";
    const auto unsupported = "Recording ownership has an unsupported structure. Local recordings are preserved.";
    const auto unreadable = "Cannot read recording ownership. Local audio is preserved; cloud uploads need recovery.";

    struct Case
    {
        const char* name;
        juce::String text; // empty: no file
        std::int64_t cap;
        bool ok;
        const char* message;
        size_t records;
    };
    // A missing file is a normal start and loads as no records. In the "too deep" case the outer
    // object adds one level to the 16 arrays, making 17, and gets a different message from text
    // that does not parse. The file of account 8 is refused because account 7 was asked for,
    // although its row is valid.
    const Case cases[] = {
        { "no file", {}, 1000, true, "", 0 },
        { "duplicates collapse", ownershipText ("7", juce::String (validRow) + "," + validRow), 1000, true, "", 1 },
        { "over the cap", ownershipText ("7", validRow), 20, false, tooLarge, 0 },
        { "too deep", "{\"accountId\":\"7\",\"captures\":[],\"x\":" + nested (16) + "}", 1000, false, unsupported, 0 },
        { "another account", ownershipText ("8", validRow), 1000, false, unreadable, 0 },
        { "captures not an array", "{\"accountId\":\"7\",\"captures\":{}}", 1000, false, unreadable, 0 },
        { "not JSON", "{\"accountId\":\"7\",", 1000, false, unreadable, 0 },
    };

    int index = 0;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto file = dir / ("owner-" + juce::String (index++) + ".json");
        if (c.text.isNotEmpty())
            writeText (file, c.text);
        // Both outputs start with old content to show that the loader clears them: a failure must
        // not leave a previous account's records behind, nor a success an old message.
        std::set<engine::CaptureRecord> records { engine::CaptureRecord {} };
        juce::String message = "previous";
        EXPECT_EQ (CaptureSourceInventory::readOwnershipFile ({ file, "7", c.cap }, records, message), c.ok);
        EXPECT_EQ (message, c.message);
        EXPECT_EQ (records.size(), c.records);
    }
}

// An ownership file counts as evidence even when it cannot be accepted, so its bad cases expect
// evidence and corrupt together. A bad inventory sets corrupt alone, and its copiedSource is then
// not believed: version 2 says true, yet the summary says false.
TEST (CaptureOwnershipFiles, TheProvenanceSummaryReadsEachKindOfEvidence)
{
    const auto inventory = [] (const juce::String& text)
    { return [text] (const juce::File& folder) { writeText (folder.getChildFile (files::inventoryName), text); }; };
    const auto ownership = [] (const juce::String& accountId, const juce::String& rows)
    { return [accountId, rows] (const juce::File& folder) { writeOwnership (folder, accountId, rows); }; };
    // One character over the longest account id allowed; substring (1) drops one and gives the 96
    // that still pass.
    const auto longId = juce::String::repeatedString ("9", 97);

    struct Case
    {
        const char* name;
        std::function<void (const juce::File&)> fill;
        bool copied, evidence, corrupt;
    };
    // An inventory can pass corruption on: a copy with sourceEvidenceCorrupt set is itself well
    // formed, so copied stays true while corrupt is set too. An empty marker counts as corrupt
    // evidence, whereas one naming an account is plain evidence. A folder that bears an ownership
    // file's name is ignored.
    const Case cases[] = {
        { "no side files", [] (const juce::File&) {}, false, false, false },
        { "a copied folder",
          inventory (R"({"version":1,"copiedSource":true,"knownAttribution":false,"inventoryComplete":false})"), true,
          false, false },
        { "a copy of corrupt evidence",
          inventory (R"({"version":1,"copiedSource":true,"knownAttribution":true,"sourceEvidenceCorrupt":true})"), true,
          true, true },
        { "inventory version 2", inventory (R"({"version":2,"copiedSource":true,"knownAttribution":true})"), false,
          false, true },
        { "copiedSource as text", inventory (R"({"version":1,"copiedSource":"true","knownAttribution":true})"), false,
          false, true },
        { "an inventory over 8192 bytes",
          inventory (R"({"version":1,"copiedSource":true,"knownAttribution":false})" +
                     juce::String::repeatedString (" ", 8192)),
          false, false, true },
        { "an inventory that is a symbolic link",
          [] (const juce::File& folder)
          {
              // The real file lies beside the project folder, so the link is all that the scan
              // finds inside it.
              writeText (folder.getSiblingFile ("inv.json"),
                         R"({"version":1,"copiedSource":true,"knownAttribution":false})");
              symlinkTo (folder.getSiblingFile ("inv.json"), folder.getChildFile (files::inventoryName));
          },
          false, false, true },
        { "a valid ownership file", ownership ("7", validRow), false, true, false },
        { "another account's hash",
          [] (const juce::File& folder)
          { writeText (folder.getChildFile (files::ownershipFileName ("8")), ownershipText ("7", validRow)); },
          false, true, true },
        { "a 96-character account id", ownership (longId.substring (1), validRow), false, true, false },
        { "a 97-character account id", ownership (longId, validRow), false, true, true },
        { "a row with a text streamId",
          ownership ("7", R"({"streamId":"3","streamType":0,"tickStart":0,"tickEnd":960,"hash":"00000000000000ab"})"),
          false, true, true },
        { "a zero hash",
          ownership ("7", R"({"streamId":3,"streamType":0,"tickStart":0,"tickEnd":960,"hash":"0000000000000000"})"),
          false, true, true },
        { "an empty range",
          ownership ("7", R"({"streamId":3,"streamType":0,"tickStart":9,"tickEnd":9,"hash":"00000000000000ab"})"),
          false, true, true },
        { "an ownership file that is a symbolic link",
          [] (const juce::File& folder)
          {
              writeText (folder.getSiblingFile ("own.json"), ownershipText ("7", validRow));
              symlinkTo (folder.getSiblingFile ("own.json"), folder.getChildFile (files::ownershipFileName ("7")));
          },
          false, true, true },
        { "256 ownership files",
          [] (const juce::File& folder)
          {
              // Ids 1000 to 1255 give 256 distinct file names, the most a folder may hold; one
              // more file makes the evidence corrupt.
              for (int i = 0; i < 256; ++i)
                  writeOwnership (folder, juce::String (1000 + i), validRow);
          },
          false, true, false },
        { "257 ownership files",
          [] (const juce::File& folder)
          {
              for (int i = 0; i < 257; ++i)
                  writeOwnership (folder, juce::String (1000 + i), validRow);
          },
          false, true, true },
        { "16777216 bytes in all",
          [] (const juce::File& folder)
          {
              // The limit applies to the sum: 2 * 8388608 = 16777216 bytes still pass. The next
              // case makes the second file one byte longer.
              writeOwnership (folder, "7", validRow, 8388608);
              writeOwnership (folder, "8", validRow, 8388608);
          },
          false, true, false },
        { "16777217 bytes in all",
          [] (const juce::File& folder)
          {
              writeOwnership (folder, "7", validRow, 8388608);
              writeOwnership (folder, "8", validRow, 8388609);
          },
          false, true, true },
        // An atomic write's sibling, half written as a scan comes by (or left by a crash), is no record.
        { "an ownership file being rewritten",
          [] (const juce::File& folder)
          {
              writeOwnership (folder, "7", validRow);
              // This text stops inside a key and would count as corrupt if it were read. The mark
              // alone does not exempt a file, as the stray name further down shows: it is taken as
              // corrupt evidence.
              writeText (writeSibling (folder, "7"), R"({"accountId":"7","capt)");
          },
          false, true, false },
        { "only a write's sibling", [] (const juce::File& folder) { writeText (writeSibling (folder, "7"), ""); },
          false, false, false },
        { "a stray name with the write's mark",
          [] (const juce::File& folder)
          { writeText (folder.getChildFile ("cloud-capture-x_temp1.json"), ownershipText ("7", validRow)); },
          false, true, true },
        { "a folder named like an ownership file",
          [] (const juce::File& folder) { folder.getChildFile (files::ownershipFileName ("7")).createDirectory(); },
          false, false, false },
        { "marker {}", [] (const juce::File& folder) { writeText (folder.getChildFile (files::markerName), "{}"); },
          false, true, true },
        { "a marker naming an account",
          [] (const juce::File& folder)
          { writeText (folder.getChildFile (files::markerName), R"({"accountId":"7"})"); },
          false, true, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Each case needs an empty folder, since the summary looks at everything in it and
        // leftovers would add evidence.
        TempDir dir;
        const auto folder = dir / "project";
        ASSERT_TRUE (folder.createDirectory());
        c.fill (folder);
        const auto summary = engine::readCaptureProvenance (folder);
        // Corruption is reported through its flag, not as a failed read, so this holds for every
        // case.
        EXPECT_TRUE (summary.read);
        EXPECT_EQ (summary.copiedSource, c.copied);
        EXPECT_EQ (summary.attributionEvidence, c.evidence);
        EXPECT_EQ (summary.evidenceCorrupt, c.corrupt);
    }
}

} // namespace
} // namespace kestrove::rewrite
