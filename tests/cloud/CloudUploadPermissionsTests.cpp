// The upload-permission review's assessment of a project folder: the first reason that applies to each
// retained recording version, the saved permissions that are trusted only when every one of them holds up, and
// the folder files (symbolic links, oversized or malformed files) that make the whole history unreadable.

#include "cloud/CloudUploadPermissions.h"
#include "engine/cloud/CaptureOwnershipFiles.h"
#include "engine/cloud/CloudIdentifiers.h"
#include "engine/cloud/UploadPermissionGrants.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>
#include <juce_cryptography/juce_cryptography.h>

#include <functional>

using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

namespace
{
using Texts = CloudUploadPermissions::Texts;
using Version = CloudUploadPermissions::Version;
// Each assessment in these tests runs as ann, in this project and epoch, while bob is a second
// account whose ownership file can lie in the same folder. The raw JSON in the folder cases below
// repeats both ids as literals, so a change here has to be made there too.
constexpr const char* ann = "1001";
constexpr const char* bob = "1002";
constexpr const char* project = "prj-review";
constexpr const char* epoch = "epoch-review";

// Beat n covers ticks n * 960 to (n + 1) * 960, so beat 5 runs from 4800 to 5760. Stream id 3 and
// type 0 are fixed, which means two versions share a key exactly when their beats are equal; the
// hash and wire size then tell them apart.
Version version (int beat, std::uint64_t hash, std::int64_t wireBytes = 545)
{
    return { { 0, beat * 960, (beat + 1) * 960, 3, 0 }, hash, wireBytes };
}

// Hashes the UTF-8 bytes without a terminator and gives 64 lower-case hex digits. The tests work
// out the ids with this instead of asking the engine, so a change to the engine's id format shows
// up as a failure.
juce::String sha256 (const juce::String& text)
{
    const auto utf8 = text.toStdString();
    return juce::SHA256 (utf8.data(), utf8.size()).toHexString();
}

// The hash goes in as 16-digit hex text because a JSON number cannot be relied on for a full
// unsigned 64-bit value. The returned var takes shared ownership of the row object.
juce::var captureRow (const Version& v)
{
    auto* row = new juce::DynamicObject();
    row->setProperty ("streamId", (int) v.key.streamId);
    row->setProperty ("streamType", (int) v.key.streamType);
    row->setProperty ("tickStart", v.key.tickStart);
    row->setProperty ("tickEnd", v.key.tickEnd);
    row->setProperty ("hash", engine::toHex64 (v.hash));
    return juce::var (row);
}

// Replaces the account's whole ownership file, so a second call for the same account drops the
// earlier rows. The ASSERT_TRUE needs a void function and ends this helper alone; the calling test
// carries on with the failure recorded.
void writeOwnership (const juce::File& folder, const juce::String& accountId, std::initializer_list<Version> rows)
{
    juce::Array<juce::var> captures;
    for (const auto& v : rows)
        captures.add (captureRow (v));
    auto* root = new juce::DynamicObject();
    root->setProperty ("accountId", accountId);
    root->setProperty ("captures", captures);
    ASSERT_TRUE (folder.getChildFile (engine::ownership_files::ownershipFileName (accountId))
                     .replaceWithText (juce::JSON::toString (juce::var (root), true)));
}

/** A grant as a saving client would write it, for the version and context given. */
juce::var grant (const Version& v, const juce::String& assertedBy, const juce::String& projectId,
                 const juce::String& epochId)
{
    // The var and this pointer refer to the same object, so the members set below end up in the
    // returned row.
    auto row = captureRow (v);
    auto* object = row.getDynamicObject();
    // For beat 3 with hash 0x4f and the default size, the hashed text is
    // "0:3:0:2880:3840:000000000000004f:545". The wire size is part of it, so the same content at
    // another size has another id.
    const auto id = sha256 ("0:" + juce::String (v.key.streamId) + ":" + juce::String (v.key.streamType) + ":" +
                            juce::String (v.key.tickStart) + ":" + juce::String (v.key.tickEnd) + ":" +
                            engine::toHex64 (v.hash) + ":" + juce::String (v.wireBytes));
    // The cast picks one var constructor; where std::int64_t is long, the conversion would be
    // ambiguous without it.
    object->setProperty ("wireBytes", (juce::int64) v.wireBytes);
    object->setProperty ("id", id);
    object->setProperty ("assertedBy", assertedBy);
    object->setProperty ("projectId", projectId);
    object->setProperty ("epochId", epochId);
    // Ties the permission to its account, project and epoch as well as to the version. The line
    // breaks keep neighbouring fields apart, and the order has to match what the reader
    // recomputes.
    object->setProperty ("grantId", sha256 (assertedBy + "\n" + projectId + "\n" + epochId + "\n" + id));
    object->setProperty ("authority", "permission-grant-v1");
    // An empty var is written as null, so the member is present without a value. That differs from
    // leaving it out, which the reader rejects, as it does a named contributor.
    object->setProperty ("originalContributor", juce::var());
    return row;
}

// Version 1 is the one the reader accepts; the parameter exists so that a test can write another.
juce::String grantsText (const juce::Array<juce::var>& grants, int version = 1)
{
    auto* root = new juce::DynamicObject();
    root->setProperty ("version", version);
    root->setProperty ("grants", grants);
    return juce::JSON::toString (juce::var (root), true);
}

juce::File grantsFile (const TempDir& folder)
{
    return folder / engine::upload_grants::fileName;
}

std::vector<CloudUploadReviewRow> assess (const TempDir& folder, const std::vector<Version>& versions)
{
    // Account, project and epoch stay fixed, so differences between results come from the folder
    // and the versions passed in.
    return CloudUploadPermissions::assess (folder.path(), versions, ann, project, epoch);
}

// The folder holds one version for each outcome, so a single assessment shows both the reasons and
// their order of precedence.
TEST (CloudUploadPermissions, EachVersionGetsTheFirstReasonThatApplies)
{
    TempDir folder;
    const auto mine = version (0, 0x1f);
    // Listed in ann's file and in bob's. The expected reason is recordedElsewhere, so another
    // account's claim outranks ann's own.
    const auto shared = version (1, 0x2f);
    const auto silence = version (2, engine::silenceMarkerHash);
    const auto granted = version (3, 0x4f);
    const auto grantedElsewhere = version (4, 0x5f);
    const auto unknown = version (5, 0x6f);
    // Same beat as unknown, hence the same key, but with another hash and 900 wire bytes. It must
    // keep a row of its own and not be merged as a repeat.
    const auto olderTake = version (5, 0x7f, 900);
    writeOwnership (folder.path(), ann, { mine, shared });
    writeOwnership (folder.path(), bob, { shared });
    const auto saved = grant (granted, ann, project, epoch);
    // The second grant is consistent in itself, with its grantId computed for "prj-other". It
    // therefore leaves the file trusted and gives otherContext for its own version, not
    // historyUnreadable for all of them.
    ASSERT_TRUE (grantsFile (folder).replaceWithText (
        grantsText ({ saved, grant (grantedElsewhere, ann, "prj-other", epoch) })));

    // Eight versions go in and seven rows come out: unknown is passed twice with the same key,
    // hash and size. The rows are compared by position, so they must keep the order of the input.
    const auto rows =
        assess (folder, { mine, shared, silence, granted, grantedElsewhere, unknown, unknown, olderTake });
    struct Expected
    {
        const Version* version;
        const char* reason;
        bool eligible;
    };
    // Only permissionRequired is eligible, since it is the one outcome here that a new permission
    // could change.
    const Expected expected[] = { { &mine, Texts::recordedHere, false },
                                  { &shared, Texts::recordedElsewhere, false },
                                  { &silence, Texts::notEligible, false },
                                  { &granted, Texts::permissionSaved, false },
                                  { &grantedElsewhere, Texts::otherContext, false },
                                  { &unknown, Texts::permissionRequired, true },
                                  { &olderTake, Texts::permissionRequired, true } };
    // The repeated version is listed once.
    ASSERT_EQ (rows.size(), std::size (expected));
    for (size_t i = 0; i < rows.size(); ++i)
    {
        SCOPED_TRACE (i);
        EXPECT_EQ (rows[i].key, expected[i].version->key);
        EXPECT_EQ (rows[i].hash, expected[i].version->hash);
        EXPECT_EQ (rows[i].reason, expected[i].reason);
        EXPECT_EQ (rows[i].eligible, expected[i].eligible);
        // Compares addresses, which works because the table points at the local versions. The row
        // for granted is the only one that may carry a grantId.
        EXPECT_EQ (rows[i].grantId.isNotEmpty(), expected[i].version == &granted);
    }
    EXPECT_EQ (rows[3].grantId, saved["grantId"].toString());
    // Two versions of one key are two recordings.
    EXPECT_NE (rows[5].id, rows[6].id);
    // Spells out the hashed text for beat 5, with 0x6f padded to 16 digits, so the id format is
    // pinned independently of the grant helper.
    EXPECT_EQ (rows[5].id, sha256 ("0:3:0:4800:5760:000000000000006f:545"));
    EXPECT_FALSE (grantsFile (folder).loadFileAsString().isEmpty()) << "the review never rewrites the grants";
}

TEST (CloudUploadPermissions, TheFolderSaysWhetherItsRecordingsCanBeSeparated)
{
    struct Case
    {
        const char* what;
        std::function<void (const juce::File&)> prepare;
        const char* reason;
    };
    const Case cases[] = {
        { "copied folder",
          [] (const juce::File& f)
          {
              // knownAttribution is true here, yet the expected reason is still copied: the
              // copiedSource flag decides.
              f.getChildFile (engine::ownership_files::inventoryName)
                  .replaceWithText (R"({"version":1,"copiedSource":true,"knownAttribution":true})");
          },
          Texts::copied },
        { "marker naming another account",
          [] (const juce::File& f)
          { f.getChildFile (engine::ownership_files::markerName).replaceWithText (R"({"accountId":"1002"})"); },
          Texts::olderAttribution },
        { "marker naming this account",
          [] (const juce::File& f)
          { f.getChildFile (engine::ownership_files::markerName).replaceWithText (R"({"accountId":"1001"})"); },
          Texts::permissionRequired },
        { "ownership file that is a symbolic link",
          [] (const juce::File& f)
          {
              // The target is a well-formed ownership file for ann with no captures, so the link
              // is the only thing left to make the history unreadable.
              const auto target = f.getChildFile ("elsewhere.json");
              target.replaceWithText (R"({"accountId":"1001","captures":[]})");
              target.createSymbolicLink (f.getChildFile (engine::ownership_files::ownershipFileName (ann)), true);
          },
          Texts::historyUnreadable },
        { "malformed ownership file",
          [] (const juce::File& f)
          { f.getChildFile (engine::ownership_files::ownershipFileName (ann)).replaceWithText ("{\"accountId\":"); },
          Texts::historyUnreadable },
        { "ownership file of 10 MB",
          [] (const juce::File& f)
          {
              // The padding sits inside the empty array, where JSON allows spaces, so the file is
              // large but valid. Ownership files are still read at this size, unlike a grants file
              // of more than 8 MiB.
              juce::String text = R"({"accountId":"1001","captures":[)";
              text += juce::String::repeatedString (" ", 10 * 1024 * 1024);
              text += "]}";
              f.getChildFile (engine::ownership_files::ownershipFileName (ann)).replaceWithText (text);
          },
          Texts::permissionRequired },
        { "ownership row that is no capture row",
          [] (const juce::File& f)
          {
              // streamId is text instead of a number and the other members are absent. One such
              // row spoils the file; it is not skipped.
              f.getChildFile (engine::ownership_files::ownershipFileName (ann))
                  .replaceWithText (R"({"accountId":"1001","captures":[{"streamId":"3"}]})");
          },
          Texts::historyUnreadable },
        { "ownership row of the silence marker",
          [] (const juce::File& f) { writeOwnership (f, ann, { version (0, engine::silenceMarkerHash) }); },
          Texts::historyUnreadable },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        TempDir folder;
        c.prepare (folder.path());
        // No file in any case claims this version, so a readable folder gives permissionRequired
        // and any other reason comes from what prepare() wrote.
        const auto rows = assess (folder, { version (0, 0x6f) });
        ASSERT_EQ (rows.size(), 1u);
        EXPECT_EQ (rows[0].reason, c.reason);
        // Wrapping one side in a juce::String compares the text and not two char pointers.
        EXPECT_EQ (rows[0].eligible, juce::String (c.reason) == Texts::permissionRequired);
    }
}

// Each case spoils one thing about a grants file, then checks the reader directly and the
// assessment built on it.
TEST (CloudUploadPermissions, OneUntrustworthyGrantMakesTheWholeHistoryUnreadable)
{
    const auto first = version (0, 0x1f);
    const auto second = version (1, 0x2f);
    const auto good = [&] { return grant (first, ann, project, epoch); };
    // Starts from a valid grant for the second version and alters one member; an undefined value
    // removes the member. The digests are not recomputed, so a changed id also stops matching the
    // grantId.
    const auto changed = [&] (const char* member, const juce::var& value)
    {
        auto bad = grant (second, ann, project, epoch);
        if (value.isUndefined())
            bad.getDynamicObject()->removeProperty (member);
        else
            bad.getDynamicObject()->setProperty (member, value);
        return bad;
    };

    struct Case
    {
        const char* what;
        juce::String text;
    };
    juce::Array<juce::var> tooMany;
    // Each grant has its own beat and hash, so no id repeats and the list is one longer than
    // maxGrants allows.
    for (int i = 0; i < engine::upload_grants::maxGrants + 1; ++i)
        tooMany.add (grant (version (i, 0x100 + (std::uint64_t) i), ann, project, epoch));
    const Case cases[] = {
        { "second grant with a wrong grantId",
          grantsText ({ good(), changed ("grantId", juce::String::repeatedString ("a", 64)) }) },
        { "a named original contributor", grantsText ({ good(), changed ("originalContributor", "x") }) },
        { "no original contributor", grantsText ({ good(), changed ("originalContributor", juce::var::undefined()) }) },
        { "no authority", grantsText ({ good(), changed ("authority", juce::var::undefined()) }) },
        { "an id that is not the version's",
          grantsText ({ good(), changed ("id", juce::String::repeatedString ("b", 64)) }) },
        { "wireBytes of 0", grantsText ({ good(), changed ("wireBytes", 0) }) },
        { "the same id twice", grantsText ({ good(), good() }) },
        { "version 2", grantsText ({ good() }, 2) },
        { "16385 grants", grantsText (tooMany) },
        { "malformed JSON", "{\"version\":1,\"grants\":[" },
        { "over 8 MiB", grantsText ({ good() }) + juce::String::repeatedString (" ", 8 * 1024 * 1024) },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        TempDir folder;
        ASSERT_TRUE (grantsFile (folder).replaceWithText (c.text));
        std::map<juce::String, engine::UploadPermissionGrant> grants;
        EXPECT_FALSE (engine::readUploadPermissionGrants (folder.path(), grants));
        EXPECT_TRUE (grants.empty()) << "the first grant is discarded too";
        // The second version is named by no grant in the small files, yet it must be unreadable
        // too: the failure covers the folder, not just the versions listed in it.
        for (const auto& row : assess (folder, { first, version (2, 0x3f) }))
        {
            EXPECT_EQ (row.reason, Texts::historyUnreadable);
            EXPECT_FALSE (row.eligible);
        }
    }

    // A grants file that is a symbolic link to a valid one is not followed.
    TempDir folder;
    const auto target = folder / "elsewhere.json";
    ASSERT_TRUE (target.replaceWithText (grantsText ({ good() })));
    // Creates the link at the grants path, pointing to the valid file beside it.
    ASSERT_TRUE (target.createSymbolicLink (grantsFile (folder), true));
    EXPECT_EQ (assess (folder, { first })[0].reason, Texts::historyUnreadable);
    // The same grants in a regular file are trusted.
    ASSERT_TRUE (grantsFile (folder).deleteFile());
    ASSERT_TRUE (grantsFile (folder).replaceWithText (grantsText ({ good() })));
    EXPECT_EQ (assess (folder, { first })[0].reason, Texts::permissionSaved);
}

} // namespace
