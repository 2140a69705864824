// The cache export: every take the instance holds, decoded out of the chunk payloads into a plain folder with
// one stem per lane, a manifest and a README. The worker touches the stores only per key through
// getWithVersions, so capture and reception go on while it runs. A current take is decoded once: the stem's
// render decodes it as playback does, and when that decode is the one the take's own file needs, the file is
// written from it while the stem renders and published in its turn in the take phase.

#include "export/CacheExportNames.h"
#include "export/ExportService.h"

#include "engine/chunks/FlacAudioChunkPayload.h"
#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/FileHelpers.h"
#include "engine/foundation/OrderedWriteQueue.h"
#include "engine/playback/MixExporter.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <memory>
#include <optional>

namespace kestrove::rewrite
{

namespace
{

constexpr double takeSampleRate = 48000.0;
constexpr int takeChannels = 2;
constexpr int framesPerRecord = 960;
constexpr int takeProgressEvery = 16;
constexpr const char* laneFallback = "lane";
constexpr const char* genericCacheFailureText = "The cache export failed unexpectedly.";

/** UTF-8 without a byte-order mark, every line feed written as CR LF, through a temporary sibling that replaces
    the file only once it holds the whole text. juce::File::replaceWithText would publish a short or empty file
    when the disk fills, since it ignores the result of its writes. */
bool writeTextFile (const juce::File& file, const juce::String& text)
{
    juce::MemoryOutputStream bytes;
    bytes.writeText (text, false, false, "\r\n");
    return engine::writeFileAtomically (file, bytes.getData(), bytes.getDataSize());
}

bool contiguous (const engine::Chunk& previous, const engine::Chunk& next) noexcept
{
    return previous.lossless == next.lossless && previous.key.peer == next.key.peer &&
           previous.key.streamId == next.key.streamId && previous.key.streamType == next.key.streamType &&
           previous.key.tickEnd == next.key.tickStart;
}

} // namespace

struct ExportService::CacheLane
{
    int slot = 0;
    juce::String name;
    std::shared_ptr<engine::ChunkStore> storeKeepAlive;
    engine::ChunkStore* store = nullptr;
    std::vector<engine::Chunk::Key> keys;
    std::unique_ptr<engine::PlaybackMixer> mixer;
};

struct ExportService::CacheExportJob
{
    juce::WeakReference<ExportService> service;
    std::shared_ptr<std::atomic<bool>> cancel;
    juce::File folder;
    bool flac = true;
    double bpm = 120.0;
    double sampleRate = defaultSampleRate;
    int numerator = 4;
    int denominator = 4;
    bool timeSignatureReported = false;
    std::shared_ptr<std::vector<std::shared_ptr<CacheLane>>> lanes;
    std::shared_ptr<Progress> progress;
    std::shared_ptr<CacheDone> done;
    std::function<bool (engine::AudioChunkPayload&)> prepareOpus;
    std::atomic<int>* liveWorkers = nullptr;

    CacheExportOutcome outcome;

    void run()
    {
        try
        {
            produce();
        }
        catch (const std::exception& e)
        {
            engine::logToDiagnostics (juce::String ("ExportService: cache worker threw ") + e.what() +
                                      " (suppressed to avoid std::terminate)");
            fail (genericCacheFailureText);
        }
        catch (...)
        {
            engine::logToDiagnostics ("ExportService: cache worker threw (suppressed to avoid std::terminate)");
            fail (genericCacheFailureText);
        }

        // The mixers, key lists and peer stores go before the outcome is announced.
        lanes.reset();
        postCacheOutcome (service, done, outcome);
        liveWorkers->fetch_sub (1);
    }

private:
    struct TakeWrites
    {
        static constexpr int writers = 3;
        /** Written or queued files that wait to be published before the next take decodes; with the writers'
            queues this bounds the decoded takes held at once. */
        static constexpr std::size_t waitingLimit = 8;

        using Written = std::shared_ptr<juce::TemporaryFile>;

        struct Pending
        {
            juce::File file;
            std::future<Written> written;
        };

        TakeWrites()
        {
            for (int i = 0; i < writers; ++i)
                queues.push_back (std::make_unique<engine::OrderedWriteQueue> ("Tavorine Export Writer"));
        }

