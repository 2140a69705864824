// The guide click export: a click on every beat of the session's tempo map up to the end of the last captured
// take. The worker works on its own copies only and writes the file block by block, so a span at the one-hour
// cap costs one block of memory, not an hour of audio inside the host.

#include "export/ExportService.h"

#include "engine/foundation/DiagnosticsLog.h"
#include "engine/playback/GuideClick.h"
#include "engine/playback/MixExporter.h"

namespace kestrove::rewrite
{

namespace
{
// Passed to writeBlocksAtomically as the channel count of the file and of the blocks it hands back
// for rendering.
constexpr int clickChannels = 2;
constexpr std::size_t progressEveryClicks = 32;
constexpr const char* flacFailedText = "Could not write the FLAC file";
constexpr const char* wavFailedText = "Could not write the WAV file";
constexpr const char* genericClickFailureText = "The guide click export failed unexpectedly.";
} // namespace

// Carries everything the worker needs, filled in before launch. The lambda given to launch shares
// ownership, so the job lives as long as the worker runs it. run() turns whatever produce()
// returns or throws into one posted outcome.
struct ExportService::GuideClickJob
{
    juce::WeakReference<ExportService> service;
    std::shared_ptr<std::atomic<bool>> cancel;
    juce::File target;
    std::vector<TempoPoint> points;
    double spanBeats = 0.0;
    double sampleRate = defaultSampleRate;
    std::shared_ptr<Progress> progress;
    std::shared_ptr<Done> done;
    // Points at the service's own counter without keeping it alive, so the service has to outlive
    // the decrement in run().
    std::atomic<int>* liveWorkers = nullptr;

    void run()
    {
        ExportOutcome outcome;
        try
        {
            outcome = produce();
        }
        catch (const std::exception& e)
        {
            engine::logToDiagnostics (juce::String ("ExportService: guide click worker threw ") + e.what() +
                                      " (suppressed to avoid std::terminate)");
            outcome = {};
            outcome.error = genericClickFailureText;
        }
        catch (...)
        {
            engine::logToDiagnostics ("ExportService: guide click worker threw (suppressed to avoid std::terminate)");
            outcome = {};
            outcome.error = genericClickFailureText;
        }

        postOutcome (service, done, outcome);
        // Comes last because the job touches nothing of the service after it.
        liveWorkers->fetch_sub (1);
    }

    ExportOutcome produce()
    {
        ExportOutcome outcome;
        // The plan, the click sound and the writer must share this one rate, or the clicks would
        // drift from the beats.
        const double rate = engine::GuideClick::effectiveRate (sampleRate);
        const auto plan = engine::GuideClick::plan (points, spanBeats, rate);

        // No beats to click is a success with nothing to export; the target file is left as it
        // was.
        if (plan.positions.empty())
        {
            outcome.ok = true;
            outcome.nothingToExport = true;
            return outcome;
        }

        const auto click = engine::GuideClick::makeClick (rate);
        const auto count = plan.positions.size();
        std::size_t nextReport = 0;
        const bool flac = target.getFileExtension().equalsIgnoreCase (".flac");

        const bool written = engine::MixExporter::writeBlocksAtomically (
            target, clickChannels, plan.length, rate, flac,
            [&] (juce::AudioBuffer<float>& block, std::int64_t firstFrame)
            {
                engine::GuideClick::renderBlock (plan, click, block, firstFrame);
                const std::int64_t blockEnd = firstFrame + block.getNumSamples();
                // nextReport is a click index that moves in steps of 32. With 100 clicks and a
                // first block covering 40 of them, this reports 0.01 for index 0 and 0.33 for
                // index 32, then waits at index 64.
                while (nextReport < count && plan.positions[nextReport] < blockEnd)
                {
                    postProgress (service, progress,
                                  std::min (1.0, static_cast<double> (nextReport + 1) / static_cast<double> (count)));
                    nextReport += progressEveryClicks;
                }
            },
            [this] { return cancel->load(); });

        // The steps can end short of 1.0: with 100 clicks the last report is index 96, which is
        // 0.97.
        if (written)
            postProgress (service, progress, 1.0);

        if (plan.truncated)
            engine::logToDiagnostics ("ExportService: guide click TRUNCATED at the 1 h cap - wrote " +
                                      juce::String (plan.length) + " of a longer span");

        // The writer returns false for a cancel and for a failure alike, so the cancel flag
        // decides which one is reported.
        if (! written)
        {
            if (cancel->load())
                outcome.cancelled = true;
            else
                outcome.error = flac ? flacFailedText : wavFailedText;
            return outcome;
        }

        outcome.ok = true;
        outcome.truncated = plan.truncated;
        return outcome;
    }
};

void ExportService::exportGuideClick (const juce::File& target, engine::TempoMap tempoMap, Progress progress, Done done)
{
    bool expected = false;
    // The mix export claims the same flag, so one export of either kind runs at a time. A refused
    // caller hears busyText before this call returns.
    if (! exportRunning.compare_exchange_strong (expected, true))
    {
        if (done)
        {
            ExportOutcome outcome;
            outcome.error = busyText;
            done (outcome);
        }
        return;
    }

    // Reset after the claim; done earlier, a refused request would wipe out a cancel meant for the
    // running export.
    cancelRequested->store (false);

    const double hostRate = processor.getSampleRate();
    auto job = std::make_shared<GuideClickJob>();
    job->service = this;
    job->cancel = cancelRequested;
    job->target = target;
    job->points = tempoMap.getPoints();
    job->spanBeats = measureCapturedBeats().second;
    // A host rate of zero, below zero, NaN or infinity falls back to the default.
    job->sampleRate = hostRate > 0.0 && std::isfinite (hostRate) ? hostRate : defaultSampleRate;
    job->progress = std::make_shared<Progress> (std::move (progress));
    job->done = std::make_shared<Done> (std::move (done));
    job->liveWorkers = &liveWorkers;

    const auto doneCopy = job->done;
    if (! launch ([job] { job->run(); }))
    {
        // No worker will run, so the claim is given back here, before done, which may then start
        // another export.
        exportRunning.store (false);
        if (*doneCopy)
        {
            ExportOutcome outcome;
            outcome.error = launchFailedText;
            (*doneCopy) (outcome);
        }
    }
}

} // namespace kestrove::rewrite
