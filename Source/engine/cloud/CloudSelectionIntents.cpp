// The selection journal: one locked read-validate-mutate-write of "cloud-selection-intents.json" per operation.

#include "engine/cloud/CloudSelectionIntents.h"

#include "engine/chunks/ChunkFile.h"
#include "engine/chunks/ChunkMessage.h"
#include "engine/chunks/VerifiedChunkFiles.h"
#include "engine/cloud/CloudIdentifiers.h"
#include "engine/cloud/CloudJsonValues.h"
#include "engine/cloud/CloudReplyReaders.h"
#include "engine/foundation/FileHelpers.h"
#include "engine/foundation/Sha256.h"

#include <juce_cryptography/juce_cryptography.h>

#include <sys/stat.h>

#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace kestrove::rewrite::engine
{
namespace
{
using namespace CloudUploadAttemptProtocol;

// Keeps a lasting record of which chunk takes were selected for upload and how far their upload
// attempts got. The journal operations pass a mutation to update, which takes a process-wide mutex
// and a folder lock, loads the rows into a map, runs the mutation and rewrites the file if
// something changed. Reading tries a strict reader for the writer's own text, then a general JSON
// parse; both feed the same row checks. Admission adds rows, receipts move an attempt's stage
// forward, and finish and invalidateAttempt close a row or its attempt. A refused mutation leaves
// the file as it was.
constexpr const char* busy = "selection_journal_busy";
constexpr const char* journalUnreadable = "selection_journal_unreadable";
constexpr const char* conflict = "selection_intent_conflict";
constexpr const char* saveFailed = "selection_journal_save_failed";
constexpr const char* contextUnconfirmed = "selection_context_unconfirmed";
constexpr const char* identityRequired = "upload_attempt_identity_required";
constexpr const char* notDurable = "selection_source_not_durable";
constexpr const char* intentReceiptMismatch = "upload_attempt_receipt_mismatch";
constexpr const char* lockPrefix = "TavorineSelection-";
constexpr std::int64_t minWireBytes = 36;
constexpr std::int64_t maxWireBytes = 67108864;
// This is 2^53 - 2, so a revision at the limit can still be raised by one and stay an integer that
// a double holds exactly.
constexpr std::int64_t maxRevision = 9007199254740990LL;
// The largest signed 32-bit value; acceptRow relies on it when it narrows the 64-bit ticks to the
// key's 32-bit fields.
constexpr std::int64_t maxTick = 2147483647LL;
constexpr int maxStream = 65535;

/** Shared by every journal of the process: one operation at a time, whichever folder. */
std::timed_mutex& processJournalMutex()
{
    // Created on first use and timed, so that update can give up with the busy error instead of
    // waiting without end.
    static std::timed_mutex mutex;
    return mutex;
}

// The map key of a row. Accepted rows have hex digests in both parts, so the colon cannot occur
// inside either and two different pairs cannot give the same key.
juce::String rowKey (const CloudSelectionIntents::Row& row)
{
    return row.scope + ":" + row.id;
}

// Decides what counts against maxLiveAttempts. The test is on the order of the stages, so a stage
// inserted into that order also changes the count. Closing the row ends its live attempt whatever
// the stage.
bool isLiveAttempt (const CloudSelectionIntents::Row& row)
{
    return row.state == CloudSelectionIntents::open && row.attempt.has_value() && row.attempt->stage <= stageSealed;
}

/** Every ":" outside string literals, by code point, with backslash escapes honoured; -1 when the text ends
    inside a string. */
std::int64_t countColonsOutsideStrings (const juce::String& text)
{
    // For {"a":1,"a":2} this gives 2 while the parsed object holds one property, and that
    // difference is how parseGeneral notices a repeated key.
    std::int64_t colons = 0;
    bool inString = false, escaped = false;
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        if (inString)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        }
        else if (c == '"')
            inString = true;
        else if (c == ':')
            ++colons;
    }
    // A count of properties is not negative, so -1 cannot equal it and the text is refused.
    return inString ? -1 : colons;
}

/** lstat: 1 regular file (size out), 2 directory, 3 symbolic link, 4 something else, 0 absent, -1 error. */
int entryKind (const juce::File& file, std::int64_t& size)
{
    struct stat info
    {
    };
    // lstat does not follow a link, so a symbolic link is reported as kind 3 rather than as its
    // target. The size is written only when the call succeeds; on 0 and -1 the caller's value
    // stays as it was.
    if (::lstat (file.getFullPathName().toRawUTF8(), &info) != 0)
        return errno == ENOENT || errno == ENOTDIR ? 0 : -1;
    size = (std::int64_t) info.st_size;
    if (S_ISLNK (info.st_mode))
        return 3;
    if (S_ISDIR (info.st_mode))
        return 2;
    return S_ISREG (info.st_mode) ? 1 : 4;
}

/** A row's members as the file holds them, before the row is accepted. */
struct StoredRow
{
    std::int64_t stream = 0, type = 0, start = 0, end = 0, bytes = 0, revision = 0, state = 0;
    juce::String scope, id, sha, hash;
    bool hasAttempt = false;
    Progress attempt;
};

