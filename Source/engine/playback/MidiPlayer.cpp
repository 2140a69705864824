/*
 * Plays the notes of a stream's stored MIDI chunks in time with the transport.
 * rebuildMidiEventSchedule parses the chunks into one sorted schedule and publishes it through an
 * atomic pointer; render, on the audio thread, loads that pointer without locking and sends the
 * events whose ticks fall into the block. Replaced schedules wait in a retired list until render's
 * acknowledgement shows that they are no longer read. render also tracks sounding notes in a bit
 * set, so a stop, a jump or a new schedule can end them.
 */
#include "engine/playback/MidiPlayer.h"

#include "engine/chunks/MidiChunkPayload.h"

#include <algorithm>
#include <cmath>

namespace kestrove::rewrite::engine
{

namespace
{

// Rounding can put a block border at tick 960.0000000001, whose ceiling is 961. Taking this off
// first gives 960, so the event there is not missed.
constexpr double tickEpsilon = 1e-6;

double playableBpm (double bpm) noexcept
{
    return std::isfinite (bpm) ? std::clamp (bpm, 20.0, 300.0) : 120.0;
}

std::uint64_t packMessage (const std::uint8_t* bytes) noexcept
{
    return (static_cast<std::uint64_t> (bytes[0]) << 16) | (static_cast<std::uint64_t> (bytes[1]) << 8) | bytes[2];
}

// Numbers a channel and note from 0 to 2047: channel 1, note 60 is 188. The same number selects
// the bit in heldNotes, here bit 60 of word 2.
int noteKeyOf (const ScheduledMidiEvent& event) noexcept
{
    return (event.bytes[0] & 0x0f) * 128 + (event.bytes[1] & 0x7f);
}

// By the MIDI standard a note-on with velocity 0 is a note-off, so it does not count as a start.
bool startsNote (const ScheduledMidiEvent& event) noexcept
{
    return (event.bytes[0] & 0xf0) == 0x90 && event.bytes[2] > 0;
}

/** Groups the event indexes by note (a counting sort, so each note's indexes stay ascending). */
void indexNotes (MidiEventSchedule& schedule)
{
    // Afterwards the events of note k are noteEvents[noteStart[k]] up to, but not including,
    // noteEvents[noteStart[k + 1]]. Events with keys 5, 3, 5 give the order 1, 0, 2. The entries
    // are positions in events, so this must run after sorting, and ascending positions then mean
    // ascending ticks.
    auto& start = schedule.noteStart;
    start.fill (0);
    for (const auto& event : schedule.events)
        ++start[static_cast<std::size_t> (noteKeyOf (event)) + 1];
    for (std::size_t k = 1; k < start.size(); ++k)
        start[k] += start[k - 1];

    schedule.noteEvents.resize (schedule.events.size());
    // A copy serves as the write positions, so that noteStart keeps the beginning of each group.
    auto next = start;
    for (std::size_t i = 0; i < schedule.events.size(); ++i)
        schedule.noteEvents[next[static_cast<std::size_t> (noteKeyOf (schedule.events[i]))]++] =
            static_cast<std::uint32_t> (i);
}

} // namespace

// All or nothing: events are collected locally and appended to out only when the whole payload is
// well formed, so a failure leaves out untouched.
bool scheduleChunkEvents (const Chunk& chunk, std::vector<ScheduledMidiEvent>& out)
{
    const std::size_t size = chunk.payload.getSize ();

    if (size == 0 || size == 1 || size == 2 || size > MidiChunkPayload::maxPayloadBytes)
        return false;

    const auto* data = static_cast<const std::uint8_t*> (chunk.payload.getData ());
    const std::int64_t span =
        std::clamp<std::int64_t> (static_cast<std::int64_t> (chunk.key.tickEnd) - chunk.key.tickStart, 1, 65536);
    std::vector<ScheduledMidiEvent> events;
    std::size_t position = 0;
    std::int64_t previousOffset = 0;
    int count = 0;

    while (position < size)
    {
        if (size - position < 3 || ++count > MidiChunkPayload::maxEvents)
            return false;

        // A record is a 16-bit offset with the low byte first, a length byte and the message.
        // Bytes 10 01 03 90 3C 64 (hex) mean a note-on 272 ticks after the chunk's start.
        const std::int64_t offset = data[position] | (data[position + 1] << 8);
        const int length = data[position + 2];
        position += 3;

        // Equal offsets are accepted, so chords are possible; a step backwards or an offset at or
        // past the chunk's end rejects the payload.
        if (length < 1 || length > 3 || offset < previousOffset || offset >= span ||
            size - position < static_cast<std::size_t> (length))
            return false;

        previousOffset = offset;
        const std::uint8_t* message = data + position;
        position += static_cast<std::size_t> (length);

        // Only three-byte note-offs and note-ons are scheduled. Other messages are stepped over,
        // but still count towards the event limit.
        if (length != 3 || message[0] < 0x80 || message[0] > 0x9F)
            continue;

        ScheduledMidiEvent event;
        event.tick = chunk.key.tickStart + offset;
        std::copy (message, message + 3, event.bytes);
        events.push_back (event);
    }

    out.insert (out.end (), events.begin (), events.end ());
    return true;
}

bool rebuildMidiEventSchedule (MidiPlayer& player, const ChunkStore& store, std::uint32_t peer, std::uint16_t streamId,
                               StreamType streamType)
{
    const std::lock_guard<std::mutex> lock (player.mutex);
    // Read before the chunks are fetched: if the store changes in between, the recorded generation
    // is already old and the next call builds again.
    const auto generation = static_cast<std::int64_t> (store.getGeneration ());

    if (player.built && generation == player.seenGeneration)
        return false;

    std::vector<Chunk> chunks;
    store.chunksOfStream (peer, streamId, streamTypeByte (streamType), chunks);

    auto schedule = std::make_unique<MidiEventSchedule> ();
    for (const auto& chunk : chunks)
        if (!chunk.silenceMarker)
            scheduleChunkEvents (chunk, schedule->events);

    // Stable, so events on the same tick keep the order in which they were collected, such as a
    // note-off ahead of the next note-on.
    std::stable_sort (schedule->events.begin (), schedule->events.end (),
                      [] (const ScheduledMidiEvent& a, const ScheduledMidiEvent& b) { return a.tick < b.tick; });
    indexNotes (*schedule);

    const std::uint64_t acknowledged = player.acknowledgedCount.load (std::memory_order_seq_cst);
    auto& retired = player.retired;
    for (std::size_t i = 0; i < retired.size ();)
    {
        if (retired[i].first > acknowledged)
        {
            ++i;
            continue;
        }
        // The last entry takes the freed place and i stays put, so the moved entry is examined as
        // well.
        delete retired[i].second;
        retired[i] = retired.back ();
        retired.pop_back ();
    }

    // The audio thread has not caught up: keep what it plays and try again on the next call.
    if (static_cast<int> (retired.size ()) >= MidiPlayer::maxRetiredSchedules)
        return false;

    const bool empty = schedule->events.empty ();
    // Set before the exchange, since the audio thread may read the schedule as soon as it is in
    // current.
    schedule->serial = player.publishedCount.load (std::memory_order_seq_cst) + 1;
    const MidiEventSchedule* previous = player.current.exchange (schedule.release (), std::memory_order_seq_cst);
    // Raised only after the exchange, so a render that acknowledges this number is sure to load
    // the new pointer or a later one. The second publication, for example, retires the first
    // schedule under number 2, and it is deleted once acknowledgedCount is at least 2.
    const std::uint64_t number = player.publishedCount.fetch_add (1, std::memory_order_seq_cst) + 1;

    if (previous != nullptr)
        retired.emplace_back (number, previous);

    // Reached only after publishing. The early return for a full retired list leaves these values
    // alone, which is what makes the next call try again.
    player.seenGeneration = generation;
    player.built = true;
    player.hasEvents = !empty;
    return true;
}

// Deletes the current schedule without waiting for an acknowledgement, so no render may be running
// or follow.
MidiPlayer::~MidiPlayer ()
{
    delete current.exchange (nullptr);
    for (auto& entry : retired)
        delete entry.second;
}

bool MidiPlayer::isBuilt () const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return built;
}

