// The placement index (and the personal library listing): paged, checked row by row, then turned into this
// account's placements, the ranges whose selection is ambiguous and the highest selection revision known per
// range. On the session worker the selected placements of the other computers of the project follow.
//
// The index is confirmed only when every row of every page was readable: a selection is never restored or sent
// against a partial view, so one bad row keeps the old index and the recovery waiting.

#include "engine/chunks/MidiChunkPayload.h"
#include "engine/cloud/CloudIdentifiers.h"
#include "engine/cloud/CloudJsonValues.h"
#include "engine/cloud/CloudReplyReaders.h"
#include "engine/cloud/CloudRequestBodies.h"
#include "engine/cloud/CloudSyncWorker.h"
#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/Environment.h"
#include "engine/foundation/SettingsKeys.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <unordered_map>
#include <unordered_set>

namespace kestrove::rewrite::engine
{
namespace
{
constexpr const char* invalidIndex = "invalid_placement_index";
constexpr const char* invalidAttribution = "invalid_placement_attribution";
constexpr const char* invalidDownload = "invalid_placement_download_response";
// Every ASCII character outside letters, digits and this list is escaped, among them "&", "=",
// "+", "/" and "%", which could otherwise change how the query is read.
constexpr const char* cursorKeptCharacters = ",$_-.*!'()";
constexpr int maxLegacySessionIdLength = 64;
constexpr int statusNotFound = 404;
constexpr int statusGone = 410;
// Status given to failures found in the collected listing, after the replies themselves had
// succeeded.
constexpr int indexStatusOk = 200;

// Works on UTF-8 bytes, not characters, so a character of several bytes becomes several escapes:
// "a b/é" gives "a%20b%2F%C3%A9".
juce::String escapeCursor (const juce::String& cursor)
{
    juce::String out;
    const auto utf8 = cursor.toUTF8();
    for (auto* p = utf8.getAddress(); *p != 0; ++p)
    {
        // Without the cast a signed char would make bytes from 0x80 up negative; they would pass
        // the "< 0x80" tests and give more than two hex digits.
        const auto byte = (unsigned char) *p;
        if (juce::CharacterFunctions::isLetterOrDigit ((char) byte) && byte < 0x80)
            out << (char) byte;
        else if (byte < 0x80 && juce::String (cursorKeptCharacters).containsChar ((juce::juce_wchar) byte))
            out << (char) byte;
        else
            out << "%" << juce::String::toHexString ((int) byte).paddedLeft ('0', 2).toUpperCase();
    }
    return out;
}

// Tells apart rows that share a placement id. The newline between the fields keeps "ab" + "c" from
// reading the same as "a" + "bc".
juce::String attributionKey (const CloudChunkEntry& row)
{
    return row.projectId + "\n" + row.legacySessionId + "\n" + row.accountId + "\n" + row.placementId;
}

/** Equal texts, compared as UTF-8 bytes: juce::String's own comparison decodes character by character, and a
    listing of 20000 rows compares several texts per row. */
bool sameText (const juce::String& a, const juce::String& b) noexcept
{
    const auto* x = a.toRawUTF8();
    const auto* y = b.toRawUTF8();
    // Copies of a juce::String share their storage, so the pointer test settles many equal pairs
    // without reading the text.
    return x == y || std::strcmp (x, y) == 0;
}

/** The contributor lane (project, else the configured one, account, epoch, stream and type) and the ticks of a
    row: the fields cloudLaneIdentity digests, compared as they are, since only equality matters here and a digest
    per row would cost more than the rest of the listing. */
struct LaneRange
{
    juce::String project, account, epoch;
    int stream = 0, type = 0, start = 0, end = 0;