/** The member names, pooled once: naming a member by a literal looks it up in JUCE's string pool each time. */
struct MemberNames
{
    const juce::Identifier schemaVersion { "schemaVersion" }, rows { "rows" }, scope { "scope" }, id { "id" },
        sha { "sha" }, stream { "stream" }, type { "type" }, start { "start" }, end { "end" }, hash { "hash" },
        bytes { "bytes" }, revision { "revision" }, state { "state" }, attempt { "attempt" },
        generation { "generation" }, expiresMs { "expiresMs" }, stage { "stage" };
};

const MemberNames& names()
{
    static const MemberNames pooled;
    return pooled;
}

// Leaves out unchanged when the member is refused, so callers must test the result before they use
// the value.
bool readIntegerMember (const juce::var& object, const juce::Identifier& name, std::int64_t& out)
{
    const auto& value = object[name];
    if (! isJsonInteger (value))
        return false;
    out = (std::int64_t) (juce::int64) value;
    return true;
}

bool readAttempt (const juce::var& value, Progress& progress)
{
    const auto& n = names();
    // Exactly four properties are allowed, and the checks below ask for four named ones, so an
    // attempt with an unknown extra member is refused.
    auto* object = value.getDynamicObject();
    if (object == nullptr || object->getProperties().size() != 4)
        return false;
    if (! value[n.id].isString() || ! value[n.generation].isString())
        return false;
    std::int64_t expires = 0, stage = 0;
    if (! readIntegerMember (value, n.expiresMs, expires) || ! readIntegerMember (value, n.stage, stage))
        return false;
    // Checked while the stage is still 64 bits wide: 4294967296 would become 0 in the 32-bit field
    // and pass for a valid stage.
    if (stage < 0 || stage > stageInvalidated)
        return false;
    progress.attemptId = value[n.id].toString();
    progress.generation = value[n.generation].toString();
    progress.expiresMs = expires;
    progress.stage = (std::int32_t) stage;
    return true;
}

/** The members of one parsed row element; false when one has the wrong JSON type. */
bool readStoredRow (const juce::var& element, StoredRow& stored)
{
    const auto& n = names();
    if (! element.isObject())
        return false;
    if (! readIntegerMember (element, n.stream, stored.stream) || ! readIntegerMember (element, n.type, stored.type) ||
        ! readIntegerMember (element, n.start, stored.start) || ! readIntegerMember (element, n.end, stored.end) ||
        ! readIntegerMember (element, n.bytes, stored.bytes) ||
        ! readIntegerMember (element, n.revision, stored.revision) ||
        ! readIntegerMember (element, n.state, stored.state))
        return false;
    // These texts are taken without a type check. A missing member gives an empty text, which then
    // fails the hex checks in acceptRow.
    stored.scope = element[n.scope].toString();
    stored.id = element[n.id].toString();
    stored.sha = element[n.sha].toString();
    stored.hash = element[n.hash].toString();
    stored.hasAttempt = element.hasProperty (n.attempt);
    return ! stored.hasAttempt || readAttempt (element[n.attempt], stored.attempt);
}

/** The row checks, whichever reader took the members from the text. */
bool acceptRow (const StoredRow& stored, bool attemptsAllowed, CloudSelectionIntents::Row& row)
{
    // The unsigned cast folds both bounds of the stream into one comparison: -1 becomes
    // 18446744073709551615 and exceeds 65535. The start tick needs no upper bound of its own,
    // because it must be below an end that is at most maxTick.
    if ((std::uint64_t) stored.stream > (std::uint64_t) maxStream || (stored.type != 0 && stored.type != 1) ||
        stored.start < 0 || stored.end > maxTick || stored.start >= stored.end || ! isLowerHex (stored.hash, 16) ||
        ! isSha256Hex (stored.scope) || ! isSha256Hex (stored.id) || ! isSha256Hex (stored.sha) ||
        stored.bytes < minWireBytes || stored.bytes > maxWireBytes || stored.revision < 0 ||
        stored.revision > maxRevision || stored.state < 0 || stored.state > CloudSelectionIntents::abandoned)
        return false;
    row.scope = stored.scope;
    row.id = stored.id;
    row.sha = stored.sha;
    // The narrowing casts lose nothing because the ranges were checked above. The peer is 0, as
    // the file stores no peer and admission takes only chunks with peer 0.
    row.key = Chunk::Key { 0, (std::int32_t) stored.start, (std::int32_t) stored.end, (std::uint16_t) stored.stream,
                           (std::uint8_t) stored.type };
    row.hash = parseHex64 (stored.hash);
    row.bytes = stored.bytes;
    row.revision = stored.revision;
    row.state = (std::int32_t) stored.state;
    row.attempt.reset();
    // The marker hash can be compared only after the text has been parsed to a number. An attempt
    // in a journal of schema 1 is refused, since the writer raises the schema to 2 as soon as a
    // row has one.
    if (row.hash == silenceMarkerHash || (stored.hasAttempt && ! attemptsAllowed))
        return false;
    if (stored.hasAttempt)
        row.attempt = stored.attempt;
    // The attempt's ids and the pairing of stage and expiry are checked here, after the copy, so
    // the caller must drop the row on false.
    return row.isWellFormed();
}

