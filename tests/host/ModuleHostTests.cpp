// The built VST3 module, loaded by the headless host tool the way a DAW loads it.

#include "support/ProcessRunner.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>
#include <juce_audio_formats/juce_audio_formats.h>

#include <memory>

namespace kestrove::rewrite::testing
{
namespace
{
// Checks the module from outside: a test starts the headless host through runHost and judges the
// run by its exit code, the key=value lines it prints and the files it writes. Finishing and exit
// code are asserted first in most runs, because facts or files from a failed run would mean
// nothing. The pass-through test feeds the host noise from writeNoise and reads the result back
// with hostReadWav; the state tests look inside the saved blob as well as at the host's own
// verdict.
TEST (ModuleHost, ReportsClassFactsBusesProgramsAndOnlyTheBypassParameter)
{
    const auto result = runHost ({ "--info" });
    ASSERT_TRUE (result.finished) << result.output;
    ASSERT_EQ (result.exitCode, 0) << result.output;

    auto facts = result.keyValues();
    EXPECT_EQ (facts["classCount"], "2");
    EXPECT_EQ (facts["class.0"], "Tavorine");
    EXPECT_EQ (facts["name"], "Tavorine");
    EXPECT_EQ (facts["category"], "Fx|Tools");
    EXPECT_EQ (facts["version"], "0.99.12");
    EXPECT_EQ (facts["isInstrument"], "false");
    EXPECT_EQ (facts["inputBusCount"], "1");
    EXPECT_EQ (facts["inputBus0"], "Input:stereo");
    EXPECT_EQ (facts["outputBusCount"], "1");
    EXPECT_EQ (facts["outputBus0"], "Output:stereo");
    EXPECT_EQ (facts["acceptsMidi"], "true");
    EXPECT_EQ (facts["producesMidi"], "true");
    EXPECT_EQ (facts["parameterCount"], "1") << result.output;
    EXPECT_EQ (facts["parameter0"], "Bypass");
    // Hosts list each program as a preset; a blank name shows as a broken entry.
    EXPECT_EQ (facts["programs"], "1") << result.output;
    EXPECT_EQ (facts["program.0"], "Default") << result.output;
}

// The module lists the audio effect and the MIDI-capture edition; each class builds its own edition. A new
// instance alone in its process becomes the project's Hub unless it is the MIDI edition, which always sits on a
// track and contributes from the start: its saved state tells them apart.
TEST (ModuleHost, ListsTheAudioEffectAndTheMidiEditionAndBuildsEachFromItsClass)
{
    // One row per class the module lists: the name passed to --class and what the host must then
    // report for it.
    struct EditionCase
    {
        const char* className;
        const char* category;
        const char* isInstrument;
        const char* uid; // JUCE's hash of the class id: what saved DAW projects name the instance by
        // Space-separated attribute="value" pairs, looked up one by one in the saved XML, so their
        // order there does not matter.
        const char* stateAttributes;
    };
    const EditionCase cases[] = {
        { "Tavorine", "Fx|Tools", "false", "e77e884", "instanceRole=\"0\"" },
        { "Tavorine MIDI", "Instrument", "true", "ce768378", "instanceRole=\"1\" sendContributeEnabled=\"1\"" },
    };
    for (const auto& c : cases)
    {
        // A new folder for each edition, so a state file left by the previous one cannot satisfy
        // this check.
        TempDir dir;
        const auto state = dir / "component.bin";
        const auto result =
            runHost ({ "--class", c.className, "--info", "--component-state-save", state.getFullPathName() });
        ASSERT_TRUE (result.finished) << result.output;
        ASSERT_EQ (result.exitCode, 0) << c.className << "\n" << result.output;
        auto facts = result.keyValues();
        EXPECT_EQ (facts["classCount"], "2") << c.className;
        // The class list describes the whole module, so the count and the second entry stay the
        // same whichever class was built.
        EXPECT_EQ (facts["class.1"], "Tavorine MIDI");
        EXPECT_EQ (facts["name"], c.className);
        EXPECT_EQ (facts["category"], c.category) << c.className;
        EXPECT_EQ (facts["isInstrument"], c.isInstrument) << c.className;
        EXPECT_EQ (facts["uid"], c.uid) << c.className;
        EXPECT_EQ (facts["version"], "0.99.12") << c.className;
        EXPECT_EQ (facts["manufacturer"], "Kestrove") << c.className;
        EXPECT_EQ (facts["acceptsMidi"], "true") << c.className;
        EXPECT_EQ (facts["outputBus0"], "Output:stereo") << c.className;

        juce::MemoryBlock blob;
        ASSERT_TRUE (state.loadFileAsData (blob));
        // More than the 8 header bytes must be present before the text is cut out below, or the
        // length passed to fromUTF8 would not be positive.
        ASSERT_GT (blob.getSize(), 9u);
        // JUCE's binary XML form: magic and length, then the text.
        const auto xml =
            juce::String::fromUTF8 (static_cast<const char*> (blob.getData()) + 8, (int) blob.getSize() - 8);
        // The quote character keeps quoted values whole while splitting at spaces: the MIDI row
        // gives instanceRole="1" and sendContributeEnabled="1" as two separate searches.
        for (const auto& attribute : juce::StringArray::fromTokens (c.stateAttributes, " ", "\""))
            EXPECT_TRUE (xml.contains (attribute)) << c.className << ": " << attribute << " in " << xml;
        // The audio edition must not start out contributing. A missing attribute passes as well as
        // one with another value; only "1" fails.
        if (juce::String (c.className) == "Tavorine")
        {
            EXPECT_FALSE (xml.contains ("sendContributeEnabled=\"1\"")) << xml;
        }
    }

    // An unknown class name has to end in exit code 2 instead of falling back to a class that
    // exists.
    const auto unknown = runHost ({ "--class", "Tavorine Nothing", "--info" });
    EXPECT_EQ (unknown.exitCode, 2) << unknown.output;
}

// Writes `seconds` of deterministic stereo noise as a 32-bit float WAV.
juce::AudioBuffer<float> writeNoise (const juce::File& file, double rate, int frames)
{
    juce::AudioBuffer<float> audio (2, frames);
    // The fixed seed gives the same noise on every run, so a mismatch can be reproduced.
    juce::Random random (1234);
    // nextFloat lies in [0, 1), so samples fall between -0.8 and 0.8, short of full scale: 0
    // becomes -0.8 and 0.5 becomes 0.
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < frames; ++i)
            audio.setSample (ch, i, random.nextFloat() * 1.6f - 0.8f);

