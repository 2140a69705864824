// Bounded fuzzing of every cloud reply reader and of urlOrigin: mutated valid replies (bytes flipped, cut,
// nested 17 deep, keys written twice, values of the wrong type) and each seed padded one byte past its size cap
// must be read or refused, and a refusal leaves the outputs exactly as they were. Run under ASan/UBSan.

#include "engine/cloud/CloudHttpTransport.h"
#include "engine/cloud/CloudIdentifiers.h"
#include "engine/cloud/CloudReplyReaders.h"

#include <gtest/gtest.h>

#include <random>

namespace kestrove::rewrite::engine
{
// Equality of the reader outputs, for the check that a refusal leaves them as they were (found by ADL from the
// containers' comparisons, so in the records' own namespace).
static bool operator== (const CloudChunkEntry& a, const CloudChunkEntry& b)
{
    return a.key == b.key && a.contentHash == b.contentHash && a.placementId == b.placementId &&
           a.sizeBytes == b.sizeBytes && a.accountId == b.accountId;
}

static bool operator== (const DownloadUrl& a, const DownloadUrl& b)
{
    return a.contentHash == b.contentHash && a.found == b.found && a.getUrl == b.getUrl && a.expiresMs == b.expiresMs;
}

static bool operator== (const PlacementUrl& a, const PlacementUrl& b)
{
    return a.placementId == b.placementId && a.url == b.url && a.contentHash == b.contentHash;
}

static bool operator== (const AttemptReceipt& a, const AttemptReceipt& b)
{
    return a.attemptId == b.attemptId && a.generation == b.generation && a.expiresMs == b.expiresMs &&
           a.stage == b.stage && a.putUrl == b.putUrl;
}

namespace
{
// The count applies to one seed in one call of fuzz: the chunk index, with two seeds and two
// modes, gets 2 * 2 * 400 = 1600 mutated texts.
constexpr int iterationsPerSeed = 400;

juce::String hex64 (char c)
{
    return juce::String::repeatedString (juce::String::charToString ((juce::juce_wchar) c), 64);
}

// Account 1001 and project prj-abc also stand in the upload-context and receipt seeds, and epoch
// ep-1 in the receipt. Change them together, since the unmutated seeds must be accepted with this
// config.
CloudConfig attemptConfig()
{
    CloudConfig config;
    config.apiBase = "https://cloud.example";
    config.accountIdentity = "ann@example";
    config.accountId = "1001";
    config.projectId = "prj-abc";
    config.epochId = "ep-1";
    return config;
}

// The receipt seed is written to agree with this identity: size 1000, wire digest of d, attempt id
// of a, generation of 9. The placement id is derived from epoch, key and content hash, and the
// seed copies the result, so a new key here needs no edit there.
CloudUploadAttemptProtocol::Identity attemptIdentity (const CloudConfig& config)
{
    CloudUploadAttemptProtocol::Identity identity;
    identity.key.streamId = 1;
    identity.key.tickEnd = 3840;
    identity.contentHash = 0xabc;
    identity.placementId = chunkIdentityDigest (config.epochId, identity.key, identity.contentHash);
    identity.wireSha256 = hex64 ('d');
    identity.sizeBytes = 1000;
    identity.progress = { hex64 ('a'), hex64 ('9'), 0, 0 };
    return identity;
}

// A fixed seed makes a failure repeatable with the same standard library. Another library may give
// other texts, because the mapping done by uniform_int_distribution is left to the implementation.
class Mutator
{
public:
    explicit Mutator (unsigned seed) : random (seed) {}

    // Gives 0 to n - 1, so below (4) is 0, 1, 2 or 3. The clamp turns n = 0, the size of an empty
    // text, into 0, because a distribution whose upper bound is under its lower one is undefined.
    int below (int n) { return std::uniform_int_distribution<int> (0, std::max (0, n - 1)) (random); }

