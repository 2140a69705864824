// How a session mix export fails: every reachable failure text word for word, with the previous file at the
// target left as it was; teardown in the middle of writing; a read-only target folder; bad values fed to it.

#include "export/ExportTestSupport.h"

#include "engine/chunks/FlacAudioChunkPayload.h"

#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <random>
#include <thread>

namespace
{
using namespace kestrove::rewrite;
using namespace kestrove::rewrite::testing;

constexpr int failureBeat = 24000;
using Sources = ExportService::MixdownSources;
using ReferenceHook = std::function<Sources (double, const Sources&)>;

/** Holds a store's index lock on a thread of its own until released: the store is busy for everyone else. */
class StoreHolder
{
public:
    explicit StoreHolder (engine::ChunkStore& s) : store (s) {}
    // Covers a test that returns early on an assertion: destroying a thread that is still joinable
    // would end the process.
    ~StoreHolder() { release(); }

    // Returns once the other thread has the store's lock, so a caller can count on the store being
    // busy from the next line on. It works once per object, because held and released are not set
    // back: after a release, another hold would let go of the lock at once.
    void hold()
    {
        holder = std::thread (
            [this]
            {
                const std::lock_guard<std::mutex> lock (store.getMutex());
                std::unique_lock<std::mutex> wait (mutex);
                held = true;
                wake.notify_all();
                // Waiting gives up the holder's own mutex but not the store's lock, which is the
                // point. The predicate covers a release that comes before the wait begins, when
                // the notification would be missed.
                wake.wait (wait, [this] { return released; });
            });
        std::unique_lock<std::mutex> wait (mutex);
        wake.wait (wait, [this] { return held; });
    }