        std::vector<std::unique_ptr<engine::OrderedWriteQueue>> queues;
        std::deque<Pending> pending;
        std::size_t nextQueue = 0;
        int published = 0;
        bool failed = false;
        juce::File failedFile;
    };

    /** A current take as its stem's render decoded it, with what that decode was primed and continued with, and
        its file written from it under a temporary name. */
    struct StemDecode
    {
        std::uint64_t contentHash = 0;
        bool lossless = false;
        std::int32_t historyCount = 0;
        std::uint64_t primedWith = 0;
        bool continued = false;
        std::uint64_t nextHash = 0;
        bool nextLossless = false;
        engine::ChunkDecodeCounts counts;
        bool clean = false;
        std::future<TakeWrites::Written> written;
    };

    /** By lane index and key. */
    using StemDecodes = std::map<std::pair<std::size_t, engine::Chunk::Key>, StemDecode>;

    bool cancelled() const { return cancel->load(); }

    void fail (const juce::String& text)
    {
        outcome.ok = false;
        outcome.error = text;
    }

    void markCancelled() { outcome.cancelled = true; }

    void post (double value) { postProgress (service, progress, value); }

    void produce()
    {
        outcome.folder = folder;
        std::size_t totalKeys = 0;
        for (const auto& lane : *lanes)
            totalKeys += lane->keys.size();

        if (lanes->empty() || totalKeys == 0)
        {
            outcome.ok = true;
            outcome.nothingToExport = true;
            return;
        }

        const auto stems = folder.getChildFile ("stems");
        const auto chunks = folder.getChildFile ("chunks");
        engine::createDirectoryTree (stems);
        engine::createDirectoryTree (chunks);
        if (! folder.isDirectory() || ! stems.isDirectory() || ! chunks.isDirectory())
        {
            fail (folderFailedText + folder.getFullPathName());
            return;
        }

        const double total = static_cast<double> (lanes->size() + totalKeys);
        double doneCount = 0.0;
        // Both phases write take files: the stems' render those of the current takes it decodes, which the take
        // phase publishes in their turn instead of decoding them again.
        TakeWrites writes;
        StemDecodes stemDecodes;
        if (! writeStems (stems, chunks, total, doneCount, writes, stemDecodes))
            return;

        juce::String manifest = juce::String (cacheexport::manifestHeader) + "\n";
        if (! writeTakes (chunks, manifest, total, doneCount, totalKeys, writes, stemDecodes))
            return;

        const auto manifestFile = folder.getChildFile ("manifest.csv");
        if (! writeTextFile (manifestFile, manifest))
        {
            fail (writeFailedText + manifestFile.getFullPathName());
            return;
        }
        // A README that cannot be written does not fail the export; it is never published short either.
        const auto readme =
            cacheexport::buildCacheExportReadme (sampleRate, numerator, denominator, timeSignatureReported);
        writeTextFile (folder.getChildFile ("README.txt"), readme);

        outcome.ok = true;
        post (1.0);
    }

    bool writeStems (const juce::File& stems, const juce::File& chunksFolder, double total, double& doneCount,
                     TakeWrites& writes, StemDecodes& stemDecodes)
    {
        std::set<juce::String> stemNames;
        const auto extension = flac ? ".flac" : ".wav";

        for (std::size_t laneIndex = 0; laneIndex < lanes->size(); ++laneIndex)
        {
            const auto& lane = (*lanes)[laneIndex];
            if (cancelled())
            {
                markCancelled();
                return false;
            }

            if (lane->mixer != nullptr)
            {
                const auto file =
                    stems.getChildFile (cacheexport::uniqueExportName (stemNames, lane->name + "_audio") + extension);
                const double base = doneCount;
                // The take files' names are only known in the take phase: until then a file written from a stem
                // decode lives under a temporary name beside a stand-in for it.
                const auto standIn = chunksFolder.getChildFile (lane->name + extension);
                lane->mixer->onChunkDecoded = [this, laneIndex, standIn, &writes,
                                               &stemDecodes] (const engine::PlaybackMixer::DecodeReport& report)
                { keepStemDecode (laneIndex, report, standIn, writes, stemDecodes); };
                const auto result = engine::MixExporter::renderSessionToFile (
                    { engine::MixExporter::Source { lane->mixer.get() } }, bpm, sampleRate, file, flac,
                    [this, base, total] (double fraction) { post ((base + fraction) / total); },
                    [this] { return cancelled(); });
                lane->mixer->onChunkDecoded = nullptr;

                if (result.cancelled)
                {
                    markCancelled();
                    return false;
                }
                if (! result.ok && ! result.nothingToRender)
                {
                    fail (result.error.isNotEmpty() ? result.error : writeFailedText + file.getFullPathName());
                    return false;
                }
                if (result.ok && ! result.nothingToRender)
                    ++outcome.stemsWritten;
            }

            doneCount += 1.0;
            post (doneCount / total);
        }
        return true;
    }

