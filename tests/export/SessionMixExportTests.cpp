// The session mix export of a real processor: what lands in the file (checked with libsndfile, soxi and
// flac), the manifest beside it, the frozen selection, the one-hour cap and nothing to export.

#include "export/ExportTestSupport.h"

#include "engine/chunks/ChunkFile.h"
#include "engine/chunks/ChunkMessage.h"
#include "support/LogWatch.h"
#include "support/ProcessRunner.h"

#include <cmath>

namespace
{
using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

// Samples per beat at the rig's 48 kHz and 120 bpm: half a second, so 24000. Chunk keys count in
// ticks instead, 960 to the beat, so beat 3 is tick 2880 in a key and sample 72000 in the file.
// Tests that change the sample rate can't use this constant for positions in their output.
constexpr int beat = 24000;

/** The session of the demonstration: own FLAC at beats 1-3 (over an older take) with a silence marker after
    it, MIDI and a file part; peer 1 FLAC at beats 5-7; peer 2 Opus at beats 9-11. */
struct Demo
{
    SessionRig rig;
    // Two beats plus 960 more samples, 48960 in all. The take fills two chunks of one beat each,
    // and the comparisons in the tests stop after the two beats.
    juce::AudioBuffer<float> ownAudio = peakSine (2 * beat + 960, 0.5f);
    juce::AudioBuffer<float> peer1Audio = peakSine (2 * beat + 960, 0.5f, 500.0);
    juce::AudioBuffer<float> peer2Audio = peakSine (2 * beat + 960, 0.3f, 440.0);

