// The built module in the headless host: start-up and format lines, and the simulated transport.

#include "plugin/ProcessorTestSupport.h"

#include "support/ProcessRunner.h"
#include "support/TestEnvironment.h"

#include <juce_audio_formats/juce_audio_formats.h>

#include <gtest/gtest.h>

namespace kestrove::rewrite::testing
{
namespace
{

// Runs the module in a separate host process with the transport stopped, then judges it from the
// WAV and the diagnostics log it left behind. runStoppedHost sets the environment, starts the host
// and collects both files into an IntegrationRun; the test compares a run at a simulated 440 Hz
// with one at "0". An unreadable WAV comes back as an empty buffer, so the sample count is
// asserted before the tone is measured.
juce::AudioBuffer<float> integrationReadWav (const juce::File& file)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats ();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    juce::AudioBuffer<float> audio;
    if (reader != nullptr)
    {
        audio.setSize ((int)reader->numChannels, (int)reader->lengthInSamples);
        reader->read (&audio, 0, (int)reader->lengthInSamples, 0, true, true);
    }
    return audio;
}

/** Rising zero crossings per second of channel 0. */
double toneFrequency (const juce::AudioBuffer<float>& audio, double rate)
{
    // Counts only steps from below zero to zero or above, one per cycle of a clean tone. The 172 *
    // 512 = 88064 frames last about 1.997 s, so 878 crossings give 878 * 44100 / 88064 = 439.7 Hz,
    // and one crossing more or less shifts the result by about 0.5 Hz.
    int crossings = 0;
    const float* x = audio.getReadPointer (0);
    for (int i = 1; i < audio.getNumSamples (); ++i)
        if (x[i - 1] < 0.0f && x[i] >= 0.0f)
            ++crossings;
    return crossings * rate / audio.getNumSamples ();
}

struct IntegrationRun
{
    ProcessResult result;
    juce::AudioBuffer<float> output;
    juce::String log;
};

IntegrationRun runStoppedHost (const juce::String& simulatedHz)
{
    const TempDir folder;
    // Both variables must be set before runHost, since the host process takes its environment at
    // launch.
    const ScopedEnv settings ("TAVORINE_SETTINGS_DIR", folder.path ().getFullPathName ());
    const ScopedEnv sim ("TAVORINE_SIM_TRANSPORT", simulatedHz);
    const auto wav = folder.path ().getChildFile ("out.wav");

    IntegrationRun run;
    run.result = runHost ({ "--run", "--stopped", "--sine", "0", "--rate", "44100", "--block", "512", "--blocks", "172",
                            "--output", wav.getFullPathName () });
    // The WAV and the log are loaded into memory here because their folder belongs to this call.
    run.output = integrationReadWav (wav);
    run.log = folder.path ().getChildFile ("diagnostics.log").loadFileAsString ();
    return run;
}

TEST (HostIntegration, SimulatedTransportGeneratesAToneAndTheModuleLogsItsStartAndFormat)
{
    const auto simulated = runStoppedHost ("440");
    ASSERT_TRUE (simulated.result.finished) << simulated.result.output;
    ASSERT_EQ (simulated.result.exitCode, 0) << simulated.result.output;
    ASSERT_EQ (simulated.output.getNumSamples (), 172 * 512);
    EXPECT_NEAR (simulated.output.getMagnitude (0, 0, simulated.output.getNumSamples ()), 0.25f, 0.002f);
    EXPECT_NEAR (simulated.output.getMagnitude (1, 0, simulated.output.getNumSamples ()), 0.25f, 0.002f);
    EXPECT_NEAR (toneFrequency (simulated.output, 44100.0), 440.0, 2.0);

    // The match stops after "host: ", leaving the host's name open.
    EXPECT_TRUE (simulated.log.contains ("TAVORINE: v0.99.12 (production) instance up - Linux, host: "))
        << simulated.log;
    EXPECT_TRUE (simulated.log.contains (
        "] AUDIO-FORMAT: sampleRate=44100.0 maxBlock=512 inputs=2 outputs=2 chunkBeats=0.2500 captureCodec=Opus"))
        << simulated.log;

    // The host's own transport, stopped and silent, passes silence.
    const auto plain = runStoppedHost ("0");
    ASSERT_EQ (plain.result.exitCode, 0) << plain.result.output;
    EXPECT_EQ (plain.output.getMagnitude (0, plain.output.getNumSamples ()), 0.0f);
}

} // namespace
} // namespace kestrove::rewrite::testing
