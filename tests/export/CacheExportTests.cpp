// The cache export of a real processor whose own, imported and peer lanes hold takes of every kind: the folder,
// the golden manifest and README, the take files (FLAC bit-exact, Opus as raw libopus decodes it), the Opus seam,
// cancellation, nothing to export and every error text.

#include "export/ExportTestSupport.h"

#include "export/CacheExportNames.h"
#include "support/FilePath.h"
#include "support/ProcessRunner.h"
#include "support/SmallDisk.h"

#include <dlfcn.h>
#include <opus.h>

#include <atomic>
#include <cmath>
#include <thread>

// Every Opus packet this process decodes, counted at the library's door: the export's take decodes and its stems'
// render both decode through it, so a take decoded twice shows without anything in the product counting.
static std::atomic<long> opusPacketsDecoded { 0 };

// Carries the library's own name and signature, so calls in this process bind to it ahead of the
// shared library's definition. It counts the call and passes the arguments on unchanged, which
// leaves the audio as it was. This rests on libopus being linked as a shared library.
extern "C" int opus_decode_float (OpusDecoder* decoder, const unsigned char* data, opus_int32 length, float* pcm,
                                  int frameSize, int decodeFec)
{
    using Decode = int (*) (OpusDecoder*, const unsigned char*, opus_int32, float*, int, int);
    // RTLD_NEXT starts the lookup behind the object that holds this code; finding this function
    // again would recurse without end. The static is looked up once, and threads that arrive
    // meanwhile wait for it.
    static const auto library = reinterpret_cast<Decode> (dlsym (RTLD_NEXT, "opus_decode_float"));
    ++opusPacketsDecoded;
    return library (decoder, data, length, pcm, frameSize, decodeFec);
}

namespace
{
using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

// Samples in one beat of take audio: 24000 at 48 kHz is half a second. The keys below give the
// same span as 960 ticks, and in Opus it is 25 packets of 960 samples.
constexpr int exportBeat = 24000;

// The chunk comes in by value, so a temporary is moved in while a kept one, such as an entry of
// peerOpus, is copied and stays as it was encoded.
engine::Chunk withHash (engine::Chunk chunk, std::uint64_t hash)
{
    chunk.contentHash = hash;
    return chunk;
}

/** Own lane "Bass" (FLAC, an older take, a same-start collision, a silence marker, MIDI), an imported lane
    "Ref" on stream 5 (Opus), peer 1 "bass" (three contiguous Opus takes and a corrupt one), peer 2 "???" (FLAC
    and a corrupt FLAC take) and peer 3 "con" (FLAC). Hashes are fixed so the manifest is golden. */
struct CacheFixture
{
    SessionRig rig;
    std::shared_ptr<engine::ChunkStore> peer3 = rig.slotStore (3);
    juce::AudioBuffer<float> ownAudio = peakSine (2 * exportBeat, 0.5f);
    juce::AudioBuffer<float> peerAudio = peakSine (3 * exportBeat, 0.4f, 440.0);
    std::vector<engine::Chunk> peerOpus;