    // Works on a copy and picks one of eight cases with equal chance. Texts may arrive empty,
    // since the last case feeds a mutation with the result of another, so each case has to cope
    // with size 0.
    std::string mutate (const std::string& seed)
    {
        auto text = seed;
        switch (below (8))
        {
            case 0: // flip bytes
                // One to four bytes are overwritten. The value can be anything from 0 to 255, so
                // the result may hold a NUL or malformed UTF-8.
                for (int i = 0, n = 1 + below (4); i < n && ! text.empty(); ++i)
                    text[(size_t) below ((int) text.size())] = (char) below (256);
                break;
            case 1: // cut
                // The new length is below the old one, so a text that is not empty loses at least
                // its last byte and may lose everything.
                text.resize ((size_t) below ((int) text.size()));
                break;
            case 2: // nest 17 deep at a random point
            {
                // Nothing is removed: 17 + 1 + 17 = 35 bytes go in before this offset. Only where
                // a value may stand do the brackets count as nesting; inside a quoted text they
                // are plain characters.
                const auto at = (size_t) below ((int) text.size());
                text = text.substr (0, at) + std::string (17, '[') + "1" + std::string (17, ']') + text.substr (at);
                break;
            }
            case 3: // a number where a text was
            {
                const auto quote = text.find ("\"", (size_t) below ((int) text.size()));
                if (quote != std::string::npos)
                    text.replace (quote, std::min<size_t> (text.size() - quote, 2), "0");
                break;
            }
            case 4: // a key written twice
            {
                // The positions chain, and npos is handed on so that a failed search leaves the
                // text alone. In {"a":1} open is 0, colon is 3 and quote is 1; the key with its
                // colon, "a":, is copied behind the brace with a 0, which gives {"a":0,"a":1}.
                const auto open = text.find ('{', (size_t) below ((int) text.size()));
                const auto colon = open == std::string::npos ? open : text.find ("\":", open);
                const auto quote = colon == std::string::npos ? colon : text.rfind ('"', colon - 1);
                if (quote != std::string::npos && quote > open)
                    text.insert (open + 1, text.substr (quote, colon + 2 - quote) + "0,");
                break;
            }
            case 5: // a value of the wrong type
            {
                // Several entries sit just outside a number type: 2147483648 is 2^31, 4294967296
                // is 2^32, -9223372036854775809 is one below the smallest 64-bit integer, and
                // 1e999 exceeds a double. The pick further down uses the literal 11, which must
                // follow the length of this list.
                static const char* values[] = { "\"7\"", "[]",    "{}",         "null",       "true",
                                                "-1",    "1e999", "4294967296", "2147483648", "-9223372036854775809",
                                                "0.5" };
                const auto colon = text.find ("\":", (size_t) below ((int) text.size()));
                if (colon != std::string::npos)
                {
                    // The old value is taken to end at the next comma or closing bracket: in
                    // {"n":5} colon is 3 and end is 6, so one character is replaced. Without such
                    // an end nothing is removed and the new value is just inserted.
                    const auto end = text.find_first_of (",}]", colon + 2);
                    text.replace (colon + 2, end == std::string::npos ? 0 : end - colon - 2, values[below (11)]);
                }
                break;
            }
            case 6: // a byte inserted
                // Eleven characters that matter to JSON; the escape yields a backslash followed by
                // the digit 0, not a NUL. The + 1 allows insertion behind the last byte.
                text.insert ((size_t) below ((int) text.size() + 1), 1, "{}[]\",:\\0e-"[below (11)]);
                break;
            default: // two mutations
                // Either inner call may land here again. With a chance of 1 in 8 for two further
                // calls, the expected total is 1 / (1 - 2/8), about 1.3 calls, so the recursion
                // dies out quickly.
                text = mutate (mutate (text));
                break;
        }
        return text;
    }

private:
    // Each draw advances this state, so adding a seed or a case changes the texts generated after
    // it.
    std::mt19937 random;
};

/** Runs the reader on mutated seeds; every refusal must leave the output as `before`. */
template<typename Output>
void fuzz (const char* name, const std::vector<std::string>& seeds, size_t cap, const Output& before,
           const std::function<bool (const juce::String&, Output&)>& reader, int& accepted)
{
    // A fresh generator for each call keeps the texts of one reader independent of the readers
    // fuzzed before it.
    Mutator mutator (0x5eed);
    for (const auto& seed : seeds)
    {
        // The plain seed must be accepted first, or its mutations would start from a refusal. A
        // failed ASSERT returns from fuzz alone, and the test goes on with the next reader.
        auto out = before;
        ASSERT_TRUE (reader (juce::String::fromUTF8 (seed.data(), (int) seed.size()), out)) << name << " seed\n"
                                                                                            << seed;

        // Valid JSON up to the size cap is read; one byte more is refused.
        auto padded = seed + std::string (cap - seed.size(), ' ');
        // The padding length is an unsigned difference, so a seed must not be longer than its cap.
        // Trailing spaces are legal JSON, which makes size the one thing that changes.
        out = before;
        ASSERT_TRUE (reader (juce::String (padded), out)) << name << " at its cap";
        padded += ' ';
        out = before;
        ASSERT_FALSE (reader (juce::String (padded), out)) << name << " one byte past its cap";
        ASSERT_TRUE (out == before) << name;

        for (int i = 0; i < iterationsPerSeed; ++i)
        {
            const auto text = mutator.mutate (seed);
            // Starting again from `before` keeps the output of an accepted text out of the next
            // comparison.
            auto result = before;
            if (reader (juce::String::fromUTF8 (text.data(), (int) text.size()), result))
                ++accepted;
            else
                ASSERT_TRUE (result == before) << name << " changed its output on a refusal of\n" << text;
        }
    }
}

// Joins the two outputs of the index reader into one value, because fuzz compares a single Output.
struct IndexOutput
{
    std::vector<CloudChunkEntry> rows;
    std::int64_t bad = 0;
    bool operator== (const IndexOutput& other) const { return rows == other.rows && bad == other.bad; }
};

// The defaults are not empty, so a reader that clears its outputs before refusing is noticed.
struct ErrorOutput
{
    juce::String code = "c", message = "m";
    bool operator== (const ErrorOutput& other) const { return code == other.code && message == other.message; }
};

TEST (CloudReaderFuzz, EveryReaderReadsOrRefusesWithoutTouchingItsOutputs)
{
    const auto h = hex64 ('c').toStdString();
    // The seed must be read in both modes, so its odd spellings are requirements too: sizeBytes is
    // 36.0, a whole number written with a fraction, and originalContributor is null.
    const std::string row =
        R"({"peerId":1,"streamId":2,"streamType":0,"tickStart":0,"tickEnd":960,"contentHash":"00000000000000ab","sizeBytes":36.0,"uploadedMs":1,"expiresMs":2,"accountId":"1001","epochId":"ep","placementId":")" +
        h +
        R"(","projectId":"prj-abc","selected":true,"selectionRevision":1,"uploadAuthority":{"kind":"permission-grant-v1","grantId":")" +
        h +
        R"(","originalContributor":null,"assertedBy":"1001"},"derivedDeclaration":{"declarationVersion":1,"kind":"creator-declared-cloud-v1","revision":1,"redacted":false}})";
    int accepted = 0;

    // Two rows and a count of 9 differ from an emptied list and a zeroed counter, so a reset on
    // refusal shows up.
    IndexOutput indexBefore;
    indexBefore.rows.resize (2);
    indexBefore.bad = 9;
    for (const bool skip : { false, true })
        fuzz<IndexOutput> (
            "chunk index", { "{\"chunks\":[" + row + "," + row + "]}", "{\"chunks\":[]}" }, 8388608, indexBefore,
            [skip] (const juce::String& text, IndexOutput& out)
            { return parseCloudChunkIndex (text, out.rows, skip, out.bad); },
            accepted);

    // The second item has no getUrl or expiresMs and a one-digit hash. As the seed must be
    // accepted, an item that was not found may leave these out.
    fuzz<std::vector<DownloadUrl>> (
        "download urls",
        { R"({"urls":[{"contentHash":"00000000000000ab","found":true,"getUrl":"https://s/x","expiresMs":5},{"contentHash":"1","found":false}]})" },
        8388608, std::vector<DownloadUrl> (1),
        [] (const juce::String& text, std::vector<DownloadUrl>& out) { return parseDownloadUrls (text, out); },
        accepted);

    // Carries putUrl as well as getUrl, so one seed serves both directions of the reader below.
    // Its hash has capital digits.
    const std::string placement =
        R"({"placementId":")" + hex64 ('a').toStdString() +
        R"(","contentHash":"00000000000000AB","accountId":"1001","alreadyPresent":true,"found":true,"putUrl":"https://s/p","getUrl":"https://s/g","requestedPlacementId":")" +
        h + R"(","uploadAuthority":{"kind":"permission-grant-v1","grantId":")" + h +
        R"(","originalContributor":null,"assertedBy":"1001"}})";
    for (const bool upload : { false, true })
        fuzz<std::vector<PlacementUrl>> (
            "placement urls", { "{\"urls\":[" + placement + "],\"uploadPermissionVersion\":1}" }, 8388608,
            std::vector<PlacementUrl> (1),
            [upload] (const juce::String& text, std::vector<PlacementUrl>& out)
            { return parsePlacementUrls (text, upload, out); },
            accepted);

    const auto config = attemptConfig();
    const auto generation = hex64 ('9').toStdString();
    // The reply gives the account as the number 1001 while the config holds the text "1001"; the
    // seed has to pass all the same.
    fuzz<juce::String> (
        "upload context",
        { R"({"generation":")" + generation + R"(","accountId":1001,"projectId":"prj-abc","uploadAttemptVersion":1})" },
        16384, juce::String ("unchanged"),
        [&config] (const juce::String& text, juce::String& out) { return parseUploadContextReply (text, config, out); },
        accepted);

    const auto identity = attemptIdentity (config);
    const std::string receipt =
        "{\"attemptId\":\"" + hex64 ('a').toStdString() + "\",\"accountId\":1001,\"placementId\":\"" +
        identity.placementId.toStdString() + "\",\"generation\":\"" + generation + "\",\"wireSha256\":\"" +
        hex64 ('d').toStdString() +
        "\",\"epochId\":\"ep-1\",\"expectedRevision\":0,\"sizeBytes\":1000,\"state\":\"reserved\","
        "\"expiresMs\":5000,\"projectId\":\"prj-abc\",\"uploadAttemptVersion\":1,"
        "\"putUrl\":\"https://storage.example/p\"}";
    AttemptReceipt receiptBefore;
    receiptBefore.putUrl = "unchanged";
    fuzz<AttemptReceipt> (
        "attempt receipt", { receipt }, 16384, receiptBefore,
        [&config, &identity] (const juce::String& text, AttemptReceipt& out)
        {
            return parseAttemptReply (
                text, config, identity,
                [] (const juce::String& url) { return url.startsWith ("https://storage.example/"); }, out);
        },
        accepted);

    fuzz<ErrorOutput> (
        "error body", { R"({"error":{"code":"project_forbidden","message":"Not shared."}})" }, 262144, ErrorOutput(),
        [] (const juce::String& text, ErrorOutput& out) { return parseCloudErrorBody (text, out.code, out.message); },
        accepted);

    // The committed-ids reader empties its list first by design; it must still never throw or overrun.
    Mutator mutator (7);
    const std::string committed = "{\"committedPlacementIds\":[\"" + h + "\",\"" + h + "\"]}";
    for (int i = 0; i < iterationsPerSeed; ++i)
    {
        const auto text = mutator.mutate (committed);
        juce::StringArray ids;
        if (parseCommittedPlacementIds (juce::String::fromUTF8 (text.data(), (int) text.size()), ids))
            ++accepted;
        // Checked after refusals as well, since this reader may have filled the list before it
        // gave up.
        EXPECT_LE (ids.size(), 1000);
    }

    EXPECT_GT (accepted, 0) << "the mutations left no reply readable: they test refusals only";
}