    /** Encodes the takes' files and syncs them to the disk on several writer threads at once (each sync waits on
        the disk, which takes them side by side) while the next take decodes, and publishes them under their
        names in the order they were queued, on this thread. The first that fails ends the phase with that
        file's failure and nothing queued after it is published, as writes in line would. */
    bool writeTakes (const juce::File& chunksFolder, juce::String& manifest, double total, double& doneCount,
                     std::size_t totalKeys, TakeWrites& writes, StemDecodes& stemDecodes)
    {
        const bool produced = produceTakes (chunksFolder, manifest, total, doneCount, totalKeys, writes, stemDecodes);
        while (publishWritten (writes, true) && ! writes.pending.empty())
        {
        }
        for (auto& queue : writes.queues)
            queue->finish();
        // Takes queued after a failure, and files written from stem decodes that no take used: their temporary
        // files go with them.
        writes.pending.clear();
        stemDecodes.clear();

        outcome.takeFilesWritten = writes.published;
        if (! writes.failed)
            return produced;
        if (cancelled())
            markCancelled();
        else
            fail (writeFailedText + writes.failedFile.getFullPathName());
        return false;
    }

    /** Writes the file of a current take the stem's render decoded (on the render's thread, the mixer's bake mutex
        held); the writers' bounded queues hold the render back rather than let decoded takes pile up. */
    void keepStemDecode (std::size_t lane, const engine::PlaybackMixer::DecodeReport& report, const juce::File& standIn,
                         TakeWrites& writes, StemDecodes& stemDecodes)
    {
        const auto& chunk = report.stored;
        if (chunk.silenceMarker || chunk.key.streamType != engine::streamTypeByte (engine::StreamType::audio) ||
            report.counts.truncated || report.counts.decodedSamples < 1 || cancelled())
            return;

        // A later bake of the same render decodes the take from the same neighbours again.
        const auto [entry, added] = stemDecodes.try_emplace ({ lane, chunk.key });
        if (! added)
            return;

        auto& kept = entry->second;
        kept.contentHash = chunk.contentHash;
        kept.lossless = chunk.lossless;
        kept.historyCount = report.history.count;
        kept.primedWith = report.history.count > 0 ? report.history.contentHashes[0] : 0;
        kept.continued = report.next != nullptr;
        kept.nextHash = report.next != nullptr ? report.next->contentHash : 0;
        kept.nextLossless = report.next != nullptr && report.next->lossless;
        kept.counts = report.counts;
        kept.clean = report.whole;
        kept.written = startWrite (writes, std::make_shared<juce::AudioBuffer<float>> (report.audio), standIn);
    }

    /** Takes the stem's decode of a current take out of stemDecodes when it holds the very samples decodeTake
        would make: the same take, delivered whole into the room decodeTake gives it, primed with the same take
        and continued into the same one. */
    static std::optional<StemDecode> takeStemDecode (StemDecodes& stemDecodes, std::size_t lane,
                                                     const engine::ChunkPayload& codec, const engine::Chunk& take,
                                                     const engine::Chunk* primeWith, const engine::Chunk* continueWith,
                                                     int frames)
    {
        const auto found = stemDecodes.find ({ lane, take.key });
        if (found == stemDecodes.end())
            return std::nullopt;
        std::optional<StemDecode> kept (std::move (found->second));
        stemDecodes.erase (found);

        const int delay = codec.decoderDelay();
        if (kept->contentHash != take.contentHash || kept->lossless != take.lossless ||
            kept->counts.decodedSamples <= delay ||
            static_cast<std::int64_t> (kept->counts.decodedSamples) >
                static_cast<std::int64_t> (frames) * framesPerRecord)
            return std::nullopt;

        // The lossless decoder carries nothing from one take into the next (its priming does nothing), so only a
        // lossy take's priming has to match.
        if (! take.lossless &&
            ! (primeWith == nullptr ? kept->historyCount == 0
                                    : kept->historyCount == 1 && kept->primedWith == primeWith->contentHash))
            return std::nullopt;

        // Without a look-ahead nothing of the next take is appended.
        if (delay > 0 && ! (continueWith == nullptr ? kept->counts.continuation == 0
                                                    : kept->continued && kept->nextHash == continueWith->contentHash &&
                                                          kept->nextLossless == continueWith->lossless))
            return std::nullopt;

        return kept;
    }