/** Reads the exact text the journal writes (see JournalWriter) without a general JSON parse: one line, the
    members in the written order and spacing, texts of letters and digits only, integers of at most 18 digits
    without sign or leading zero. Such a text holds no duplicate key, nests 4 deep and parses in JUCE to the same
    values, so the general reader would take the same members from it. Anything else (another spacing, member
    order or escape, a missing or extra member, trailing bytes) is left to the general reader. */
class CanonicalReader
{
public:
    CanonicalReader (const char* text, std::size_t length) : p (text), end (text + length) {}

    /** False when the text is not in the written form. */
    bool read (std::int64_t& schema, std::vector<StoredRow>& rows)
    {
        if (! literal ("{\"schemaVersion\": ") || ! integer (schema) || ! literal (", \"rows\": ["))
            return false;
        // literal moves on only when it matches, so a failed probe costs nothing: "[]" ends here,
        // and otherwise the loop starts at the first row.
        if (! literal ("]"))
        {
            for (;;)
            {
                // Checked before a row is added, so a hostilely long or damaged list cannot grow
                // the vector past maxRows. The general reader then refuses such a list too.
                if (rows.size() >= CloudSelectionIntents::maxRows)
                    return false;
                rows.emplace_back();
                if (! row (rows.back()))
                    return false;
                if (literal ("]"))
                    break;
                if (! literal (", "))
                    return false;
            }
        }
        // Even a single newline after the closing brace fails this test and sends the text to the
        // general reader.
        return literal ("}") && p == end;
    }

private:
    const char* p;
    const char* const end;

    // Either consumes the whole expected text or leaves the position untouched, which lets read
    // and row use it to test for optional parts. The length is compared first, so memcmp stays
    // inside the buffer.
    bool literal (const char* expected)
    {
        const auto length = std::strlen (expected);
        if ((std::size_t) (end - p) < length || std::memcmp (p, expected, length) != 0)
            return false;
        p += length;
        return true;
    }

    bool integer (std::int64_t& out)
    {
        // Eighteen digits reach at most 999999999999999999, which fits in 64 signed bits, so the
        // loop needs no overflow check.
        constexpr int maxDigits = 18;
        const auto* first = p;
        std::int64_t value = 0;
        while (p < end && *p >= '0' && *p <= '9' && p - first < maxDigits)
            value = value * 10 + (*p++ - '0');
        const auto digits = p - first;
        // "0" passes and "07" does not. A number of 19 digits stops the loop after 18 and is
        // refused by the last test, not cut short.
        if (digits == 0 || (digits > 1 && *first == '0') || (p < end && *p >= '0' && *p <= '9'))
            return false;
        out = value;
        return true;
    }

