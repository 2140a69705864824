// The session mix export: sources and store selections taken on the message thread (never waiting for a
// store), then a worker that copies exactly the selected versions, waits for reference audio, checks every
// chunk decodes, renders, hashes, writes the manifest and publishes over the target.

#include "export/ExportService.h"

#include "engine/chunks/ChunkPayloadSet.h"
#include "engine/chunks/FlacAudioChunkPayload.h"
#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/FileHelpers.h"
#include "engine/foundation/Sha256.h"
#include "engine/playback/MixExporter.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace kestrove::rewrite
{

namespace
{

constexpr const char* sourcePrepareFailedText =
    "A selected audio source could not be prepared. The mix was not exported.";
constexpr const char* selectionRefusedText =
    "Session audio is busy or exceeds the export selection limit. Retry when recording has settled.";
constexpr const char* referencesUnavailableText =
    "Selected reference audio is still unavailable. Retry after it downloads, or turn that reference off.";
constexpr const char* referencesChangedText =
    "The reference selection or mix changed while preparing. Retry to export the new selection.";
constexpr const char* referencesLostText = "Reference access changed while preparing. Retry after restoring access.";
constexpr const char* storeBusyText =
    "Selected audio remained busy. The previous export was preserved; retry when recording has settled.";
constexpr const char* versionGoneText =
    "A selected audio version is no longer retained. Retry to export the current selection.";
constexpr const char* pinFailedText = "Could not prepare selected audio for export.";
constexpr const char* badDuplicateText = "Invalid duplicate-source descriptor. The previous export was preserved.";
constexpr const char* decodeFailedText =
    "A selected recording could not decode completely. The previous export was preserved.";
constexpr const char* verifyFailedText = "Could not verify the rendered mix. The previous export was preserved.";
constexpr const char* hashFailedText = "Could not read the complete rendered mix. The previous export was preserved.";
constexpr const char* manifestFailedText = "Could not save the export manifest. The previous export was preserved.";
constexpr const char* publishFailedText = "Could not publish the mix. The previous export was preserved.";
constexpr const char* genericFailureText = "Export failed";
constexpr const char* referenceStatusText = "Preparing selected reference audio...";
constexpr const char* selectionStatusText = "Preparing selected audio...";
constexpr const char* renderStatusText = "Rendering mix...";
// playsTheOwnLane compares a reference lane's gain with this value exactly; any other gain keeps
// the own lane audible.
constexpr float duplicateTestGain = 0.8f;
constexpr int tempDeleteAttempts = 5;
constexpr int tempDeleteRetryMs = 50;
constexpr int manifestDecimals = 15;

// NaN and infinity become 120, since clamp would let NaN through.
double clampTempo (double bpm) noexcept
{
    return std::isfinite (bpm) ? std::clamp (bpm, ExportService::minBpm, ExportService::maxBpm) : 120.0;
}

// Compares the payload as well as the hash, so two chunks with equal hashes but different data do
// not count as the same.
bool sameChunk (const engine::Chunk& a, const engine::Chunk& b) noexcept
{
    return a.key == b.key && a.contentHash == b.contentHash && a.frames == b.frames &&
           a.silenceMarker == b.silenceMarker && a.lossless == b.lossless && a.payload == b.payload;
}

// Written as text because many JSON readers hold numbers as doubles and would round a 64-bit hash.
// The cast keeps the bits, so a hash with its top bit set does not turn into a negative number.
juce::String hexOf (std::uint64_t value)
{
    return juce::String::toHexString (static_cast<juce::int64> (value));
}

// Sleeps 50 ms after each failed try, at most 250 ms over five tries, then gives up without
// reporting it. A file that is already gone costs nothing.
void deleteWithRetries (const juce::File& file)
{
    for (int attempt = 0; attempt < tempDeleteAttempts && file.existsAsFile(); ++attempt)
    {
        if (file.deleteFile())
            return;
        std::this_thread::sleep_for (std::chrono::milliseconds (tempDeleteRetryMs));
    }
}

// Without edits the chunk is listed as unmoved and visible. The returned var takes ownership of
// the row.
juce::var chunkRow (const engine::Chunk& chunk, const engine::ClipEdits* edits)
{
    auto* row = new juce::DynamicObject();
    row->setProperty ("peerId", static_cast<juce::int64> (chunk.key.peer));
    row->setProperty ("streamId", static_cast<int> (chunk.key.streamId));
    row->setProperty ("tickStart", chunk.key.tickStart);
    row->setProperty ("tickEnd", chunk.key.tickEnd);
    row->setProperty ("contentHash", hexOf (chunk.contentHash));
    row->setProperty ("silent", chunk.silenceMarker);
    row->setProperty ("lossless", chunk.lossless);
    row->setProperty ("offsetTicks", edits != nullptr ? edits->offsetOf (chunk.key) : 0);
    row->setProperty ("hidden", edits != nullptr && edits->isHidden (chunk.key));
    return juce::var (row);
}

} // namespace

//==============================================================================================================
// The worker.

struct ExportService::MixJob
{
    // Weak, so the job does not keep the service alive; posting goes through this reference.
    juce::WeakReference<ExportService> service;
    std::shared_ptr<std::atomic<bool>> cancel;
    juce::File target;
    double bpm = 120.0;
    double sampleRate = defaultSampleRate;
    MixScope scope = MixScope::sessionOnly;
    // mixers, chunkSets and selections are parallel: index i is the same lane in each, and index 0
    // is the own live lane. After launch the worker is the one that changes them.
    std::shared_ptr<MixdownSources> sources;
    // Called on the worker by awaitReferences, after prepareSources has already called the same
    // function once for the request.
    std::function<MixdownSources (double, const MixdownSources&)> prepareReferences;
    std::shared_ptr<Progress> progress;
    std::shared_ptr<Done> done;
    std::shared_ptr<Status> status;
    // A plain pointer into the service, which must therefore still exist when run() does its
    // decrement.
    std::atomic<int>* liveWorkers = nullptr;
    // Returns milliseconds; both waits, for references and for busy stores, measure their limits
    // with it.
    Clock clock;

    /** The working result; a stage that ends the export says so by returning false. */
    engine::MixExporter::RenderResult result;

    // Entry point of the worker. An exception becomes a plain failure, with partial results
    // dropped, because one that left the thread would end the host process.
    void run()
    {
        ExportOutcome outcome;

        try
        {
            outcome = produce();
        }
        catch (const std::exception& e)
        {
            engine::logToDiagnostics (juce::String ("ExportService: mix worker threw ") + e.what() +
                                      " (suppressed to avoid std::terminate)");
            outcome = {};
            outcome.error = genericFailureText;
        }
        catch (...)
        {
            engine::logToDiagnostics ("ExportService: mix worker threw (suppressed to avoid std::terminate)");
            outcome = {};
            outcome.error = genericFailureText;
        }

        // The mixers, frozen chunks and kept stores go before the caller hears the outcome.
        sources.reset();
        postOutcome (service, done, outcome);
        // Last on purpose: nothing of the service may be used once the count has dropped.
        liveWorkers->fetch_sub (1);
    }

private:
    bool cancelled() const { return cancel->load(); }

    // Returns false so that a stage can record the error and stop in one statement.
    bool fail (const juce::String& text)
    {
        result.ok = false;
        result.error = text;
        return false;
    }

    // Returns true when the stage must stop, the opposite sense of fail(). It also marks the
    // result as cancelled, so outcomeFrom reports a cancel and not an error.
    bool stopIfCancelled()
    {
        if (! cancelled())
            return false;
        result.ok = false;
        result.cancelled = true;
        return true;
    }

    // Renders to a temporary file and moves it over the target only in finish(), so a failure or
    // cancel before that point leaves the earlier export in place.
    ExportOutcome produce()
    {
        const auto extension = target.getFileExtension();
        const bool flac = extension.equalsIgnoreCase (".flac");
        // One id ties the temporary file, the manifest's name and the exportId inside the manifest
        // together, and keeps the names of two exports apart.
        const auto exportId = juce::Uuid().toString().removeCharacters ("-").toLowerCase();
        // Placed beside the target so that the final step can normally be a rename within one
        // volume.
        const auto temporary = target.getSiblingFile (".tv-mix-" + exportId + ".tmp");
        const auto manifest = target.getSiblingFile ("mix-" + exportId + ".json");
        juce::File published;

        // The order matters. Duplicates can be compared only once the chunks are copied, and the
        // own lane must be silenced before checkDecoding, which skips silenced lanes. The first
        // stage that returns false has already filled in result.
        if (awaitReferences() && copySelections() && silenceDuplicates() && checkDecoding())
        {
            postStatus (service, status, renderStatusText);
            render (temporary, flac);
            if (result.ok && ! result.nothingToRender)
                published = finish (temporary, manifest, exportId);
        }

        // Reached after success, failure and cancel alike. After a successful rename the file no
        // longer exists under this name and the call does nothing.
        deleteWithRetries (temporary);
        return outcomeFrom (published);
    }

    // Cancel is tested before failure because stopIfCancelled() also sets ok to false. finish()
    // can still turn a good render into a failure, which is why result is read here and not
    // straight after render().
    ExportOutcome outcomeFrom (const juce::File& manifest) const
    {
        ExportOutcome outcome;

        if (result.cancelled)
        {
            outcome.cancelled = true;
            return outcome;
        }

        if (! result.ok)
        {
            outcome.error = result.error.isNotEmpty() ? result.error : juce::String (genericFailureText);
            return outcome;
        }

        outcome.ok = true;

        if (result.nothingToRender)
        {
            outcome.nothingToExport = true;
            return outcome;
        }

        outcome.levelMatched = result.levelMatched;
        outcome.truncated = result.truncated;
        outcome.manifestFile = manifest;

        if (result.truncated)
            engine::logToDiagnostics (
                "ExportService: mix TRUNCATED at the 1 h cap - wrote " + juce::String (result.samplesWritten) + " of " +
                juce::String (result.totalSamples) + " samples (check the peer timeline offsets)");
        return outcome;
    }

    /** Waits (at most 30 s) for reference audio still pending at the request, then merges it. */
    bool awaitReferences()
    {
        // Nothing was pending at the request, so the references merged then, if there were any,
        // are used as they are.
        if (! sources->referencesPending)
            return true;

        postStatus (service, status, referenceStatusText);
        const auto start = clock();

        for (;;)
        {
            // Tested before the time limit, so a cancel that comes as the wait runs out is
            // reported as a cancel.
            if (stopIfCancelled())
                return false;
            if (clock() - start >= sourceWaitMs)
                return fail (referencesUnavailableText);

            // Without a callback the result is empty; its missing signature then fails the last
            // comparison below.
            auto prepared = prepareReferences ? prepareReferences (sampleRate, *sources) : MixdownSources {};

            // A different signature means that the user's choice has changed since the request. An
            // empty one is let through here, because the references may still be pending, and is
            // judged after the wait.
            if (prepared.referenceSignature.isNotEmpty() && prepared.referenceSignature != sources->referenceSignature)
                return fail (referencesChangedText);

            // Tested before the error, since a pending answer can carry an error text as well, and
            // that must not end the wait.
            if (prepared.referencesPending)
            {
                std::this_thread::sleep_for (std::chrono::milliseconds (retryPauseMs));
                continue;
            }

            if (prepared.error.isNotEmpty())
                return fail (prepared.error);

            // Here the signatures can differ only if the new one is empty, since any other
            // difference has already returned.
            if (prepared.referenceSignature != sources->referenceSignature)
                return fail (referencesLostText);

            // The error noted at the request described the pending state, so it is cleared along
            // with the flag once the references are in.
            sources->merge (std::move (prepared));
            sources->referencesPending = false;
            sources->error.clear();
            return true;
        }
    }

    /** Copies every selected version out of its store, one chunk per lock hold, and pins it on its mixer. */
    bool copySelections()
    {
        postStatus (service, status, selectionStatusText);
        // One deadline for all lanes together, not one for each chunk.
        const auto deadline = clock() + sourceWaitMs;

        for (std::size_t i = 0; i < sources->selections.size(); ++i)
        {
            const auto& selection = sources->selections[i];
            // Lanes that came with their chunks, such as those from a frozen snapshot, have no
            // store here and keep the chunk set they already hold.
            if (selection.store == nullptr)
                continue;

            auto copied = std::make_shared<std::vector<engine::Chunk>>();
            copied->reserve (selection.refs.size());

            for (const auto& row : selection.refs)
            {
                engine::Chunk copy;
                // Starts as busy so that the loop runs at least once.
                int copiedStatus = engine::ChunkStore::versionBusy;

                while (copiedStatus == engine::ChunkStore::versionBusy)
                {
                    if (stopIfCancelled())
                        return false;

                    copiedStatus = selection.store->copyExportVersion (row, copy);

                    if (copiedStatus == engine::ChunkStore::versionBusy)
                    {
                        // Looked at only after a busy answer, so copies that succeed at once may
                        // go on past the deadline.
                        if (clock() > deadline)
                            return fail (storeBusyText);
                        std::this_thread::sleep_for (std::chrono::milliseconds (retryPauseMs));
                    }
                }

                // The version picked at the request is required. A newer one is not taken in its
                // place, because the export would then mix different moments of the session.
                if (copiedStatus != engine::ChunkStore::versionCopied)
                    return fail (versionGoneText);

                copied->push_back (std::move (copy));
            }

            auto& mixer = *sources->mixers[i];
            // Installing a set under a mixer whose own thread is running could race with that
            // thread, so the export stops instead.
            if (mixer.isThreadRunning())
                return fail (pinFailedText);

            const auto edits = mixer.getClipEdits();
            mixer.setClipEdits (edits);
            // The mixer and chunkSets[i] share one vector from here on, so the decoding check and
            // the manifest describe the same chunks that the mixer was given.
            mixer.installPinnedSet (copied, edits, bpm, mixer.crossfadeMs.load());
            sources->chunkSets[i] = std::move (copied);
        }

        return true;
    }

    /** A reference take that repeats the own live lane exactly silences the own lane, so it is heard once. */
    bool silenceDuplicates()
    {
        auto& s = *sources;
        // The first entry is the own live lane because prepareSources adds it before the others.
        if (s.chunkSets.empty() || s.chunkSets.front() == nullptr)
            return true;

        const auto& own = *s.chunkSets.front();

        for (const auto& duplicate : s.duplicateSources)
        {
            // An index outside the lanes fails the whole export instead of being passed over,
            // unlike a duplicate that merely does not match.
            if (duplicate.sourceIndex >= s.chunkSets.size() || duplicate.sourceIndex >= s.mixers.size())
                return fail (badDuplicateText);

            const auto index = static_cast<std::size_t> (duplicate.sourceIndex);
            // Cheap tests first: any of these already rules out a match, and the chunk comparison
            // below reads whole payloads.
            if (own.empty() || s.chunkSets[index] == nullptr || duplicate.expectedChunks == nullptr ||
                own.size() != duplicate.expectedChunks->size() || ! playsTheOwnLane (index))
                continue;

            // First comparison: the own lane must still equal, chunk by chunk and in order, the
            // list recorded with the duplicate. One chunk recorded since then makes the sizes or
            // the contents differ, and both lanes stay audible.
            bool expected = true;
            for (std::size_t k = 0; k < own.size() && expected; ++k)
            {
                if (stopIfCancelled())
                    return false;
                expected = sameChunk (own[k], (*duplicate.expectedChunks)[k]);
            }
            if (! expected)
                continue;

            // Second comparison: each own chunk must be found by key in the reference lane, in
            // whatever order. The reference may hold further chunks; with own chunks A and B and
            // reference chunks B, C and A, the own lane is still silenced.
            const auto& theirs = *s.chunkSets[index];
            bool found = true;
            for (const auto& chunk : own)
            {
                if (stopIfCancelled())
                    return false;
                const auto match = std::find_if (theirs.begin(), theirs.end(),
                                                 [&chunk] (const engine::Chunk& c) { return c.key == chunk.key; });
                found = found && match != theirs.end() && sameChunk (*match, chunk);
            }

            // The own lane is silenced, not removed: it keeps index 0, and the manifest lists it
            // with silenced set.
            if (found)
                s.mixers.front()->soloSilenced = true;
        }

        return true;
    }

    /** Whether the reference lane at `index` plays the own live lane's audio where the own lane plays it: the
        reference lane at the lanes' defaults (as the pinned lane plays), the own lane neither moved nor edited.
        The own lane's gain does not matter: it steps aside at any level, as the receive lane does for the pinned
        lane while the window plays, so the take is heard once, at the reference lane's level. */
    bool playsTheOwnLane (std::size_t index) const
    {
        const auto& s = *sources;
        const auto own = s.mixers.front()->mixSettings();
        // mixSettings() is read again on each call, so a lane silenced for an earlier duplicate
        // shows up as such.
        const auto reference = s.mixers[index]->mixSettings();
        // A lane index beyond the end of pinnedFromSnapshot counts as not frozen.
        const auto fromSnapshot = [&s] (std::size_t i)
        { return i < s.pinnedFromSnapshot.size() && s.pinnedFromSnapshot[i]; };
        const bool referencePlain = reference.gain == duplicateTestGain && ! reference.muted &&
                                    ! reference.soloSilenced && reference.offsetBeats == 0.0 &&
                                    engine::hasNoEdits (reference.edits.get());
        const bool ownInPlace = own.offsetBeats == 0.0 && engine::hasNoEdits (own.edits.get());
        // A lane frozen from a snapshot carries its own tempo and crossfade, so equal chunks would
        // not prove equal sound. Unequal crossfades rule a match out for the same reason.
        return referencePlain && ownInPlace && ! fromSnapshot (0) && ! fromSnapshot (index) &&
               own.crossfadeMs == reference.crossfadeMs;
    }

    /** Every audible chunk of every audible lane must decode completely before anything is rendered. */
    bool checkDecoding()
    {
        engine::ChunkPayloadSet codecs;
        engine::FlacAudioChunkPayload lossless;

        for (std::size_t i = 0; i < sources->mixers.size(); ++i)
        {
            const auto& set = sources->chunkSets[i];
            const auto settings = sources->mixers[i]->mixSettings();
            // The negated test also skips a NaN gain, which a plain comparison with zero or less
            // would let through.
            if (set == nullptr || settings.muted || settings.soloSilenced || ! (settings.gain > 0.0f))
                continue;

            for (const auto& chunk : *set)
            {
                // Skips what adds no sound: silence markers, chunks of other stream types and
                // chunks the edits hide. A damaged chunk that is hidden therefore does not block
                // the export.
                if (chunk.silenceMarker || chunk.key.streamType != engine::streamTypeByte (engine::StreamType::audio) ||
                    (settings.edits != nullptr && settings.edits->isHidden (chunk.key)))
                    continue;

                if (stopIfCancelled())
                    return false;

                // The lossless flag picks the FLAC decoder; otherwise the stream type does. A type
                // without a decoder fails the export.
                engine::ChunkPayload* codec = chunk.lossless ? &lossless : codecs.forType (chunk.key.streamType);
                if (codec == nullptr || ! codec->validate (chunk))
                    return fail (decodeFailedText);

                // Clears what the previous chunk left in the shared decoder, so each chunk is
                // judged on its own.
                codec->resetDecoder();
                const auto keepGoing = cancel;
                // The decoded audio is thrown away. The callback returns false on a cancel, which
                // makes decodeAll fail too, so the cancel is ruled out before the chunk is blamed.
                if (! codec->decodeAll (chunk, [keepGoing] (const juce::AudioBuffer<float>&, int)
                                        { return ! keepGoing->load(); }))
                    return stopIfCancelled() ? false : fail (decodeFailedText);

                if (stopIfCancelled())
                    return false;
            }
        }

        return true;
    }

    // Replaces result as a whole, so the earlier stages must have succeeded before this runs. The
    // list borrows the mixers, which sources keeps alive until run() resets it.
    void render (const juce::File& temporary, bool flac)
    {
        std::vector<engine::MixExporter::Source> list;
        for (auto& mixer : sources->mixers)
            list.push_back ({ mixer.get() });

        const auto weak = service;
        const auto progressCallback = progress;
        const auto cancelFlag = cancel;
        result = engine::MixExporter::renderSessionToFile (
            list, bpm, sampleRate, temporary, flac,
            [weak, progressCallback] (double value) { postProgress (weak, progressCallback, value); },
            [cancelFlag] { return cancelFlag->load(); });
    }

    /** Hashes the rendered file, writes the manifest and moves the mix over the target; the manifest on
        success, else an empty file with the result saying why. */
    juce::File finish (const juce::File& temporary, const juce::File& manifest, const juce::String& exportId)
    {
        // The steps run in a fixed order: hash, manifest, publish. A published mix therefore has
        // its manifest beside it, and the digest was taken from the very file that is moved.
        if (stopIfCancelled())
            return {};

        juce::String digest;
        if (! hashFile (temporary, digest))
            return {};

        const auto text = juce::JSON::toString (manifestOf (exportId, digest), false, manifestDecimals);
        const auto utf8 = text.toStdString();

        if (! engine::writeFileAtomically (manifest, utf8.data(), utf8.size()))
        {
            fail (manifestFailedText);
            return {};
        }

        // The last point at which a cancel stops the export. The manifest is already on disk and
        // would describe a mix that was not published, so it is removed.
        if (stopIfCancelled())
        {
            manifest.deleteFile();
            return {};
        }

        // Set by renameFile when the two paths lie on different volumes. Only then is the slower
        // replacement tried; any other rename error counts as a failure.
        bool crossDevice = false;
        const bool moved = temporary == target || engine::renameFile (temporary, target, crossDevice) ||
                           (crossDevice && engine::replaceFileAcrossDevices (temporary, target));

        if (! moved)
        {
            // The manifest goes for this reason too: the target does not hold the audio it
            // describes.
            manifest.deleteFile();
            if (! stopIfCancelled())
                fail (publishFailedText);
            return {};
        }

        return manifest;
    }

    bool hashFile (const juce::File& file, juce::String& digest)
    {
        juce::FileInputStream in (file);
        if (! in.openedOk() || in.getStatus().failed())
            return fail (verifyFailedText);

        const auto total = in.getTotalLength();
        juce::String hex;
        // The position must equal the length read at the start, so a read that ends early cannot
        // pass off the digest of a partial file as complete.
        if (! engine::Sha256::hexOfStream (in, total, hex) || in.getStatus().failed() || in.getPosition() != total)
            return fail (hashFailedText);

        digest = hex;
        return true;
    }

    juce::var manifestOf (const juce::String& exportId, const juce::String& digest) const
    {
        auto* root = new juce::DynamicObject();
        // scope and the lane list record what was asked for and what went in, while samples,
        // firstSample, appliedGain and truncated come from the finished render.
        root->setProperty ("schema", 1);
        root->setProperty ("exportId", exportId);
        root->setProperty ("audioFile", target.getFileName());
        root->setProperty ("audioSha256", digest);
        root->setProperty ("scope", scopeText (scope));
        root->setProperty ("sampleRate", sampleRate);
        root->setProperty ("bpm", bpm);
        root->setProperty ("samples", static_cast<juce::int64> (result.samplesWritten));
        root->setProperty ("firstSample", static_cast<juce::int64> (result.firstSample));
        root->setProperty ("appliedGain", static_cast<double> (result.appliedGain));
        root->setProperty ("truncated", result.truncated);
        root->setProperty ("references", sources->references);

        juce::Array<juce::var> lanes;
        // Muted and silenced lanes are listed as well, so a lane's position here equals its index
        // in sources.
        for (std::size_t i = 0; i < sources->mixers.size(); ++i)
        {
            const auto settings = sources->mixers[i]->mixSettings();
            auto* lane = new juce::DynamicObject();
            lane->setProperty ("gain", static_cast<double> (settings.gain));
            lane->setProperty ("muted", settings.muted);
            lane->setProperty ("silenced", settings.soloSilenced);
            lane->setProperty ("offsetBeats", settings.offsetBeats);
            lane->setProperty ("crossfadeMs", static_cast<double> (settings.crossfadeMs));

            juce::Array<juce::var> chunks;
            // A lane without a chunk set gets an empty list.
            if (const auto& set = sources->chunkSets[i])
                for (const auto& chunk : *set)
                    chunks.add (chunkRow (chunk, settings.edits.get()));
            lane->setProperty ("chunks", chunks);
            lanes.add (juce::var (lane));
        }
        root->setProperty ("lanes", lanes);
        return juce::var (root);
    }
};

//==============================================================================================================
// The message-thread half.

void ExportService::exportSessionMix (const juce::File& target, Progress progress, Done done, MixScope scope,
                                      Status status)
{
    // Holds done by reference, so it may be used only before done is moved into the job further
    // down.
    const auto refuse = [&done] (const juce::String& text)
    {
        if (done)
        {
            ExportOutcome outcome;
            outcome.error = text;
            done (outcome);
        }
    };

    bool expected = false;
    if (! exportRunning.compare_exchange_strong (expected, true))
    {
        refuse (busyText);
        return;
    }

    // Follows the claim so that a refused request cannot undo a cancel meant for the running
    // export.
    cancelRequested->store (false);

    const double hostRate = processor.getSampleRate();
    const double sampleRate = hostRate > 0.0 && std::isfinite (hostRate) ? hostRate : defaultSampleRate;
    auto sources = prepareSources (scope, sampleRate);

    // An error ends the request at once unless it only says that references are pending and a
    // signature is there to compare with. In that case the worker starts and awaitReferences does
    // the waiting.
    if (sources->error.isNotEmpty() && (! sources->referencesPending || sources->referenceSignature.isEmpty()))
    {
        // Released before the callback, so done may start a new export straight away.
        exportRunning.store (false);
        refuse (sources->error);
        return;
    }

    auto job = std::make_shared<MixJob>();
    job->service = this;
    job->cancel = cancelRequested;
    job->target = target;
    // Read before sources is moved into the job three lines on; after that the local pointer is
    // null.
    job->bpm = sources->bpm;
    job->sampleRate = sampleRate;
    job->scope = scope;
    job->sources = std::move (sources);
    job->prepareReferences = prepareReferenceMixdown;
    job->progress = std::make_shared<Progress> (std::move (progress));
    job->done = std::make_shared<Done> (std::move (done));
    job->status = std::make_shared<Status> (std::move (status));
    job->liveWorkers = &liveWorkers;
    job->clock = clock;

    // done now belongs to the job, so the path for a failed launch reaches it through this shared
    // pointer.
    const auto doneCopy = job->done;
    if (! launch ([job] { job->run(); }))
    {
        exportRunning.store (false);
        if (*doneCopy)
        {
            ExportOutcome outcome;
            outcome.error = launchFailedText;
            (*doneCopy) (outcome);
        }
    }
}

// Builds the lanes in a fixed order: own live lane, imported lanes, peer lanes, then references.
// silenceDuplicates relies on the own lane being first. A lane that fails sets error while the
// loops go on; the caller then refuses the export.
std::shared_ptr<ExportService::MixdownSources> ExportService::prepareSources (MixScope scope, double sampleRate)
{
    auto sources = std::make_shared<MixdownSources>();
    sources->bpm = clampTempo (readHostSnapshot (transport).bpm);
    // Makes addMixdownSource note which chunk versions are wanted without copying them;
    // copySelections does the copying on the worker.
    sources->deferredSelection = true;

    if (auto* own = addMixdownSource (*sources, ownStore, 0, ownMixer.renderSnapshot(), 0, sampleRate))
    {
        // The callback's gain replaces the one in the snapshot, and without a callback the lane
        // plays at full level. A gain of 0 or NaN silences it: NaN becomes 0 and also fails the
        // test for greater than 0.
        const float gain = ownLaneGain ? ownLaneGain() : 1.0f;
        own->gain = std::isfinite (gain) ? std::clamp (gain, 0.0f, 1.0f) : 0.0f;
        own->soloSilenced = ownLaneGain ? ! (gain > 0.0f) : false;
        own->muted = false;
        own->soloed = false;
    }

    // Imported lanes live in the own store under peer 0 and differ from the live lane by their
    // stream id.
    if (importedLaneSnapshots)
        for (const auto& lane : importedLaneSnapshots())
            addMixdownSource (*sources, ownStore, 0, lane.snapshot, lane.streamId, sampleRate);

    for (const auto& lane : collectPeerMixdownLanes())
    {
        if (lane.store == nullptr)
            continue;

        const auto peer = static_cast<std::uint32_t> (lane.slot);
        bool added = addMixdownSource (*sources, *lane.store, peer, lane.mainSnapshot, 0, sampleRate) != nullptr;
        // The call stands to the left of the ||, so it runs for each stream; with added first, the
        // streams after a success would be skipped.
        for (const auto& stream : lane.streams)
            added = addMixdownSource (*sources, *lane.store, peer, stream.snapshot, stream.streamId, sampleRate) !=
                        nullptr ||
                    added;
        // The mixers hold plain pointers to the store, so it is kept here for as long as they
        // exist.
        if (added)
            sources->stores.push_back (lane.store);
    }

    // Skipped after a lane error, which also keeps that error from being replaced by one about
    // references.
    if (sources->error.isEmpty() && scope == MixScope::withAudibleReferences && prepareReferenceMixdown)
    {
        auto references = prepareReferenceMixdown (sampleRate, *sources);
        // Taken over even when the references have failed, because the worker needs it to tell
        // whether the selection has changed while it waits.
        sources->referenceSignature = references.referenceSignature;

        if (references.error.isEmpty())
        {
            sources->merge (std::move (references));
        }
        else
        {
            sources->error = references.error;
            sources->referencesPending = references.referencesPending;
        }
    }

    return sources;
}

// Returns a pointer that sources owns, or null with sources.error set. A failure adds nothing to
// the vectors, so they stay in step. The pointer stays valid as more lanes are added, since the
// vector moves the owning pointers and not the mixers.
engine::PlaybackMixer* ExportService::addMixdownSource (MixdownSources& sources, engine::ChunkStore& store,
                                                        std::uint32_t peer,
                                                        const engine::PlaybackMixer::RenderSnapshot& snapshot,
                                                        std::uint16_t streamId, double sampleRate)
{
    auto mixer = std::make_unique<engine::PlaybackMixer> (&store, &transport);

    if (! mixer->prepare (peer, streamId, engine::streamTypeByte (engine::StreamType::audio), sampleRate))
    {
        sources.error = sourcePrepareFailedText;
        return nullptr;
    }

    // Values that are not finite get a fallback before the clamp, which would pass NaN on: the
    // default crossfade here, gain 0 and offset 0 below.
    const auto crossfade = std::isfinite (snapshot.crossfadeMs)
                               ? std::clamp (snapshot.crossfadeMs, 0.0f, maxCrossfadeMs)
                               : engine::PlaybackMixer::defaultCrossfadeMs;
    mixer->crossfadeMs = crossfade;
    mixer->gain = std::isfinite (snapshot.gain) ? std::clamp (snapshot.gain, 0.0f, 1.0f) : 0.0f;
    mixer->muted = snapshot.muted;
    mixer->soloed = snapshot.soloed;
    mixer->soloSilenced = snapshot.soloSilenced;
    mixer->offsetBeats = std::isfinite (snapshot.offsetBeats)
                             ? std::clamp (snapshot.offsetBeats, -offsetLimitBeats, offsetLimitBeats)
                             : 0.0;
    mixer->setClipEdits (snapshot.edits);

    MixdownSources::Selection selection;
    std::shared_ptr<const std::vector<engine::Chunk>> chunkSet;
    // A frozen lane needs its chunks as well; without them it is handled like a live one.
    const bool fromSnapshot = snapshot.frozen && snapshot.chunks != nullptr;

    if (fromSnapshot)
    {
        const auto frozenCrossfade = std::isfinite (snapshot.frozenCrossfadeMs)
                                         ? std::clamp (snapshot.frozenCrossfadeMs, 0.0f, maxCrossfadeMs)
                                         : engine::PlaybackMixer::defaultCrossfadeMs;
        // Uses the tempo and crossfade it was frozen with, not the session's, so the lane sounds
        // as it did in the window.
        mixer->installPinnedSet (snapshot.chunks, snapshot.edits, snapshot.bpm, frozenCrossfade);
        chunkSet = snapshot.chunks;
    }
    else if (! sources.deferredSelection)
    {
        chunkSet = mixer->pinChunkSet (sources.bpm);
    }
    else
    {
        // Collects references to versions, not audio, which keeps the work on the message thread
        // small. Any answer but selectionCollected refuses the lane.
        const auto status = store.collectExportSelection (peer, streamId, false, selection.refs);
        if (status != engine::ChunkStore::selectionCollected)
        {
            sources.error = selectionRefusedText;
            return nullptr;
        }
        // A store set here is the sign by which copySelections knows that this lane still has to
        // be copied.
        selection.store = &store;
    }

    // The four vectors grow together, after the last possible failure, which keeps one index valid
    // for all of them.
    sources.selections.push_back (std::move (selection));
    sources.chunkSets.push_back (std::move (chunkSet));
    sources.pinnedFromSnapshot.push_back (fromSnapshot);
    sources.mixers.push_back (std::move (mixer));
    return sources.mixers.back().get();
}

// Takes snapshots inside withSlot and leaves building mixers to the caller, so little is done
// while a slot is held. Slots count from 1; peer 0 stands for the own store.
std::vector<ExportService::PeerMixdownLane> ExportService::collectPeerMixdownLanes()
{
    std::vector<PeerMixdownLane> lanes;

    for (int slot = 1; slot <= PeerSlotTable::slotCount; ++slot)
    {
        peerSlots.withSlot (slot,
                            [&lanes, slot] (engine::PeerSlot& peer)
                            {
                                if (peer.store == nullptr)
                                    return;

                                PeerMixdownLane lane;
                                lane.slot = slot;
                                lane.name = peer.helloName;
                                lane.store = peer.store;
                                if (peer.mainMixer != nullptr)
                                {
                                    lane.mainSnapshot = peer.mainMixer->renderSnapshot();
                                }
                                else
                                {
                                    // Without a main mixer there are no settings to copy, so the
                                    // peer's main stream goes in at full level.
                                    lane.mainSnapshot.gain = 1.0f;
                                }

                                // Streams that are excluded, have no mixer or carry something
                                // other than audio are left out; the rest become lanes of their
                                // own beside the main stream.
                                for (const auto& stream : peer.streamMixers)
                                    if (stream.mixer != nullptr && stream.excluded == 0 &&
                                        stream.mixer->getTargetStreamType() ==
                                            engine::streamTypeByte (engine::StreamType::audio))
                                        lane.streams.push_back ({ stream.streamId, stream.mixer->renderSnapshot() });

                                lanes.push_back (std::move (lane));
                            });
    }

    return lanes;
}

} // namespace kestrove::rewrite