    /** Publishes the written files at the front of the queue, in order; with wait, the first one after it is
        written. False once a file failed. */
    static bool publishWritten (TakeWrites& writes, bool wait)
    {
        while (! writes.failed && ! writes.pending.empty())
        {
            auto& front = writes.pending.front();
            if (! wait && front.written.wait_for (std::chrono::seconds (0)) != std::future_status::ready)
                break;
            wait = false;

            TakeWrites::Written written;
            try
            {
                written = front.written.get();
            }
            catch (const std::future_error&)
            {
                // The write threw and was dropped: a failed write.
            }

            if (written != nullptr && engine::MixExporter::publishTemporary (*written, front.file))
            {
                ++writes.published;
            }
            else
            {
                writes.failed = true;
                writes.failedFile = front.file;
            }
            writes.pending.pop_front();
        }
        return ! writes.failed;
    }

    /** Writes a take's file beside file under a temporary name on the next writer. A write its queue refused
        leaves a broken promise, which publishWritten takes for a failed write. */
    std::future<TakeWrites::Written> startWrite (TakeWrites& writes, std::shared_ptr<juce::AudioBuffer<float>> decoded,
                                                 const juce::File& file)
    {
        auto promise = std::make_shared<std::promise<TakeWrites::Written>>();
        auto written = promise->get_future();
        auto& queue = *writes.queues[writes.nextQueue++ % writes.queues.size()];
        // The write always succeeds as far as its queue knows: its own failure is the file it did not hand over.
        queue.push (
            [this, decoded, file, promise]
            {
                promise->set_value (engine::MixExporter::writeBufferToTemporary (file, *decoded, takeSampleRate, flac,
                                                                                 [this] { return cancelled(); }));
                return true;
            });
        return written;
    }

    /** Queues a take's written (or still writing) file for publishing under file, in order; false once a file
        failed. */
    static bool queuePublish (TakeWrites& writes, const juce::File& file, std::future<TakeWrites::Written> written)
    {
        if (! publishWritten (writes, false))
            return false;

        writes.pending.push_back ({ file, std::move (written) });
        return publishWritten (writes, writes.pending.size() > TakeWrites::waitingLimit);
    }

