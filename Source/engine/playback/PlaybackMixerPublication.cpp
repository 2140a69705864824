// The mixer's thread: deciding when to re-bake, finishing a bake (the loop prefix and the bookkeeping) and
// handing windows to the audio thread by epoch.

#include "engine/playback/PlaybackMixerBakeContext.h"

#include "engine/foundation/DiagnosticsLog.h"

#include <chrono>
#include <cmath>

namespace kestrove::rewrite::engine
{

namespace
{

// Below this limit a position rounds into a 64-bit integer and still leaves room to add a block or
// window length without overflow. Larger, infinite or NaN positions are rejected before
// std::llround sees them.
constexpr double publishedPositionLimit = 1e15;
constexpr double runTolerance = 0.01;

bool usable (double value) noexcept
{
    return std::isfinite (value) && std::abs (value) <= publishedPositionLimit;
}

// A non-finite tempo becomes 120 and a reported 0 becomes 20. A NaN let through would fail the
// tolerance test in bakeIfNeeded on each cycle and so re-bake endlessly.
double clampBpm (double bpm) noexcept
{
    return std::isfinite (bpm) ? std::clamp (bpm, 20.0, 300.0) : 120.0;
}

// Steady clock, so wall-clock adjustments can't make a later stamp smaller than an earlier one.
// The epoch is arbitrary: only differences between two stamps mean anything.
std::int64_t steadyMicros() noexcept
{
    return std::chrono::duration_cast<std::chrono::microseconds> (std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

/** The store's listener for as long as the thread runs: the thread already needs the store alive then. */
class StoreListening
{
public:
    StoreListening (ChunkStore* s, ChunkStore::Listener& l) : store (s), listener (l)
    {
        if (store != nullptr)
            store->addListener (&listener);
    }

    ~StoreListening()
    {
        if (store != nullptr)
            store->removeListener (&listener);
    }

    // Not copyable, because a copy's destructor would unregister the listener while the original
    // still counts on being registered.
    StoreListening (const StoreListening&) = delete;
    StoreListening& operator= (const StoreListening&) = delete;

private:
    ChunkStore* store;
    ChunkStore::Listener& listener;
};

} // namespace

// Runs cycles until asked to exit. The listener is registered before the first cycle and removed
// on the way out, and a cycle that throws still reaches the wait below, so repeated failures can't
// turn into a busy loop.
void PlaybackMixer::run ()
{
    const StoreListening listening (store, *this);

    while (!threadShouldExit ())
    {
        cycleWokenAtMicros = steadyMicros();

        try
        {
            runCycle ();
        }
        catch (const std::exception& e)
        {
            logToDiagnostics ("MIXER: playback thread peer=" + juce::String (targetPeer) +
                              " stream=" + juce::String (targetStreamId) + " caught " + juce::String (e.what ()) +
                              " (suppressed to avoid std::terminate)");
        }
        catch (...)
        {
            logToDiagnostics ("MIXER: playback thread peer=" + juce::String (targetPeer) +
                              " stream=" + juce::String (targetStreamId) +
                              " caught an unknown exception (suppressed to avoid std::terminate)");
        }

        // finishBake copies this stamp into the windows it completes. Back at zero, it leaves a
        // window finished while the thread waits without a wake time from an earlier cycle.
        cycleWokenAtMicros = 0;
        wait (runInterval);
    }
}

void PlaybackMixer::chunkLanded (const Chunk::Key& key)
{
    // The target is set by prepare, which never runs while the thread (and so this listener) is live.
    if (key.peer != targetPeer || key.streamId != targetStreamId || key.streamType != targetStreamType)
        return;

    // A frozen lane ignores store changes; an inactive one does not bake.
    if (! active || frozen || ! withinWindowReach (key))
        return;

    // Ends the wait in run early, so the chunk is considered now rather than after the rest of
    // runInterval.
    notify();
}

bool PlaybackMixer::withinWindowReach (const Chunk::Key& key) const noexcept
{
    // Nothing published yet (or nothing to play): this chunk may make the first window.
    const double spb = publishedSamplesPerBeat;
    if (spb <= 0.0)
        return true;

    // A window reaches 12 seconds from its start, though it ends early where the material ends; chunks
    // further out are baked when the play position gets there, on the cycle's own cadence.
    const double start = static_cast<double> (key.tickStart) * spb / ticksPerBeat;
    const double end = static_cast<double> (key.tickEnd) * spb / ticksPerBeat;
    const auto windowStart = static_cast<double> (publishedWindowStart.load());
    return end > windowStart && start < windowStart + sampleRate * 12.0;
}

bool PlaybackMixer::runCycle ()
{
    bool baked = false;

    if (active)
        baked = bakeIfNeeded ();

    // bakeIfNeeded has released its own hold on bakeMutex by now, so taking it again can't
    // deadlock. The sweep needs it because the retired list is also changed by publishing, and it
    // runs for an inactive mixer too, so old windows still get freed.
    const std::lock_guard<std::mutex> lock (bakeMutex);
    sweepRetired ();
    return baked;
}

// Bakes when asked to, when the published window no longer suits the play position or loop, or
// when an input has changed since the last successful bake. Returns true only if a bake succeeded.
bool PlaybackMixer::bakeIfNeeded ()
{
    bool force = rebakeRequested;

    if (!force)
        force = publishedWindowNeedsBake ();

    // Unless something forces a bake, a frozen mixer reacts to edits alone: a tempo change from
    // 120 to 140 or a new store generation ends here.
    if (!force && frozen && editsGeneration.load () == lastBakedEditsGeneration)
        return false;

    // The inputs are sampled before baking and stored only afterwards. A change that lands during
    // the bake therefore still differs from the stored generation, and the next cycle picks it up.
    const std::int64_t storeGeneration = store != nullptr ? static_cast<std::int64_t> (store->getGeneration ()) : 0;
    const std::uint64_t edits = editsGeneration.load ();
    const double bpm = clampBpm (transport != nullptr ? readHostSnapshot (*transport).bpm : 120.0);
    const float xf = crossfadeMs;
    const std::uint64_t settings = settingsGeneration.load ();

    // Tempo is compared with the last baked value, not the last one seen, so slow drift adds up:
    // after a bake at 120, 120.005 is ignored but 120.011 re-bakes.
    if (!force && storeGeneration == lastBakedStoreGeneration && edits == lastBakedEditsGeneration &&
        settings == lastBakedSettingsGeneration && std::abs (bpm - lastBakedBpmRun) <= runTolerance &&
        std::abs (xf - lastBakedCrossfadeRun) <= runTolerance)
        return false;

    std::unique_lock<std::mutex> lock (bakeMutex, std::try_to_lock);
    if (!lock.owns_lock ())
    {
        // An export is baking this mixer; wait for it rather than skip the cycle.
        ++bakeContention;
        lock.lock ();
    }

    // On failure the values below stay as they were, so the same difference triggers another try
    // next cycle.
    if (!bakeWindow (bpm, nullptr))
        return false;

    lastBakedSettingsGeneration = settings;
    lastBakedEditsGeneration = edits;
    lastBakedStoreGeneration = storeGeneration;
    lastBakedBpmRun = bpm;
    lastBakedCrossfadeRun = xf;
    return true;
}

// Compares the host's current loop with the one baked into the published window, then checks that
// the window covers the play position. A pinned mixer, or one with nothing published, skips the
// loop comparison.
bool PlaybackMixer::publishedWindowNeedsBake ()
{
    const double spb = publishedSamplesPerBeat;

    if (!pinned && spb > 0.0)
    {
        const auto snapshot = transport != nullptr ? readHostSnapshot (*transport) : HostTransportSnapshot {};
        const double offset = offsetBeats;
        // Loop points are moved by the offset and turned into samples: at 24000 samples per beat,
        // a loop from beat 4 to 8 with an offset of 1 gives 72000 to 168000.
        const double a = (snapshot.loopStartPpq - offset) * spb;
        const double b = (snapshot.loopEndPpq - offset) * spb;
        const bool loopUsable = snapshot.isLooping && std::isfinite (snapshot.loopStartPpq) &&
                                std::isfinite (snapshot.loopEndPpq) && snapshot.loopStartPpq < snapshot.loopEndPpq &&
                                usable (a) && usable (b);

        if (!loopUsable)
        {
            // The host has stopped looping or its loop is unusable, yet the window was baked with
            // a loop, so it must be replaced even if it covers the position.
            if (publishedLoopBaked)
                return true;
            return coverageForcesBake (spb);
        }

        const std::int64_t loopStart = std::llround (a);
        const std::int64_t loopEnd = std::llround (b);

        // A loop short enough for both ends to round to the same sample counts as no loop, so it
        // matches only a window baked without one.
        if (publishedLoopBaked != (loopStart < loopEnd))
            return true;

        if (loopStart >= loopEnd)
            return coverageForcesBake (spb);

        // Compared exactly and unrounded, so even a shift of less than a sample re-bakes.
        if (a != publishedLoopStartExact || b != publishedLoopEndExact)
            return true;

        const double played = playPositionBeats * spb;
        // Inside the loop, a published loop window needs no coverage check. The end is exclusive:
        // a position exactly on loopEnd falls through to that check.
        if (publishedLoopWindow && static_cast<double> (loopStart) <= played && played < static_cast<double> (loopEnd))
            return false;

        return coverageForcesBake (spb);
    }

    return coverageForcesBake (spb);
}

// Tells whether the next block, from t to e, would run outside the published window or come too
// close to its end. Positions that can't be computed, and a published samples-per-beat of zero,
// never force a bake.
bool PlaybackMixer::coverageForcesBake (double spb)
{
    const double beats = playPositionBeats;

    if (!std::isfinite (beats) || !(spb > 0.0) || !usable (beats * spb))
        return false;

    const std::int64_t t = std::llround (beats * spb);
    const std::int64_t n = std::max (1, lastBlockSize.load ());
    const std::int64_t e = t + n;
    const auto twelve = static_cast<std::int64_t> (sampleRate * 12.0);
    const auto three = static_cast<std::int64_t> (sampleRate * 3.0);
    const std::int64_t firstChunk = publishedFirstChunkStart;
    const std::int64_t lastChunk = publishedLastChunkEnd;
    const std::int64_t windowStart = publishedWindowStart;
    const std::int64_t windowEnd = publishedWindowEnd;

    // A block wholly before or after the material has nothing to cover, so baking for it would
    // gain nothing.
    if (!(e > firstChunk && t < lastChunk))
        return false;

    const std::int64_t lo = std::max (t, firstChunk);
    const std::int64_t hi = std::min (e, lastChunk);

    // A block needing more than twelve seconds of material can't fit in one window; forcing a bake
    // would repeat each cycle without ever covering it.
    if (hi - lo > twelve)
        return false;

    if (lo < windowStart || hi > windowEnd)
        return true;

    if (windowEnd < lastChunk)
    {
        // Normally asks for three seconds in hand: at 48 kHz with 512-sample blocks, a window
        // ending at 576000 is renewed once e passes 432000. Large blocks shrink the margin: a
        // ten-second block leaves two seconds for preroll and none ahead. Without this, a new
        // window might never satisfy the test.
        const std::int64_t preroll = std::min (three, std::max<std::int64_t> (0, twelve - n));
        const std::int64_t ahead = std::min (three, std::max<std::int64_t> (0, twelve - n - preroll));
        return windowEnd < e + ahead;
    }

    return false;
}

// Takes ownership of newWindow, which may be null. With a request the result goes to the requester
// and nothing is published; otherwise a loop prefix is attached where needed and the window is
// published.
bool PlaybackMixer::finishBake (SessionAudio* newWindow, const BakeInputs& inputs, WindowBake* request)
{
    OwnedWindow window (newWindow, WindowDeleter { this });

    if (window != nullptr)
    {
        window->chunkSet = inputs.set;
        window->hostSampleRate = request != nullptr ? request->sampleRate : sampleRate;
        window->bpm = inputs.bpm;
        window->crossfadeMs = inputs.crossfadeMs;
        window->editsGeneration = inputs.editsGeneration;
        window->noEdits = hasNoEdits (inputs.edits.get ());
        window->wokenAtMicros = cycleWokenAtMicros;
    }

    if (request != nullptr)
    {
        request->result = window.release ();
        return true;
    }

    const auto twelve = static_cast<std::int64_t> (sampleRate * 12.0);

    // A loop that doesn't fit in one window together with its crossfade needs its opening kept
    // separately, so audio is ready when playback jumps back. At 48 kHz, 575900 loop samples plus
    // a crossfade of 240 exceed 576000, so a prefix is used.
    if (window != nullptr && window->loop.valid && !window->loopWindow &&
        (window->loop.loopEnd - window->loop.loopStart) + window->loopCrossfade > twelve)
    {
        // Windows for a long loop are replaced as playback advances while the loop's opening stays
        // the same. The prefix is kept as long as every input and both exact loop points match.
        const bool reusable = loopPrefix != nullptr && loopPrefixKey.chunks == inputs.set &&
                              loopPrefixKey.edits == inputs.edits && loopPrefixKey.bpm == inputs.bpm &&
                              loopPrefixKey.sampleRate == sampleRate &&
                              loopPrefixKey.crossfadeMs == inputs.crossfadeMs &&
                              loopPrefix->loop.loopStartExact == window->loop.loopStartExact &&
                              loopPrefix->loop.loopEndExact == window->loop.loopEndExact;

        if (!reusable)
        {
            const std::int64_t bytesBefore = windowBytes;
            WindowBake prefixBake;
            prefixBake.chunks = inputs.set;
            prefixBake.edits = inputs.edits;
            prefixBake.transport = inputs.transport;
            prefixBake.crossfadeMs = inputs.crossfadeMs;
            prefixBake.sampleRate = sampleRate;
            prefixBake.windowStart = window->loop.loopStart;
            prefixBake.windowLength = twelve;

            if (!bakeWindow (inputs.bpm, &prefixBake))
                return false;

            loopPrefix.reset (prefixBake.result, WindowDeleter { this });
            loopPrefixKey = { inputs.set, inputs.edits, inputs.bpm, sampleRate, inputs.crossfadeMs };

            const auto bytesOf = [] (const SessionAudio* w)
            {
                return w == nullptr ? std::int64_t { 0 }
                                    : static_cast<std::int64_t> (w->audio.getNumChannels ()) *
                                          w->audio.getNumSamples () * static_cast<std::int64_t> (sizeof (float));
            };
            // Keeps the larger of the earlier figure and the two buffers together. A stereo prefix
            // of 576000 samples takes 4608000 bytes. The sample count is multiplied in 64 bits to
            // avoid int overflow.
            windowBytes = std::max (bytesBefore, bytesOf (loopPrefix.get ()) + bytesOf (window.get ()));
        }

        // The window shares ownership, so replacing or resetting the mixer's prefix later can't
        // free audio that a published or retired window still refers to.
        window->loopPrefix = loopPrefix;
        window->loopSeamReady = loopPrefix != nullptr && loopPrefix->loopSeamReady;
    }
    else
    {
        loopPrefix.reset ();
        loopPrefixKey = {};
    }

    // If the publish is refused, the records below keep describing the last bake that was really
    // published.
    if (!publishWindow (window.release ()))
        return false;

    lastBakedSet = inputs.set;
    lastBakedEdits = inputs.edits;
    lastBakedBpm = inputs.bpm;
    lastBakedCrossfadeMs = inputs.crossfadeMs;
    lastBakedSetGeneration = pinned || frozen ? -1 : inputs.storeGeneration;
    return true;
}

void PlaybackMixer::sweepRetired ()
{
    const std::uint64_t acknowledged = ackEpoch.load (std::memory_order_seq_cst);

    for (std::size_t i = 0; i < retired.size ();)
    {
        // The tag is the epoch that replaced this window. Until the reader acknowledges that epoch
        // it may still be using the buffer.
        if (retired[i].tag > acknowledged)
        {
            ++i;
            continue;
        }

        destroyWindow (retired[i].window);
        // The last entry fills the gap and i stays put, so the moved entry is examined too. Order
        // in the list doesn't matter because each entry carries its own tag.
        retired[i] = retired.back ();
        retired.pop_back ();
    }

    retiredCount = static_cast<int> (retired.size ());
}

bool PlaybackMixer::retiredCapReached ()
{
    // Sweeping first means only windows the reader still holds back count towards the cap.
    sweepRetired ();

    if (static_cast<int> (retired.size ()) < retiredWindowCap)
        return false;

    if (!capLogged)
    {
        capLogged = true;
        logToDiagnostics ("MIXER: retired-buffer cap (" + juce::String (retiredWindowCap) +
                          ") full - publish dropped; reader stalled, bake will retry");
    }

    return true;
}

bool PlaybackMixer::publishWindow (SessionAudio* newWindow)
{
    OwnedWindow window (newWindow, WindowDeleter { this });

    // Checked before any published field changes, so a refusal leaves the old window and its
    // description in step. The refused window is destroyed by its owner here.
    if (retiredCapReached ())
        return false;

    capLogged = false;

    if (window == nullptr)
    {
        publishedWindowStart = 0;
        publishedWindowEnd = 0;
        publishedFirstChunkStart = 0;
        publishedLastChunkEnd = 0;
        // Zero marks that nothing is published: withinWindowReach then accepts any chunk and
        // coverageForcesBake declines.
        publishedSamplesPerBeat = 0.0;
        windowEmpty = true;
        publishedLoopBaked = false;
        publishedLoopWindow = false;
        publishedLoopStartExact = 0.0;
        publishedLoopEndExact = 0.0;
    }
    else
    {
        // Matches the epoch that the increment below will produce for this window.
        window->sequence = publishEpoch.load () + 1;

        // Renders of unchanged material keep their id, so another path can recognise the same audio.
        const SessionAudio* current = published.load ();
        const bool sameMaterial = current != nullptr && current->chunkSet == window->chunkSet &&
                                  current->editsGeneration == window->editsGeneration &&
                                  current->hostSampleRate == window->hostSampleRate && current->bpm == window->bpm &&
                                  current->crossfadeMs == window->crossfadeMs && current->noEdits == window->noEdits &&
                                  current->pinned == window->pinned;
        window->windowId = sameMaterial ? current->windowId : ++windowIdCounter;

        publishedWindowStart = window->start;
        publishedWindowEnd = window->start + window->length;
        publishedFirstChunkStart = window->firstChunkStart;
        publishedLastChunkEnd = window->lastChunkEnd;
        publishedSamplesPerBeat = window->samplesPerBeat;
        windowEmpty = false;
        publishedLoopBaked = window->loop.valid;
        publishedLoopStartExact = window->loop.loopStartExact;
        publishedLoopEndExact = window->loop.loopEndExact;
        publishedLoopWindow = window->loopWindow;
        window->publishedAtMicros = steadyMicros();
    }

    // Cleared only once the publish can no longer be refused, so a bake dropped at the cap is
    // still forced next cycle.
    rebakeRequested = false;

    // The pointer must change before the epoch. If epoch 8 were visible first, the reader could
    // acknowledge it while still picking up the old window, and the sweep would free that window
    // in use. In this order the old window is tagged 8 and outlives any earlier acknowledgement.
    SessionAudio* previous = published.exchange (window.release (), std::memory_order_seq_cst);
    const std::uint64_t epoch = publishEpoch.fetch_add (1, std::memory_order_seq_cst) + 1;

    if (previous != nullptr)
        retired.push_back ({ previous, epoch });

    retiredCount = static_cast<int> (retired.size ());
    return true;
}

void PlaybackMixer::destroyWindow (SessionAudio* window)
{
    if (window == nullptr)
        return;

    --liveWindows;
    delete window;
}

void PlaybackMixer::clearDecodedCache ()
{
    // The mixer's own total is saved before being zeroed, because exactly that amount must be
    // returned to the shared counter.
    const std::int64_t previous = decodedBytes;
    decodedBytes = 0;
    decodedBytesMirror = 0;
    sharedCounter->bytesInUse -= previous;
    decodedCache.clear ();
}

} // namespace kestrove::rewrite::engine
