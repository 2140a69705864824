#pragma once

#include "engine/chunks/Chunk.h"
#include "engine/chunks/ChunkPayloadSet.h"
#include "engine/chunks/FlacAudioChunkPayload.h"

#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <vector>

namespace kestrove::rewrite::engine
{

/** Waveform and note-strip pictures of every lane, computed in the background from the chunks themselves on
    the tick timeline (independent of tempo and sample rate).

    The thread ("Kestrove Peaks") works every 150 ms while the editor is open (enabled): it asks each lane
    source for the lane's chunks, summarises the chunks it has not summarised yet (at most 128 per lane and
    pass), merges the summaries into min/max peaks at 2, 4, 8 and 16 peaks per beat plus a note-intensity grid,
    and publishes one immutable LanePeaks per lane. Readers copy the shared pointers under the peaks mutex and
    read them freely. While the editor is closed nothing is decoded. */
class WaveformPeakCache : public juce::Thread
{
public:
    static constexpr int binTicks = 60;
    static constexpr int binsPerBeat = 16;
    static constexpr std::int32_t maxTick = 1073741823;
    /** 4096 beats: the longest lane or chunk summarised. */
    static constexpr std::int32_t maxExtentTicks = 3932160;
    static constexpr int defaultChunkBudgetPerPass = 128;
    static constexpr int passIntervalMs = 150;
    static constexpr int maxDecodeSamples = 480000;
    static constexpr int noteRows = 8;

    /** Peaks at one zoom: entry k covers bins [(firstIndex + k) x g, (firstIndex + k + 1) x g), g = 16 / ppb. */
    struct Level
    {
        std::int32_t peaksPerBeat = 0;
        std::int32_t firstIndex = 0;
        std::vector<float> mins;
        std::vector<float> maxs;
        /** 8 values per entry (rows of 16 note numbers), present only when the lane has MIDI notes. */
        std::vector<float> notes;
    };

    /** A stretch of contiguous chunks (runs) or of silence markers (silences, keys always empty). */
    struct Run
    {
        std::int32_t startTick = 0;
        std::int32_t endTick = 0;
        std::vector<Chunk::Key> keys;
    };

    /** One lane's picture. Immutable once published. */
    struct LanePeaks
    {
        std::uint64_t sourceGeneration = 0;
        /** False while the per-pass budget still left chunks out. */
        bool complete = false;
        std::int32_t firstTick = 0;
        std::int32_t endTick = 0;
        /** 2, 4, 8 and 16 peaks per beat; empty when the lane has no sounding chunk. */
        std::vector<Level> levels;
        std::vector<Run> runs;
        std::vector<Run> silences;
    };

    /** The summary of one chunk: per 60-tick bin the lowest and highest sample (0 included) and, for MIDI, the
        note intensities. */
    struct ChunkPeaks
    {
        std::uint64_t contentHash = 0;
        std::int32_t firstBin = 0;
        std::vector<float> mins;
        std::vector<float> maxs;
        std::vector<float> notes;
    };

    /** Fills the lane's chunks and a generation that changes whenever they change; false when the lane's
        material is unavailable. Called on the cache's thread without any of its locks held. */
    using LaneSource = std::function<bool (std::vector<Chunk>& chunks, unsigned long long& generation)>;

    WaveformPeakCache ();
    ~WaveformPeakCache () override;

    WaveformPeakCache (const WaveformPeakCache&) = delete;
    WaveformPeakCache& operator= (const WaveformPeakCache&) = delete;

    /** Registers (or replaces) the source of a lane. */
    void setLaneSource (std::int32_t laneKey, LaneSource source);

    /** Removes a lane's source and its published peaks. */
    void removeLaneSource (std::int32_t laneKey);

    /** The lane's published peaks, or null. */
    std::shared_ptr<const LanePeaks> peaksOf (std::int32_t laneKey) const;

    /** The keys of every lane with a registered source, ascending. */
    std::vector<std::int32_t> laneKeys () const;

    /** Set by the editor while it is open; while false no chunk is decoded. */
    std::atomic<bool> enabled { false };
    std::atomic<int> chunkBudgetPerPass { defaultChunkBudgetPerPass };
    /** Raised after every publication. */
    std::atomic<std::uint64_t> publishCount { 0 };

    /** One pass of the thread's loop. Never beside the running thread (the passes share scratch buffers): others
        wake the thread with notify(); tests of a cache whose thread was never started call it directly. */
    void runPass ();

    /** The per-lane pass: true when it published something. Only on the cache's thread (or in runPass). */
    bool updateLane (std::int32_t laneKey, const LaneSource& source);

    ChunkPeaks computeChunkPeaks (const Chunk& chunk, const Chunk* predecessor);

    /** The runs (silence false) or merged silence-marker ranges (silence true) of a key-sorted chunk list. */
    static std::vector<Run> buildRuns (const std::vector<Chunk>& sorted, bool silence);

    void publishLanePeaks (std::int32_t laneKey, std::shared_ptr<const LanePeaks> peaks);

    /** Chunks summarised since construction (each decode counts once). */
    std::uint64_t summarisedChunkCount () const noexcept { return summarised.load (); }

private:
    struct LaneState
    {
        std::int64_t lastGeneration = -1;
        bool complete = false;
        bool failed = false;
        std::map<Chunk::Key, ChunkPeaks> chunkPeaks;
    };

    void run () override;
    void summariseAudio (const Chunk& chunk, const Chunk* predecessor, ChunkPeaks& peaks, std::int64_t s,
                         std::int64_t e);
    static void summariseNotes (const Chunk& chunk, ChunkPeaks& peaks, std::int64_t s, std::int64_t e);
    static void mergeLevels (const LaneState& state, LanePeaks& result);

    mutable std::mutex peaksMutex;
    std::map<std::int32_t, std::shared_ptr<const LanePeaks>> published;
    mutable std::mutex sourcesMutex;
    std::map<std::int32_t, LaneSource> sources;
    std::map<std::int32_t, LaneState> laneStates;
    ChunkPayloadSet codecs;
    FlacAudioChunkPayload losslessCodec;
    juce::AudioBuffer<float> decodeBuffer { 2, 0 };
    std::atomic<std::uint64_t> summarised { 0 };
};

} // namespace kestrove::rewrite::engine