    bool produceTakes (const juce::File& chunksFolder, juce::String& manifest, double total, double& doneCount,
                       std::size_t totalKeys, TakeWrites& writes, StemDecodes& stemDecodes)
    {
        engine::AudioChunkPayload opus;
        engine::FlacAudioChunkPayload lossless;
        const bool opusReady = prepareOpus ? prepareOpus (opus) : opus.codecReady();
        std::set<juce::String> takeNames;
        std::size_t keysDone = 0;
        const auto extension = flac ? ".flac" : ".wav";

        for (std::size_t laneIndex = 0; laneIndex < lanes->size(); ++laneIndex)
        {
            const auto& lane = (*lanes)[laneIndex];
            std::optional<engine::Chunk> previous;
            // The next key's takes, read one key ahead: the current take's end comes from its successor's first
            // frame.
            std::vector<engine::Chunk> upcoming;
            bool haveUpcoming = false;

            for (std::size_t k = 0; k < lane->keys.size(); ++k)
            {
                const auto& key = lane->keys[k];
                if (cancelled())
                {
                    markCancelled();
                    return false;
                }
                if (lane->store == nullptr)
                    break;

                std::vector<engine::Chunk> versions;
                if (haveUpcoming)
                    versions.swap (upcoming);
                else if (! lane->store->getWithVersions (key, versions))
                    versions.clear();
                upcoming.clear();
                haveUpcoming = k + 1 < lane->keys.size();
                if (haveUpcoming && ! lane->store->getWithVersions (lane->keys[k + 1], upcoming))
                    upcoming.clear();
                if (versions.empty())
                    continue;

                const auto stream = cacheexport::streamLabel (key.streamType, key.streamId);
                const auto bar = cacheexport::barLabel (key.tickStart, numerator, denominator);
                auto base = cacheexport::sanitizeExportName (lane->name, laneFallback) + "_" + stream + "_" + bar;
                if (! takeNames.insert (base.toLowerCase()).second)
                    base = cacheexport::uniqueExportName (takeNames, base + "_" + juce::String (key.tickStart) + "-" +
                                                                         juce::String (key.tickEnd) + "t");

                for (std::size_t i = 0; i < versions.size(); ++i)
                {
                    const auto& take = versions[i];
                    juce::String fileName;
                    juce::String decode;
                    const bool audio = take.key.streamType == engine::streamTypeByte (engine::StreamType::audio);

                    if (audio && ! take.silenceMarker)
                    {
                        const auto name = base + (i == 0 ? juce::String() : ".v" + juce::String ((int) i)) + extension;
                        engine::ChunkPayload& codec = take.lossless ? static_cast<engine::ChunkPayload&> (lossless)
                                                                    : static_cast<engine::ChunkPayload&> (opus);
                        const bool usable = take.lossless || opusReady;
                        ++(take.lossless ? outcome.losslessTakes : outcome.opusTakes);
                        const auto primeWith =
                            i == 0 && previous.has_value() && contiguous (*previous, take) ? &*previous : nullptr;
                        const auto continueWith = i == 0 && ! upcoming.empty() && ! upcoming.front().silenceMarker &&
                                                          contiguous (take, upcoming.front())
                                                      ? &upcoming.front()
                                                      : nullptr;
                        bool written = false;
                        auto stemDecode = i == 0 && usable
                                              ? takeStemDecode (stemDecodes, laneIndex, codec, take, primeWith,
                                                                continueWith, codec.frameCount (take))
                                              : std::nullopt;
                        if (stemDecode.has_value())
                        {
                            if (! queuePublish (writes, chunksFolder.getChildFile (name),
                                                std::move (stemDecode->written)))
                                return false;
                            written = true;
                            decode = stemDecode->clean ? "clean" : "partial";
                        }
                        else if (! decodeTake (codec, usable, take, primeWith, continueWith,
                                               chunksFolder.getChildFile (name), decode, written, writes))
                            return false;
                        // Should its write fail, the export fails and this manifest is never written.
                        if (written)
                            fileName = name;
                        if (decode == "failed")
                            ++outcome.takesUndecodable;
                    }

                    appendRow (manifest, fileName, lane->name, stream, (int) i, bar, take, decode);
                }

                const auto& current = versions.front();
                if (current.key.streamType == engine::streamTypeByte (engine::StreamType::audio) &&
                    ! current.silenceMarker)
                    previous = current;
                else
                    previous.reset();

                doneCount += 1.0;
                ++keysDone;
                if (keysDone % takeProgressEvery == 0 || keysDone == totalKeys)
                    post (doneCount / total);
            }
        }
        return true;
    }