    bool operator== (const LaneRange& other) const
    {
        // The integers come first: they are cheap and settle most unequal pairs before a text is
        // read.
        return stream == other.stream && type == other.type && start == other.start && end == other.end &&
               sameText (project, other.project) && sameText (account, other.account) && sameText (epoch, other.epoch);
    }
};

// Uses the same seven fields as operator==, so equal ranges hash alike; a collision costs only one
// more comparison. A field added to LaneRange must not enter the hash unless operator== compares
// it too.
struct LaneRangeHash
{
    std::size_t operator() (const LaneRange& r) const noexcept
    {
        const PlacementIdHash text;
        auto h = (std::uint64_t) text (r.project) * 31 + (std::uint64_t) text (r.account);
        h = h * 31 + (std::uint64_t) text (r.epoch);
        h = h * 31 + (std::uint64_t) ((r.stream << 8) | r.type);
        h = h * 31 + (std::uint64_t) (std::uint32_t) r.start;
        return (std::size_t) (h * 31 + (std::uint64_t) (std::uint32_t) r.end);
    }
};

// Hashes the key alone, without account or epoch, so a map using it must hold the rows of one lane
// only, as byKey below does by taking own rows.
struct KeyHash
{
    std::size_t operator() (const Chunk::Key& k) const noexcept
    {
        auto h = (std::uint64_t) k.peer * 31 + (std::uint64_t) ((k.streamId << 8) | k.streamType);
        h = h * 31 + (std::uint64_t) (std::uint32_t) k.tickStart;
        return (std::size_t) (h * 31 + (std::uint64_t) (std::uint32_t) k.tickEnd);
    }
};

LaneRange laneRangeKey (const CloudConfig& config, const CloudChunkEntry& row)
{
    // A row that names no project counts as one of the configured project, so it shares a range
    // with rows that spell that project out.
    return { row.projectId.isNotEmpty() ? row.projectId : config.projectId,
             row.accountId,
             row.epochId,
             (int) row.key.streamId,
             (int) row.key.streamType,
             row.key.tickStart,
             row.key.tickEnd };
}

// Accepts 1 to 64 characters. A line break is refused, which also keeps attributionKey, joined by
// newlines, unambiguous.
bool isLegacySessionText (const juce::String& text)
{
    return text.length() >= 1 && text.length() <= maxLegacySessionIdLength && ! text.containsAnyOf ("\r\n/");
}
} // namespace

// Reads all pages, checks and settles the rows, hands them to the index hook, then commits the
// result and moves on to the downloads. The mutex is held only to copy or store state, never
// during a request or the hook. After each of those blocking calls the generation is checked
// again, and a pass that is no longer current stops without storing its index.
void CloudSyncWorker::fetchLibraryIndex (const CloudConfig& passConfig, std::int64_t nowMs, std::uint64_t gen)
{
    CloudHttpTransport::WorkerTransport json;
    ReferenceIndexHook indexHook;
    CancelToken token;
    bool referenceDownloads = false;
    {
        // Copied under the lock so that the callbacks can be replaced while this pass is still
        // using its own.
        const std::lock_guard<std::mutex> lock (mutex);
        json = jsonTransport;
        indexHook = onReferenceIndexLoaded;
        token = cancelToken;
        referenceDownloads = onReferenceChunkDownloaded && getTransport;
        // Starts the count anew for this pass; downloadSelectedPlacements raises it again for each
        // placement it can't fetch.
        if (gen == generation)
            unavailablePlacementCount = 0;
        passRequestSnapshot = passRequestCount;
    }
    if (! json || ! isGenerationCurrent (gen))
        return;

    const bool placementMode = isPlacementMode (passConfig);
    const bool libraryMode = passConfig.libraryMode;
    juce::String baseUrl;
    if (libraryMode)
    {
        baseUrl = passConfig.apiBase;
        // All trailing slashes go, so the joined path has exactly one before "v1".
        while (baseUrl.endsWithChar ('/'))
            baseUrl = baseUrl.dropLastCharacters (1);
        baseUrl += "/v1/library/chunks";
    }
    else
    {
        baseUrl = cloudScopeUrl (passConfig) + "/chunks" + (placementMode ? "?placementVersion=2" : "");
    }
    const bool paged = placementMode || libraryMode;

    std::vector<CloudChunkEntry> listing;
    std::int64_t unreadable = 0;
    juce::String cursor;
    for (int page = 0;; ++page)
    {
        // Bounds a server that keeps sending cursors. Reaching the limit fails the whole listing,
        // since the pages read so far would be a partial view.
        if (page >= maxIndexPages)
        {
            handlePermanentFailure (nowMs, statusFailure (indexStatusOk, invalidIndex), {}, true, gen, invalidIndex);
            return;
        }
        auto url = baseUrl;
        if (paged)
        {
            // The placement address already carries "?placementVersion=2", so its limit is joined
            // with "&"; the library address has no query yet and takes "?".
            url << (url.containsChar ('?') ? "&" : "?") << "limit=" << indexPageLimit;
            if (cursor.isNotEmpty())
                url << "&cursor=" << escapeCursor (cursor);
        }
        const auto reply = json ("GET", url, passConfig.bearer, {}, {});
        if (! isGenerationCurrent (gen))
            return;
        if (! isSuccess (reply))
        {
            // A temporary failure starts the listing over on a later pass; the pages read so far
            // are dropped with this call.
            if (isRetryableStatus (reply.status))
                scheduleRetryAfter (nowMs, reply, gen);
            else
                handlePermanentFailure (nowMs, reply, {}, true, gen, {});
            return;
        }

        juce::var root;
        std::vector<CloudChunkEntry> rows;
        std::int64_t skipped = 0;
        // The order matters: root is looked into only after the body has passed the size and depth
        // limits and parsed. A reply without a project id is accepted, one naming another project
        // is not. Library listings skip that test, as their rows may come from many projects.
        const bool readable =
            parseJsonObject (reply.body, maxReplyBytes, maxReplyDepth, root) &&
            (! placementMode || (isJsonInteger (root["placementVersion"]) && (int) root["placementVersion"] == 2)) &&
            (libraryMode || root["projectId"].toString().isEmpty() ||
             root["projectId"].toString() == passConfig.projectId) &&
            readCloudChunkIndex (root, rows, true, skipped);
        if (! readable)
        {
            handlePermanentFailure (nowMs, statusFailure (reply.status, invalidIndex), {}, true, gen, invalidIndex);
            return;
        }
        listing.insert (listing.end(), std::make_move_iterator (rows.begin()), std::make_move_iterator (rows.end()));
        // Added up over all pages, because a single bad row anywhere keeps the index from being
        // confirmed.
        unreadable += skipped;

        if (! paged)
            break;
        const auto& next = root["nextCursor"];
        // A missing, non-text or empty nextCursor marks the last page.
        if (! next.isString() || next.toString().isEmpty())
            break;
        cursor = next.toString();
        // Checked before it goes into the next address. A bad cursor fails the listing instead of
        // ending it, which would pass off a partial listing as whole.
        if (cursor.length() > maxCursorLength || cursor.containsAnyOf ("\r\n"))
        {
            handlePermanentFailure (nowMs, statusFailure (reply.status, invalidIndex), {}, true, gen, invalidIndex);
            return;
        }
    }

    // Outside placement mode the ids and selection are derived here. A row alone in its lane range
    // is selected; rows sharing one are all left unselected and marked as needing a choice. With
    // two takes at ticks 0 to 960 and one at 960 to 1920, only the third is selected. This takes
    // two loops, since a count is final only after the last row.
    if (! placementMode)
    {
        std::unordered_map<LaneRange, int, LaneRangeHash> perRange;
        for (auto& row : listing)
        {
            // Project and session are not part of this id, so the same take listed under two
            // projects gets one id twice; the attribution check below tells such rows apart.
            row.placementId = chunkIdentityDigest (row.accountId + "\n" + row.epochId, row.key, row.contentHash);
            ++perRange[laneRangeKey (passConfig, row)];
        }
        for (auto& row : listing)
        {
            const bool alone = perRange[laneRangeKey (passConfig, row)] == 1;
            row.selected = alone;
            row.selectionRequired = ! alone;
        }
    }

    std::vector<CloudChunkEntry> accepted;
    accepted.reserve (listing.size());
    // Rows sharing a placement id are rare: only those are compared by their whole attribution key, and only they
    // get a list of the rows before them.
    std::unordered_map<juce::String, std::size_t, PlacementIdHash> firstByPlacement;
    // Positions in accepted, not in listing, whose rows are moved from as they are taken over.
    std::unordered_map<juce::String, std::vector<std::size_t>, PlacementIdHash> laterByPlacement;
    firstByPlacement.reserve (listing.size());
    for (auto& row : listing)
    {
        bool readableRow = row.isValidPlacement();
        if (libraryMode)
            readableRow = readableRow && (isValidCloudProjectId (row.projectId) ||
                                          (row.projectId.isEmpty() && isLegacySessionText (row.legacySessionId)));
        // An unreadable row is left out and counted, while a foreign or duplicate row further down
        // fails the whole listing.
        if (! readableRow)
        {
            ++unreadable;
            continue;
        }
        // In the library the account has to match, since projects vary; in a project listing the
        // project has to match, since accounts vary.
        const bool foreign = libraryMode
                                 ? ! sameText (row.accountId, passConfig.accountId)
                                 : (row.projectId.isNotEmpty() && ! sameText (row.projectId, passConfig.projectId));
        // accepted.size() is the position this row is about to take. try_emplace keeps an existing
        // entry, so the map goes on pointing at the first row with this id.
        const auto first = firstByPlacement.try_emplace (row.placementId, accepted.size());
        bool duplicate = false;
        if (! first.second)
        {
            const auto key = attributionKey (row);
            auto& later = laterByPlacement[row.placementId];
            // A third row with the same id is compared with the first through firstByPlacement and
            // with the second through later. Only a full match of the attribution is a duplicate;
            // the same id under another session is allowed.
            duplicate = attributionKey (accepted[first.first->second]) == key ||
                        std::any_of (later.begin(), later.end(),
                                     [&] (std::size_t i) { return attributionKey (accepted[i]) == key; });
            later.push_back (accepted.size());
        }
        if (foreign || duplicate)
        {
            handlePermanentFailure (nowMs, statusFailure (indexStatusOk, invalidAttribution), {}, true, gen,
                                    invalidAttribution);
            return;
        }
        accepted.push_back (std::move (row));
    }

    // Account and epoch must both match, so rows of the same account from another epoch count as
    // another computer's.
    const auto isOwn = [&passConfig] (const CloudChunkEntry& row)
    { return sameText (row.accountId, passConfig.accountId) && sameText (row.epochId, passConfig.epochId); };

    std::set<Chunk::Key> ambiguous;
    // Ambiguity has to be worked out before the one-take-per-range step, which clears selected
    // flags and would hide the conflict.
    if (placementMode)
    {
        struct Highest
        {
            // Below zero, so that a first row at revision 0 already counts as higher.
            std::int64_t revision = -1;
            int selectedAtHighest = 0;
        };
        std::unordered_map<Chunk::Key, Highest, KeyHash> byKey;
        byKey.reserve (accepted.size());
        for (const auto& row : accepted)
        {
            if (! isOwn (row))
                continue;
            auto& highest = byKey[row.key];
            // A higher revision discards what was counted below it, even if its row is unselected.
            // Revisions 3, 5 and 5, all selected, end at 5 with a count of 2 and are ambiguous; 3
            // selected and 5 unselected end with 0 and are not.
            if (row.selectionRevision > highest.revision)
                highest = { row.selectionRevision, row.selected ? 1 : 0 };
            else if (row.selectionRevision == highest.revision && row.selected)
                ++highest.selectedAtHighest;
        }
        for (const auto& [key, highest] : byKey)
            if (highest.selectedAtHighest > 1)
                ambiguous.insert (key);

        // One selected take per lane range: the higher revision wins, the earlier row on a tie.
        std::unordered_map<LaneRange, std::size_t, LaneRangeHash> selectedByRange;
        selectedByRange.reserve (accepted.size());
        for (std::size_t i = 0; i < accepted.size(); ++i)
        {
            auto& row = accepted[i];
            if (! row.selected)
                continue;
            auto range = laneRangeKey (passConfig, row);
            const auto found = selectedByRange.find (range);
            if (found == selectedByRange.end())
            {
                selectedByRange.emplace (std::move (range), i);
                continue;
            }
            auto& earlier = accepted[found->second];
            // For selected rows with revisions 4, 7 and 7, the second replaces the first and the
            // third is switched off. An ambiguous range also keeps one selected row this way; the
            // conflict lives on only in the ambiguous set.
            if (row.selectionRevision > earlier.selectionRevision)
            {
                earlier.selected = false;
                found->second = i;
            }
            else
            {
                row.selected = false;
            }
        }
    }

    {
        const std::lock_guard<std::mutex> lock (mutex);
        // Clamped before narrowing, so a huge count can't wrap to a negative number and go
        // unlogged.
        const auto count = (std::int32_t) std::min<std::int64_t> (unreadable, std::numeric_limits<std::int32_t>::max());
        // Logged only when the number changes, so passes that keep meeting the same bad rows don't
        // fill the log.
        if (gen == generation && count > 0 && count != lastUnreadableRowCount)
            logToDiagnostics ("CLOUD: skipped " + juce::String (count) + " unreadable index row(s) for " +
                              (libraryMode ? juce::String ("the personal library") : passConfig.projectId));
        lastUnreadableRowCount = count;
    }
    if (! isGenerationCurrent (gen))
        return;

    if (indexHook)
    {
        if (! isCallCurrent (gen, token))
            return;
        // The hook gets the accepted rows of all accounts, not just own ones. If it fails, nothing
        // below is stored and the listing is fetched again later.
        if (! indexHook (passConfig.projectId, accepted, token))
        {
            scheduleRetryForCode ("placement_index_save_failed", nowMs, gen);
            return;
        }
    }

    {
        const std::lock_guard<std::mutex> lock (mutex);
        // Tested under the same lock as the writes, so the generation can't change between the
        // test and the commit.
        if (gen != generation)
            return;
        // These facts hold for each row by itself, so they are taken even from a listing with
        // unreadable rows. A revision only rises: with 5 known, a row at 3 leaves it at 5.
        if (passConfig.accountId.isNotEmpty())
            for (const auto& row : accepted)
                if (isOwn (row))
                {
                    confirmedPlacementIds.insert (row.placementId);
                    auto& known = knownSelectionRevisions[row.key];
                    known = std::max (known, row.selectionRevision);
                }
        // Replacing the index drops what the listing no longer contains, which is right only if
        // every row was readable.
        if (placementMode && unreadable == 0)
        {
            placementIndex.clear();
            placementIndex.reserve (accepted.size());
            for (const auto& row : accepted)
                if (isOwn (row))
                    placementIndex.emplace (row.placementId, row);
            placementIndexConfirmed = true;
            nextSelectionRecoveryMs = 0;
            ambiguousSelectionKeys = ambiguous;
        }
    }

    // The downloads also run when some rows were unreadable; they need just the rows they fetch,
    // not a confirmed index.
    if (referenceDownloads)
        downloadLibraryRecordings (passConfig, nowMs, gen, accepted, token);
    else if (placementMode && ! libraryMode)
        downloadSelectedPlacements (passConfig, nowMs, gen, accepted);
    else
        completePass (gen);
}

// Picks the takes wanted from other devices, drops those already held, then asks for download
// addresses in batches per account and passes each checked chunk to the sink. Temporary failures
// end the pass with a retry; faulty answers are skipped and reported once at the end, so one bad
// chunk doesn't hold back the good ones.
void CloudSyncWorker::downloadSelectedPlacements (const CloudConfig& passConfig, std::int64_t nowMs, std::uint64_t gen,
                                                  const std::vector<CloudChunkEntry>& rows)
{
    CloudHttpTransport::WorkerTransport json;
    CloudHttpTransport::GetTransport get;
    ChunkSink sink;
    ChunkTest held;
    {
        const std::lock_guard<std::mutex> lock (mutex);
        json = jsonTransport;
        get = getTransport;
        sink = onSessionChunkDownloaded;
        held = hasSessionChunk;
    }
    // With nothing to fetch with or deliver to, the index alone makes the pass complete.
    if (! json || ! get || ! sink)
    {
        completePass (gen);
        return;
    }
    // The index may take a while: a cache that began loading again meanwhile is waited for, and the first pass
    // after the load downloads (also when this index was read for the upload side, with no download asked for).
    if (! isCacheReadyNow())
    {
        const std::lock_guard<std::mutex> lock (mutex);
        if (gen == generation)
            passRequested = true;
        return;
    }

    // Per key, the selected take of another device; of two at one key the newest upload plays.
    std::map<Chunk::Key, CloudChunkEntry> wanted;
    for (const auto& row : rows)
    {
        if (! row.selected || (row.accountId == passConfig.accountId && row.epochId == passConfig.epochId))
            continue;
        const auto found = wanted.find (row.key);
        // With equal upload times the later row in the listing wins, because of the ">=".
        if (found == wanted.end() || row.uploadedMs >= found->second.uploadedMs)
            wanted[row.key] = row;
    }
    // Grouped because a request for addresses names a single account.
    std::map<juce::String, std::vector<CloudChunkEntry>> byAccount;
    for (const auto& [key, row] : wanted)
    {
        std::uint64_t ownHash = 0;
        // Key and content must both match to skip a download, so a different take at the same key
        // is still fetched.
        if (ownStore.contentHashOf (row.key, ownHash) && ownHash == row.contentHash)
            continue;
        if (held && held (row.key, row.contentHash))
            continue;
        byAccount[row.accountId].push_back (row);
    }

    bool invalidReply = false;
    for (const auto& [account, accountRows] : byAccount)
    {
        for (std::size_t startIndex = 0; startIndex < accountRows.size(); startIndex += downloadBatchSize)
        {
            // The last batch is cut to what is left: with a batch size of 50, 120 rows would go
            // out as 50, 50 and 20.
            const auto end = std::min (accountRows.size(), startIndex + downloadBatchSize);
            std::map<juce::String, CloudChunkEntry> batch;
            juce::StringArray ids;
            for (auto i = startIndex; i < end; ++i)
            {
                batch.emplace (accountRows[i].placementId, accountRows[i]);
                ids.add (accountRows[i].placementId);
            }
            const auto reply = json ("POST", cloudScopeUrl (passConfig) + "/download-urls", passConfig.bearer, {},
                                     placementIdsBody (ids, account));
            if (! isGenerationCurrent (gen))
                return;
            if (! isSuccess (reply))
            {
                if (isRetryableStatus (reply.status))
                    scheduleRetryAfter (nowMs, reply, gen);
                else
                    handlePermanentFailure (nowMs, reply, {}, true, gen, {});
                return;
            }
            std::vector<PlacementUrl> urls;
            if (! parsePlacementUrls (reply.body, false, urls))
            {
                handlePermanentFailure (nowMs, statusFailure (reply.status, invalidDownload), {}, true, gen,
                                        invalidDownload);
                return;
            }
            std::set<juce::String> answered;
            for (const auto& url : urls)
            {
                const auto found = batch.find (url.placementId);
                // Ids that weren't asked for are ignored, and of repeated answers only the first
                // counts.
                if (found == batch.end() || ! answered.insert (url.placementId).second)
                    continue;
                const auto& row = found->second;
                // The answer must describe the same content and owner as the index row, otherwise
                // its address isn't used at all.
                if (url.contentHash != row.contentHash || url.accountId != row.accountId)
                {
                    invalidReply = true;
                    continue;
                }
                bool unavailable = ! url.present;
                TransportResult body;
                if (! unavailable)
                {
                    // Presigned storage is always reached over https, whatever the API origin allows.
                    if (! isSafeServiceUrl (url.url, false))
                    {
                        invalidReply = true;
                        continue;
                    }
                    body = get (url.url);
                    if (! isGenerationCurrent (gen))
                        return;
                    // A missing file counts like an answer marked not present: it is tallied and
                    // skipped, without making the reply invalid.
                    unavailable = body.status == statusNotFound || body.status == statusGone;
                    // Any other failure ends the pass with a retry, without asking
                    // isRetryableStatus as the JSON requests do. The batches still open wait for
                    // that retry.
                    if (! unavailable && ! isSuccess (body))
                    {
                        scheduleRetryAfter (nowMs, body, gen);
                        return;
                    }
                }
                if (unavailable)
                {
                    const std::lock_guard<std::mutex> lock (mutex);
                    if (gen == generation)
                        ++unavailablePlacementCount;
                    continue;
                }
                Chunk chunk;
                // The stream type is compared before the key is overwritten below, while the chunk
                // still carries the one from its own data.
                if (! acceptDownloadedChunk (body, row.contentHash, chunk) ||
                    chunk.key.streamType != row.key.streamType)
                {
                    invalidReply = true;
                    const std::lock_guard<std::mutex> lock (mutex);
                    if (gen == generation)
                        ++rejectedDownloadCount;
                    continue;
                }
                // The download may have taken long, so both conditions are tested again right
                // before delivery.
                if (! isGenerationCurrent (gen) || ! isCacheReadyNow())
                    return;
                // The index row decides where the chunk is placed, whatever key its data carried.
                chunk.key = row.key;
                // Called before the mutex is taken, so the sink never runs under this lock.
                sink (std::move (chunk), row.accountId);
                const std::lock_guard<std::mutex> lock (mutex);
                if (gen == generation)
                    ++downloadedChunkCount;
            }
            // Catches ids the server left out: three asked for and two answered makes the pass
            // invalid, though the two were still handled.
            if (answered.size() != batch.size())
                invalidReply = true;
        }
    }

    if (! isGenerationCurrent (gen))
        return;
    if (invalidReply)
        handlePermanentFailure (nowMs, statusFailure (indexStatusOk, invalidDownload), {}, true, gen, invalidDownload);
    else
        completePass (gen);
}

} // namespace kestrove::rewrite::engine
