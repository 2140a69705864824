// Bounded fuzzing of the cloud account answers and of the recording-ownership side files: mutated seeds (bytes
// flipped, cut inside a UTF-8 character, nested deep, values of the wrong type) must be read or refused without
// a throw, within the readers' limits, and without following a symbolic link. Run under ASan/UBSan.

#include "cloud/CaptureSourceInventory.h"
#include "cloud/CloudAccountAnswers.h"
#include "engine/cloud/CaptureOwnershipFiles.h"
#include "engine/foundation/FileHelpers.h"
#include "engine/foundation/SettingsKeys.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <random>

#include <unistd.h>

namespace kestrove::rewrite
{
namespace
{
// Counted for each seed: four seeds make 1200 mutated answers, and three side files make 900
// mutated files.
constexpr int iterationsPerSeed = 300;

// Turns a valid text into a damaged one. The generator starts from a fixed number, so with the
// same standard library a failing run repeats with the same mutations.
class Mutator
{
public:
    explicit Mutator (unsigned seed) : random (seed) {}

    // Gives a number from 0 to n - 1. For n of 0 or less the upper bound is held at 0, so the
    // distribution never gets an inverted range.
    int below (int n) { return std::uniform_int_distribution<int> (0, std::max (0, n - 1)) (random); }

    // Applies one of six kinds of damage to its own copy, so the seed stays intact for the next
    // round. The result may still be valid JSON, and it may equal the seed when no colon is found.
    std::string mutate (std::string text)
    {
        switch (below (6))
        {
            case 0: // flip bytes
                // Overwrites one to four bytes with random values, which may hit the same place
                // twice or write the value already there.
                for (int i = 0, n = 1 + below (4); i < n && ! text.empty(); ++i)
                    text[(size_t) below ((int) text.size())] = (char) below (256);
                break;
            case 1: // cut, possibly inside a multi-byte character
                // The new length is below the old one, so a text that is not empty loses at least
                // one byte.
                text.resize ((size_t) below ((int) text.size()));
                break;
            case 2: // nest a value deep
            {
                const auto at = text.find (':');
                if (at != std::string::npos)
                {
                    // Gives 10 to 21 brackets, which puts the nesting on both sides of the limit
                    // of 16 in guardedParse.
                    const int depth = 10 + below (12);
                    text.insert (at + 1, std::string ((size_t) depth, '['));
                    // The value is taken to end at the next comma or closing brace. With three
                    // brackets {\"accountId\":\"7\"} would become {\"accountId\":[[[\"7\"]]]}.
                    // Where the value is itself an array of objects, the closing brackets land
                    // inside it and the text is no longer valid JSON.
                    const auto end = text.find_first_of (",}", at + 1 + (size_t) depth);
                    text.insert (end == std::string::npos ? text.size() : end, std::string ((size_t) depth, ']'));
                }
                break;
            }
            case 3: // a value of another type
            {
                static const char* replacements[] = { "null", "true", "\"7\"", "{}", "[]", "-1", "1e400", "0.5" };
                // The search starts at a random place, so any property may be hit. A start behind
                // the last colon finds none and leaves the text unchanged.
                const auto at = text.find (':', (size_t) below ((int) text.size()));
                if (at != std::string::npos)
                {
                    const auto end = text.find_first_of (",}", at);
                    text.replace (at + 1, (end == std::string::npos ? text.size() : end) - at - 1,
                                  replacements[below (8)]);
                }
                break;
            }
            case 4: // a multi-byte character cut in two
                // The first two bytes of a three-byte UTF-8 character without its third, so a
                // decoder that trusts the lead byte would take the next character as part of it.
                text.insert ((size_t) below ((int) text.size()), "\xe2\x82");
                break;
            default: // random bytes
            {
                // Between 0 and 199 random bytes that owe nothing to the seed, so an empty text is
                // tried as well.
                std::string bytes ((size_t) below (200), '\0');
                for (auto& b : bytes)
                    b = (char) below (256);
                text = bytes;
            }
        }
        return text;
    }

private:
    std::mt19937 random;
};

/** What the runner hands the answer readers: the parsed text when it passes the depth guard, else nothing. */
juce::var guardedParse (const std::string& text)
{
    const auto s = juce::String::fromUTF8 (text.data(), (int) text.size());
    // The depth is checked on the raw text before parsing, because the JSON parser calls itself
    // for each level. A refused text becomes a void value, which the readers below must accept
    // too.
    return engine::jsonDepthWithin (s, 16) ? juce::JSON::parse (s) : juce::var();
}

TEST (CloudAccountFuzz, AnswersReadWithinTheirLimits)
{
    const std::string seeds[] = {
        R"({"selfAccountId":"1001","capabilities":{"placementsV2":true,"placementWrites":true,"permissionGrantsV1":true,
            "uploadAttemptsV1":true,"uploadAttemptStorageOrigin":"https://s"},"projects":[{"projectId":"prj-a",
            "title":"T","role":"owner","leftMs":0,"tombstonedMs":0},{"id":"prj-b","leftMs":4}]})",
        R"({"incoming":[{"inviteId":"i1","projectId":"prj-a","title":"t","fromHandle":"h","fromDisplayName":"d",
            "message":"m","state":"pending","createdMs":1,"expiresMs":2}],"outgoing":[{"inviteId":"o1",
            "projectId":"prj-b","toHandle":"h","toDisplayName":"d","createdMs":1}]})",
        R"({"members":[{"accountId":"1","handle":"ann","role":"owner"},{"accountId":"2","revokedMs":null}]})",
        R"({"invite":"code","token":"t","expiresMs":1700000000000})",
    };

    Mutator mutator (20261214u);
    for (const auto& seed : seeds)
        for (int i = 0; i < iterationsPerSeed; ++i)
        {
            const auto value = guardedParse (mutator.mutate (seed));
            const auto projects = readProjectsAnswer (value);
            for (const auto& p : projects.projects)
                ASSERT_TRUE (engine::isValidCloudProjectId (p.projectId));
            // Both checks are implications: placement writes may be on only with placements, and
            // upload attempts only with placement writes, whatever the damaged answer claims.
            ASSERT_TRUE (! projects.capabilities.placementWrites || projects.capabilities.placementsV2);
            ASSERT_TRUE (! projects.capabilities.uploadAttempts || projects.capabilities.placementWrites);
            for (const bool incoming : { true, false })
            {
                const auto invites = readInviteRows (value, incoming);
                ASSERT_LE ((int) invites.size(), cloud_account::maxInviteRows);
                for (const auto& invite : invites)
                {
                    ASSERT_TRUE (cloud_account::isValidCloudInviteId (invite.inviteId));
                    ASSERT_LE (invite.title.length(), cloud_account::maxTitleChars);
                    ASSERT_LE (invite.state.length(), cloud_account::maxStateChars);
                }
            }
            // The results of these two readers are not compared with anything; the calls only have
            // to return without a throw or a sanitizer report.
            readMemberRows (value);
            readInviteCode (value);
        }
}