    /** Decodes one take and queues its file's write; false when an earlier write failed. The file starts at the
        take's first captured sample, as playback places it: what the codec's look-ahead puts before it is left out,
        and the end the look-ahead held back is taken from the next chunk's first frame when one follows. */
    bool decodeTake (engine::ChunkPayload& codec, bool usable, const engine::Chunk& take,
                     const engine::Chunk* primeWith, const engine::Chunk* continueWith, const juce::File& file,
                     juce::String& decode, bool& written, TakeWrites& writes)
    {
        const int frames = codec.frameCount (take);
        if (! usable || frames < 1)
        {
            decode = "failed";
            return true;
        }

        codec.resetDecoder();
        if (primeWith != nullptr)
            codec.primeDecoder (*primeWith);

        const int delay = codec.decoderDelay();
        const int capacity = frames * framesPerRecord + delay;
        auto decoded = std::make_shared<juce::AudioBuffer<float>> (takeChannels, capacity);
        auto& buffer = *decoded;
        buffer.clear();
        int position = 0;
        const bool clean = codec.decodeAll (
            take,
            [&buffer, &position, capacity] (const juce::AudioBuffer<float>& block, int count)
            {
                const int n = std::min (count, capacity - position);
                if (n > 0 && ! block.hasBeenCleared() && block.getNumChannels() > 0)
                {
                    buffer.copyFrom (0, position, block, 0, 0, n);
                    buffer.copyFrom (1, position, block, std::min (1, block.getNumChannels() - 1), 0, n);
                }
                position += std::max (0, n);
                return true;
            });

        if (continueWith != nullptr && delay > 0 && position > 0)
        {
            juce::AudioBuffer<float> frame;
            if (codec.decodeFirstFrame (*continueWith, frame) && frame.getNumChannels() > 0)
            {
                const int n = std::min ({ delay, frame.getNumSamples(), capacity - position });
                for (int c = 0; c < takeChannels && n > 0; ++c)
                    buffer.copyFrom (c, position, frame, std::min (c, frame.getNumChannels() - 1), 0, n);
                position += std::max (0, n);
            }
        }

        const int skip = std::min (delay, position);
        position -= skip;
        if (position < 1)
        {
            decode = "failed";
            return true;
        }

        for (int c = 0; c < takeChannels && skip > 0; ++c)
            std::memmove (buffer.getWritePointer (c), buffer.getReadPointer (c, skip),
                          (std::size_t) position * sizeof (float));
        buffer.setSize (takeChannels, position, true);
        if (! queuePublish (writes, file, startWrite (writes, std::move (decoded), file)))
            return false;

        written = true;
        decode = clean ? "clean" : "partial";
        return true;
    }