    void release()
    {
        {
            // The inner scope drops the mutex before the join. The holding thread needs that mutex
            // to wake from its wait, so joining with it still locked would block both threads for
            // good.
            const std::lock_guard<std::mutex> lock (mutex);
            released = true;
        }
        wake.notify_all();
        // Lets release() run twice, as it does when a test calls it and the destructor follows.
        if (holder.joinable())
            holder.join();
    }

private:
    engine::ChunkStore& store;
    std::thread holder;
    std::mutex mutex;
    std::condition_variable wake;
    bool held = false;
    bool released = false;
};

/** A reference hook whose message-thread call answers `first` and whose worker calls answer `later`. */
ReferenceHook answering (Sources (*first)(), Sources (*later)())
{
    // Tells the two phases apart by thread: the first answer decides whether the export starts,
    // the later ones what the worker finds while it waits for the references.
    return [first, later] (double, const Sources&)
    { return juce::MessageManager::getInstance()->isThisTheMessageThread() ? first() : later(); };
}

// An error that means wait, not refuse. The pending flag together with a known signature lets the
// export start and ask again from the worker; with the flag but no signature, as in a case below,
// the error is reported at once. Later answers are compared with "sig".
Sources pendingWithSignature()
{
    Sources s;
    s.error = "Reference audio is being updated. Wait for it to finish, then retry export.";
    s.referencesPending = true;
    s.referenceSignature = "sig";
    return s;
}

TEST (ExportFailures, EveryReachableTextWordForWordWithThePreviousFileKept)
{
    struct Case
    {
        const char* name;
        // Runs after the rig holds its take and the previous export is in place, and before the
        // export starts.
        std::function<void (SessionRig&, std::vector<std::unique_ptr<StoreHolder>>&, const juce::File&)> arrange;
        juce::String text;
        const char* target = "x.wav";
    };

    const std::vector<Case> cases = {
        { "selection refused while the store is busy",
          [] (SessionRig& rig, auto& holders, const juce::File&)
          {
              holders.push_back (std::make_unique<StoreHolder> (rig.own()));
              holders.back()->hold();
          },
          "Session audio is busy or exceeds the export selection limit. Retry when recording has settled." },
        { "reference preparation refused on the message thread",
          [] (SessionRig& rig, auto&, const juce::File&)
          {
              rig.exporter().prepareReferenceMixdown = [] (double, const Sources&)
              {
                  Sources s;
                  s.error = "Choose a version for each audible reference before exporting.";
                  return s;
              };
          },
          "Choose a version for each audible reference before exporting." },
        { "pending references whose signature is unknown",
          [] (SessionRig& rig, auto&, const juce::File&)
          {
              rig.exporter().prepareReferenceMixdown = [] (double, const Sources&)
              {
                  Sources s;
                  s.error = "Selected reference audio is busy. Retry when it is ready.";
                  s.referencesPending = true;
                  return s;
              };
          },
          "Selected reference audio is busy. Retry when it is ready." },
        { "references never ready",
          [] (SessionRig& rig, auto&, const juce::File&)
          {
              rig.exporter().prepareReferenceMixdown = answering (pendingWithSignature, pendingWithSignature);
              // A clock that moves 5000 on with each reading, so the time limit passes without a
              // real wait. It is shared because the function outlives this scope, and atomic
              // because the worker may read it from its own thread.
              auto now = std::make_shared<std::atomic<std::int64_t>> (0);
              rig.exporter().setClock ([now] { return *now += 5000; });
          },
          "Selected reference audio is still unavailable. Retry after it downloads, or turn that reference off." },
        { "reference selection changed",
          [] (SessionRig& rig, auto&, const juce::File&)
          {
              rig.exporter().prepareReferenceMixdown = answering (pendingWithSignature,
                                                                  []
                                                                  {
                                                                      // Neither pending nor an error; the difference from
                                                                      // "sig" is enough to end the export. An empty
                                                                      // signature, in the next case, gets another text.
                                                                      Sources s;
                                                                      s.referenceSignature = "other";
                                                                      return s;
                                                                  });
          },
          "The reference selection or mix changed while preparing. Retry to export the new selection." },
        { "reference access lost",
          [] (SessionRig& rig, auto&, const juce::File&)
          { rig.exporter().prepareReferenceMixdown = answering (pendingWithSignature, [] { return Sources {}; }); },
          "Reference access changed while preparing. Retry after restoring access." },
        { "reference error once pending is over",
          [] (SessionRig& rig, auto&, const juce::File&)
          {
              rig.exporter().prepareReferenceMixdown = answering (pendingWithSignature,
                                                                  []
                                                                  {
                                                                      Sources s;
                                                                      // The signature still matches, so the selection
                                                                      // counts as unchanged and the error that came with
                                                                      // it is what gets reported.
                                                                      s.referenceSignature = "sig";
                                                                      s.error = "A reference decoder could not be "
                                                                                "prepared.";
                                                                      return s;
                                                                  });
          },
          "A reference decoder could not be prepared." },
        { "store busy while the worker copies",
          [] (SessionRig& rig, auto& holders, const juce::File&)
          {
              // The list owns the holder, while the hook keeps the plain pointer. That holds
              // because the list lives until the export has reported. Locking before the export
              // would give the refusal of the first case instead.
              auto* holder = new StoreHolder (rig.own());
              holders.emplace_back (holder);
              auto now = std::make_shared<std::atomic<std::int64_t>> (0);
              rig.exporter().setClock ([now] { return *now += 1000; });
              // Taken after the selections, before the worker starts copying.
              rig.exporter().prepareReferenceMixdown = [holder] (double, const Sources&)
              {
                  holder->hold();
                  return Sources {};
              };
          },
          "Selected audio remained busy. The previous export was preserved; retry when recording has settled." },
        { "selected version gone",
          [] (SessionRig& rig, auto&, const juce::File&)
          {
              rig.exporter().prepareReferenceMixdown = [&rig] (double, const Sources&)
              {
                  // Two newer takes for the key that was just selected. The cache tests show a key
                  // holding two versions at once, so it takes both of these to push the selected
                  // one out before the worker copies it.
                  for (const float amplitude : { 0.125f, 0.0625f })
                      putAll (rig.own(), takeAt (peakSine (failureBeat + 960, amplitude), 1, 1, true, 0));
                  return Sources {};
              };
          },
          "A selected audio version is no longer retained. Retry to export the current selection." },
        { "duplicate descriptor past the sources",
          [] (SessionRig& rig, auto&, const juce::File&)
          {
              rig.exporter().prepareReferenceMixdown = [] (double, const Sources&)
              {
                  Sources s;
                  // The returned Sources lists no sources of its own, so the 5 refers to something
                  // that is not there.
                  s.duplicateSources.push_back ({ 5, nullptr });
                  return s;
              };
          },
          "Invalid duplicate-source descriptor. The previous export was preserved." },
        { "corrupted payload",
          [] (SessionRig& rig, auto&, const juce::File&)
          {
              // An Opus take whose third packet claims more bytes than the payload holds.
              auto takes = takeAt (peakSine (failureBeat + 960, 0.5f), 4, 1, false, 0);
              auto& chunk = takes.front();
              auto* bytes = static_cast<std::uint8_t*> (chunk.payload.getData());
              // Steps over two records, a two-byte length and its bytes at a time, so that at ends
              // on the third length. With packets of 100 and 120 bytes it goes from 0 to 102 to
              // 224. The length written there is 65535.
              std::size_t at = 0;
              for (int record = 0; record < 2; ++record)
                  at += 2 + static_cast<std::size_t> (bytes[at] | (bytes[at + 1] << 8));
              bytes[at] = 0xff;
              bytes[at + 1] = 0xff;
              rig.own().put (std::move (chunk), false);
          },
          "A selected recording could not decode completely. The previous export was preserved." },
        { "target names a folder",
          [] (SessionRig&, auto&, const juce::File& folder) { folder.getChildFile ("x.flac").createDirectory(); },
          "Could not publish the mix. The previous export was preserved.", "x.flac" },
    };

    // The selection takes each store's lock without waiting. On a loaded machine the instance's own threads (its
    // lane's bake, the disk writer of the takes just put) may hold the own store's for a moment, and the export is
    // refused as busy, which is its answer to a busy store: the case is then set up and run again.
    const juce::String busyRefusal =
        "Session audio is busy or exceeds the export selection limit. Retry when recording has settled.";
    constexpr int attempts = 5;
    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        for (int attempt = 1; attempt <= attempts; ++attempt)
        {
            TempDir dir;
            SessionRig rig;
            putAll (rig.own(), takeAt (peakSine (failureBeat + 960, 0.5f), 1, 1, true, 0));
            const auto target = dir / c.target;
            // The case with the .flac target makes a folder of that name in its arrange step, so
            // no file may stand there first. The other targets get text that is easy to recognise
            // afterwards.
            if (! juce::String (c.target).endsWith (".flac"))
                target.replaceWithText ("previous export");

            // Declared after the rig and so destroyed before it: a holder must let go of the lock
            // while the store still exists.
            std::vector<std::unique_ptr<StoreHolder>> holders;
            c.arrange (rig, holders, dir.path());

            ExportRun run;
            rig.exporter().exportSessionMix (target, {}, run.done(), ExportService::MixScope::withAudibleReferences,
                                             {});
            ASSERT_TRUE (run.finish());
            // Released after the outcome is in, so the store stayed busy for the whole export.
            for (auto& holder : holders)
                holder->release();
            // Runs the case again when the export was refused as busy though the case expects
            // another text. The case that does expect it is left out by the last condition. On the
            // fifth attempt there is no further try, so a store that stays busy fails the checks
            // below.
            if (attempt < attempts && run.outcomes == 1 && run.outcome->error == busyRefusal && busyRefusal != c.text)
                continue;

            EXPECT_EQ (run.outcomes, 1);
            EXPECT_FALSE (run.outcome->ok);
            EXPECT_FALSE (run.outcome->cancelled);
            EXPECT_EQ (run.outcome->error, c.text);
            // False where the target is a folder; that case has no earlier text to compare.
            if (target.existsAsFile())
            {
                EXPECT_EQ (target.loadFileAsString(), "previous export");
            }
            for (const auto& name : fileNamesIn (dir.path()))
                EXPECT_TRUE (name == "x.wav") << "left behind: " << name;
            break;
        }
    }
}

