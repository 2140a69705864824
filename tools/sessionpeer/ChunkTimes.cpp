/*
 * Records when one-beat chunks reach the stages of their journey, in steady-clock microseconds,
 * and renders the times as text. The note methods turn frames or ticks into a chunk number and
 * pass it to stamp, which fills the rows that describe later prints.
 */
#include "sessionpeer/ChunkTimes.h"

#include "engine/chunks/Chunk.h"

#include <chrono>
#include <cmath>

namespace kestrove::rewrite::sessionpeer
{

std::int64_t ChunkTimes::nowMicros() noexcept
{
    return std::chrono::duration_cast<std::chrono::microseconds> (std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// With 24000 samples per beat, firstFrame 23900 and count 200, the search starts at beat 1, whose
// last sample 23999 lies in the run, so chunk 0 is stamped. Beat 2 ends at 47999, past the run,
// and stops the loop.
void ChunkTimes::noteCaptured (std::int64_t firstFrame, int count, double samplesPerBeat, std::int64_t now) noexcept
{
    // With zero samples per beat the loop below would never reach its break.
    if (samplesPerBeat <= 0.0 || count <= 0)
        return;
    // Chunk k ends at beat k + 1: its last sample is the frame before that beat's first.
    const auto first = (std::int64_t) std::ceil ((double) (firstFrame + 1) / samplesPerBeat);
    for (auto beat = std::max<std::int64_t> (1, first);; ++beat)
    {
        const auto lastSample = std::llround ((double) beat * samplesPerBeat) - 1;
        if (lastSample >= firstFrame + count)
            break;
        if (lastSample >= firstFrame)
            stamp (captured, beat - 1, now);
    }
}

// Slots count from 1, rows from 0. Negative ticks are refused because integer division could round
// them to chunk 0.
void ChunkTimes::noteHeld (int slot, std::int64_t tickStart, std::int64_t now) noexcept
{
    if (slot >= 1 && slot <= slots && tickStart >= 0)
        stamp (held[(std::size_t) slot - 1], tickStart / engine::ticksPerBeat, now);
}

const char* ChunkTimes::nameOf (Stage stage) noexcept
{
    switch (stage)
    {
        case Stage::cut:
            return "cut";
        case Stage::offered:
            return "offered";
        case Stage::offerReceived:
            return "offerReceived";
        case Stage::requested:
            return "requested";
        case Stage::requestReceived:
            return "requestReceived";
        case Stage::sent:
            return "sent";
        case Stage::received:
            return "received";
        case Stage::stored:
            return "stored";
        case Stage::woken:
            return "woken";
        case Stage::baked:
            return "baked";
        case Stage::count:
            break;
    }
    return "";
}

void ChunkTimes::noteStage (Stage stage, std::int64_t tickStart, std::int64_t at) noexcept
{
    if (stage != Stage::count && tickStart >= 0 && at != 0)
        stamp (stages[(std::size_t) stage], tickStart / engine::ticksPerBeat, at);
}

// Zero marks an empty entry, so the exchange keeps the first time noted and ignores later ones. A
// weak exchange could fail spuriously and lose the stamp.
void ChunkTimes::stamp (Row& row, std::int64_t chunk, std::int64_t now) noexcept
{
    if (chunk < 0 || chunk >= maxChunks)
        return;
    std::int64_t unset = 0;
    row[(std::size_t) chunk].compare_exchange_strong (unset, now);
}

// Gives chunk:time pairs such as "0:1500,3:9000", leaving out chunks that have no time.
juce::String ChunkTimes::describeRow (const Row& row)
{
    juce::StringArray entries;
    for (int k = 0; k < maxChunks; ++k)
        if (const auto at = row[(std::size_t) k].load(); at != 0)
            entries.add (juce::String (k) + ":" + juce::String (at));
    return entries.joinIntoString (",");
}

juce::String ChunkTimes::describe() const
{
    auto text = "captured=" + describeRow (captured);
    for (int slot = 1; slot <= slots; ++slot)
        text << " held" << slot << "=" << describeRow (held[(std::size_t) slot - 1]);
    for (int stage = 0; stage < (int) Stage::count; ++stage)
        text << " " << nameOf ((Stage) stage) << "=" << describeRow (stages[(std::size_t) stage]);
    return text;
}

} // namespace kestrove::rewrite::sessionpeer