    bool text (juce::String& out)
    {
        if (! literal ("\""))
            return false;
        // The loop stops at the first byte that is not a letter or digit. A backslash therefore
        // ends it, the closing quote does not match, and the text goes to the general reader,
        // which can undo escapes.
        const auto* first = p;
        while (p < end && ((*p >= '0' && *p <= '9') || (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z')))
            ++p;
        if (! literal ("\""))
            return false;
        // Copied as bytes: the text is plain ASCII, which needs no conversion character by character.
        out = juce::String (juce::CharPointer_UTF8 (first), juce::CharPointer_UTF8 (p - 1));
        return true;
    }

    bool textMember (const char* opening, juce::String& out) { return literal (opening) && text (out); }
    bool integerMember (const char* opening, std::int64_t& out) { return literal (opening) && integer (out); }

    bool row (StoredRow& stored)
    {
        if (! textMember ("{\"scope\": ", stored.scope) || ! textMember (", \"id\": ", stored.id) ||
            ! textMember (", \"sha\": ", stored.sha) || ! integerMember (", \"stream\": ", stored.stream) ||
            ! integerMember (", \"type\": ", stored.type) || ! integerMember (", \"start\": ", stored.start) ||
            ! integerMember (", \"end\": ", stored.end) || ! textMember (", \"hash\": ", stored.hash) ||
            ! integerMember (", \"bytes\": ", stored.bytes) || ! integerMember (", \"revision\": ", stored.revision) ||
            ! integerMember (", \"state\": ", stored.state))
            return false;
        // The attempt is the one optional member. Without it the row must close at once, so an
        // unknown member in its place fails at the final brace.
        if (literal (", \"attempt\": "))
        {
            std::int64_t stage = 0;
            stored.hasAttempt = true;
            if (! textMember ("{\"id\": ", stored.attempt.attemptId) ||
                ! textMember (", \"generation\": ", stored.attempt.generation) ||
                ! integerMember (", \"expiresMs\": ", stored.attempt.expiresMs) ||
                ! integerMember (", \"stage\": ", stage) || ! literal ("}"))
                return false;
            // A stage out of range would wrap in the row's 32-bit field; the general reader refuses it.
            if (stage > stageInvalidated)
                return false;
            stored.attempt.stage = (std::int32_t) stage;
        }
        return literal ("}");
    }
};

/** Writes the rows in the form JUCE's one-line JSON writer gives the same document, straight into one buffer. */
class JournalWriter
{
public:
    // Reserves an estimate to avoid repeated growth. A longer text still works, as the string
    // grows when it has to.
    explicit JournalWriter (std::size_t rowCount) { out.reserve (64 + rowCount * bytesPerRow); }

    void begin (int schema)
    {
        out += "{\"schemaVersion\": ";
        integer (schema);
        out += ", \"rows\": [";
    }

    // The spacing and member order here must stay in step with CanonicalReader::row. If they drift
    // apart, files still load, but through the slower general parse.
    void row (const CloudSelectionIntents::Row& row, bool first)
    {
        if (! first)
            out += ", ";
        textMember ("{\"scope\": ", row.scope);
        textMember (", \"id\": ", row.id);
        textMember (", \"sha\": ", row.sha);
        integerMember (", \"stream\": ", (int) row.key.streamId);
        integerMember (", \"type\": ", (int) row.key.streamType);
        integerMember (", \"start\": ", (int) row.key.tickStart);
        integerMember (", \"end\": ", (int) row.key.tickEnd);
        textMember (", \"hash\": ", toHex64 (row.hash));
        integerMember (", \"bytes\": ", row.bytes);
        integerMember (", \"revision\": ", row.revision);
        integerMember (", \"state\": ", (int) row.state);
        if (row.attempt.has_value())
        {
            textMember (", \"attempt\": {\"id\": ", row.attempt->attemptId);
            textMember (", \"generation\": ", row.attempt->generation);
            integerMember (", \"expiresMs\": ", row.attempt->expiresMs);
            integerMember (", \"stage\": ", (int) row.attempt->stage);
            out += '}';
        }
        out += '}';
    }

    // Appends the closing text on each call, so it must be called once and last. The reference
    // stays valid as long as the writer does.
    const std::string& end()
    {
        out += "]}";
        return out;
    }

private:
    static constexpr std::size_t bytesPerRow = 512;
    std::string out;

    void integer (std::int64_t value)
    {
        // A signed 64-bit integer takes at most 20 characters with its sign, so 24 are enough.
        // to_chars writes no terminating zero, hence the append by range.
        char digits[24];
        const auto result = std::to_chars (digits, digits + sizeof (digits), value);
        out.append (digits, result.ptr);
    }

    void text (const juce::String& value)
    {
        out += '"';
        const auto utf8 = value.toRawUTF8();
        // Printable ASCII without quote or backslash can be copied as it is, which covers the hex
        // digests of accepted rows. Where char is signed, bytes of a multi-byte character are
        // negative and fail the first comparison; where it is unsigned, they fail the second.
        bool plain = true;
        for (auto* c = utf8; *c != 0 && plain; ++c)
            plain = *c >= 32 && *c < 127 && *c != '"' && *c != '\\';
        if (plain)
            out += utf8;
        else
            out += juce::JSON::escapeString (value).toStdString();
        out += '"';
    }

    void textMember (const char* opening, const juce::String& value)
    {
        out += opening;
        text (value);
    }

    void integerMember (const char* opening, std::int64_t value)
    {
        out += opening;
        integer (value);
    }
};

/** Live attempts within the limit and no attempt id used twice. */
bool attemptsConsistent (const std::map<juce::String, CloudSelectionIntents::Row>& rows)
{
    // Ids are collected from rows of all scopes, finished and invalidated ones included, so an id
    // stays taken after its attempt has ended. The live limit is likewise shared by the whole
    // file.
    std::set<juce::String> attemptIds;
    int live = 0;
    for (const auto& [key, row] : rows)
    {
        if (! row.attempt.has_value())
            continue;
        if (! attemptIds.insert (row.attempt->attemptId).second)
            return false;
        if (isLiveAttempt (row))
            ++live;
    }
    return live <= CloudSelectionIntents::maxLiveAttempts;
}

/** Any JSON text: parsed, then checked for duplicate keys (which the parser folds into one member by counting
    the colons written) and for the members' JSON types. False refuses the file. */
bool parseGeneral (const juce::String& text, std::int64_t& schema, std::vector<StoredRow>& rows)
{
    const auto& n = names();
    // Must run before the parse, since JUCE's parser recurses for nested values and a deeply
    // nested text could use up the stack.
    if (! jsonDepthWithin (text, CloudSelectionIntents::maxDepth))
        return false;
    juce::var root;
    if (juce::JSON::parse (text, root).failed() || ! root.isObject())
        return false;
    // A duplicated key folds into one member when parsed: the colons written tell it apart.
    if (countColonsOutsideStrings (text) != countPropertiesDeep (root))
        return false;
    // The general path checks the schema itself; the canonical one leaves that to readJournal.
    if (! readIntegerMember (root, n.schemaVersion, schema) || (schema != 1 && schema != 2))
        return false;
    const auto* list = root[n.rows].getArray();
    if (list == nullptr || (std::size_t) list->size() > CloudSelectionIntents::maxRows)
        return false;
    rows.reserve ((std::size_t) list->size());
    for (const auto& element : *list)
    {
        rows.emplace_back();
        if (! readStoredRow (element, rows.back()))
            return false;
    }
    return true;
}

/** Reads and validates the file into the map; an empty error on success. */
juce::String readJournal (const juce::File& folder, const juce::File& file,
                          std::map<juce::String, CloudSelectionIntents::Row>& rows)
{
    std::int64_t size = 0;
    // An absent folder or file means an empty journal, not an error, which is what a first
    // admission meets. A link or another kind of entry in the folder's place is refused.
    const auto folderKind = entryKind (folder, size);
    if (folderKind == 0)
        return {};
    if (folderKind != 2)
        return journalUnreadable;

    const auto fileKind = entryKind (file, size);
    if (fileKind == 0)
        return {};
    if (fileKind != 1 || size < 1 || size > CloudSelectionIntents::maxFileBytes)
        return journalUnreadable;

    juce::FileInputStream in (file);
    if (! in.openedOk())
        return journalUnreadable;
    juce::MemoryBlock bytes;
    // Asks for one byte more than allowed, so a file that grew after its size was taken shows up
    // as too long instead of being read in part.
    const auto read = in.readIntoMemoryBlock (bytes, CloudSelectionIntents::maxFileBytes + 1);
    if (read < 1 || (std::int64_t) read > CloudSelectionIntents::maxFileBytes ||
        std::memchr (bytes.getData(), 0, bytes.getSize()) != nullptr ||
        ! juce::CharPointer_UTF8::isValidString (static_cast<const char*> (bytes.getData()), (int) bytes.getSize()))
        return journalUnreadable;

    const auto* utf8 = static_cast<const char*> (bytes.getData());
    std::int64_t schema = 0;
    std::vector<StoredRow> stored;
    // Reads straight from the byte block with its explicit length; the bytes need no terminating
    // zero, and the block must outlive the reader.
    CanonicalReader canonical (utf8, bytes.getSize());
    if (! canonical.read (schema, stored))
    {
        // The strict reader may have stopped halfway and left rows behind, which would otherwise
        // be counted twice.
        stored.clear();
        if (! parseGeneral (juce::String::fromUTF8 (utf8, (int) bytes.getSize()), schema, stored))
            return journalUnreadable;
    }
    if (schema != 1 && schema != 2)
        return journalUnreadable;

    for (const auto& element : stored)
    {
        CloudSelectionIntents::Row row;
        // One bad row makes the whole journal unreadable. Skipping it instead would drop it for
        // good at the next write.
        if (! acceptRow (element, schema == 2, row))
            return journalUnreadable;
        auto key = rowKey (row);
        // Two rows with the same scope and id are refused, as nothing tells which of them holds.
        if (! rows.emplace (std::move (key), std::move (row)).second)
            return journalUnreadable;
    }
    return attemptsConsistent (rows) ? juce::String() : juce::String (journalUnreadable);
}

juce::String writeJournal (const juce::File& folder, const juce::File& file,
                           const std::map<juce::String, CloudSelectionIntents::Row>& rows)
{
    // The row and size limits match those in readJournal, so a journal that could not be read back
    // is not written.
    if (rows.size() > CloudSelectionIntents::maxRows)
        return saveFailed;
    // A journal without attempts is written as schema 1, even if it was read as schema 2. One row
    // with an attempt makes it 2, which acceptRow requires.
    bool anyAttempt = false;
    for (const auto& [key, row] : rows)
        anyAttempt = anyAttempt || row.attempt.has_value();
    JournalWriter writer (rows.size());
    writer.begin (anyAttempt ? 2 : 1);
    bool first = true;
    // The map is walked in key order, so the same rows give the same text whatever order they were
    // added in.
    for (const auto& [key, row] : rows)
    {
        writer.row (row, first);
        first = false;
    }
    const auto& text = writer.end();
    if ((std::int64_t) text.size() > CloudSelectionIntents::maxFileBytes)
        return saveFailed;
    // The folder is created only now, when there is something to store. The limits above are
    // checked first, so a refused write touches nothing on disk.
    if (! createDirectoryTree (folder) || ! writeFileAtomically (file, text.data(), text.size()))
        return saveFailed;
    return {};
}

// False when either row has no attempt. Stage and expiry are left out, since they change while the
// attempt stays the same.
bool sameProgressIds (const CloudSelectionIntents::Row& a, const CloudSelectionIntents::Row& b)
{
    return a.attempt.has_value() && b.attempt.has_value() && a.attempt->attemptId == b.attempt->attemptId &&
           a.attempt->generation == b.attempt->generation;
}

/** The stored row matching `row` in identity and revision, or null. */
CloudSelectionIntents::Row* findMatching (std::map<juce::String, CloudSelectionIntents::Row>& rows,
                                          const CloudSelectionIntents::Row& row)
{
    // State and attempt are not compared, so callers test those themselves. The pointer leads into
    // the map and must not be used beyond the mutation.
    const auto found = rows.find (rowKey (row));
    if (found == rows.end() || ! found->second.sameIdentity (row) || found->second.revision != row.revision)
        return nullptr;
    return &found->second;
}

/** The chunk file the cache keeps for an own key holds the candidate's take, whose wire message the row's sha was
    taken of. A file the cache wrote or verified, unchanged since, is known to hold its take without being read
    (VerifiedChunkFiles); any other is read back whole, verified and its message hashed against the row, then
    recorded, so that a retry of the admission does not read it again. */
bool isDurable (const juce::File& folder, const CloudSelectionIntents::Row& row, const TakeStamp& take)
{
    // Cheap comparison first: a take that differs from the row needs no look at the disk.
    if (take.key != row.key || take.contentHash != row.hash)
        return false;
    const auto file = folder.getChildFile (ownChunkFilePath (row.key));
    if (VerifiedChunkFiles::holds (file, take))
        return true;
    Chunk stored;
    VerifiedChunkFiles::FileStamp stamp;
    // The stamp check compares the file with the take, and matchesChunk then ties its wire message
    // to the row's sha and size; both are needed before the file may be recorded.
    if (readChunkFileChecked (file, stored, &stamp) != ChunkFileRead::ok || TakeStamp::of (stored) != take ||
        ! row.matchesChunk (stored))
        return false;
    // Uses the stamp filled in during the read, so the record belongs to the file state that was
    // verified and not to a later one.
    VerifiedChunkFiles::record (stamp, take);
    return true;
}
} // namespace

//==============================================================================================================

bool CloudSelectionIntents::Row::matchesChunk (const Chunk& chunk) const
{
    // Key, content hash and size are compared first, so the digest over the whole payload is
    // computed only for a chunk that already agrees in these.
    if (! (chunk.key == key) || chunk.contentHash != hash || (std::int64_t) chunkMessageBytes (chunk) != bytes)
        return false;
    return wireMessageSha256 (chunk) == sha;
}

bool CloudSelectionIntents::Row::isWellFormed() const
{
    if (! attempt.has_value())
        return true;
    const auto& p = *attempt;
    if (! isSha256Hex (p.attemptId) || ! isSha256Hex (p.generation) || p.expiresMs < 0 ||
        p.expiresMs > maxSafeJsonInteger || p.stage < stageNone || p.stage > stageInvalidated)
        return false;
    // Before a first receipt the expiry must be 0, and after it nonzero. An invalidated attempt
    // may have either, because it can be invalidated before a receipt has arrived.
    if (p.stage == stageNone)
        return p.expiresMs == 0;
    return p.stage == stageInvalidated || p.expiresMs != 0;
}

// Leaves out revision, state and attempt, so a stored row still matches after it was finished or
// its attempt moved on. findMatching adds the revision.
bool CloudSelectionIntents::Row::sameIdentity (const Row& other) const
{
    return scope == other.scope && id == other.id && key == other.key && hash == other.hash && sha == other.sha &&
           bytes == other.bytes;
}

CloudSelectionIntents::CloudSelectionIntents (juce::File projectFolder)
    : folder (std::move (projectFolder)), file (folder.getChildFile (fileName))
{
    const auto pathUtf8 = folder.getFullPathName().toUTF8();
    // sizeInBytes counts the terminating zero, hence the minus one. The digest gives a lock name
    // of fixed length without path separators, and instances whose full path text is equal share
    // the lock.
    lockName = lockPrefix + juce::SHA256 (pathUtf8.getAddress(), pathUtf8.sizeInBytes() - 1).toHexString();
}

CloudSelectionIntents::Row CloudSelectionIntents::fromCandidate (const CloudConfig& config, const Candidate& candidate)
{
    const auto take = candidate.stamp();
    Row row;
    // Empty when the config lacks a needed field; admitImpl then refuses the row, because an empty
    // text is no digest.
    row.scope = journalScope (config);
    row.id = candidate.entry.placementId;
    row.key = take.key;
    row.hash = take.contentHash;
    // The sha and size are taken as a pair, so whoever fills in wireSha256 must fill in wireBytes
    // too. Without them, both are computed from the chunk itself.
    if (candidate.wireSha256.isNotEmpty())
    {
        row.sha = candidate.wireSha256;
        row.bytes = candidate.wireBytes;
    }
    else
    {
        row.sha = wireMessageSha256 (candidate.chunk);
        row.bytes = (std::int64_t) chunkMessageBytes (candidate.chunk);
    }
    row.revision = candidate.entry.selectionRevision;
    row.state = open;
    return row;
}

bool CloudSelectionIntents::update (const Mutation& mutation, juce::String& error) const
{
    error.clear();
    // The folder lock is meant to keep processes apart, so threads of this process are kept apart
    // by the mutex first. It is not recursive: a mutation must not call update again.
    std::unique_lock<std::timed_mutex> processLock (processJournalMutex(), std::defer_lock);
    if (! processLock.try_lock_for (std::chrono::milliseconds (lockTimeoutMs)))
    {
        error = busy;
        return false;
    }
    // The two waits follow each other, so a call can block for up to twice lockTimeoutMs before it
    // reports busy.
    juce::InterProcessLock folderLock (lockName);
    if (! folderLock.enter (lockTimeoutMs))
    {
        error = busy;
        return false;
    }

    // The rows are read afresh under both locks, so a mutation sees what another process wrote
    // last and must not rely on rows it was given earlier.
    RowMap rows;
    error = readJournal (folder, file, rows);
    if (error.isEmpty())
    {
        bool changed = false;
        // On false the map is thrown away, even if the mutation had already altered it. A mutation
        // that alters the map without setting changed succeeds, but its alteration is lost.
        if (! mutation (rows, changed))
            error = conflict;
        else if (changed)
            error = writeJournal (folder, file, rows);
    }
    // Released after the write, so no other holder can read between the old and the new file. The
    // process mutex is released after it, on return.
    folderLock.exit();
    return error.isEmpty();
}

bool CloudSelectionIntents::load (const CloudConfig& config, std::vector<Row>& rows, juce::String& error) const
{
    rows.clear();
    const auto scope = journalScope (config);
    // Refused before the journal is opened: with an incomplete config an empty result would look
    // like a scope without rows.
    if (scope.isEmpty())
    {
        error = contextUnconfirmed;
        return false;
    }
    return update (
        [&] (RowMap& map, bool&)
        {
            // Finished rows are returned as well as open ones, so the caller has to look at the
            // state. Since changed stays false, the file is not rewritten.
            for (const auto& [key, row] : map)
                if (row.scope == scope)
                    rows.push_back (row);
            return true;
        },
        error);
}

// Looks at rows of all scopes and at ended attempts too. On failure any stays false, so the return
// value must be tested before it is trusted.
bool CloudSelectionIntents::containsAttempts (bool& any, juce::String& error) const
{
    any = false;
    return update (
        [&] (RowMap& map, bool&)
        {
            for (const auto& [key, row] : map)
                any = any || row.attempt.has_value();
            return true;
        },
        error);
}

bool CloudSelectionIntents::finish (const Row& row, State state, juce::String& error) const
{
    return update (
        [&] (RowMap& map, bool& changed)
        {
            auto* stored = findMatching (map, row);
            if (stored == nullptr)
                return false;
            // The first closing state wins. A repeated call, even with another state, returns true
            // and changes nothing, so a retry after an unclear result does no harm.
            if (stored->state == open)
            {
                stored->state = state;
                changed = true;
            }
            return true;
        },
        error);
}

bool CloudSelectionIntents::invalidateAttempt (const Row& row, juce::String& error) const
{
    return update (
        [&] (RowMap& map, bool& changed)
        {
            auto* stored = findMatching (map, row);
            // The ids must match as well, so a caller holding an older row cannot invalidate an
            // attempt that has since taken its place.
            if (stored == nullptr || ! sameProgressIds (*stored, row))
                return false;
            if (stored->attempt->stage != stageInvalidated)
            {
                // The id and expiry stay in the row: the attempt stops counting as live, but its
                // id remains taken.
                stored->attempt->stage = stageInvalidated;
                changed = true;
            }
            return true;
        },
        error);
}

bool CloudSelectionIntents::acknowledgeAttempt (const CloudConfig& config, const Row& row,
                                                const juce::String& receiptBody,
                                                const std::function<bool (const juce::String&)>& putUrlTest,
                                                juce::String& error) const
{
    error.clear();
    AttemptReceipt receipt;
    // The receipt is checked against the caller's row before a lock is taken. The stored row is
    // then compared with the same row inside the lock, which ties the receipt to what the file
    // holds.
    if (! row.attempt.has_value() || row.scope != journalScope (config) ||
        ! parseAttemptReply (receiptBody, config, makeAttemptIdentity (row), putUrlTest, receipt))
    {
        error = intentReceiptMismatch;
        return false;
    }
    return update (
        [&] (RowMap& map, bool& changed)
        {
            auto* stored = findMatching (map, row);
            if (stored == nullptr || stored->state != open || ! sameProgressIds (*stored, row))
                return false;
            auto& attempt = *stored->attempt;
            // The first receipt fixes the expiry. With 5000 stored, a receipt saying 6000 is a
            // conflict, while a stored 0 accepts what the receipt brings.
            if (attempt.stage == stageInvalidated || (attempt.expiresMs != 0 && attempt.expiresMs != receipt.expiresMs))
                return false;
            // The stage moves forward only, so a late or repeated receipt returns true without a
            // write. Expiry and stage are set together, because isWellFormed refuses a later stage
            // with expiry 0 when the file is next read.
            if (attempt.stage < receipt.stage)
            {
                attempt.expiresMs = receipt.expiresMs;
                attempt.stage = receipt.stage;
                changed = true;
            }
            return true;
        },
        error);
}

CloudSelectionIntents::Admission CloudSelectionIntents::admitImpl (const CloudConfig& config,
                                                                   const std::vector<Candidate>& candidates,
                                                                   const std::vector<Progress>* progress) const
{
    Admission result;
    // Progress entries pair with candidates by index, so the counts must agree. A null pointer
    // admits the rows without attempts.
    if (progress != nullptr && progress->size() != candidates.size())
    {
        result.error = identityRequired;
        return result;
    }

    // Reading and hashing chunk files can take long, so it is done before the locks are taken. One
    // failing candidate ends the call and nothing is admitted.
    std::vector<Row> prepared;
    for (std::size_t i = 0; i < candidates.size(); ++i)
    {
        const auto& candidate = candidates[i];
        auto row = fromCandidate (config, candidate);
        if (progress != nullptr)
        {
            const auto& planned = (*progress)[i];
            row.attempt = planned;
            // The attempt is put into the row first because makeAttemptIdentity reads it from
            // there. It must be at its very start, and the entry may not carry a grant.
            if (planned.stage != stageNone || ! isValidAttemptIdentity (config, makeAttemptIdentity (row)) ||
                candidate.entry.grantId.isNotEmpty())
            {
                result.error = identityRequired;
                return result;
            }
        }
        const auto take = candidate.stamp();
        auto ownKey = take.key;
        ownKey.peer = 0;
        // The entry and the take are described separately, so size, hash and key are compared
        // before the row is built upon. The last test keeps out chunks of other peers.
        const bool agrees = candidate.entry.sizeBytes == row.bytes && candidate.entry.contentHash == row.hash &&
                            candidate.entry.key == ownKey && take.key.peer == 0;
        const bool wellFormed = isSha256Hex (row.scope) && isSha256Hex (row.id) && row.key.tickStart >= 0 &&
                                row.key.tickStart < row.key.tickEnd && row.key.streamType <= 1 &&
                                row.bytes >= minWireBytes && row.bytes <= maxWireBytes && row.revision >= 0 &&
                                row.revision <= maxRevision && row.hash != silenceMarkerHash && row.isWellFormed();
        // The id must be the digest of epoch, key and content hash, so it cannot name other
        // content. isDurable comes last, as it may have to read the whole file.
        if (! agrees || ! wellFormed || row.id != chunkIdentityDigest (config.epochId, row.key, row.hash) ||
            ! isDurable (folder, row, take))
        {
            result.error = notDurable;
            return result;
        }
        prepared.push_back (std::move (row));
    }

    std::vector<Row> added, existing;
    const bool ok = update (
        [&] (RowMap& map, bool& changed)
        {
            for (const auto& row : prepared)
            {
                // Rows added earlier in this loop are found too: the same candidate given twice
                // ends up once in added and once in existing.
                const auto found = map.find (rowKey (row));
                if (found == map.end())
                {
                    map.emplace (rowKey (row), row);
                    added.push_back (row);
                    changed = true;
                    continue;
                }
                const auto& stored = found->second;
                // Without progress, a stored row with another revision is accepted and reported as
                // stored. With progress, the attempt ids and revision must agree as well, so a
                // second attempt cannot slip in under an existing row.
                if (! stored.sameIdentity (row) ||
                    (progress != nullptr && (! sameProgressIds (stored, row) || stored.revision != row.revision)))
                    return false;
                existing.push_back (stored);
            }
            // Runs on the complete map, after all additions. If the batch passes the live limit or
            // reuses an attempt id, the whole batch is a conflict and none of it is written.
            return attemptsConsistent (map);
        },
        result.error);
    // The lists may already be filled when the write fails, so they are handed out only once the
    // rows are in the file.
    if (ok)
    {
        result.added = std::move (added);
        result.existing = std::move (existing);
    }
    return result;
}

//==============================================================================================================

juce::String journalScope (const CloudConfig& config)
{
    // The bearer must be present but is not part of the digest, so a renewed token keeps the same
    // scope.
    if (config.apiBase.isEmpty() || config.accountId.isEmpty() || config.bearer.isEmpty() ||
        config.projectId.isEmpty() || config.epochId.isEmpty())
        return {};
    // Trailing slashes are dropped, so "base" and "base//" give the same scope.
    auto base = config.apiBase;
    while (base.endsWithChar ('/'))
        base = base.dropLastCharacters (1);
    // Stored rows carry this digest, so a change to the fields, their order or the separator would
    // leave existing rows out of reach of load.
    const auto text = base + "\n" + config.accountIdentity + "\n" + config.accountId + "\n" + config.projectId + "\n" +
                      config.epochId;
    return juce::SHA256 (text.toUTF8()).toHexString();
}

// The same row and generation give the same id again, so it can be recomputed after a restart. A
// new generation or revision gives a new id, as attemptsConsistent requires.
juce::String makeAttemptId (const CloudSelectionIntents::Row& row, const juce::String& generation)
{
    const auto text = juce::String ("upload-attempt-v1\n") + row.scope + "\n" + row.id + "\n" + row.sha + "\n" +
                      juce::String (row.revision) + "\n" + generation;
    return juce::SHA256 (text.toUTF8()).toHexString();
}

CloudUploadAttemptProtocol::Identity makeAttemptIdentity (const CloudSelectionIntents::Row& row)
{
    CloudUploadAttemptProtocol::Identity identity;
    identity.placementId = row.id;
    identity.wireSha256 = row.sha;
    identity.key = row.key;
    identity.contentHash = row.hash;
    identity.sizeBytes = row.bytes;
    identity.expectedRevision = row.revision;
    // Without an attempt the progress keeps its default value, so callers that need a real attempt
    // must check for one first, as acknowledgeAttempt does.
    if (row.attempt.has_value())
        identity.progress = *row.attempt;
    return identity;
}

// Feeds head and payload to the hash one after the other, which gives the digest of the joined
// message without copying a large payload.
juce::String wireMessageSha256 (const Chunk& chunk)
{
    const auto head = encodeChunkMessageHead (chunk);
    Sha256 sha;
    sha.update (head.getData(), head.getSize());
    // A silence marker is hashed by its head alone, whatever its payload holds.
    if (! chunk.silenceMarker)
        sha.update (chunk.payload.getData(), chunk.payload.getSize());
    return sha.finishHex();
}

juce::String ownChunkFilePath (const Chunk::Key& key)
{
    // The peer is set to 0 on a copy, so the caller's key is left alone and keys that differ in
    // the peer alone lead to the same path. The result is relative to the project folder.
    auto own = key;
    own.peer = 0;
    return juce::String ("self/") + chunkTakeFileName (own, 0);
}

} // namespace kestrove::rewrite::engine