TEST (ExportFailures, ATargetInAMissingFolderFailsCleanly)
{
    TempDir dir;
    SessionRig rig;
    putAll (rig.own(), takeAt (peakSine (failureBeat + 960, 0.5f), 1, 1, true, 0));
    const auto run = rig.run ((dir / "missing").getChildFile ("x.wav"));
    EXPECT_FALSE (run.outcome->ok);
    // Checked as a prefix because the rest of the temporary file's name is not fixed. The text
    // also shows that the file is opened in the target's own folder.
    EXPECT_TRUE (run.outcome->error.startsWith ("Could not open " + (dir / "missing").getFullPathName() + "/.tv-mix-"))
        << run.outcome->error;
    EXPECT_FALSE ((dir / "missing").exists());
}

TEST (ExportFailures, DestroyingTheProcessorMidWriteCancelsAndKeepsTheTarget)
{
    TempDir dir;
    auto rig = std::make_unique<SessionRig>();
    // Two short takes two minutes apart: a long span that is cheap to render (and at the host rate of the
    // takes, so no window is resampled).
    putAll (rig->own(), takeAt (peakSine (failureBeat + 960, 0.5f), 1, 1, true, 0));
    // Beat 240 at half a second a beat is two minutes in, with silence between the takes.
    putAll (rig->own(), takeAt (peakSine (failureBeat + 960, 0.5f), 240, 1, true, 0));
    const auto target = dir / "x.flac";
    target.replaceWithText ("previous export");

    ExportRun run;
    rig->exporter().exportSessionMix (target, run.progressSink(), run.done(), ExportService::MixScope::sessionOnly, {});
    // Bounded; either way the processor goes and the outcome is awaited, so nothing stays queued.
    const bool writing = waitUntil (
        [&run]
        {
            pumpMessages();
            // Waits until the export is past half, so the processor goes while writing is under
            // way. An outcome also ends the wait, which keeps an export that finished early from
            // using up the full timeout.
            return run.outcome.has_value() || (! run.progress.empty() && run.progress.back() > 0.5);
        },
        120000);
    EXPECT_TRUE (writing) << run.progress.size() << " progress values";
    // The text after << is evaluated when the expectation fails, and then there is an outcome to
    // read. On success the empty optional is not touched.
    EXPECT_FALSE (run.outcome.has_value()) << "the export is still writing: " << run.outcome->error;

    // Takes the processor and its exporter away while the worker is writing. The outcome must
    // still arrive, which is why run is a separate object that outlives the rig.
    rig.reset();
    ASSERT_TRUE (run.finish());
    EXPECT_EQ (run.outcomes, 1);
    EXPECT_TRUE (run.outcome->cancelled);
    EXPECT_TRUE (run.outcome->error.isEmpty());
    EXPECT_EQ (target.loadFileAsString(), "previous export");
    EXPECT_EQ (fileNamesIn (dir.path()), juce::StringArray ("x.flac")) << "no temporary file or manifest left";
}

