#pragma once

#include "engine/capture/CaptureRing.h"
#include "engine/foundation/CheckedFileOutput.h"

#include <juce_audio_basics/juce_audio_basics.h>
#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_core/juce_core.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

namespace kestrove::rewrite::engine::exportpass
{

/** The export pass: the instance's own bus recorded live, during one play-through from the top of the song,
    into one 24-bit FLAC file at the host rate.

    The audio half (processBlock) runs in the audio callback: it keeps the pass state machine, decides from the
    host position when recording starts, stops or must be abandoned, and pushes blocks into a preallocated
    single-producer/single-consumer ring. It never allocates, locks or touches a file; its only wait-free
    exception is the wake of this thread (a WaitableEvent signal) when the published state changes. The file
    half is this thread: it drains the ring into the writer every 20 ms while a pass is active, completes or
    deletes the file and publishes its size. Fields the threads share are atomics; configuration (channel
    count, rate, ring size, target) changes only while no pass is active and, for prepareForHost, while the
    thread is stopped and the host does not call the audio callback. */
class Recorder : public juce::Thread
{
public:
    enum State : int
    {
        idle = 0,
        armed = 1,
        recording = 2,
        finishing = 3,
        complete = 4,
        cancelled = 5
    };

    enum Reason : int
    {
        none = 0,
        positionJumped = 1,
        ringOverrun = 2,
        notCapturing = 3,
        writeFailure = 4,
        devicePrepared = 5,
        recorderDestroyed = 6
    };

    static constexpr const char* threadName = "Tavorine Export Pass";
    static constexpr const char* stopName = "ExportPass";
    static constexpr double positionTolerance = 0.05;
    static constexpr int minimumRingFrames = 4096;
    static constexpr double ringSeconds = 8.0;
    static constexpr int scratchFrames = 32768;
    static constexpr int drainIntervalMs = 20;
    static constexpr int sizeRefreshMs = 250;
    static constexpr int stopWaitMs = 5000;
    static constexpr int bitsPerSample = 24;
    /** How many numbered siblings arming tries before it gives up reserving a name. */
    static constexpr int maxReservationAttempts = 1000;

    Recorder();
    /** Stops the thread; a pass still armed, recording or finishing ends cancelled (reason 6), its file
        deleted. */
    ~Recorder() override;

    Recorder (const Recorder&) = delete;
    Recorder& operator= (const Recorder&) = delete;

    /** Message thread: sizes the ring and scratch for the configured channels and rate and starts the thread. */
    void prepare();

    /** The host's preparation, while it does not call the audio callback: stops the thread, drops an open file,
        cancels an active pass with reason 5, settles, takes the new channel count and rate with an automatic
        ring size, and prepares again when the recorder was prepared before. */
    void prepareForHost (int inputChannels, double hostSampleRate);

    /** Audio thread, once per host block, with the input block before any playback is mixed in. capturing:
        the block is admitted and the role permits audio capture. */
    void processBlock (const juce::AudioBuffer<float>& block, bool isPlaying, double ppqStart, double bpm,
                       double hostSampleRate, bool capturing) noexcept;

    // Requests (message thread) -------------------------------------------------------------------------------
    /** Arms a pass into target when no pass is active and the last one has settled; false (nothing changes)
        while the previous pass is still closing. The name is reserved at once by creating the file, empty and
        exclusively: target, or its first free sibling ("name (2).flac", ...) when another pass, of this or
        another instance, holds it. The display file names the reserved file. A pass that ends without a
        usable file removes its reservation; when the folder cannot take the reservation the pass arms on the
        bare name and fails when its file cannot be created. */
    bool arm (const juce::File& target);
    void disarm();
    void finish();

    // Status, readable from any thread without a lock --------------------------------------------------------
    int getState() const noexcept { return state.load(); }
    int getReason() const noexcept { return reason.load(); }
    bool isSettled() const noexcept { return settled.load(); }
    bool isPrepared() const noexcept { return prepared; }
    std::int64_t getFramesCaptured() const noexcept { return framesCaptured.load(); }
    std::int64_t getFileBytes() const noexcept { return fileBytes.load(); }
    double getEndPpq() const noexcept { return endPpq.load(); }
    double getPassSampleRate() const noexcept { return passSampleRate.load(); }
    int getChannelCount() const noexcept { return channelCount; }
    /** Frames the audio half has pushed that the file half has not yet taken out of the ring. */
    int getFramesWaiting() const noexcept { return ring.readyFrames(); }
    /** Message thread: the file of the current or last pass. */
    juce::File getDisplayFile() const { return displayFile; }

    /** Message thread, before prepare: a ring of this many frames instead of eight seconds (0 or less:
        automatic). */
    void setRingCapacityRequest (int frames) noexcept { ringCapacityRequest = frames; }

private:
    struct AudioSide
    {
        int state = idle;
        int reason = none;
        double expectedPpq = 0.0;
        int lastPublished = idle;
    };

    /** The state the audio half records when it takes an arm, so that it publishes whatever the new pass
        becomes in that block. */
    static constexpr int unpublished = -1;

    void run() override;
    void stopThreadAndWait();
    void drain();
    void settleEndedPass();
    bool openWriter();
    void closeWriter();
    void dropWriterAndFile();
    void refreshFileBytes();
    void push (const juce::AudioBuffer<float>& block, int skip, int numSamples) noexcept;
    void publish() noexcept;

    // Configuration: message thread, while no pass runs.
    int channelCount = 2;
    double sampleRate = 0.0;
    int ringCapacityRequest = -1;
    bool prepared = false;

    CaptureRing ring;
    /** One pointer per ring channel, sized by prepare, so the audio half never builds a list. */
    std::vector<const float*> channelPointers;
    juce::AudioBuffer<float> scratch;

    // Recorder thread. The file output outlives the writer, which completes the file when it is destroyed.
    std::unique_ptr<CheckedFileOutput> output;
    std::unique_ptr<juce::AudioFormatWriter> writer;
    juce::File outputFile;
    std::int64_t lastSizeCheckMs = 0;

    // Message thread, while no pass is taken; then the recorder thread's until the pass settles.
    juce::File targetFile;
    /** targetFile was created for this pass and is not yet a finished export: it is deleted if the pass
        ends without one. */
    bool targetReserved = false;
    juce::File displayFile;

    std::atomic<int> state { idle };
    std::atomic<int> reason { none };
    std::atomic<bool> armRequested { false };
    std::atomic<bool> disarmRequested { false };
    std::atomic<bool> stopRequested { false };
    std::atomic<bool> writeFailed { false };
    /** No file of a pass is reserved or open: false from the moment the audio half takes an arm until the
        recorder thread has completed the pass's file or deleted it. */
    std::atomic<bool> settled { true };
    std::atomic<std::int64_t> framesCaptured { 0 };
    std::atomic<std::int64_t> fileBytes { 0 };
    std::atomic<double> endPpq { 0.0 };
    std::atomic<double> passSampleRate { 0.0 };

    AudioSide audio;
};

} // namespace kestrove::rewrite::engine::exportpass