bool MidiPlayer::hasScheduledEvents () const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return hasEvents;
}

int MidiPlayer::retiredScheduleCount () const
{
    const std::lock_guard<std::mutex> lock (mutex);
    return static_cast<int> (retired.size ());
}

// heldNotes is changed by render without the mutex, so this must not run at the same time as
// render.
int MidiPlayer::heldNoteCount () const noexcept
{
    int count = 0;
    for (auto word : heldNotes)
        count += __builtin_popcountll (word);
    return count;
}

std::vector<std::uint64_t> MidiPlayer::recentMessages () const
{
    std::vector<std::uint64_t> messages;
    // Returns the messages oldest first. If the ring held 8 entries and 10 had been sent, messages
    // 2 to 9 would be read from slots 2 to 7, then 0 and 1.
    const std::uint64_t available = std::min<std::uint64_t> (sentCount, recentMessageCount);
    for (std::uint64_t i = sentCount - available; i < sentCount; ++i)
        messages.push_back (recent[static_cast<std::size_t> (i % recentMessageCount)]);
    return messages;
}

void MidiPlayer::send (juce::MidiBuffer& output, const std::uint8_t* bytes, int sample, bool hasTick, std::int64_t tick)
{
    output.addEvent (bytes, 3, sample);
    std::uint64_t word = packMessage (bytes);
    // The three message bytes fill the low 24 bits and the tick goes above them. Releases made by
    // the player itself carry no tick.
    if (hasTick)
        word |= static_cast<std::uint64_t> (tick) << 24;
    recent[static_cast<std::size_t> (sentCount % recentMessageCount)] = word;
    ++sentCount;
}