TEST (CloudReaderFuzz, UrlOriginIsEmptyOrCanonical)
{
    // Between them the seeds have capitals in scheme and host, an IPv6 literal, an explicit
    // default port and no port at all.
    const std::string seeds[] = { "https://Storage.Example:8443/o/key?sig=1#f", "http://[::1]:80/", "https://h",
                                  "HTTPS://HOST:443/" };
    Mutator mutator (11);
    for (const auto& seed : seeds)
        for (int i = 0; i < iterationsPerSeed; ++i)
        {
            const auto text = mutator.mutate (seed);
            // URLs reach urlOrigin as texts of replies, which are well-formed UTF-8 (the transport gives no text
            // for anything else); a juce::String made of malformed bytes does not hold them as code points.
            if (! juce::CharPointer_UTF8::isValidString (text.data(), (int) text.size()))
                continue;
            const auto url = juce::String::fromUTF8 (text.data(), (int) text.size());
            for (const bool originOnly : { false, true })
            {
                const auto origin = urlOrigin (url, originOnly);
                // An empty origin is a refusal, which is a valid answer for a mutated URL; the
                // checks below apply to the rest.
                if (origin.isEmpty())
                    continue;
                EXPECT_TRUE (origin.startsWith ("https://") || origin.startsWith ("http://")) << text;
                const auto port = origin.fromLastOccurrenceOf (":", false, false);
                EXPECT_TRUE (port.containsOnly ("0123456789") && port.getIntValue() >= 1 && port.getIntValue() <= 65535)
                    << text;
                EXPECT_EQ (origin, origin.toLowerCase()) << text;
                // Origins can be compared as text only if normalising one again changes nothing.
                EXPECT_EQ (urlOrigin (origin, true), origin) << "an origin is its own origin: " << text;
            }
        }
}

} // namespace
} // namespace kestrove::rewrite::engine
