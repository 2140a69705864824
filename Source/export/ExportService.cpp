// The export frame: single flight, worker threads, delivery to the message thread, the captured-length
// question and the shutdown wait. The session mix itself is in SessionMixExport.cpp.

#include "export/ExportService.h"

#include "engine/foundation/DiagnosticsLog.h"

#include <pthread.h>

#include <chrono>

namespace kestrove::rewrite
{

namespace
{

// Fifteen characters, the most Linux accepts for a thread name; with a longer one
// pthread_setname_np fails and the name is not set.
constexpr const char* workerThreadName = "Tavorine Export";

std::int64_t steadyMillis()
{
    return std::chrono::duration_cast<std::chrono::milliseconds> (std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// Adds to total and last rather than resetting them, so one pair can run over several stores. A
// row from tick 960 to 2880 adds 2 beats to total and raises last to at least 3.
void accumulateBeats (const std::vector<engine::ChunkStore::IndexEntry>& rows, std::uint32_t peer, double& total,
                      double& last)
{
    for (const auto& row : rows)
    {
        if (row.key.peer != peer || row.key.streamType == engine::streamTypeByte (engine::StreamType::file))
            continue;

        const double end = row.key.tickEnd / static_cast<double> (engine::ticksPerBeat);
        const double length = end - row.key.tickStart / static_cast<double> (engine::ticksPerBeat);
        // A row that ends before it starts adds nothing instead of shortening the total.
        total += std::max (length, 0.0);
        last = std::max (last, end);
    }
}

} // namespace

void ExportService::MixdownSources::merge (MixdownSources&& other)
{
    // Has to run before other's mixers are appended: with no mixers here yet, front() would
    // afterwards be one of the newly added sources.
    if (other.silenceOwnLane && ! mixers.empty())
        mixers.front()->soloSilenced = true;

    // Taken before the mixers are appended, as the offset of other's indices: with 3 mixers here,
    // other's source 1 becomes source 4.
    const auto base = static_cast<std::uint64_t> (mixers.size());
    for (auto duplicate : other.duplicateSources)
    {
        duplicate.sourceIndex += base;
        duplicateSources.push_back (std::move (duplicate));
    }

    for (auto& selection : other.selections)
        selections.push_back (std::move (selection));
    // Selections hold raw store pointers, so the shared owners have to move into the same record.
    for (auto& store : other.stores)
        stores.push_back (std::move (store));
    for (auto& mixer : other.mixers)
        mixers.push_back (std::move (mixer));
    for (auto& set : other.chunkSets)
        chunkSets.push_back (std::move (set));
    // A record that keeps no pinned flags pinned nothing from a snapshot.
    other.pinnedFromSnapshot.resize (other.chunkSets.size(), false);
    pinnedFromSnapshot.insert (pinnedFromSnapshot.end(), other.pinnedFromSnapshot.begin(),
                               other.pinnedFromSnapshot.end());
    // Replaced, not appended. The error, tempo, signature and pending fields of other are not
    // taken over, so a caller that needs them must read them itself.
    references = other.references;
}

ExportService::ExportService (juce::AudioProcessor& processorRef, engine::ChunkStore& ownStoreRef,
                              const CaptureStatus& transportRef, engine::PlaybackMixer& ownMixerRef,
                              std::function<float()> ownLaneGainFn, PeerSlotTable& peerSlotsRef)
    : processor (processorRef), ownStore (ownStoreRef), transport (transportRef), ownMixer (ownMixerRef),
      ownLaneGain (std::move (ownLaneGainFn)), peerSlots (peerSlotsRef), clock (steadyMillis)
{
}

ExportService::~ExportService()
{
    shutdownAndWait();
    // Comes after the wait and while the members still exist; a queued message that runs later
    // then gets null instead of a dangling pointer.
    masterReference.clear();
}

juce::String ExportService::scopeText (MixScope scope)
{
    return scope == MixScope::sessionOnly ? "Session only" : "Session + audible references";
}

// Runs body on a new thread and returns false if none could be started. The body must lower
// liveWorkers itself on every path, as its last use of the service, or shutdownAndWait never
// returns. It must not let an exception escape either, since that would terminate the process.
bool ExportService::launch (std::function<void()> body)
{
    reapFinishedWorkers();
    auto worker = std::make_unique<Worker>();
    // Stays valid when the unique_ptr moves into the list, as the Worker itself does not move and
    // is freed only after its thread is joined.
    auto* finished = &worker->finished;
    // Counted before the thread starts, so a shutdown cannot see zero while a worker is starting,
    // and a quick body cannot lower the count first.
    ++liveWorkers;

    try
    {
        worker->thread = std::thread (
            [body = std::move (body), finished]
            {
                pthread_setname_np (pthread_self(), workerThreadName);
                body();
                finished->store (true);
            });
    }
    catch (const std::exception&)
    {
        // No thread exists to lower the count, so it is taken back here; the worker never enters
        // the list.
        --liveWorkers;
        return false;
    }

    const std::lock_guard<std::mutex> lock (workersMutex);
    workers.push_back (std::move (worker));
    return true;
}

void ExportService::reapFinishedWorkers()
{
    // Finished workers are moved out under the lock and joined after its release, so that no join
    // holds up other users of the list.
    std::vector<std::unique_ptr<Worker>> done;
    {
        const std::lock_guard<std::mutex> lock (workersMutex);
        for (auto it = workers.begin(); it != workers.end();)
        {
            if ((*it)->finished.load())
            {
                done.push_back (std::move (*it));
                it = workers.erase (it);
            }
            else
            {
                ++it;
            }
        }
    }

    // A finished body is past its last use of the service; the join only waits for the thread to leave.
    for (auto& worker : done)
        worker->thread.join();
}

void ExportService::shutdownAndWait()
{
    // Raised first, since otherwise the wait could last as long as the remaining export.
    cancelRequested->store (true);
    const auto deadline = now() + shutdownLogAfterMs;
    bool logged = false;

    // Polls the counter because std::thread::join has no timeout and would leave no chance to log
    // a long wait.
    while (liveWorkers.load() > 0)
    {
        if (! logged && now() > deadline)
        {
            engine::logToDiagnostics ("EXPORT: shutdown still waiting after " + juce::String (shutdownLogAfterMs) +
                                      " ms with " + juce::String (liveWorkers.load()) +
                                      " worker(s) live - waiting for them rather than tearing down the stores "
                                      "underneath them");
            logged = true;
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (shutdownPollMs));
    }

    // The counter drops as a worker's last step, while its thread still runs: join every thread so that none
    // is left inside this module when the processor (and perhaps the module) goes away.
    std::vector<std::unique_ptr<Worker>> all;
    {
        const std::lock_guard<std::mutex> lock (workersMutex);
        all.swap (workers);
    }
    for (auto& worker : all)
        worker->thread.join();
}

// Own takes from beat 0 to 4 and a peer's from 2 to 6 give a total of 8 and a last end of 6.
std::pair<double, double> ExportService::measureCapturedBeats()
{
    double total = 0.0;
    double last = 0.0;
    std::vector<engine::ChunkStore::IndexEntry> rows;

    // The own store keeps its takes under peer 0, while a slot's store is asked for its slot id.
    ownStore.keysOfPeer (0, rows);
    accumulateBeats (rows, 0, total, last);

    for (const auto& slot : peerSlots.snapshot())
    {
        if (slot.store == nullptr)
            continue;
        slot.store->keysOfPeer (static_cast<std::uint32_t> (slot.slotId), rows);
        accumulateBeats (rows, static_cast<std::uint32_t> (slot.slotId), total, last);
    }

    return { total, last };
}

void ExportService::postProgress (const juce::WeakReference<ExportService>& service,
                                  const std::shared_ptr<Progress>& progress, double value)
{
    // The weak reference is checked when the message runs, not when it is posted. The captured
    // shared pointer keeps the callback alive until then, and an empty function is skipped because
    // calling it would throw.
    juce::MessageManager::callAsync (
        [service, progress, value]
        {
            if (service.get() != nullptr && progress != nullptr && *progress)
                (*progress) (value);
        });
}

void ExportService::postStatus (const juce::WeakReference<ExportService>& service,
                                const std::shared_ptr<Status>& status, const juce::String& text)
{
    juce::MessageManager::callAsync (
        [service, status, text]
        {
            if (service.get() != nullptr && status != nullptr && *status)
                (*status) (text);
        });
}

void ExportService::postOutcome (const juce::WeakReference<ExportService>& service, const std::shared_ptr<Done>& done,
                                 const ExportOutcome& outcome)
{
    juce::MessageManager::callAsync (
        [service, done, outcome]
        {
            // The flag is cleared before done is called, so a caller may start the next export
            // from inside its callback.
            if (auto* alive = service.get())
                alive->exportRunning.store (false);
            // The caller hears the outcome even when the service is gone.
            if (done != nullptr && *done)
                (*done) (outcome);
        });
}

} // namespace kestrove::rewrite
