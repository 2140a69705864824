// Capture gate, session codec and configuration, and the DAW-project fingerprint.

#include "plugin/ProcessorTestSupport.h"

#include <gtest/gtest.h>

#include <limits>

namespace kestrove::rewrite::testing
{
namespace
{

// Both halves call twice with different reasons. Only the call that changes the state may log, so
// the second reason must never reach the log.
TEST (Session, CaptureGateOpensAndClosesOnceAndResetsTheAuthority)
{
    PluginProcessor processor (false);
    const LogWatch log;

    processor.openCaptureGate ("chose to work solo");
    processor.openCaptureGate ("a peer connected");
    EXPECT_TRUE (processor.isCaptureGateOpen ());
    EXPECT_EQ (log.countLinesContaining (
                   "SESSION: capture gate OPEN - chose to work solo (in a session; the transport's audio is "
                   "captured)"),
               1);
    EXPECT_EQ (log.countLinesContaining ("SESSION: capture gate OPEN"), 1);

    // The braces release the mutex before closeCaptureGate, which has to reset these same fields.
    // A std::mutex cannot be locked twice by one thread, so a callee taking it would hang. Each
    // value set here differs from the one expected after closing, so a field left alone shows up.
    auto& authority = processor.getSessionAuthority ();
    {
        const std::lock_guard<std::mutex> lock (authority.mutex);
        authority.authoritySlot = 2;
        authority.authorityConnected = true;
        authority.configApplied = true;
        authority.pendingIntent = engine::RemoteSessionAuthority::Intent::join;
    }
    processor.closeCaptureGate ("End session");
    processor.closeCaptureGate ("Peer ended the session");
    EXPECT_FALSE (processor.isCaptureGateOpen ());
    EXPECT_EQ (log.countLinesContaining (
                   "SESSION: capture gate CLOSED - End session (no session; nothing the transport plays is "
                   "captured)"),
               1);
    EXPECT_EQ (log.countLinesContaining ("SESSION: capture gate CLOSED"), 1);

    const std::lock_guard<std::mutex> lock (authority.mutex);
    EXPECT_EQ (authority.authoritySlot, 0u);
    EXPECT_FALSE (authority.authorityConnected);
    EXPECT_FALSE (authority.configApplied);
    EXPECT_EQ (authority.pendingIntent, engine::RemoteSessionAuthority::Intent::none);
}

// The steps build on each other. Role 1 captures only once contributing is enabled, and role 2
// does not capture even though contributing is still enabled from the step before.
TEST (Session, CapturingAudioFollowsTheRole)
{
    PluginProcessor processor (false);
    EXPECT_TRUE (processor.isCapturingAudio ());
    processor.setHubCaptureMaster (false);
    EXPECT_FALSE (processor.isCapturingAudio ());
    processor.setInstanceRole (1);
    EXPECT_FALSE (processor.isCapturingAudio ());
    processor.setSendContributeEnabled (true);
    EXPECT_TRUE (processor.isCapturingAudio ());
    processor.setInstanceRole (2);
    EXPECT_FALSE (processor.isCapturingAudio ());
}

// One config message and the state expected after it. expectedBeats is checked for refused
// messages too, where it repeats the value already in force; codec 1 means lossless.
struct ConfigStep
{
    const char* name;
    std::uint32_t slot;
    std::uint64_t generation;
    double chunkBeats;
    std::uint32_t revision;
    int codec;
    bool applied;
    double expectedBeats;
};

// The rows run in order on one processor, so each expectation depends on the rows before it, and
// moving or inserting a row changes what later ones must expect.
TEST (Session, SessionConfigAppliesOnlyFromTheAuthorityInSerialOrder)
{
    PluginProcessor processor (false);
    auto& authority = processor.getSessionAuthority ();
    {
        const std::lock_guard<std::mutex> lock (authority.mutex);
        authority.authoritySlot = 2;
        authority.authorityGeneration = 7;
        authority.authorityConnected = true;
    }

    const double nan = std::numeric_limits<double>::quiet_NaN ();
    // Revisions compare modulo 2^32: from 4294967294 to 5 is a step of 7, so 5 is newer although
    // smaller, while 4 is then one behind and refused. An equal revision is applied again. Lengths
    // are brought into range: 0.1 becomes 0.25, 12.0 becomes 8.0, and NaN falls back to 0.25.
    const std::vector<ConfigStep> steps {
        { "another slot", 3, 7, 2.0, 1, 1, false, 0.25 },
        { "another connection of the authority", 2, 8, 2.0, 1, 1, false, 0.25 },
        { "slot outside the table", 6, 7, 2.0, 1, 1, false, 0.25 },
        { "first revision near the wrap", 2, 7, 0.1, 4294967294u, 1, true, 0.25 },
        { "revision 5 comes after the wrap", 2, 7, 12.0, 5, 0, true, 8.0 },
        { "an older revision", 2, 7, 4.0, 4, 1, false, 8.0 },
        { "the same revision again", 2, 7, nan, 5, 1, true, 0.25 },
    };

    for (const auto& s : steps)
    {
        SCOPED_TRACE (s.name);
        // Read before the call, because a refused message must leave both as they were.
        const auto revisionBefore = processor.getSessionConfigRevision ();
        const bool losslessBefore = processor.isSessionLossless ();
        processor.onPeerSessionConfig (s.slot, s.generation, s.chunkBeats, s.revision, s.codec);
        EXPECT_DOUBLE_EQ (processor.getChunkBeats (), s.expectedBeats);
        EXPECT_DOUBLE_EQ (processor.getChunkEncoder ().getChunkBeats (), s.expectedBeats);
        EXPECT_EQ (processor.getSessionConfigRevision (), s.applied ? s.revision : revisionBefore);
        EXPECT_EQ (processor.isSessionLossless (), s.applied ? s.codec == 1 : losslessBefore);
    }
}

// The pair passed to applySessionCodec is connected peers, then capable peers, as the log lines
// show. With the wish on, lossless holds for 0 of 0 and 2 of 2, and gives way to Opus for 0 of 1.
TEST (Session, HubDecidesTheCodecFromItsWishAndThePeersCapability)
{
    // Must come before the processor, which takes up its lossless wish when built; the first
    // assertion below relies on it.
    const ScopedSetting lossless ("losslessEnabled", 1);
    PluginProcessor processor (false);
    int pausedNotices = 0;
    processor.onLosslessPaused = [&pausedNotices] { ++pausedNotices; };
    const LogWatch log;

    ASSERT_TRUE (processor.isSessionLossless ());
    processor.refreshSessionCodec ();
    EXPECT_TRUE (processor.isSessionLossless ());
    EXPECT_EQ (log.countLinesContaining ("LOSSLESS:"), 0);

    processor.applySessionCodec ({ 1, 0 });
    pumpMessages ();
    EXPECT_FALSE (processor.isSessionLossless ());
    EXPECT_EQ (processor.getSessionConfigRevision (), 1u);
    EXPECT_TRUE (log.contains ("LOSSLESS: session codec -> Opus | enabled=1 connected=1 capable=0"));
    EXPECT_EQ (pausedNotices, 1);

    processor.applySessionCodec ({ 1, 0 });
    // Pumping again matters although nothing is expected: a repeated notice still waiting in the
    // message queue would otherwise go uncounted.
    pumpMessages ();
    EXPECT_EQ (pausedNotices, 1);

    processor.applySessionCodec ({ 0, 0 });
    EXPECT_TRUE (processor.isSessionLossless ());
    // The revision is 2, not 3, because repeating the same counts above changed no codec and so
    // used up no revision.
    EXPECT_EQ (processor.getSessionConfigRevision (), 2u);
    EXPECT_TRUE (log.contains ("LOSSLESS: session codec -> FLAC | enabled=1 connected=0 capable=0"));

    processor.applySessionCodec ({ 2, 2 });
    EXPECT_TRUE (processor.isSessionLossless ());
}

// In role 1 the codec comes from the authority. It stays lossless against this instance's own Opus
// wish while a peer is connected, and falls back to that wish at zero peers.
TEST (Session, AnInstanceThatDoesNotDecideRevertsToItsWishWhenAlone)
{
    PluginProcessor processor (false);
    const LogWatch log;
    processor.setInstanceRole (1);
    {
        auto& authority = processor.getSessionAuthority ();
        const std::lock_guard<std::mutex> lock (authority.mutex);
        authority.authoritySlot = 1;
        authority.authorityConnected = true;
    }
    processor.onPeerSessionConfig (1, 0, 1.0, 1, 1);
    ASSERT_TRUE (processor.isSessionLossless ());

    processor.applySessionCodec ({ 1, 1 });
    EXPECT_TRUE (processor.isSessionLossless ());
    processor.applySessionCodec ({ 0, 0 });
    EXPECT_FALSE (processor.isSessionLossless ());
    EXPECT_TRUE (log.contains ("LOSSLESS: session over, capture reverts to own wish -> Opus"));
}

// score adds up the differences, so 0 is a match; compared counts the fields known on both sides.
struct ScoreCase
{
    const char* name;
    const char* saved;
    DawFingerprint current;
    int score;
    int compared;
};

TEST (Session, FingerprintScoring)
{
    const auto make = [] (double sr, const char* host, double bpm, int lanes)
    {
        DawFingerprint f;
        f.sampleRate = sr;
        f.host = host;
        f.bpm = bpm;
        f.lanes = lanes;
        return f;
    };
    const char* saved = "sr=48000;host=X;bpm=120.00;lanes=2";
    // A differing sample rate or host weighs 2, tempo or lanes 1. Against 120 BPM, 120.48 is
    // tolerated and 120.72 is not. An unknown host drops out of the comparison, leaving 3 fields,
    // and unparsable or out-of-range parts count as unknown too.
    const std::vector<ScoreCase> cases {
        { "another sample rate", saved, make (44100, "X", 120, 2), 2, 4 },
        { "half a hertz off", saved, make (48000.3, "X", 120, 2), 0, 4 },
        { "host in other letter case", saved, make (48000, "x", 120, 2), 0, 4 },
        { "another host", saved, make (48000, "Y", 120, 2), 2, 4 },
        { "tempo 0.4 % off", saved, make (48000, "X", 120.48, 2), 0, 4 },
        { "tempo 0.6 % off", saved, make (48000, "X", 120.72, 2), 1, 4 },
        { "one lane more", saved, make (48000, "X", 120, 3), 1, 4 },
        { "unknown host here", saved, make (44100, "", 120, 2), 2, 3 },
        { "malformed parts stay unknown", "sr=abc;bpm=2000;lanes=65;=5;host", make (44100, "X", 120, 2), 0, 0 },
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // Starts at -1 so that the row expecting 0 fails if the function never writes it.
        int compared = -1;
        EXPECT_EQ (scoreDawFingerprints (parseDawFingerprint (c.saved), c.current, compared), c.score);
        EXPECT_EQ (compared, c.compared);
    }

    // Semicolons and equals signs separate the saved fields, so they are dropped from the host
    // name, along with its outer spaces.
    EXPECT_EQ (formatDawFingerprint (make (48000.2, " A;B=C ", 120.0, 2)), "sr=48000;host=ABC;bpm=120.00;lanes=2");
    EXPECT_EQ (formatDawFingerprint (make (0, "", 120.0, 2)), "");
    EXPECT_EQ (formatImportSessionSummary (make (44100, "X", 120, 1)), "44.1 kHz, 120 BPM, 1 collaborator lane");
    EXPECT_EQ (formatImportSessionSummary (make (48000, "", 0, 2)), "48 kHz, 2 collaborator lanes");
}

TEST (Session, ADifferentProjectHoldsCaptureUntilTheUserChooses)
{
    PluginProcessor processor (false);
    FixedPlayHead playHead;
    processor.setPlayHead (&playHead);
    processor.setRateAndBufferSizeDetails (44100.0, 512);
    processor.prepareToPlay (44100.0, 512);
    ASSERT_TRUE (waitUntil ([&] { return processor.isProjectCacheLoaded (); }));
    playHead.position = FixedPlayHead::playingAt (0.0);
    juce::AudioBuffer<float> io (2, 512);
    juce::MidiBuffer midi;
    io.clear ();
    // This block lets the processor read the tempo from the play head; the 120 BPM in the current
    // summary below comes from it.
    processor.processBlock (io, midi);

    // Without own takes there is nothing to protect: settled without a prompt.
    processor.setSavedDawFingerprint ("sr=48000;bpm=120.00;lanes=2");
    EXPECT_FALSE (processor.checkDawProjectFingerprint ().differs);
    // The check after this still says no, because the one before already settled the question.
    // Once the fingerprint is set again, this marker is enough to count as a take.
    processor.getOwnStore ().put (engine::makeSilenceMarker ({ 0, 0, 960, 0, 0 }), false);
    EXPECT_FALSE (processor.checkDawProjectFingerprint ().differs);

    // With takes, 44.1 kHz against 48 kHz prompts once and holds capture.
    const LogWatch log;
    processor.setSavedDawFingerprint ("sr=48000;bpm=120.00;lanes=2");
    processor.openCaptureGate ("chose to work solo");
    const auto check = processor.checkDawProjectFingerprint ();
    EXPECT_TRUE (check.differs);
    EXPECT_EQ (check.saved, "48 kHz, 120 BPM, 2 collaborator lanes");
    EXPECT_EQ (check.current, "44.1 kHz, 120 BPM, 0 collaborator lanes");
    // Asking again keeps the answer but must not log a second time, hence the count of 1 below.
    EXPECT_TRUE (processor.checkDawProjectFingerprint ().differs);
    EXPECT_EQ (log.countLinesContaining (
                   "IMPORT: this DAW project differs from the one the takes were saved in (48 kHz, 120 BPM, 2 "
                   "collaborator lanes -> 44.1 kHz, 120 BPM, 0 collaborator lanes); capture is held until the "
                   "user chooses"),
               1);
    EXPECT_TRUE (processor.isCaptureHeld ());

    const auto framesBefore = processor.getCaptureStatus ().capturedFrames.load ();
    processor.processBlock (io, midi);
    // Zero means both bits are clear: the hold also keeps captureOpen off, although
    // openCaptureGate was called above.
    EXPECT_EQ (processor.getCaptureStatus ().captureGate.load () &
                   (CaptureGate::noImportPrompt | CaptureGate::captureOpen),
               0u);
    EXPECT_EQ (processor.getCaptureStatus ().capturedFrames.load (), framesBefore);

    // The same project (the host's name unknown on one side) does not prompt, and the restore released capture.
    processor.setSavedDawFingerprint ("sr=44100;host=Unknown;bpm=120.00;lanes=0");
    // Checked before the next fingerprint check, to show that setting the fingerprint itself lifts
    // the hold.
    EXPECT_FALSE (processor.isCaptureHeld ());
    EXPECT_FALSE (processor.checkDawProjectFingerprint ().differs);

    processor.releaseResources ();
    // The play head is declared after the processor and so destroyed first; detaching it leaves no
    // dangling pointer.
    processor.setPlayHead (nullptr);
}

} // namespace
} // namespace kestrove::rewrite::testing