TEST (CloudAccountFuzz, SideFilesAreReadOrRefusedWithoutFollowingLinks)
{
    testing::TempDir dir;
    const auto folder = dir / "project";
    ASSERT_TRUE (folder.createDirectory());
    namespace ownershipFiles = engine::ownership_files;

    // A link beside the fuzzed files whose target would make the folder look copied and clean.
    const auto outside = dir / "outside.json";
    ASSERT_TRUE (outside.replaceWithText (R"({"version":1,"copiedSource":true,"knownAttribution":false})"));

    const auto ownerName = ownershipFiles::ownershipFileName ("7");
    // The second capture writes its hash with a 0x prefix, so both spellings of a hash are
    // mutated.
    const std::pair<juce::String, std::string> seeds[] = {
        { ownerName, R"({"accountId":"7","captures":[{"streamId":3,"streamType":0,"tickStart":0,"tickEnd":960,
            "hash":"00000000000000ab"},{"streamId":1,"streamType":1,"tickStart":960,"tickEnd":1920,"hash":"0x1f"}]})" },
        { ownershipFiles::inventoryName,
          R"({"version":1,"copiedSource":true,"knownAttribution":true,"inventoryComplete":false,
            "sourceEvidenceIncomplete":true,"sourceEvidenceCorrupt":false})" },
        { ownershipFiles::markerName, R"({"accountId":"7"})" },
    };

    Mutator mutator (1214u);
    for (const auto& [name, seed] : seeds)
        for (int i = 0; i < iterationsPerSeed; ++i)
        {
            const auto file = folder.getChildFile (name);
            const auto bytes = mutator.mutate (seed);
            // Each round removes its file at the end as well, so the folder never holds more than
            // one of the three side files when it is read.
            file.deleteFile();
            ASSERT_TRUE (file.replaceWithData (bytes.data(), bytes.size()));

            engine::readJsonFileCapped (file, ownershipFiles::maxSideFileBytes);
            std::set<engine::CaptureRecord> records;
            juce::String message;
            // The return value is ignored, since damaged bytes may be read or refused. The
            // inventory and the marker go through this reader as well, and no accepted record may
            // have a hash of zero.
            CaptureSourceInventory::readOwnershipFile ({ file, "7" }, records, message);
            for (const auto& record : records)
                ASSERT_NE (record.hash, 0u);
            const auto summary = engine::readCaptureProvenance (folder);
            ASSERT_TRUE (summary.read);

            // The same name as a link to the clean file outside is never followed.
            file.deleteFile();
            ASSERT_EQ (::symlink (outside.getFullPathName().toRawUTF8(), file.getFullPathName().toRawUTF8()), 0);
            // A link gives a void value from the capped reader, corrupt evidence in the folder's
            // summary and an empty but successful ownership history. The target's content would
            // show in the result if it were read.
            ASSERT_TRUE (engine::readJsonFileCapped (file, ownershipFiles::maxSideFileBytes).isVoid());
            ASSERT_TRUE (engine::readCaptureProvenance (folder).evidenceCorrupt) << name;
            ASSERT_TRUE (CaptureSourceInventory::readOwnershipFile ({ file, "7" }, records, message));
            // The set is the one filled by the read above, so the reader must also clear out
            // earlier rows.
            ASSERT_TRUE (records.empty());
            // Removes the link itself, so that the next round writes a regular file and not
            // through the link.
            file.deleteFile();
        }
}

} // namespace
} // namespace kestrove::rewrite