    static void appendRow (juce::String& manifest, const juce::String& file, const juce::String& peer,
                           const juce::String& stream, int take, const juce::String& bar, const engine::Chunk& chunk,
                           const juce::String& decode)
    {
        manifest << cacheexport::csvField (file) << "," << cacheexport::csvField (peer) << ","
                 << cacheexport::csvField (stream) << "," << take << "," << cacheexport::csvField (bar) << ","
                 << chunk.key.tickStart << "," << chunk.key.tickEnd << ","
                 << cacheexport::beatText (chunk.key.tickStart) << "," << cacheexport::beatText (chunk.key.tickEnd)
                 << "," << chunk.frames << ","
                 << juce::String::toHexString (static_cast<juce::int64> (chunk.contentHash)) << ","
                 << (chunk.silenceMarker ? "1" : "0") << "," << cacheexport::csvField (decode) << "\n";
    }
};

juce::File ExportService::cacheExportFolderIn (const juce::File& parent)
{
    const auto folder = parent.getChildFile (cacheFolderName);
    return folder.exists() ? folder.getNonexistentSibling() : folder;
}

void ExportService::exportCacheFiles (const juce::File& folder, bool flac, const juce::String& selfName,
                                      Progress progress, CacheDone done)
{
    bool expected = false;
    if (! exportRunning.compare_exchange_strong (expected, true))
    {
        if (done)
        {
            CacheExportOutcome outcome;
            outcome.error = busyText;
            done (outcome);
        }
        return;
    }

    cancelRequested->store (false);

    const auto host = readHostSnapshot (transport);
    const double bpm = std::isfinite (host.bpm) ? std::clamp (host.bpm, minBpm, maxBpm) : 120.0;
    const double hostRate = processor.getSampleRate();
    const double sampleRate = hostRate > 0.0 && std::isfinite (hostRate) ? hostRate : defaultSampleRate;

    auto lanes = std::make_shared<std::vector<std::shared_ptr<CacheLane>>>();
    const auto imported = importedLaneSnapshots ? importedLaneSnapshots() : std::vector<ImportedLaneSnapshot> {};
    std::set<std::uint16_t> importedStreams;
    for (const auto& lane : imported)
        importedStreams.insert (lane.streamId);

    addCacheLane (*lanes, 0, selfName, ownStore, nullptr, ownMixer.renderSnapshot(), 0, importedStreams, sampleRate);
    for (const auto& lane : imported)
        addCacheLane (*lanes, 0, (selfName.isEmpty() ? juce::String ("Self") : selfName) + " " + lane.label, ownStore,
                      nullptr, lane.snapshot, lane.streamId, importedStreams, sampleRate);
    {
        auto peers = collectPeerMixdownLanes();
        for (auto& lane : peers)
            if (lane.store != nullptr)
                addCacheLane (*lanes, lane.slot, lane.name, *lane.store, lane.store, lane.mainSnapshot, 0,
                              importedStreams, sampleRate);
    }

    std::set<juce::String> laneNames;
    for (auto& lane : *lanes)
        lane->name =
            cacheexport::uniqueExportName (laneNames, cacheexport::sanitizeExportName (lane->name, laneFallback));

    auto job = std::make_shared<CacheExportJob>();
    job->service = this;
    job->cancel = cancelRequested;
    job->folder = folder;
    job->flac = flac;
    job->bpm = bpm;
    job->sampleRate = sampleRate;
    job->numerator = host.timeSigNumerator;
    job->denominator = host.timeSigDenominator;
    job->timeSignatureReported = transport.timeSigSeen.load();
    job->lanes = std::move (lanes);
    job->progress = std::make_shared<Progress> (std::move (progress));
    job->done = std::make_shared<CacheDone> (std::move (done));
    job->prepareOpus = prepareCacheOpusCodec;
    job->liveWorkers = &liveWorkers;

    const auto doneCopy = job->done;
    if (! launch ([job] { job->run(); }))
    {
        job->lanes.reset();
        exportRunning.store (false);
        if (*doneCopy)
        {
            CacheExportOutcome outcome;
            outcome.error = launchFailedText;
            outcome.folder = folder;
            (*doneCopy) (outcome);
        }
    }
}

void ExportService::addCacheLane (std::vector<std::shared_ptr<CacheLane>>& lanes, int slot, const juce::String& name,
                                  engine::ChunkStore& store, std::shared_ptr<engine::ChunkStore> keepAlive,
                                  const engine::PlaybackMixer::RenderSnapshot& snapshot, std::uint16_t streamId,
                                  const std::set<std::uint16_t>& importedStreams, double sampleRate)
{
    auto lane = std::make_shared<CacheLane>();
    lane->slot = slot;
    lane->name = name.isNotEmpty() ? name : slot == 0 ? juce::String ("Self") : "Peer " + juce::String (slot);
    lane->store = &store;
    lane->storeKeepAlive = std::move (keepAlive);

    auto mixer = std::make_unique<engine::PlaybackMixer> (&store, &transport);
    if (mixer->prepare (static_cast<std::uint32_t> (slot), streamId, engine::streamTypeByte (engine::StreamType::audio),
                        sampleRate))
    {
        mixer->offsetBeats = std::isfinite (snapshot.offsetBeats)
                                 ? std::clamp (snapshot.offsetBeats, -offsetLimitBeats, offsetLimitBeats)
                                 : 0.0;
        mixer->setClipEdits (snapshot.edits);
        mixer->gain = 1.0f;
        mixer->muted = false;
        mixer->soloed = false;
        mixer->soloSilenced = false;
        mixer->active = true;
        lane->mixer = std::move (mixer);
    }

    std::vector<engine::ChunkStore::IndexEntry> rows;
    store.keysOfPeer (static_cast<std::uint32_t> (slot), rows);
    for (const auto& row : rows)
    {
        if (row.key.peer != static_cast<std::uint32_t> (slot) ||
            row.key.streamType == engine::streamTypeByte (engine::StreamType::file))
            continue;
        if (slot == 0 && streamId == 0 && importedStreams.count (row.key.streamId) > 0)
            continue;
        if (slot == 0 && streamId != 0 && row.key.streamId != streamId)
            continue;
        lane->keys.push_back (row.key);
    }

    if (lane->mixer != nullptr || ! lane->keys.empty())
        lanes.push_back (std::move (lane));
}

void ExportService::postCacheOutcome (const juce::WeakReference<ExportService>& service,
                                      const std::shared_ptr<CacheDone>& done, const CacheExportOutcome& outcome)
{
    juce::MessageManager::callAsync (
        [service, done, outcome]
        {
            if (auto* alive = service.get())
                alive->exportRunning.store (false);
            if (done != nullptr && *done)
                (*done) (outcome);
        });
}

} // namespace kestrove::rewrite