TEST (ExportFailures, AReadOnlyTargetFolderFailsWithItsText)
{
    // Root writes past permission bits, so clearing them would not make the folder read-only for
    // this test. The mount does, and making one takes root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "a read-only bind mount needs root";

    TempDir dir;
    const auto folder = dir / "ro";
    folder.createDirectory();
    (folder.getChildFile ("x.wav")).replaceWithText ("previous export");

    // Only this thread (and the workers it starts) sees the read-only mount: a private mount namespace.
    if (::unshare (CLONE_NEWNS) != 0 || ::mount (nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        GTEST_SKIP() << "no private mount namespace here";
    const auto path = folder.getFullPathName().toStdString();
    // Binding the folder onto itself gives it a mount of its own, which the next call can make
    // read-only without touching the rest of the file system. It takes two calls because Linux
    // ignores the read-only flag on the first bind.
    ASSERT_EQ (::mount (path.c_str(), path.c_str(), nullptr, MS_BIND, nullptr), 0);
    ASSERT_EQ (::mount (nullptr, path.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0);

    // Made after the namespace is split off, so the threads it starts see the read-only mount as
    // well.
    SessionRig rig;
    putAll (rig.own(), takeAt (peakSine (failureBeat + 960, 0.5f), 1, 1, true, 0));
    // The mount is taken off right after the run, before the checks, so the temporary folder can
    // be removed at the end.
    const auto run = rig.run (folder.getChildFile ("x.wav"));
    ::umount2 (path.c_str(), MNT_DETACH);

    EXPECT_FALSE (run.outcome->ok);
    EXPECT_TRUE (run.outcome->error.startsWith ("Could not open " + folder.getFullPathName() + "/.tv-mix-"))
        << run.outcome->error;
    EXPECT_EQ (folder.getChildFile ("x.wav").loadFileAsString(), "previous export");
}

TEST (ExportFailures, HostileLaneValuesAreClampedAndNeverThrow)
{
    // A fixed seed gives the same twelve rounds on each run. Adding or moving a pick shifts the
    // values of the later ones.
    std::mt19937 random (7);
    const float floats[] = { std::numeric_limits<float>::quiet_NaN(),
                             std::numeric_limits<float>::infinity(),
                             -std::numeric_limits<float>::infinity(),
                             -5.0f,
                             1e30f,
                             0.5f };
    const double doubles[] = {
        std::numeric_limits<double>::quiet_NaN(), std::numeric_limits<double>::infinity(), -1e300, 1e300, -2.0, 3.5
    };

    TempDir dir;
    SessionRig rig;
    // Huge offsets reach the one-hour cap: a low rate keeps that cheap.
    rig.processor->setRateAndBufferSizeDetails (1000.0, 512);
    putAll (rig.own(), takeAt (peakSine (failureBeat + 960, 0.5f), 1, 1, true, 0));
    putAll (*rig.peer1, takeAt (peakSine (failureBeat + 960, 0.5f), 2, 1, false, 1));

    for (int round = 0; round < 12; ++round)
    {
        SCOPED_TRACE (round);
        // The remainder stays below the number of values, six in both tables, so the index is in
        // range.
        const auto pick = [&random] (const auto& values) { return values[random() % std::size (values)]; };
        auto& own = rig.processor->getOwnLaneMixer();
        own.crossfadeMs = pick (floats);
        own.offsetBeats = pick (doubles);
        rig.processor->getPeerSlots().withSlot (1,
                                                [&] (engine::PeerSlot& slot)
                                                {
                                                    slot.mainMixer->gain = pick (floats);
                                                    slot.mainMixer->crossfadeMs = pick (floats);
                                                    slot.mainMixer->offsetBeats = pick (doubles);
                                                });

        const auto run = rig.run (dir / "x.wav");
        ASSERT_EQ (run.outcomes, 1);
        // A round may fail, but then it has to say why; a failure without a text is not accepted.
        EXPECT_TRUE (run.outcome->ok || run.outcome->error.isNotEmpty());
        if (run.outcome->ok && ! run.outcome->nothingToExport)
        {
            const auto json = juce::JSON::parse (run.outcome->manifestFile.loadFileAsString());
            for (const auto& lane : *json["lanes"].getArray())
            {
                // Comparisons with NaN are false, so these bounds also catch a NaN that got
                // through. A gain of -5 or 1e30 has to appear as something from 0 to 1.
                EXPECT_GE ((double) lane["gain"], 0.0);
                EXPECT_LE ((double) lane["gain"], 1.0);
                EXPECT_GE ((double) lane["crossfadeMs"], 0.0);
                EXPECT_LE ((double) lane["crossfadeMs"], 20.0);
                // The largest 32-bit tick count at 960 ticks a beat, about 2236962.13 beats. An
                // offset of 1e300 has to be brought within it; the small extra allows for the
                // decimal text.
                EXPECT_LE (std::abs ((double) lane["offsetBeats"]), 2147483647.0 / 960.0 + 1e-6)
                    << "as written with 15 decimals";
            }
            run.outcome->manifestFile.deleteFile();
        }
    }
}

} // namespace