void MidiPlayer::releaseHeldNotes (juce::MidiBuffer& output)
{
    for (std::size_t w = 0; w < heldNotes.size (); ++w)
    {
        // bits &= bits - 1 removes the lowest set bit, so the loop runs once per held note. Bit
        // 188 becomes a note-off on channel 1 for note 60.
        for (std::uint64_t bits = heldNotes[w]; bits != 0; bits &= bits - 1)
        {
            const int bit = static_cast<int> (w) * 64 + __builtin_ctzll (bits);
            const std::uint8_t message[3] = { static_cast<std::uint8_t> (0x80 | (bit / 128)),
                                              static_cast<std::uint8_t> (bit % 128), 0 };
            send (output, message, 0, false, 0);
        }
        heldNotes[w] = 0;
    }
}

void MidiPlayer::releaseNotesNotEndedBy (const MidiEventSchedule& schedule, std::int64_t fromTick,
                                         juce::MidiBuffer& output)
{
    const auto& events = schedule.events;
    for (std::size_t w = 0; w < heldNotes.size(); ++w)
    {
        for (std::uint64_t bits = heldNotes[w]; bits != 0; bits &= bits - 1)
        {
            const int bit = static_cast<int> (w) * 64 + __builtin_ctzll (bits);
            const auto* first = schedule.noteEvents.data() + schedule.noteStart[static_cast<std::size_t> (bit)];
            const auto* last = schedule.noteEvents.data() + schedule.noteStart[static_cast<std::size_t> (bit) + 1];
            const auto* next =
                std::lower_bound (first, last, fromTick,
                                  [&events] (std::uint32_t i, std::int64_t tick) { return events[i].tick < tick; });
            // The note may go on only if its next event from fromTick is a note-off. If a note-on
            // comes first, or nothing at all, no event would end the note now sounding.
            if (next != last && ! startsNote (events[*next]))
                continue;

            const std::uint8_t message[3] = { static_cast<std::uint8_t> (0x80 | (bit / 128)),
                                              static_cast<std::uint8_t> (bit % 128), 0 };
            send (output, message, 0, false, 0);
            // Safe for the loop, which walks a copy of the word; notes that are kept stay set in
            // heldNotes.
            heldNotes[w] &= ~(std::uint64_t { 1 } << (bit % 64));
        }
    }
}