    CacheFixture()
    {
        // Differs from the takes' 48000 Hz on purpose of the checks below: the stem must come out
        // at 44100 while the take files stay at 48000.
        rig.processor->setRateAndBufferSizeDetails (44100.0, 512);
        engine::FlacAudioChunkPayload flac;
        engine::AudioChunkPayload opus;
        opus.codecReady();

        // Put before the louder take of the same key, so this one becomes the older version. Its
        // file is expected with .v1 in the name, the newer one's without.
        const auto older = peakSine (exportBeat, 0.25f);
        rig.own().put (withHash (encodeChunk (flac, older, 0, exportBeat, audioKey (0, 960), true), 0xa1), false);
        rig.own().put (withHash (encodeChunk (flac, ownAudio, 0, exportBeat, audioKey (0, 960), true), 0xa2), false);
        // Starts at tick 0 like the takes above but ends at 480, so two ranges want the name bar1:
        // this one gets it, the longer one carries 0-960t. 480 ticks are 12000 samples, or 12.5
        // packets of 960, hence 13 packets' worth of audio.
        rig.own().put (withHash (encodeChunk (flac, ownAudio, 0, 13 * 960, audioKey (0, 480), true), 0xa0), false);
        rig.own().put (
            withHash (encodeChunk (flac, ownAudio, exportBeat, exportBeat, audioKey (960, 1920), true), 0xb0), false);
        // The marker adds neither to the take files nor to the undecodable takes that the tests
        // count; the MIDI chunk below behaves alike.
        rig.own().put (engine::makeSilenceMarker (audioKey (3840, 4800)), false);
        engine::Chunk midi;
        midi.key = audioKey (0, 960);
        midi.key.streamType = engine::streamTypeByte (engine::StreamType::midi);
        midi.payload = juce::MemoryBlock ("midi", 4);
        midi.contentHash = 0x3d;
        midi.frames = 2;
        rig.own().put (engine::Chunk (midi), false);
        engine::Chunk filePart;
        filePart.key = audioKey (0, 1, 0, 7);
        filePart.key.streamType = engine::streamTypeByte (engine::StreamType::file);
        filePart.payload = juce::MemoryBlock ("file part", 9);
        filePart.contentHash = 0x77;
        rig.own().put (std::move (filePart), false); // file streams are never exported
        rig.own().put (withHash (encodeChunk (opus, ownAudio, 0, exportBeat, audioKey (960, 1920, 0, 5), false), 0x55),
                       false);

        peerOpus = takeAt (peerAudio, 0, 3, false, 1);
        for (std::size_t i = 0; i < peerOpus.size(); ++i)
            rig.peer1->put (withHash (peerOpus[i], 0x11 + i), false);
        engine::Chunk corruptOpus;
        corruptOpus.key = audioKey (3840, 4800, 1);
        // A length of 2, low byte first, then two bytes of packet. The framing is whole and
        // matches the record count of 1, so it is the decode itself that has to turn this take
        // down.
        const unsigned char record[] = { 2, 0, 0x00, 0x7f };
        corruptOpus.payload = juce::MemoryBlock (record, sizeof (record));
        corruptOpus.contentHash = 0x1f;
        corruptOpus.frames = 1;
        rig.peer1->put (std::move (corruptOpus), false);

        auto peer2Take = takeAt (peakSine (exportBeat, 0.3f, 500.0), 6, 1, true, 2);
        rig.peer2->put (withHash (peer2Take.front(), 0x21), false);
        engine::Chunk corruptFlac;
        corruptFlac.key = audioKey (6720, 7680, 2);
        corruptFlac.payload = juce::MemoryBlock ("junk", 4);
        corruptFlac.contentHash = 0x22;
        // Claims the 25 packets of a full beat and is marked lossless, so four bytes of text are
        // tried as FLAC and the decode fails.
        corruptFlac.frames = 25;
        corruptFlac.lossless = true;
        rig.peer2->put (std::move (corruptFlac), false);

        peer3->put (withHash (takeAt (peakSine (exportBeat, 0.2f), 0, 1, true, 3).front(), 0x31), false);

        name (1, "bass");
        name (2, "???");
        name (3, "con");
        rig.exporter().importedLaneSnapshots = []
        {
            ExportService::ImportedLaneSnapshot lane;
            lane.streamId = 5;
            lane.label = "Ref";
            return std::vector<ExportService::ImportedLaneSnapshot> { lane };
        };
    }

    void name (int slot, const juce::String& text)
    {
        rig.processor->getPeerSlots().withSlot (slot, [&text] (engine::PeerSlot& peer) { peer.helloName = text; });
    }

    struct Run
    {
        std::optional<ExportService::CacheExportOutcome> outcome;
        int outcomes = 0;
        std::vector<double> progress;
    };