    // The arguments of takeAt after the audio are the first beat, the number of beats, lossless or
    // not, and the peer id, with 0 for the own lane. The order of the puts matters for the own
    // lane, since the take put last under a key becomes the current one.
    Demo()
    {
        // Goes in first, at half the amplitude of the take that replaces it. If the export picked
        // the older version, the own samples would come out near half the expected value and the
        // comparison would fail.
        putAll (rig.own(), takeAt (peakSine (2 * beat + 960, 0.25f), 1, 2, true, 0));
        putAll (rig.own(), takeAt (ownAudio, 1, 2, true, 0));
        // Covers ticks 2880 to 3840, the beat right after the own take. It counts as an audio
        // chunk, which is why the own lane has three chunks in the manifest and not two.
        rig.own().put (engine::makeSilenceMarker (audioKey (3 * 960, 4 * 960)), false);
        putNonAudio (rig.own(), 0);
        putAll (*rig.peer1, takeAt (peer1Audio, 5, 2, true, 1));
        putAll (*rig.peer2, takeAt (peer2Audio, 9, 2, false, 2));
        putNonAudio (*rig.peer2, 2);
    }
};

/** The peer 2 lane as the live mixer plays it: its thread's cycle, then the audio callback's render. */
std::vector<float> liveRender (Demo& demo, std::int64_t from, int count)
{
    // The tempo is 120 bpm, which the division by beat further down relies on when it turns a
    // sample position into quarter notes.
    TransportRig transport;
    transport.set (120.0, 0.0, true);
    PlaybackMixer mixer (demo.rig.peer2.get(), &transport.status);
    mixer.prepare (2, 0, 0, 48000.0);
    mixer.crossfadeMs = 0.0f;
    // The exported file already has the lane gain applied, so the reference needs the same gain or
    // the two could not be compared sample by sample.
    mixer.gain = demo.rig.peerGain (2);
    mixer.active = true;

    std::vector<float> left;
    juce::AudioBuffer<float> block (2, 512);
    for (std::int64_t pos = from; pos < from + count; pos += 512)
    {
        block.clear();
        const double ppq = static_cast<double> (pos) / beat;
        mixer.renderBlock (block, false, 0, ppq);
        // The cycle is called by hand, between two renders at the same position, so the block that
        // is kept follows a cycle made for that very position and does not depend on thread
        // timing.
        mixer.runCycle();
        mixer.renderBlock (block, true, 0, ppq);
        // The count need not be a multiple of 512. For 48000 samples the loop runs 94 blocks and
        // the last one gives just 384 samples, so the result has exactly count entries.
        for (int i = 0; i < 512 && pos + i < from + count; ++i)
            left.push_back (block.getSample (0, i));
    }
    return left;
}

// Full scale is 8388607 on both sides, and halves round away from zero: 0.5 gives 4194303.5 and so
// 4194304, 0.25 gives 2097152. Input beyond full scale is clamped first, so it cannot leave the
// 24-bit range.
std::int32_t step24 (float sample)
{
    return static_cast<std::int32_t> (std::lround (std::clamp (sample, -1.0f, 1.0f) * 8388607.0));
}

// A missing or malformed file gives a void value, not an exception. Its members then read as
// empty, zero or false, so a check that expects such a value proves little unless another one
// shows that the manifest was parsed.
juce::var readManifest (const juce::File& file)
{
    return juce::JSON::parse (file.loadFileAsString());
}

TEST (SessionMixExport, DemonstrationRendersEveryLaneToTheSameSamplesInWavAndFlac)
{
    Demo demo;
    TempDir wavDir;
    TempDir flacDir;
    const auto wav = demo.rig.run (wavDir / "x.wav");
    const auto flac = demo.rig.run (flacDir / "x.flac");
    ASSERT_TRUE (wav.outcome->ok) << wav.outcome->error;
    ASSERT_TRUE (flac.outcome->ok) << flac.outcome->error;
    EXPECT_FALSE (wav.outcome->levelMatched);
    EXPECT_EQ (wav.statuses, juce::StringArray ("Preparing selected audio...", "Rendering mix..."));

    const auto a = readWithSndfile (wavDir / "x.wav");
    const auto b = readWithSndfile (flacDir / "x.flac");
    // Stops the test here if either file could not be read, because two empty sample lists would
    // compare equal further down.
    ASSERT_TRUE (a.opened && b.opened);
    EXPECT_EQ (a.container, SF_FORMAT_WAV);
    EXPECT_EQ (b.container, SF_FORMAT_FLAC);
    for (const auto* read : { &a, &b })
    {
        EXPECT_EQ (read->subtype, SF_FORMAT_PCM_24);
        EXPECT_EQ (read->channels, 2);
        EXPECT_EQ (read->sampleRate, 48000);
    }
    EXPECT_EQ (a.samples, b.samples) << "the same 24-bit samples in both formats";
    // The last audio chunk ends at beat 11; MIDI and file parts add nothing (a file part of peer 2 at part
    // index 0..1 and MIDI at beat 0..1 would otherwise move the ends).
    EXPECT_EQ (a.frames, 11 * beat + 1);

    // FLAC lanes: the take's samples times the lane gain, from the sample of their first tick.
    const float peer1Gain = demo.rig.peerGain (1);
    // Own audio is checked on the left and peer 1 on the right, so both channels are covered. The
    // tolerance of one 24-bit step allows for rounding in the gain and the conversion. ASSERT ends
    // the test at the first wrong sample instead of printing up to 48000 failures.
    for (int i = 0; i < 2 * beat; ++i)
    {
        ASSERT_NEAR (a.step (beat + i, 0), step24 (demo.ownAudio.getSample (0, i)), 1) << "own, sample " << i;
        ASSERT_NEAR (a.step (5 * beat + i, 1), step24 (peer1Gain * demo.peer1Audio.getSample (1, i)), 1)
            << "peer 1, sample " << i;
    }
    for (int i = 0; i < beat; ++i)
        ASSERT_EQ (a.step (i, 0), 0) << "nothing before the first take (the older take is not heard)";

    // The Opus lane as the live mixer renders the same span.
    const auto live = liveRender (demo, 9 * beat, 2 * beat);
    // Opus is lossy, so the decoded lane cannot be held against the samples that were encoded. The
    // mixer's own rendering serves as the reference instead; index 0 of it is sample 216000 of the
    // file, the start of beat 9.
    for (int i = 0; i < 2 * beat; ++i)
        ASSERT_NEAR (a.step (9 * beat + i, 0), step24 (live[static_cast<std::size_t> (i)]), 1) << "peer 2, " << i;

    // Independent tools agree.
    const auto test = runProcess ({ "flac", "-t", "-s", (flacDir / "x.flac").getFullPathName() });
    // With -t, flac decodes the whole stream and reports errors through its exit code. The
    // finished flag is checked as well, so that a run that never ended does not pass.
    EXPECT_TRUE (test.finished && test.exitCode == 0) << test.output;
    const auto bits = runProcess ({ "soxi", "-b", (wavDir / "x.wav").getFullPathName() });
    EXPECT_EQ (bits.output.trim(), "24");
    juce::MemoryBlock bytes;
    (wavDir / "x.wav").loadFileAsData (bytes);
    EXPECT_EQ (bytes.toString().indexOf ("bext"), -1) << "no broadcast-extension chunk";
    EXPECT_FALSE (juce::String::createStringFromData (bytes.getData(), 512).contains ("bext"));
}

TEST (SessionMixExport, ManifestNamesEveryLaneAndChunkAndHashesThePublishedFile)
{
    Demo demo;
    TempDir dir;
    const auto run = demo.rig.run (dir / "x.wav");
    ASSERT_TRUE (run.outcome->ok) << run.outcome->error;
    const auto manifest = run.outcome->manifestFile;
    ASSERT_TRUE (manifest.existsAsFile());
    EXPECT_TRUE (manifest.getFileName().startsWith ("mix-"));
    EXPECT_EQ (fileNamesIn (dir.path()), juce::StringArray (manifest.getFileName(), "x.wav"))
        << "only the target and the manifest remain";

    const auto text = manifest.loadFileAsString();
    EXPECT_TRUE (text.contains ("\r\n"));
    // Once the CR LF pairs are removed, a line feed that is left over must have stood alone.
    EXPECT_FALSE (text.replace ("\r\n", "").containsChar ('\n')) << "every line ends CR LF";

    const auto json = readManifest (manifest);
    auto* root = json.getDynamicObject();
    ASSERT_NE (root, nullptr);
    const juce::StringArray keys { "schema",     "exportId",   "audioFile", "audioSha256", "scope",
                                   "sampleRate", "bpm",        "samples",   "firstSample", "appliedGain",
                                   "truncated",  "references", "lanes" };
    juce::StringArray seen;
    for (const auto& property : root->getProperties())
        seen.add (property.name.toString());
    // The arrays are compared in order and the parsed object keeps the order of the file. Adding,
    // dropping or moving a key in the manifest therefore fails here, and the expected list has to
    // change with it.
    EXPECT_EQ (seen, keys);

    // The parser yields a double for a number written with a fraction, such as 1.0, so this pins
    // the schema as a plain integer; the cast in the next check would accept both.
    EXPECT_TRUE (json["schema"].isInt() || json["schema"].isInt64());
    EXPECT_EQ ((int) json["schema"], 1);
    EXPECT_EQ (json["exportId"].toString().length(), 32);
    EXPECT_TRUE (manifest.getFileName() == "mix-" + json["exportId"].toString() + ".json");
    EXPECT_EQ (json["audioFile"].toString(), "x.wav");
    EXPECT_EQ (json["scope"].toString(), "Session only");
    EXPECT_EQ ((double) json["sampleRate"], 48000.0);
    EXPECT_EQ ((double) json["bpm"], 120.0);
    EXPECT_EQ ((juce::int64) json["samples"], 11 * beat + 1);
    // The first take starts at beat 1, yet the file starts at the timeline's zero and keeps the
    // silent beat in front.
    EXPECT_EQ ((juce::int64) json["firstSample"], 0);
    EXPECT_EQ ((double) json["appliedGain"], 1.0);
    EXPECT_FALSE ((bool) json["truncated"]);
    // A value that is not an array also has size 0, so the type must be checked before the count
    // means anything.
    ASSERT_TRUE (json["references"].isArray());
    EXPECT_EQ (json["references"].size(), 0);

    const auto sum = runProcess ({ "sha256sum", (dir / "x.wav").getFullPathName() });
    // The tool prints the digest, blanks and the file name, so the text up to the first space is
    // the digest. It is taken from the file as published, which means the manifest must describe
    // those final bytes.
    EXPECT_EQ (json["audioSha256"].toString(), sum.output.upToFirstOccurrenceOf (" ", false, false));

    const auto* lanes = json["lanes"].getArray();
    ASSERT_NE (lanes, nullptr);
    ASSERT_EQ (lanes->size(), 3) << "own, peer 1, peer 2";
    const juce::StringArray laneKeys { "gain", "muted", "silenced", "offsetBeats", "crossfadeMs", "chunks" };
    const juce::StringArray chunkKeys { "peerId", "streamId", "tickStart",   "tickEnd", "contentHash",
                                        "silent", "lossless", "offsetTicks", "hidden" };
    // Own has two chunks of the current take and the silence marker; each peer has the two chunks
    // of its take. The older own take, the MIDI and the file parts must not be listed.
    const int chunkCounts[] = { 3, 2, 2 };
    for (int i = 0; i < lanes->size(); ++i)
    {
        SCOPED_TRACE (i);
        const auto& lane = lanes->getReference (i);
        juce::StringArray names;
        for (const auto& property : lane.getDynamicObject()->getProperties())
            names.add (property.name.toString());
        EXPECT_EQ (names, laneKeys);
        // Must be an ASSERT, since the lines below read chunk 0.
        ASSERT_EQ (lane["chunks"].size(), chunkCounts[i]);
        names.clear();
        for (const auto& property : lane["chunks"][0].getDynamicObject()->getProperties())
            names.add (property.name.toString());
        EXPECT_EQ (names, chunkKeys);
        EXPECT_EQ ((int) lane["chunks"][0]["peerId"], i);
    }

    const auto& own = lanes->getReference (0);
    EXPECT_EQ ((double) own["gain"], 1.0);
    EXPECT_EQ ((double) own["crossfadeMs"], 0.0);
    std::vector<engine::Chunk> takes;
    ASSERT_TRUE (demo.rig.own().getWithVersions (audioKey (960, 1920), takes));
    // The first version returned is the current one, so this shows that the manifest names the
    // take that is heard. The hash is written as hex without leading zeros, and the expected text
    // is made the same way.
    EXPECT_EQ (own["chunks"][0]["contentHash"].toString(),
               juce::String::toHexString ((juce::int64) takes[0].contentHash));
    EXPECT_EQ ((int) own["chunks"][0]["tickStart"], 960);
    EXPECT_TRUE ((bool) own["chunks"][0]["lossless"]);
    // Chunks are listed along the timeline: index 0 starts at tick 960, and the marker at beat 3
    // comes third.
    EXPECT_TRUE ((bool) own["chunks"][2]["silent"]);
    EXPECT_EQ (own["chunks"][2]["contentHash"].toString(), "53494c454e434531");
    EXPECT_FALSE ((bool) lanes->getReference (2)["chunks"][0]["lossless"]) << "peer 2 is Opus";
}

TEST (SessionMixExport, FortyFourOneKilohertzKeepsEveryLaneOnItsSample)
{
    Demo demo;
    // The takes stay as recorded at 48 kHz; just the processor's rate changes, so the export has
    // to resample them.
    demo.rig.processor->setRateAndBufferSizeDetails (44100.0, 512);
    TempDir dir;
    const auto run = demo.rig.run (dir / "x.wav");
    ASSERT_TRUE (run.outcome->ok) << run.outcome->error;
    const auto read = readWithSndfile (dir / "x.wav");
    ASSERT_EQ (read.sampleRate, 44100);

    // The sines' first peaks: sample 12 (1 kHz) and 24 (500 Hz) of the take at 48 kHz.
    struct Lane
    {
        int firstBeat;
        int channel;
        double peakAt48;
    };
    for (const auto& lane : { Lane { 1, 0, 12.0 }, Lane { 5, 1, 24.0 } })
    {
        SCOPED_TRACE (lane.firstBeat);
        // A beat is 22050 samples at 44.1 kHz, so the lanes start at samples 22050 and 110250.
        const auto start = static_cast<std::int64_t> (lane.firstBeat) * 22050;
        // The peak moves with the rate: 12 samples at 48 kHz become 11.025, so the own lane should
        // peak near sample 22061, and peer 1's 24 become 22.05.
        const double expected = static_cast<double> (start) + lane.peakAt48 * 44100.0 / 48000.0;
        std::int64_t best = start;
        // The 40-sample window is shorter than one period of the 1 kHz sine, 44.1 samples at this
        // rate, so a later peak cannot be picked by mistake.
        for (std::int64_t i = start; i < start + 40; ++i)
            if (read.step (i, lane.channel) > read.step (best, lane.channel))
                best = i;
        EXPECT_NEAR (static_cast<double> (best), expected, 1.0);
    }
}

/** A reference hook that records new takes over the selected key while the export is being requested: after
    the selections were taken, before the worker copies them. */
ExportService::MixdownSources recordOver (engine::ChunkStore& store, const std::vector<float>& amplitudes)
{
    // Each pass puts a newer take under the same keys and pushes the selected one further back.
    // The empty result adds no reference lanes, so the mix holds the session alone.
    for (const float amplitude : amplitudes)
        putAll (store, takeAt (peakSine (2 * beat + 960, amplitude), 1, 2, true, 0));
    return {};
}

TEST (SessionMixExport, ExportsTheSelectionFrozenAtTheRequest)
{
    TempDir dir;
    SessionRig rig;
    putAll (rig.own(), takeAt (peakSine (2 * beat + 960, 0.5f), 1, 2, true, 0));

    // One newer take leaves the selected version in the store as the retained older one, so the
    // export can still find it.
    rig.exporter().prepareReferenceMixdown = [&rig] (double, const ExportService::MixdownSources&)
    { return recordOver (rig.own(), { 0.25f }); };
    const auto one = rig.run (dir / "x.wav", ExportService::MixScope::withAudibleReferences);
    ASSERT_TRUE (one.outcome->ok) << one.outcome->error;
    // The 1 kHz sine peaks 12 samples into the take. There 0.5 gives 4194304, while the newer take
    // would give 2097152.
    EXPECT_NEAR (readWithSndfile (dir / "x.wav").step (beat + 12, 0), 4194304, 1)
        << "the selected take (0.5), not the one recorded after the request (0.25)";
    const auto json = readManifest (one.outcome->manifestFile);
    EXPECT_EQ (json["scope"].toString(), "Session + audible references");

    juce::MemoryBlock before;
    (dir / "x.wav").loadFileAsData (before);
    // The selection is now the 0.25 take. Two newer takes push it out of the store, and the export
    // must fail rather than mix a different version.
    rig.exporter().prepareReferenceMixdown = [&rig] (double, const ExportService::MixdownSources&) {
        return recordOver (rig.own(), { 0.125f, 0.0625f });
    };
    const auto two = rig.run (dir / "x.wav", ExportService::MixScope::withAudibleReferences);
    EXPECT_FALSE (two.outcome->ok);
    EXPECT_EQ (two.outcome->error,
               "A selected audio version is no longer retained. Retry to export the current selection.");
    juce::MemoryBlock after;
    (dir / "x.wav").loadFileAsData (after);
    EXPECT_EQ (before, after) << "the old target stays byte-identical";
    // The manifest is still the one from the first run, so the failed export left neither a
    // manifest nor a temporary file of its own.
    EXPECT_EQ (fileNamesIn (dir.path()), juce::StringArray (one.outcome->manifestFile.getFileName(), "x.wav"));
}

TEST (SessionMixExport, WaitsForPendingReferencesAndMergesThemWhenReady)
{
    TempDir dir;
    SessionRig rig;
    putAll (rig.own(), takeAt (peakSine (beat + 960, 0.5f), 1, 1, true, 0));
    engine::ChunkStore referenceStore;
    putAll (referenceStore, takeAt (peakSine (beat + 960, 0.25f, 500.0), 3, 1, true, 0));
    std::atomic<int> calls { 0 };

    rig.exporter().prepareReferenceMixdown = [&] (double rate,
                                                  const ExportService::MixdownSources&) -> ExportService::MixdownSources
    {
        ExportService::MixdownSources answer;
        answer.referenceSignature = "abc";
        // The first three calls answer that the reference is pending and the fourth delivers it,
        // so the export has to ask again by itself.
        if (++calls < 4)
        {
            answer.error = "Reference audio is being rendered. Retry when it is ready.";
            answer.referencesPending = true;
            return answer;
        }
        auto mixer = std::make_unique<PlaybackMixer> (&referenceStore, nullptr);
        mixer->prepare (0, 0, 0, rate);
        mixer->crossfadeMs = 0.0f;
        mixer->gain = 1.0f;
        // Pinned before the mixer is moved into the answer, because the pointer is null after
        // that. The chunk sets, selections and mixers each get one entry for this lane.
        answer.chunkSets.push_back (mixer->pinChunkSet (120.0));
        answer.selections.emplace_back();
        answer.mixers.push_back (std::move (mixer));
        answer.references.add (juce::var ("attribution row"));
        return answer;
    };

    const auto run = rig.run (dir / "x.wav", ExportService::MixScope::withAudibleReferences);
    ASSERT_TRUE (run.outcome->ok) << run.outcome->error;
    EXPECT_EQ (run.statuses[0], "Preparing selected reference audio...");
    const auto read = readWithSndfile (dir / "x.wav");
    // The reference starts at beat 3 and its 500 Hz sine peaks 24 samples later. The own take
    // ended at beat 2, so the value is the reference's 0.25 alone.
    EXPECT_NEAR (read.step (3 * beat + 24, 0), 2097152, 1) << "the reference take is in the mix";
    const auto json = readManifest (run.outcome->manifestFile);
    EXPECT_EQ (json["references"].size(), 1);
    EXPECT_EQ (json["lanes"].size(), 4) << "own, the two (empty) peer slots, the reference";

    // Never ready: after 30 s on the worker's clock, the text of the wait.
    calls = -1000000;
    std::atomic<std::int64_t> fakeNow { 0 };
    // Each reading moves the clock on by 1000, so the limit is reached after a few dozen readings
    // and the test does not wait for it in real time.
    rig.exporter().setClock ([&fakeNow] { return fakeNow += 1000; });
    const auto late = rig.run (dir / "y.wav", ExportService::MixScope::withAudibleReferences);
    EXPECT_EQ (late.outcome->error,
               "Selected reference audio is still unavailable. Retry after it downloads, or turn that reference off.");
    EXPECT_FALSE ((dir / "y.wav").exists());
}

TEST (SessionMixExport, NothingCapturedExportsNothing)
{
    TempDir dir;
    SessionRig rig;
    putNonAudio (rig.own(), 0);
    const auto run = rig.run (dir / "x.flac");
    // An empty selection is a success with its own flag, not an error, so a caller must look at
    // nothingToExport before it uses the manifest file, which is empty here.
    EXPECT_TRUE (run.outcome->ok);
    EXPECT_TRUE (run.outcome->nothingToExport);
    EXPECT_EQ (run.outcome->manifestFile, juce::File());
    EXPECT_TRUE (fileNamesIn (dir.path()).isEmpty()) << "no audio file, manifest or temporary file";
}

TEST (SessionMixExport, AMixOverAnHourIsPublishedTruncated)
{
    TempDir dir;
    SessionRig rig;
    // At 1000 Hz an hour is 3600000 frames, which keeps the file small, and a beat is 500 samples.
    rig.processor->setRateAndBufferSizeDetails (1000.0, 512);
    // Beat 7201 starts at sample 3600500, already past the cap. The take ends at beat 7202, sample
    // 3601000, which with the one extra frame makes the 3601001 in the log line.
    putAll (rig.own(), takeAt (peakSine (beat + 960, 0.5f), 7201, 1, true, 0));
    LogWatch log;

    const auto run = rig.run (dir / "x.wav");
    ASSERT_TRUE (run.outcome->ok) << run.outcome->error;
    EXPECT_TRUE (run.outcome->truncated);
    const auto json = readManifest (run.outcome->manifestFile);
    EXPECT_TRUE ((bool) json["truncated"]);
    EXPECT_EQ ((juce::int64) json["samples"], 3600000);
    EXPECT_EQ (readWithSndfile (dir / "x.wav").frames, 3600000);
    EXPECT_EQ (log.countLinesContaining ("ExportService: mix TRUNCATED at the 1 h cap - wrote "), 1);
    EXPECT_TRUE (log.contains ("ExportService: mix TRUNCATED at the 1 h cap - wrote 3600000 of 3601001 samples "
                               "(check the peer timeline offsets)"));
}

/** Writes takes as the disk stores do: one chunk file per take, take 0 current, 1 the retained older one. */
void writeTakes (const juce::File& folder, const std::vector<engine::Chunk>& takes, int takeNumber)
{
    // An ASSERT in here leaves just this function. The failure is recorded, but the calling test
    // carries on.
    folder.createDirectory();
    for (const auto& take : takes)
    {
        // The take number is part of the file name, so the current and the older take of one key
        // can lie side by side.
        const auto bytes = engine::chunkFileBytes (engine::encodeChunkMessage (take));
        ASSERT_TRUE (folder.getChildFile (engine::chunkTakeFileName (take.key, takeNumber))
                         .replaceWithData (bytes.getData(), bytes.getSize()));
    }
}

TEST (SessionMixExport, AGeneratedCacheLoadedAsARestartExportsTheSameMix)
{
    TempDir dir;
    Demo demo;
    const auto live = demo.rig.run (dir / "live.wav");
    ASSERT_TRUE (live.outcome->ok) << live.outcome->error;

    // An instance of a project whose cache is then generated on disk: the demonstration's takes as files.
    juce::MemoryBlock state;
    juce::File folder;
    {
        // The first instance lives just long enough to give its saved state and its project
        // folder. It is gone before files are written there, so the takes are read by the
        // restarted instance alone.
        SessionRig first;
        ASSERT_TRUE (waitUntil ([&] { return first.processor->isProjectCacheLoaded(); }));
        first.processor->getStateInformation (state);
        folder = first.processor->getProjectCache().projectFolder();
    }
    std::vector<engine::Chunk> own;
    std::vector<engine::Chunk> peer2;
    putNonAudioInto (own, 0);
    putNonAudioInto (peer2, 2);
    own.push_back (engine::makeSilenceMarker (audioKey (3 * 960, 4 * 960)));
    writeTakes (folder.getChildFile ("self"), takeAt (peakSine (2 * beat + 960, 0.25f), 1, 2, true, 0), 1);
    writeTakes (folder.getChildFile ("self"), takeAt (demo.ownAudio, 1, 2, true, 0), 0);
    writeTakes (folder.getChildFile ("self"), own, 0);
    writeTakes (folder.getChildFile ("peer-1"), takeAt (demo.peer1Audio, 5, 2, true, 1), 0);
    writeTakes (folder.getChildFile ("peer-2"), takeAt (demo.peer2Audio, 9, 2, false, 2), 0);
    writeTakes (folder.getChildFile ("peer-2"), peer2, 0);

    SessionRig restarted;
    // Comes after all files are written, since the restored state is what leads the new instance
    // to the folder.
    restarted.processor->setStateInformation (state.getData(), (int) state.getSize());
    const auto audio = engine::streamTypeByte (engine::StreamType::audio);
    // Loading goes on in the background, so the test waits for the contents as well as the flag:
    // own has two take chunks and the marker, peer 2 has two. The store of peer 2 may not exist
    // yet, hence the null check before its count.
    ASSERT_TRUE (waitUntil (
        [&]
        {
            const auto second = restarted.processor->getPeerSlots().storeOf (2);
            return restarted.processor->isProjectCacheLoaded() && restarted.own().countOfStream (0, 0, audio) == 3 &&
                   second != nullptr && second->countOfStream (2, 0, audio) == 2;
        },
        20000));
    EXPECT_EQ (restarted.own().retainedCount (audioKey (960, 1920)), 1) << "the older take came back too";
    // Set after the state has been restored, so nothing in that state can replace it. The live
    // export also ran with 0 ms on this lane.
    restarted.processor->getOwnLaneMixer().crossfadeMs = 0.0f;
    restarted.slotStore (1);
    restarted.slotStore (2);

    const auto run = restarted.run (dir / "restarted.wav");
    ASSERT_TRUE (run.outcome->ok) << run.outcome->error;
    const auto a = readWithSndfile (dir / "live.wav");
    const auto b = readWithSndfile (dir / "restarted.wav");
    EXPECT_EQ (b.frames, 11 * beat + 1);
    // Compared without tolerance, the Opus lane included, because both files come from the same
    // export path and the same takes.
    EXPECT_EQ (a.samples, b.samples);
}

} // namespace