void MidiPlayer::render (juce::MidiBuffer& output, int frames, bool playing, double position, double bpm,
                         double sampleRate)
{
    // The acknowledgement precedes the pointer load: a schedule retired with number n is no longer read by a
    // render that stored n or more.
    acknowledgedCount.store (publishedCount.load (std::memory_order_seq_cst), std::memory_order_seq_cst);
    const MidiEventSchedule* schedule = current.load (std::memory_order_seq_cst);

    if (releaseRequest.exchange (false))
        releaseHeldNotes (output);

    // A block of no samples while playing (hosts send them to pass parameter changes) is neither a stop nor a
    // jump: held notes keep sounding and the next block carries on from where the last one ended.
    const bool sounding = playing && enabled.load (std::memory_order_relaxed);
    if (sounding && frames == 0)
        return;

    if (! sounding || frames < 0)
    {
        releaseHeldNotes (output);
        // Makes the next sounding block start from the host's position and not from a stale
        // nextPosition.
        continuing = false;
        return;
    }

    if (schedule == nullptr || schedule->events.empty ())
    {
        releaseHeldNotes (output);
        continuing = false;
        return;
    }

    const double tempo = playableBpm (bpm);
    const double here = std::isfinite (position) ? position : 0.0;
    const double samplesPerMinute = sampleRate > 0.0 ? sampleRate * 60.0 : 2880000.0;
    // At 120 BPM and 48 kHz this is 1/24000 beat per sample, so 480 frames cover 0.02 beats or
    // 19.2 ticks. The tempo limits keep it above zero, as the division further down needs.
    const double beatsPerSample = tempo / samplesPerMinute;
    const double blockBeats = frames * beatsPerSample;

    double start = nextPosition;
    // Host positions differ slightly from the prediction, so up to half a block is tolerated. With
    // nextPosition 4.00, a 0.02 beat block reported at 4.005 still starts at 4.00, so no tick is
    // skipped or played twice.
    if (!continuing || std::abs (here - nextPosition) > std::max (1e-9, 0.5 * blockBeats))
    {
        // The transport jumped, looped or restarted.
        releaseHeldNotes (output);
        start = here;
    }

    // Measured from the host's position and not from start, so small differences do not build up
    // from block to block.
    const double end = here + blockBeats;
    continuing = true;
    nextPosition = end;

    if (!(start < end))
        return;

    // The range includes firstTick and excludes endTick. A block from beat 0 to 0.02 plays ticks 0
    // to 19, and the next one begins at tick 20, so each border tick belongs to one block.
    const auto firstTick = static_cast<std::int64_t> (std::ceil (start * 960.0 - tickEpsilon));
    const auto endTick = static_cast<std::int64_t> (std::ceil (end * 960.0 - tickEpsilon));

    // A very short block may contain no whole tick. playedSerial is left alone here, so the check
    // for a new schedule waits for a block that has one.
    if (firstTick >= endTick)
        return;

    // A new schedule (a take was replaced) may no longer hold the note-off of a note started from the old one:
    // such a note ends now instead of sounding until the transport stops.
    if (schedule->serial != playedSerial)
    {
        // Sent at sample 0 before any scheduled event is added, so a note-on for the same note in
        // this block comes after its release.
        releaseNotesNotEndedBy (*schedule, firstTick, output);
        playedSerial = schedule->serial;
    }

    const auto& events = schedule->events;
    auto it = std::lower_bound (events.begin (), events.end (), firstTick,
                                [] (const ScheduledMidiEvent& e, std::int64_t tick) { return e.tick < tick; });

    for (; it != events.end () && it->tick < endTick; ++it)
    {
        // In the 120 BPM example, tick 10 of a block starting at beat 0 lands on sample 250.
        // Events from before the reported position, let in by the tolerance, are clamped to sample
        // 0.
        const auto sample = std::clamp<std::int64_t> (
            std::llround ((static_cast<double> (it->tick) / 960.0 - here) / beatsPerSample), 0, frames - 1);
        send (output, it->bytes, static_cast<int> (sample), true, it->tick);

        const int channel = it->bytes[0] & 0x0f;
        const int bit = channel * 128 + (it->bytes[1] & 0x7f);
        const std::uint64_t mask = std::uint64_t { 1 } << (bit % 64);
        // A repeated note-on sets the same bit again, so one note-off marks the note as ended
        // however often it was started.
        if ((it->bytes[0] & 0xf0) == 0x90 && it->bytes[2] > 0)
            heldNotes[static_cast<std::size_t> (bit / 64)] |= mask;
        else
            heldNotes[static_cast<std::size_t> (bit / 64)] &= ~mask;
    }
}

} // namespace kestrove::rewrite::engine