    juce::WavAudioFormat wav;
    std::unique_ptr<juce::OutputStream> stream (file.createOutputStream().release());
    std::unique_ptr<juce::AudioFormatWriter> writer (wav.createWriterFor (stream.get(), rate, 2, 32, {}, 0));
    // The writer now owns the stream and deletes it, so the unique_ptr must let go or the stream
    // would be deleted twice.
    stream.release();
    writer->writeFromAudioSampleBuffer (audio, 0, frames);
    // The samples in memory serve as the reference, which works because a 32-bit float WAV stores
    // them without rounding. The writer is destroyed as the function ends, completing the file
    // before the host opens it.
    return audio;
}

// Sizes the buffer from the file itself, so a wrong channel count or length reaches the caller's
// asserts instead of being hidden. The reader takes over the input stream and deletes it.
juce::AudioBuffer<float> hostReadWav (const juce::File& file)
{
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatReader> reader (wav.createReaderFor (file.createInputStream().release(), true));
    juce::AudioBuffer<float> audio ((int) reader->numChannels, (int) reader->lengthInSamples);
    reader->read (&audio, 0, (int) reader->lengthInSamples, 0, true, true);
    return audio;
}

struct PassThroughCase
{
    double rate;
    int block;
};

// Carries no state of its own; it only hands a PassThroughCase to the test through GetParam.
class ModulePassThrough : public ::testing::TestWithParam<PassThroughCase>
{
};

TEST_P (ModulePassThrough, AudioLeavesUnchanged)
{
    const auto [rate, block] = GetParam();
    TempDir dir;
    // A final block shorter than the others covers a host that changes its block size mid-run. For
    // 512 it is 512 / 3 + 1 = 171 frames, making 7 * 512 + 171 = 3755 in total; for 32 it is 11,
    // making 235.
    const int lastBlock = block / 3 + 1;
    const int frames = block * 7 + lastBlock;
    const auto input = writeNoise (dir / "in.wav", rate, frames);

    const auto result =
        runHost ({ "--run", "--rate", juce::String (rate), "--block", juce::String (block), "--blocks", "7",
                   "--last-block", juce::String (lastBlock), "--input", (dir / "in.wav").getFullPathName(), "--output",
                   (dir / "out.wav").getFullPathName() });
    ASSERT_TRUE (result.finished) << result.output;
    ASSERT_EQ (result.exitCode, 0) << result.output;
    // Seven full blocks and the short one.
    EXPECT_EQ (result.keyValues()["blocksProcessed"], "8");

    const auto output = hostReadWav (dir / "out.wav");
    // Channels and length are asserted before the loop, which indexes the output by the input's
    // size.
    ASSERT_EQ (output.getNumChannels(), 2);
    ASSERT_EQ (output.getNumSamples(), frames);
    // Compares for exact equality, without a tolerance: even a gain change of one rounding step
    // fails.
    for (int ch = 0; ch < 2; ++ch)
        for (int i = 0; i < frames; ++i)
            ASSERT_EQ (output.getSample (ch, i), input.getSample (ch, i)) << "channel " << ch << " frame " << i;
}

// Three sample rates, each with a small, a medium and a large block: nine cases.
INSTANTIATE_TEST_SUITE_P (RatesAndBlocks, ModulePassThrough,
                          ::testing::Values (PassThroughCase { 44100.0, 32 }, PassThroughCase { 44100.0, 512 },
                                             PassThroughCase { 44100.0, 4096 }, PassThroughCase { 48000.0, 32 },
                                             PassThroughCase { 48000.0, 512 }, PassThroughCase { 48000.0, 4096 },
                                             PassThroughCase { 96000.0, 32 }, PassThroughCase { 96000.0, 512 },
                                             PassThroughCase { 96000.0, 4096 }));

TEST (ModuleHost, StateBlobRoundTripsByteForByte)
{
    TempDir dir;
    const auto saved = dir / "state.bin";
    const auto component = dir / "component.bin";
    // Saves two files in one run: the host's own state file, which the second run loads again, and
    // the component's raw blob, which is inspected here.
    const auto result = runHost ({ "--run", "--blocks", "4", "--state-roundtrip", "--state-save",
                                   saved.getFullPathName(), "--component-state-save", component.getFullPathName() });
    ASSERT_TRUE (result.finished) << result.output;
    ASSERT_EQ (result.exitCode, 0) << result.output;
    EXPECT_EQ (result.keyValues()["stateRoundTrip"], "identical");

    // What the module wrote is JUCE's binary XML form: magic, length, the XML text naming the state root.
    juce::MemoryBlock blob;
    ASSERT_TRUE (component.loadFileAsData (blob));
    ASSERT_GT (blob.getSize(), 9u);
    // The first four bytes are the magic and the next four the length, so the XML text starts at
    // byte 8.
    EXPECT_EQ (juce::String::fromUTF8 (static_cast<const char*> (blob.getData()), 4), "VC2!");
    const auto xmlText =
        juce::String::fromUTF8 (static_cast<const char*> (blob.getData()) + 8, (int) blob.getSize() - 8);
    // stateVersion is matched together with the root's name, so it must stay the first attribute
    // written; a new state version has to be changed here too.
    EXPECT_TRUE (xmlText.contains ("<Tavorine stateVersion=\"3\"")) << xmlText;

    // A second host process loads the file, so nothing can survive from the first run except what
    // was saved.
    const auto reloaded = runHost ({ "--state-load", saved.getFullPathName(), "--state-roundtrip" });
    ASSERT_EQ (reloaded.exitCode, 0) << reloaded.output;
    EXPECT_EQ (reloaded.keyValues()["stateRoundTrip"], "identical");
}
} // namespace
} // namespace kestrove::rewrite::testing
