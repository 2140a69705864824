/*
 * Turns the JSON text of cloud replies into typed records and hands them over once the checks have
 * passed. Each parser that takes text first runs it through a JSON parser given a byte limit and a
 * depth limit, then reads the tree with the small typed helpers at the top, which tell an absent
 * value from a wrong one. The list readers for chunks and URLs gather rows in a local vector and
 * move it to the caller at the end, while the committed-id reader fills the caller's list
 * directly. The upload-context and attempt readers go further: they use the strict parser, demand
 * an exact set of keys and compare the reply with the configuration.
 */
#include "engine/cloud/CloudReplyReaders.h"

#include "engine/cloud/CloudIdentifiers.h"
#include "engine/cloud/CloudJsonValues.h"
#include "engine/foundation/FileHelpers.h"

#include <limits>

namespace kestrove::rewrite::engine
{
namespace
{
// These limits go to the parser along with the text. A list reply may have 8388608 bytes (8 MiB),
// whereas the strict replies are single flat objects and get by with 16 KiB and four levels.
constexpr int maxListReplyBytes = 8388608;
constexpr int maxListReplyDepth = 16;
constexpr int maxStrictReplyBytes = 16384;
constexpr int maxStrictReplyDepth = 4;
constexpr int maxErrorBodyBytes = 262144;
constexpr int maxErrorBodyDepth = 16;
constexpr int maxErrorCodeChars = 64;
constexpr int maxPlacementRows = 1000;
constexpr int maxPutUrlLength = 8192;
// The largest value that fits the 16-bit stream id of the chunk key. With a higher limit the cast
// in readRowKey would wrap.
constexpr int maxStreamId = 65535;
constexpr int maxStreamType = 2;
// Sixteen digits of 4 bits each make up the 64-bit content hash.
constexpr int hexHashDigits = 16;

constexpr const char* grantKind = "permission-grant-v1";
constexpr const char* declarationKind = "creator-declared-cloud-v1";

// hasExactlyKeys compares these lists in both directions: a name added here becomes mandatory in
// the reply, and a reply name missing from here refuses it.
const juce::StringArray uploadContextKeys { "generation", "accountId", "projectId", "uploadAttemptVersion" };
const juce::StringArray attemptReceiptKeys { "attemptId",  "accountId", "placementId",      "generation",
                                             "wireSha256", "epochId",   "expectedRevision", "sizeBytes",
                                             "state",      "expiresMs", "projectId",        "uploadAttemptVersion" };
// Kept out of attemptReceiptKeys because it is the one member a receipt may leave out.
constexpr const char* putUrlKey = "putUrl";

// The pointer is used without a test, so the caller must already know that the value holds an
// object.
bool has (const juce::var& object, const juce::Identifier& name)
{
    return object.getDynamicObject()->hasProperty (name);
}

/** Strings as they are, numbers in decimal, flags as "1"/"0"; an absent value, null, an object or an array
    give an empty text. */
juce::String textForm (const juce::var& value)
{
    // An account id written as 42 and one written as "42" both give the text "42", so later
    // comparisons deal with one form only.
    if (value.isString() || isJsonInteger (value) || value.isDouble() || value.isBool())
        return value.toString();
    return {};
}

// Indexing a var by a name it lacks yields a void value, so a missing member ends up as empty text
// without a separate test.
juce::String textOf (const juce::var& object, const juce::Identifier& name)
{
    return textForm (object[name]);
}

// The same on an object already in hand: an index row is read member by member, and finding its object again for
// each member (a dynamic cast per lookup) costs a listing of 20000 rows as much as the rest of the reading.
bool has (const juce::DynamicObject& object, const juce::Identifier& name)
{
    return object.hasProperty (name);
}

juce::String textOf (const juce::DynamicObject& object, const juce::Identifier& name)
{
    return textForm (object.getProperty (name));
}

/** A number in [min, max] (readJsonNumber), or false. */
bool readBounded (const juce::var& value, std::int64_t min, std::int64_t max, std::int64_t& out)
{
    std::int64_t number = 0;
    if (! readJsonNumber (value, number) || number < min || number > max)
        return false;
    // Written only after the range test, so a refused value leaves the caller's default in place.
    out = number;
    return true;
}

/** An optional number: absent or null leaves it 0; anything else must be a number that fits. */
bool readOptionalNumber (const juce::var& value, std::int64_t& out)
{
    // JSON null is parsed to the same void value a missing member gives, so one test covers both.
    // The result true means acceptable, not present: out is not written, and the caller must have
    // set its default beforehand.
    if (value.isVoid())
        return true;
    return readJsonNumber (value, out);
}

bool readOptionalNumber (const juce::var& object, const juce::Identifier& name, std::int64_t& out)
{
    return readOptionalNumber (object[name], out);
}

bool readOptionalNumber (const juce::DynamicObject& object, const juce::Identifier& name, std::int64_t& out)
{
    return readOptionalNumber (object.getProperty (name), out);
}

/** An integer written as such within [min, max]. */
bool readStrictInteger (const juce::var& value, std::int64_t min, std::int64_t max, std::int64_t& out)
{
    // The type test has to come first, because casting a var to a 64-bit integer also converts
    // text and doubles: without it the text "12" would pass as 12.
    if (! isJsonInteger (value) || (juce::int64) value < min || (juce::int64) value > max)
        return false;
    out = (juce::int64) value;
    return true;
}

/** The member names of an index row, made once: a listing reads some twenty of them from each of thousands of
    rows, and naming them from text each time goes through the process-wide string pool. */
struct RowNames
{
    const juce::Identifier peerId { "peerId" }, tickStart { "tickStart" }, tickEnd { "tickEnd" },
        streamId { "streamId" }, streamType { "streamType" }, contentHash { "contentHash" }, sizeBytes { "sizeBytes" },
        uploadedMs { "uploadedMs" }, expiresMs { "expiresMs" }, uploaderId { "uploaderId" }, accountId { "accountId" },
        epochId { "epochId" }, placementId { "placementId" }, legacySessionId { "legacySessionId" },
        projectId { "projectId" }, selected { "selected" }, selectionRequired { "selectionRequired" },
        selectionRevision { "selectionRevision" }, uploadAuthority { "uploadAuthority" },
        derivedDeclaration { "derivedDeclaration" }, found { "found" }, getUrl { "getUrl" };
};

const RowNames& rowNames()
{
    // Built at the first call and shared by later ones. C++ runs the initialisation of a local
    // static once, even when threads arrive together.
    static const RowNames names;
    return names;
}

// The ticks are mandatory, while an absent peerId, streamId or streamType counts as 0. Absence is
// judged by the member's presence, so one written as null is still read and must pass readBounded.
// The key is written only after all five numbers have passed.
bool readRowKey (const juce::DynamicObject& row, Chunk::Key& key)
{
    const auto& n = rowNames();
    constexpr auto i32Min = (std::int64_t) std::numeric_limits<std::int32_t>::min();
    constexpr auto i32Max = (std::int64_t) std::numeric_limits<std::int32_t>::max();
    constexpr auto u32Max = (std::int64_t) std::numeric_limits<std::uint32_t>::max();

    std::int64_t peer = 0, tickStart = 0, tickEnd = 0, streamId = 0, streamType = 0;
    if (has (row, n.peerId) && ! readBounded (row.getProperty (n.peerId), 0, u32Max, peer))
        return false;
    if (! readBounded (row.getProperty (n.tickStart), i32Min, i32Max, tickStart) ||
        ! readBounded (row.getProperty (n.tickEnd), i32Min, i32Max, tickEnd))
        return false;
    if (has (row, n.streamId) && ! readBounded (row.getProperty (n.streamId), 0, maxStreamId, streamId))
        return false;
    if (has (row, n.streamType) && ! readBounded (row.getProperty (n.streamType), 0, maxStreamType, streamType))
        return false;

    // The ranges tested above make these casts lossless: a peerId of 4294967296 has already been
    // refused, where a bare cast would have turned it into 0.
    key.peer = (std::uint32_t) peer;
    key.tickStart = (std::int32_t) tickStart;
    key.tickEnd = (std::int32_t) tickEnd;
    key.streamId = (std::uint16_t) streamId;
    key.streamType = (std::uint8_t) streamType;
    return true;
}

/** A null or absent authority leaves the row without a grant; any other value must be a grant asserted by
    the row's own account. */
bool readRowAuthority (const juce::DynamicObject& row, CloudChunkEntry& entry)
{
    const auto& authority = row.getProperty (rowNames().uploadAuthority);
    if (authority.isVoid())
        return true;
    // The member must be there and be null. A missing member also reads as void, so the presence
    // test is what separates the two.
    if (! authority.isObject() || ! has (authority, "originalContributor") ||
        ! authority["originalContributor"].isVoid())
        return false;

    const auto grantId = textOf (authority, "grantId");
    const auto assertedBy = textOf (authority, "assertedBy");
    // Compares with the accountId that readChunkRow has already stored in the entry. If that field
    // were read after this call, it would still be empty and no grant could pass.
    if (textOf (authority, "kind") != grantKind || ! isSha256Hex (grantId) || assertedBy.isEmpty() ||
        assertedBy != entry.accountId)
        return false;

    entry.grantId = grantId;
    entry.assertedBy = assertedBy;
    return true;
}

// Cannot refuse the row; the outcome goes into declarationState. An absent member leaves the
// entry's default state, but one written as null is present without being an object and so counts
// as malformed.
void readRowDeclaration (const juce::DynamicObject& row, CloudChunkEntry& entry)
{
    const auto& n = rowNames();
    if (! has (row, n.derivedDeclaration))
        return;

    const auto& declaration = row.getProperty (n.derivedDeclaration);
    std::int64_t version = 0, revision = 0;
    // A size of 4 together with a test for each of the four names leaves no room for a fifth
    // member.
    const bool wellFormed = declaration.isObject() && declaration.getDynamicObject()->getProperties().size() == 4 &&
                            readPositiveSafeInteger (declaration["declarationVersion"], version) && version == 1 &&
                            declaration["kind"].isString() && declaration["kind"].toString() == declarationKind &&
                            readPositiveSafeInteger (declaration["revision"], revision) &&
                            declaration["redacted"].isBool();

    entry.declarationState = wellFormed ? CloudChunkEntry::declared : CloudChunkEntry::malformedDeclaration;
    // The local revision may already hold a number when a later test fails. A declaration with
    // revision 7 whose "redacted" is text rather than a flag is stored as malformed with revision
    // 0.
    entry.declarationRevision = wellFormed ? revision : 0;
    entry.declarationRedacted = wellFormed && (bool) declaration["redacted"];
}

// On false the entry may be half filled, so the caller must drop it, as readCloudChunkIndex does.
bool readChunkRow (const juce::var& row, CloudChunkEntry& entry)
{
    const auto& n = rowNames();
    const auto* object = row.getDynamicObject();
    if (object == nullptr || ! has (*object, n.tickStart) || ! has (*object, n.tickEnd) ||
        ! has (*object, n.contentHash))
        return false;

    // The optional readers below do not touch their target when a member is absent, so the
    // defaults have to be in place first.
    entry = {};
    if (! readRowKey (*object, entry.key))
        return false;

    const auto hash = textOf (*object, n.contentHash);
    // Null, an array or an object also gives empty text, so a hash member of those kinds fails
    // here although it is present.
    if (hash.isEmpty())
        return false;
    entry.contentHash = parseHex64 (hash);

    if (! readOptionalNumber (*object, n.sizeBytes, entry.sizeBytes) ||
        ! readOptionalNumber (*object, n.uploadedMs, entry.uploadedMs) ||
        ! readOptionalNumber (*object, n.expiresMs, entry.expiresMs))
        return false;

    entry.uploaderId = textOf (*object, n.uploaderId);
    entry.accountId = textOf (*object, n.accountId);
    entry.epochId = textOf (*object, n.epochId);
    entry.placementId = textOf (*object, n.placementId);
    entry.legacySessionId = textOf (*object, n.legacySessionId);
    entry.projectId = textOf (*object, n.projectId);

    if (! readRowAuthority (*object, entry))
        return false;

    // A void value converts to false, so an absent or null flag reads as not set.
    entry.selected = (bool) object->getProperty (n.selected);
    entry.selectionRequired = (bool) object->getProperty (n.selectionRequired);
    if (! readOptionalNumber (*object, n.selectionRevision, entry.selectionRevision))
        return false;

    readRowDeclaration (*object, entry);
    return true;
}

bool readDownloadUrl (const juce::var& element, DownloadUrl& url)
{
    const auto& n = rowNames();
    const auto* object = element.getDynamicObject();
    if (object == nullptr || ! has (*object, n.contentHash))
        return false;

    url.contentHash = parseHex64 (textOf (*object, n.contentHash));
    // An explicit "found" wins over the presence of a URL; without it, having a "getUrl" means
    // found. A row with "found" false and a "getUrl" is accepted as not found, and its URL is not
    // copied.
    url.found = has (*object, n.found) ? (bool) object->getProperty (n.found) : has (*object, n.getUrl);
    if (url.found)
    {
        if (! has (*object, n.getUrl))
            return false;
        url.getUrl = textOf (*object, n.getUrl);
    }
    url.expiresMs = 0;
    return readOptionalNumber (*object, n.expiresMs, url.expiresMs);
}

/** Exactly 16 hex digits of either case. */
bool isHashText (const juce::String& text)
{
    return text.length() == hexHashDigits && text.containsOnly ("0123456789abcdefABCDEF");
}

// A void authority is accepted and leaves the grant fields empty and grantVersionOk false,
// whatever version the reply states. Unlike readRowAuthority, this requires assertedBy only to be
// non-empty and does not compare it with the row's account; both values stay available in the
// PlacementUrl.
bool readPlacementAuthority (const juce::var& element, bool grantVersionOk, PlacementUrl& url)
{
    const auto& authority = element["uploadAuthority"];
    if (authority.isVoid())
        return true;
    if (! authority.isObject())
        return false;

    url.grantId = textOf (authority, "grantId");
    url.assertedBy = textOf (authority, "assertedBy");
    url.grantVersionOk = grantVersionOk;
    return textOf (authority, "kind") == grantKind && isSha256Hex (url.grantId) && url.assertedBy.isNotEmpty() &&
           has (authority, "originalContributor") && authority["originalContributor"].isVoid();
}

bool readPlacementUrl (const juce::var& element, bool uploadMode, bool grantVersionOk, PlacementUrl& url)
{
    if (! element.isObject())
        return false;

    url.placementId = textOf (element, "placementId");
    url.accountId = textOf (element, "accountId");
    const auto hash = textOf (element, "contentHash");
    if (! isSha256Hex (url.placementId) || ! isHashText (hash))
        return false;
    url.contentHash = parseHex64 (hash);
    url.present = (bool) element[uploadMode ? "alreadyPresent" : "found"];

    // Relies on the present flag having been read just above. In download mode the member is
    // ignored, and requestedPlacementId stays empty.
    if (uploadMode && has (element, "requestedPlacementId"))
    {
        url.requestedPlacementId = textOf (element, "requestedPlacementId");
        if (! isSha256Hex (url.requestedPlacementId) || ! url.present)
            return false;
    }

    if (! readPlacementAuthority (element, grantVersionOk, url))
        return false;

    // A missing URL does not refuse the row: url is then empty, so presence and URL have to be
    // looked at separately.
    url.url = textOf (element, uploadMode ? "putUrl" : "getUrl");
    return true;
}

// The first pass catches a required name that is missing, the second a name that is neither
// required nor the optional one. A name written twice in the text cannot be noticed here, because
// the parsed object holds one value per name; that has to be caught while parsing.
bool hasExactlyKeys (const juce::var& object, const juce::StringArray& required, const juce::String& optional)
{
    const auto& properties = object.getDynamicObject()->getProperties();
    for (const auto& name : required)
        if (! properties.contains (juce::Identifier (name)))
            return false;
    for (const auto& property : properties)
        if (! required.contains (property.name.toString()) && property.name.toString() != optional)
            return false;
    return true;
}

// The comparison is case-sensitive, and an unknown state becomes stageNone, which
// parseAttemptReply refuses.
std::int32_t stageOfState (const juce::String& state)
{
    using namespace CloudUploadAttemptProtocol;
    if (state == "reserved")
        return stageReserved;
    if (state == "sealed")
        return stageSealed;
    if (state == "committed")
        return stageCommitted;
    return stageNone;
}

bool readAttemptPutUrl (const juce::var& reply, std::int32_t stage,
                        const std::function<bool (const juce::String&)>& putUrlCheck, juce::String& putUrl)
{
    if (! has (reply, putUrlKey))
        return true;

    const auto& value = reply[putUrlKey];
    // An empty putUrlCheck refuses the reply here; calling an empty std::function further down
    // would throw.
    if (! value.isString() || stage != CloudUploadAttemptProtocol::stageReserved || ! putUrlCheck)
        return false;

    const auto url = value.toString();
    // The length tests precede the callback, so putUrlCheck sees only non-empty text of at most
    // 8192 characters.
    if (url.isEmpty() || url.length() > maxPutUrlLength || ! putUrlCheck (url))
        return false;

    putUrl = url;
    return true;
}
} // namespace

bool parseCloudChunkIndex (const juce::String& text, std::vector<CloudChunkEntry>& rows, bool skipBadRows,
                           std::int64_t& badRows)
{
    juce::var root;
    if (! parseJsonObject (text, maxListReplyBytes, maxListReplyDepth, root))
        return false;
    return readCloudChunkIndex (root, rows, skipBadRows, badRows);
}

bool readCloudChunkIndex (const juce::var& root, std::vector<CloudChunkEntry>& rows, bool skipBadRows,
                          std::int64_t& badRows)
{
    // The array pointer is null both when "chunks" is missing and when it is something other than
    // an array, so either refuses the reply. An empty array is a valid reply with no rows.
    const auto* chunks = root["chunks"].getArray();
    if (chunks == nullptr)
        return false;

    std::vector<CloudChunkEntry> read;
    read.reserve ((std::size_t) chunks->size());
    std::int64_t skipped = 0;
    for (const auto& element : *chunks)
    {
        CloudChunkEntry entry;
        if (readChunkRow (element, entry))
            read.push_back (std::move (entry));
        else if (skipBadRows)
            ++skipped;
        else
            return false;
    }

    // The outputs are touched only from here on, after the loop can no longer refuse the reply.
    rows = std::move (read);
    // Added, not assigned, so one counter can run over several pages: 2 bad rows and then 3 give
    // 5.
    badRows += skipped;
    return true;
}

bool parseDownloadUrls (const juce::String& text, std::vector<DownloadUrl>& urls)
{
    juce::var root;
    if (! parseJsonObject (text, maxListReplyBytes, maxListReplyDepth, root))
        return false;

    const auto* elements = root["urls"].getArray();
    if (elements == nullptr)
        return false;

    std::vector<DownloadUrl> read;
    for (const auto& element : *elements)
    {
        DownloadUrl url;
        // There is no skipping in this reader: a single bad row refuses the whole list.
        if (! readDownloadUrl (element, url))
            return false;
        read.push_back (std::move (url));
    }

    urls = std::move (read);
    return true;
}

bool parsePlacementUrls (const juce::String& text, bool uploadMode, std::vector<PlacementUrl>& urls)
{
    juce::var root;
    if (! parseJsonObject (text, maxListReplyBytes, maxListReplyDepth, root))
        return false;

    const auto* elements = root["urls"].getArray();
    // The count is tested before any row is read; 1000 rows pass and 1001 are refused.
    if (elements == nullptr || elements->size() > maxPlacementRows)
        return false;

    // Read once for the whole reply and passed on to the rows that carry a grant. A missing or
    // different version does not refuse the reply; it only leaves grantVersionOk false.
    std::int64_t permissionVersion = 0;
    const bool grantVersionOk =
        readJsonNumber (root["uploadPermissionVersion"], permissionVersion) && permissionVersion == 1;

    std::vector<PlacementUrl> read;
    for (const auto& element : *elements)
    {
        PlacementUrl url;
        if (! readPlacementUrl (element, uploadMode, grantVersionOk, url))
            return false;
        read.push_back (std::move (url));
    }

    urls = std::move (read);
    return true;
}

bool parseCommittedPlacementIds (const juce::String& text, juce::StringArray& placementIds)
{
    placementIds.clear();

    juce::var root;
    if (! parseJsonObject (text, maxListReplyBytes, maxListReplyDepth, root))
        return false;

    const auto* ids = root["committedPlacementIds"].getArray();
    if (ids == nullptr || ids->size() > maxPlacementRows)
        return false;

    for (const auto& id : *ids)
    {
        if (! id.isString() || ! isSha256Hex (id.toString()))
            return false;
        // Ids are kept in reply order, and a repeated id is added again.
        placementIds.add (id.toString());
    }
    return true;
}

bool parseUploadContextReply (const juce::String& text, const CloudConfig& config, juce::String& generation)
{
    juce::var reply;
    // The order of these tests matters: hasExactlyKeys uses the object pointer untested, so it may
    // run only once the parse has succeeded, which the short-circuit ensures.
    if (! parseStrictJsonObject (text, maxStrictReplyBytes, maxStrictReplyDepth, reply) ||
        ! hasExactlyKeys (reply, uploadContextKeys, {}) || ! matchesUploadContext (reply, config))
        return false;

    const auto& value = reply["generation"];
    if (! value.isString() || ! isSha256Hex (value.toString()))
        return false;

    generation = value.toString();
    return true;
}

bool parseAttemptReply (const juce::String& text, const CloudConfig& config,
                        const CloudUploadAttemptProtocol::Identity& identity,
                        const std::function<bool (const juce::String&)>& putUrlCheck, AttemptReceipt& receipt)
{
    const auto& progress = identity.progress;
    // The caller's own identity is tested before the text is looked at. An invalidated attempt
    // accepts no receipt, whatever the reply says.
    if (! isValidAttemptIdentity (config, identity) || progress.stage == CloudUploadAttemptProtocol::stageInvalidated)
        return false;

    juce::var reply;
    if (! parseStrictJsonObject (text, maxStrictReplyBytes, maxStrictReplyDepth, reply) ||
        ! hasExactlyKeys (reply, attemptReceiptKeys, putUrlKey) || ! matchesUploadContext (reply, config))
        return false;

    // The types are settled before the comparisons below, because toString() would let a number
    // match the same digits held as text.
    for (const auto* name : { "attemptId", "generation", "placementId", "epochId", "state", "wireSha256" })
        if (! reply[name].isString())
            return false;

    std::int64_t sizeBytes = 0, expectedRevision = 0, expiresMs = 0;
    // expiresMs starts at 1 because 0 in the progress stands for an expiry not yet known, while a
    // revision of 0 is legal.
    if (! readStrictInteger (reply["sizeBytes"], 1, maxSafeJsonInteger, sizeBytes) ||
        ! readStrictInteger (reply["expectedRevision"], 0, maxSafeJsonInteger, expectedRevision) ||
        ! readStrictInteger (reply["expiresMs"], 1, maxSafeJsonInteger, expiresMs))
        return false;

    // The reply must repeat what the attempt already fixed. The expiry joins in once it is known:
    // with 0 in the progress any valid expiry is taken, with 5000 only 5000.
    if (sizeBytes != identity.sizeBytes || expectedRevision != identity.expectedRevision ||
        reply["attemptId"].toString() != progress.attemptId || reply["generation"].toString() != progress.generation ||
        reply["placementId"].toString() != identity.placementId || reply["epochId"].toString() != config.epochId ||
        reply["wireSha256"].toString() != identity.wireSha256 ||
        (progress.expiresMs != 0 && expiresMs != progress.expiresMs))
        return false;

    const auto stage = stageOfState (reply["state"].toString());
    // An attempt may stay at its stage or move on, but not go back: once it is sealed, "sealed"
    // and "committed" are accepted and "reserved" is refused.
    if (stage == CloudUploadAttemptProtocol::stageNone || stage < progress.stage)
        return false;

    // Read into a local because this check can still fail, and the receipt must stay unchanged if
    // it does.
    juce::String putUrl;
    if (! readAttemptPutUrl (reply, stage, putUrlCheck, putUrl))
        return false;

    // The reply's attemptId and generation were found equal to these above. All five members are
    // assigned, so a reused receipt loses its old URL when the reply brings none.
    receipt.attemptId = progress.attemptId;
    receipt.generation = progress.generation;
    receipt.expiresMs = expiresMs;
    receipt.stage = stage;
    receipt.putUrl = putUrl;
    return true;
}

bool parseCloudErrorBody (const juce::String& body, juce::String& code, juce::String& message)
{
    juce::var root;
    if (! parseJsonObject (body, maxErrorBodyBytes, maxErrorBodyDepth, root))
        return false;

    const auto& error = root["error"];
    // A body whose "error" is plain text, or an object without a code, gives false and leaves both
    // outputs alone.
    if (! error.isObject() || ! has (error, "code"))
        return false;

    // The code reaches the log and the status line: a text that is no code at all counts as none.
    code = serviceErrorCode (textOf (error, "code"), maxErrorCodeChars);
    message = textOf (error, "message");
    // The result reflects the shape of the body alone, whatever text the code and the message came
    // to.
    return true;
}

} // namespace kestrove::rewrite::engine