    // Starts an export and stays here until it reports, because both callbacks write into a local
    // of this function. The wait pumps messages, which lets work queued for this thread run. On a
    // timeout the expectation fails and outcome stays empty, so callers check it before reading.
    Run run (const juce::File& folder, bool flac = true, const juce::String& self = "Bass")
    {
        Run result;
        rig.exporter().exportCacheFiles (
            folder, flac, self, [&result] (double p) { result.progress.push_back (p); },
            [&result] (const ExportService::CacheExportOutcome& o)
            {
                result.outcome = o;
                ++result.outcomes;
            });
        EXPECT_TRUE (waitUntil (
            [&result]
            {
                pumpMessages();
                return result.outcome.has_value();
            },
            120000));
        return result;
    }
};

/** Raw libopus decoding of a chunk's records, after the last (up to) four records of the previous chunk, from the
    chunk's first captured sample: the encoder's look-ahead (312 samples) left out of the start and, when a next
    chunk is given, taken from the start of its first record's decode. */
std::vector<float> rawOpusDecode (const engine::Chunk& chunk, const engine::Chunk* previous, const engine::Chunk* next)
{
    constexpr std::size_t lookAhead = 312;
    int error = 0;
    auto* decoder = opus_decoder_create (48000, 2, &error);
    // Splits a payload into packets: a two-byte length, low byte first, then that many bytes. The
    // bytes 0x2c 0x01 give 300, and the next record starts 302 further on. A zero length, or one
    // that runs past the end, stops the walk. The pointers lead into the payload, so the chunk
    // must outlive the result.
    const auto records = [] (const engine::Chunk& c)
    {
        std::vector<std::pair<const unsigned char*, int>> out;
        const auto* bytes = static_cast<const unsigned char*> (c.payload.getData());
        std::size_t at = 0;
        while (at + 2 <= c.payload.getSize())
        {
            const int length = bytes[at] | (bytes[at + 1] << 8);
            if (length == 0 || at + 2 + static_cast<std::size_t> (length) > c.payload.getSize())
                break;
            out.emplace_back (bytes + at + 2, length);
            at += 2 + static_cast<std::size_t> (length);
        }
        return out;
    };
    std::vector<float> frame (960 * 2);
    if (previous != nullptr)
    {
        const auto before = records (*previous);
        int primed = 0;
        // With 25 records the loop runs from 21 to 24; with four or fewer it starts at 0, which
        // keeps the unsigned subtraction from wrapping. The audio is dropped, since what counts is
        // the state left in the decoder.
        for (std::size_t i = before.size() > 4 ? before.size() - 4 : 0; i < before.size(); ++i)
            primed += opus_decode_float (decoder, before[i].first, before[i].second, frame.data(), 960, 0) > 0;
        EXPECT_GT (primed, 0);
    }
    std::vector<float> out;
    for (const auto& [data, length] : records (chunk))
        if (opus_decode_float (decoder, data, length, frame.data(), 960, 0) == 960)
            out.insert (out.end(), frame.begin(), frame.end());
    if (next != nullptr && ! records (*next).empty())
    {
        // The chunk's last 312 sample frames come out with the packet that follows, so they are
        // the start of the next chunk's first decode. With them the length is 24000 + 312 - 312, a
        // full beat; without a next chunk it is 23688.
        const auto [data, length] = records (*next).front();
        EXPECT_EQ (opus_decode_float (decoder, data, length, frame.data(), 960, 0), 960);
        out.insert (out.end(), frame.begin(), frame.begin() + lookAhead * 2);
    }
    opus_decoder_destroy (decoder);
    // Two floats per sample frame, so 624 go. The min keeps the range inside the vector when few
    // or no packets decoded.
    out.erase (out.begin(), out.begin() + (std::ptrdiff_t) std::min (out.size(), lookAhead * 2));
    return out;
}

TEST (CacheExport, ExportsEveryLaneIntoAPlainFolder)
{
    TempDir parent { "tv-cache" };
    CacheFixture fixture;
    const auto folder = ExportService::cacheExportFolderIn (parent.path());
    EXPECT_EQ (folder.getFileName(), "Tavorine Cache Export");

    const auto run = fixture.run (folder);
    ASSERT_TRUE (run.outcome.has_value());
    const auto& outcome = *run.outcome;
    EXPECT_EQ (run.outcomes, 1);
    ASSERT_TRUE (outcome.ok) << outcome.error;
    EXPECT_FALSE (outcome.nothingToExport);
    EXPECT_EQ (outcome.folder, folder);
    EXPECT_EQ (outcome.stemsWritten, 5);
    // Four own FLAC takes with the older version, the imported Opus take, three takes of peer 1
    // and one each of peers 2 and 3. The two corrupt takes are counted apart and do not fail the
    // export.
    EXPECT_EQ (outcome.takeFilesWritten, 10);
    EXPECT_EQ (outcome.takesUndecodable, 2);
    ASSERT_FALSE (run.progress.empty());
    EXPECT_EQ (run.progress.back(), 1.0);
    EXPECT_TRUE (std::is_sorted (run.progress.begin(), run.progress.end()));

    EXPECT_EQ (fileNamesIn (folder), juce::StringArray ({ "README.txt", "manifest.csv" }));
    EXPECT_EQ (fileNamesIn (folder / "stems"),
               juce::StringArray ({ "Bass Ref_audio.flac", "Bass_audio.flac", "_con_audio.flac", "bass_2_audio.flac",
                                    "lane_audio.flac" }));
    EXPECT_EQ (fileNamesIn (folder / "chunks").size(), 10);

    EXPECT_EQ ((folder / "manifest.csv").loadFileAsString(),
               testDataFile ("export/cache-manifest-4-4.csv").loadFileAsString());
    EXPECT_EQ ((folder / "README.txt").loadFileAsString(),
               testDataFile ("export/readme-4-4-never-reported.txt").loadFileAsString());

    // Take files: 48 kHz stereo 24-bit; a FLAC take is its chunk's samples exactly.
    for (const auto& name : fileNamesIn (folder / "chunks"))
    {
        const auto file = readWithSndfile (folder / "chunks" / name);
        ASSERT_TRUE (file.opened) << name;
        EXPECT_EQ (file.sampleRate, 48000) << name;
        EXPECT_EQ (file.channels, 2) << name;
        EXPECT_EQ (file.subtype, SF_FORMAT_PCM_24) << name;
    }
    const auto own = readWithSndfile (folder / "chunks" / "Bass_audio_bar1_0-960t.flac");
    ASSERT_EQ (own.frames, exportBeat);
    int mismatches = 0;
    // A 24-bit sample is the float times 2^23, so the 0.5 peak becomes 4194304. Mismatches are
    // added up and checked once, which keeps a broken file from printing thousands of failures.
    for (int i = 0; i < exportBeat; ++i)
        for (int c = 0; c < 2; ++c)
            mismatches += own.step (i, c) != std::lround (fixture.ownAudio.getSample (c, i) * 8388608.0) ? 1 : 0;
    EXPECT_EQ (mismatches, 0);
    const auto stem = readWithSndfile (folder / "stems" / "Bass_audio.flac");
    EXPECT_EQ (stem.sampleRate, 44100);
    const auto bits = runProcess ({ "soxi", "-b", (folder / "chunks" / "Bass_audio_bar1.flac").getFullPathName() });
    EXPECT_EQ (bits.output.trim(), "24");

    // An Opus take is what raw libopus makes of its records, primed across contiguous takes, from its first captured
    // sample on: where playback places it.
    const char* opusFiles[] = { "bass_2_audio_bar1.flac", "bass_2_audio_bar1_beat2.flac",
                                "bass_2_audio_bar1_beat3.flac" };
    for (std::size_t k = 0; k < 3; ++k)
    {
        SCOPED_TRACE (opusFiles[k]);
        const auto expected = rawOpusDecode (fixture.peerOpus[k], k > 0 ? &fixture.peerOpus[k - 1] : nullptr,
                                             k + 1 < 3 ? &fixture.peerOpus[k + 1] : nullptr);
        const auto file = readWithSndfile (folder / "chunks" / opusFiles[k]);
        ASSERT_EQ (file.frames * 2, static_cast<std::int64_t> (expected.size()));
        // Largest difference in 24-bit steps over the take. The one step allowed below also covers
        // full scale, where a clamped 1.0 gives 8388608 but the highest 24-bit value is 8388607.
        long worst = 0;
        for (std::int64_t f = 0; f < file.frames; ++f)
            for (int c = 0; c < 2; ++c)
                worst = std::max (
                    worst,
                    std::abs (file.step (f, c) -
                              std::lround (std::clamp (expected[static_cast<std::size_t> (f * 2 + c)], -1.0f, 1.0f) *
                                           8388608.0)));
        EXPECT_LE (worst, 1);
    }

    // A second export goes to a new folder beside the first.
    EXPECT_EQ (ExportService::cacheExportFolderIn (parent.path()).getFileName(), "Tavorine Cache Export(2)");
    // Asking for a folder name reserves nothing: it gives (2) here as it did just before, and (3)
    // once this export has created that folder. Passing false for flac makes the take files WAV.
    const auto second = fixture.run (ExportService::cacheExportFolderIn (parent.path()), false);
    ASSERT_TRUE (second.outcome->ok);
    EXPECT_TRUE ((parent / "Tavorine Cache Export(2)" / "chunks" / "Bass_audio_bar1.wav").existsAsFile());
    EXPECT_EQ (ExportService::cacheExportFolderIn (parent.path()).getFileName(), "Tavorine Cache Export(3)");
}

TEST (CacheExport, DecodesEachTakeOnce)
{
    // Contiguous Opus takes, each with an older take: the stem and the take files need the current takes alike.
    TempDir parent { "tv-cache-once" };
    SessionRig rig;
    rig.processor->setRateAndBufferSizeDetails (48000.0, 512);
    engine::AudioChunkPayload opus;
    opus.codecReady();
    // Eight keys with two versions each make 16 takes of 25 packets, 400 in all. Both versions get
    // a take file; the stem needs the newer.
    constexpr int keys = 8;
    long packets = 0;
    for (int k = 0; k < keys; ++k)
        for (const float level : { 0.2f, 0.3f })
        {
            auto take = encodeChunk (opus, peakSine (exportBeat, level, 300.0 + 40.0 * k), 0, exportBeat,
                                     audioKey (k * 960, (k + 1) * 960), false);
            packets += take.frames;
            rig.own().put (std::move (take), false);
        }

    ExportService::CacheExportOutcome outcome;
    bool done = false;
    // The counter covers the whole process, rawOpusDecode in other tests included, so the
    // difference is what this export decoded.
    const long before = opusPacketsDecoded.load();
    rig.exporter().exportCacheFiles (parent / "x", true, "Me", {},
                                     [&] (const ExportService::CacheExportOutcome& o)
                                     {
                                         outcome = o;
                                         done = true;
                                     });
    ASSERT_TRUE (waitUntil (
        [&]
        {
            pumpMessages();
            return done;
        },
        120000));
    const long decoded = opusPacketsDecoded.load() - before;

    ASSERT_TRUE (outcome.ok) << outcome.error;
    EXPECT_EQ (outcome.stemsWritten, 1);
    EXPECT_EQ (outcome.takeFilesWritten, 2 * keys);
    // Each take's packets once, and per take at most what primes a decoder (four packets of the take before) and
    // what continues one (the next take's first packet, for the decode and for the playback's tail).
    EXPECT_GT (decoded, packets);
    // 400 + 16 * 6 = 496. Decoding the eight current takes a second time for the stem would add
    // 200 and break the bound.
    EXPECT_LE (decoded, packets + 2 * keys * (4 + 2));
}

TEST (CacheExport, WithoutAnOpusCodecOnlyTheFlacTakesDecode)
{
    TempDir parent { "tv-cache-noopus" };
    CacheFixture fixture;
    fixture.rig.exporter().prepareCacheOpusCodec = [] (engine::AudioChunkPayload&) { return false; };
    const auto run = fixture.run (parent / "x");
    ASSERT_TRUE (run.outcome->ok) << run.outcome->error;
    EXPECT_EQ (run.outcome->takeFilesWritten, 6);
    // The imported take and the three good ones of peer 1 join the two corrupt takes. The export
    // is still ok: such takes are reported, in the manifest as failed.
    EXPECT_EQ (run.outcome->takesUndecodable, 6);
    const auto manifest = (parent / "x" / "manifest.csv").loadFileAsString();
    EXPECT_TRUE (manifest.contains (",bass_2,audio,0,bar1,0,960,0.000,1.000,25,11,0,failed\r\n"));
    EXPECT_TRUE (manifest.contains ("\r\nBass_audio_bar1_0-960t.flac,Bass,audio,0,bar1,0,960,"));
}

TEST (CacheExport, CancellingDuringTheTakesKeepsTheFilesAndWritesNoManifest)
{
    TempDir parent { "tv-cache-cancel" };
    SessionRig rig;
    rig.processor->setRateAndBufferSizeDetails (48000.0, 512);
    engine::FlacAudioChunkPayload flac;
    const auto audio = peakSine (960, 0.5f);
    // A take is one packet, 960 samples over 40 ticks, at the start of its own beat. That makes
    // 400 small files, so the cancel can land while some are still to be written.
    for (int k = 0; k < 400; ++k)
        rig.own().put (encodeChunk (flac, audio, 0, 960, audioKey (k * 960, k * 960 + 40), true), false);

    const auto folder = parent / "x";
    std::thread watcher;
    auto& exporter = rig.exporter();
    // Called on the worker when the take phase begins: cancel as soon as the first take file is published.
    exporter.prepareCacheOpusCodec = [&] (engine::AudioChunkPayload& codec)
    {
        // Needs a thread of its own: the take files follow once the hook has returned, so waiting
        // here would hold up the very file it waits for.
        watcher = std::thread (
            [&]
            {
                // Several take files are written at once, each under a temporary "_temp" sibling of its name.
                waitUntil (
                    [&]
                    {
                        // A temporary does not count as published. Cancelling on one could leave
                        // no finished take, and at least one is expected below.
                        for (const auto& name : fileNamesIn (folder / "chunks"))
                            if (! name.contains ("_temp"))
                                return true;
                        return false;
                    },
                    60000);
                // Also reached when the wait times out, so the export is cancelled either way.
                exporter.requestCancel();
            });
        return codec.codecReady();
    };

    ExportService::CacheExportOutcome outcome;
    bool done = false;
    exporter.exportCacheFiles (folder, true, "Me", {},
                               [&] (const ExportService::CacheExportOutcome& o)
                               {
                                   outcome = o;
                                   done = true;
                               });
    ASSERT_TRUE (waitUntil (
        [&]
        {
            pumpMessages();
            return done;
        },
        120000));
    watcher.join();

    EXPECT_TRUE (outcome.cancelled);
    EXPECT_FALSE (outcome.ok);
    // The stem was finished before the take phase began, and the cancel does not take it back.
    EXPECT_EQ (outcome.stemsWritten, 1);
    EXPECT_GE (outcome.takeFilesWritten, 1);
    EXPECT_LT (outcome.takeFilesWritten, 400);
    EXPECT_EQ (fileNamesIn (folder / "chunks").size(), outcome.takeFilesWritten) << "kept, and no temporary left";
    EXPECT_FALSE ((folder / "manifest.csv").exists());
    EXPECT_FALSE ((folder / "README.txt").exists());
}

TEST (CacheExport, AnEmptyCacheCreatesNoFolder)
{
    TempDir parent { "tv-cache-empty" };
    SessionRig rig;
    rig.processor->setRateAndBufferSizeDetails (48000.0, 512);
    ExportService::CacheExportOutcome outcome;
    bool done = false;
    rig.exporter().exportCacheFiles (parent / "x", true, "", {},
                                     [&] (const ExportService::CacheExportOutcome& o)
                                     {
                                         outcome = o;
                                         done = true;
                                     });
    ASSERT_TRUE (waitUntil (
        [&]
        {
            pumpMessages();
            return done;
        }));
    // An empty cache is a success with a flag, not an error, so ok alone does not tell that a
    // folder exists.
    EXPECT_TRUE (outcome.ok);
    EXPECT_TRUE (outcome.nothingToExport);
    EXPECT_FALSE ((parent / "x").exists());
}

TEST (CacheExport, FailuresNameTheirPath)
{
    // setUp plants the obstacle and returns the export folder; error builds the expected text from
    // that folder, as the temporary path is not known before the case runs.
    struct Case
    {
        const char* name;
        std::function<juce::File (const juce::File&)> setUp;
        std::function<juce::String (const juce::File&)> error;
    };
    const Case cases[] = {
        { "the folder cannot be created",
          [] (const juce::File& parent)
          {
              (parent / "blocker").replaceWithText ("x");
              return parent / "blocker" / "export";
          },
          [] (const juce::File& folder) { return "Could not create the export folder: " + folder.getFullPathName(); } },
        { "a take cannot be written",
          [] (const juce::File& parent)
          {
              (parent / "x" / "chunks" / "Bass_audio_bar1.flac" / "keep").create();
              // create() makes the missing parent folders too, so the take's file name is taken by
              // a folder. The file inside stops that folder from being replaced as an empty one
              // would be.
              return parent / "x";
          },
          [] (const juce::File& folder)
          { return "Could not write " + (folder / "chunks" / "Bass_audio_bar1.flac").getFullPathName(); } },
        { "the manifest cannot be written",
          [] (const juce::File& parent)
          {
              // A folder with something in it: an empty one would simply be replaced.
              (parent / "x" / "manifest.csv" / "keep").create();
              return parent / "x";
          },
          [] (const juce::File& folder) { return "Could not write " + (folder / "manifest.csv").getFullPathName(); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TempDir parent { "tv-cache-fail" };
        CacheFixture fixture;
        const auto folder = c.setUp (parent.path());
        const auto run = fixture.run (folder);
        ASSERT_TRUE (run.outcome.has_value());
        EXPECT_FALSE (run.outcome->ok);
        EXPECT_EQ (run.outcome->error, c.error (folder));
        EXPECT_FALSE ((folder / "README.txt").exists());
    }

    // Another export running: refused at once, the running one untouched.
    TempDir parent { "tv-cache-busy" };
    CacheFixture fixture;
    // Shared with the callback, which keeps the result alive even if an assertion ends the test
    // before the first export reports.
    auto first = std::make_shared<CacheFixture::Run>();
    // Started and not awaited, so it is still under way when the next call is made from this same
    // thread.
    fixture.rig.exporter().exportCacheFiles (
        parent / "a", true, "Bass", {}, [first] (const ExportService::CacheExportOutcome& o) { first->outcome = o; });
    const auto refused = fixture.run (parent / "b");
    EXPECT_EQ (refused.outcome->error, "An export is already running");
    ASSERT_TRUE (waitUntil (
        [&]
        {
            pumpMessages();
            return first->outcome.has_value();
        },
        120000));
    EXPECT_TRUE (first->outcome->ok);
    EXPECT_FALSE ((parent / "b").exists());
}

TEST (CacheExport, ATakeThatCannotBeWrittenLeavesOnlyTheTakesBeforeIt)
{
    // Take files are written on several threads at once: those queued after the failing one may be written
    // already, and must still never be published, nor their temporary files left.
    TempDir parent { "tv-cache-take-fail" };
    CacheFixture fixture;
    const auto folder = parent / "x";
    // The imported take comes right after the four own ones in the order of export, so blocking it
    // makes a known cut: four takes before it, five after.
    const juce::String blocked = "Bass Ref_audio5_bar1_beat2.flac";
    (folder / "chunks" / blocked / "keep").create();

    const auto run = fixture.run (folder);
    ASSERT_TRUE (run.outcome.has_value());
    EXPECT_FALSE (run.outcome->ok);
    EXPECT_EQ (run.outcome->error, "Could not write " + (folder / "chunks" / blocked).getFullPathName());
    EXPECT_EQ (run.outcome->takeFilesWritten, 4);
    EXPECT_EQ (fileNamesIn (folder / "chunks"),
               juce::StringArray ({ "Bass_audio_bar1.flac", "Bass_audio_bar1_0-960t.flac",
                                    "Bass_audio_bar1_0-960t.v1.flac", "Bass_audio_bar1_beat2.flac" }))
        << "the blocked take's folder aside, only the four takes before it";
}

TEST (CacheExport, ADiskThatFillsBeforeTheManifestFailsWithoutPublishingIt)
{
    CacheFixture fixture;
    TempDir roomy { "tv-cache-roomy" };
    const auto full = fixture.run (roomy / "x");
    ASSERT_TRUE (full.outcome->ok) << full.outcome->error;

    // Room for the stems and take files, none for the manifest or the README.
    juce::int64 pages = 0;
    // Rounded up file by file, as files do not share a page. With pages of 4096 bytes, two files
    // of 5000 need four pages, though 10000 bytes together would fit in three.
    for (const auto* sub : { "stems", "chunks" })
        for (const auto& name : fileNamesIn (roomy / "x" / sub))
            pages += SmallDisk::pagesFor ((roomy / "x" / sub / name).getSize());
    SmallDisk disk (pages);
    if (! disk.mounted())
        GTEST_SKIP() << disk.whyNot();

    const auto folder = disk / "x";
    const auto run = fixture.run (folder);
    ASSERT_TRUE (run.outcome.has_value());
    EXPECT_FALSE (run.outcome->ok);
    EXPECT_EQ (run.outcome->error, "Could not write " + (folder / "manifest.csv").getFullPathName());
    // As many as on the roomy disk, so the failure came at the manifest and not earlier.
    EXPECT_EQ (run.outcome->takeFilesWritten, full.outcome->takeFilesWritten);
    EXPECT_EQ (fileNamesIn (folder), juce::StringArray()) << "no short manifest, README or temporary file";
}

} // namespace
