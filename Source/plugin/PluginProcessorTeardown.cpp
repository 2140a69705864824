// Teardown and quiescing. Every thread is asked to stop and waited for with a bound; one that outlives it gets a
// "SHUTDOWN:" line and is waited for without limit, never killed: a slow teardown can be read from the log, a
// thread that goes on touching freed members cannot. Producers of work stop before the stores they write are
// detached; the pools drain before the lanes' mixers and the encoder stop.

#include "plugin/PluginProcessor.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "engine/foundation/ThreadPoolDrain.h"
#include "engine/foundation/WorkerStop.h"

#include <thread>

namespace kestrove::rewrite
{

namespace
{
constexpr int filePoolDrainMs = 10000;
constexpr const char* encoderStopName = "ChunkEncoder";
constexpr const char* cloudSyncStopName = "CloudSyncWorker";
/** How long the quiescing side waits for an audio callback to leave the capture path before it logs. */
constexpr int quiesceLogAfterMs = 4000;
} // namespace

void PluginProcessor::teardownEngine()
{
    const auto tag = "PROC[" + instanceLogTag() + "] ";
    exporter.requestCancel();
    engine::logToDiagnostics (tag + "teardownEngine ENTER");

    // The attach pass loads stores that are about to be detached.
    projectCache.waitForAttachPass();

    if (tornDown.exchange (true))
    {
        engine::logToDiagnostics (tag + "teardownEngine: already torn down, no-op");
        return;
    }

    engine::logToDiagnostics (tag + "teardown: trackLink.stopThread begin");
    hubLink.stopTrackLink();
    engine::logToDiagnostics (tag + "teardown: receiveMixer.stop begin");
    hubLink.stopReceiveMixer();

    engine::logToDiagnostics (tag + "teardown: cloudSync.stop begin");
    {
        const std::lock_guard<std::mutex> runLock (cloudWorkerRunMutex);
        engineStopped.store (true);
    }
    // From here every command is refused, and an answer still in flight is dropped as stale.
    cloudShuttingDown.store (true);
    cloudCommandGeneration.fetch_add (1);
    libraryJobs.clearQueuedJobs();
    // Queued library jobs are dropped unrun; the running one's requests stop, and it ends with their failure.
    libraryJobs.stop();
    stopReferenceSync();
    engine::stopWorkerThreadLong (cloudSync, cloudSyncStopName);
    // No export worker may read the stores once their disk backends are detached.
    exporter.shutdownAndWait();

    engine::logToDiagnostics (tag + "teardown: workers stopped; detaching disk stores");
    finishTakeInProgress();
    projectCache.detachDiskStores();
    // The final usage report's requests run during the general pool's drain, for a bounded grace; the update
    // check's request ends at once.
    usageReporter.getTimer().stopTimer();
    stopHousekeepingRequests();
    reportUsageWindow (true);
    cloudInviteTimer.stopTimer();

    engine::logToDiagnostics (tag + "teardown: generalPool drain begin");
    drainGeneralPool();
    engine::logToDiagnostics (tag + "teardown: filePool drain begin");
    {
        const std::lock_guard<std::mutex> lock (filePoolMutex);
        if (filePool != nullptr)
            drainThreadPool (*filePool, filePoolDrainMs, "filePool");
        filePool.reset(); // its worker has ended: a later job gets a new pool
    }
    engine::logToDiagnostics (tag + "teardown: friends pool drain begin");
    friendsTimer.stopTimer();
    friends.shutdown();

    engine::logToDiagnostics (tag + "teardown: connectivity.teardownEngine begin (transport/LAN drain)");
    connectivity.teardownEngine();

    engine::logToDiagnostics (tag + "teardownEngine EXIT");
}

void PluginProcessor::waitForCaptureToQuiesce()
{
    quiescing.store (true);

    // The audio callback raises the counter only after it has seen the flag clear, so once it reads 0 no block
    // can enter the capture path until the flag drops again.
    const auto start = juce::Time::getMillisecondCounter();
    bool logged = false;
    while (blocksInFlight.load() != 0)
    {
        if (! logged && juce::Time::getMillisecondCounter() - start >= (juce::uint32) quiesceLogAfterMs)
        {
            engine::logToDiagnostics ("PROC[" + instanceLogTag() +
                                      "] quiesce: an audio callback is still inside "
                                      "the capture path after " +
                                      juce::String (quiesceLogAfterMs) + " ms - waiting for it");
            logged = true;
        }
        std::this_thread::sleep_for (std::chrono::milliseconds (1));
    }
}

void PluginProcessor::storeEncoderBacklog()
{
    engine::stopWorkerThread (encoder, encoderStopName);
    // The final pass stores everything the ring still held, the partial chunk padded to its full length.
    encoder.processPass (true);
    encoder.prepare (encoder.getHostRate(), getChunkBeats());
    midiCapture.drainToStore (ownStore, false);
}

void PluginProcessor::runWithEncoderQuiesced (const std::function<void()>& job)
{
    waitForCaptureToQuiesce();

    const bool prepared = getSampleRate() > 0.0;
    if (prepared)
        storeEncoderBacklog();
    // What the encoder just handed over is written under the ownership file bound until now.
    captureInventory.flush();

    job();

    if (prepared && ! engineStopped.load() && ! encoder.isThreadRunning())
        encoder.startThread();

    quiescing.store (false);
}

void PluginProcessor::finishTakeInProgress()
{
    // A stopped encoder holds nothing new: it was stopped by a release, an unload or a quiesce, each of which
    // stored what it held. A running one may be inside a take, or within its idle wait after the transport
    // stopped, and the preparation that follows would start it afresh over whatever it had not stored yet.
    if (getSampleRate() <= 0.0 || ! encoder.isThreadRunning())
        return;

    waitForCaptureToQuiesce();
    storeEncoderBacklog();
    captureInventory.flush();
    quiescing.store (false);
}

} // namespace kestrove::rewrite
