// tavorine_sessionpeer: one plug-in instance without a DAW, for trying a session and for the end-to-end tests.
// A real PluginProcessor runs with JUCE's message loop; an audio thread calls processBlock in real time on a
// scripted play head; text commands on stdin drive it (see SessionCommands.h) and every answer is a line of
// "key=value" fields on stdout. The transport plays from --start at launch and stops at --stop (--stop 0 keeps
// it standing until a play command); --beat-notes adds a MIDI note on every beat the transport plays; --output
// receives the blocks of the render passes.
//
//   tavorine_sessionpeer [--name NAME] [--rate HZ] [--block N] [--bpm B] [--chunk-beats B] [--codec opus|flac]
//                        [--start BEAT] [--stop BEAT] [--noise SEED | --chirp | --sine HZ | --input FILE.wav]
//                        [--beat-notes] [--output FILE.wav] [--tracks INPUT,INPUT,...] [--cloud-clock-rate N]
//
// --cloud-clock-rate N runs each instance's cloud sync worker on a clock N times as fast as the wall clock, so that
// its settle, batch and retry times pass N times sooner (tests that carry takes through the cloud).
//
// --tracks hosts several instances of one DAW project in this process, one per listed input (silence, chirp,
// notes, noise:SEED, sine:HZ, file:FILE.wav; "notes" builds the MIDI instance and plays it the fixed note
// pattern). The first is built first and so becomes the project's Hub; the others are its tracks, named NAME-1,
// NAME-2, ... A line "@K COMMAND" goes to instance K, "@K close" destroys it (as a DAW removing the plug-in); the
// transport commands (locate, play, render) without "@" go to every instance, the others to instance 0. Each
// instance K writes its render passes to the output's name with "-K" added (FILE-K.wav and FILE-K.midi.txt), and
// its chat and file answers start with "track=K ".
//
// The settings, the diagnostics log and the cache go where TAVORINE_SETTINGS_DIR points.

#include "sessionpeer/SessionAudio.h"
#include "sessionpeer/SessionCommands.h"
#include "sessionpeer/StageStamps.h"

#include "engine/foundation/SettingsFile.h"
#include "plugin/PluginProcessor.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <iostream>
#include <memory>
#include <thread>
#include <vector>

using namespace kestrove::rewrite;

namespace
{
struct Options
{
    juce::String name;
    sessionpeer::TransportScript transport;
    sessionpeer::InputSource input;
    juce::File output;
    double chunkBeats = 1.0;
    bool lossless = false;
    double cloudClockRate = 1.0;
    /** One input per instance hosted in this process; empty: one instance with `input`. */
    std::vector<sessionpeer::InputSource> tracks;
};

bool parseTrackInput (const juce::String& text, sessionpeer::InputSource& input)
{
    using Kind = sessionpeer::InputSource::Kind;
    const auto kind = text.upToFirstOccurrenceOf (":", false, false);
    const auto value = text.fromFirstOccurrenceOf (":", false, false);
    if (kind == "silence")
        input.kind = Kind::silence;
    else if (kind == "chirp")
        input.kind = Kind::chirp;
    else if (kind == "notes")
        input.kind = Kind::notes;
    else if (kind == "noise" && value.isNotEmpty())
    {
        input.kind = Kind::noise;
        input.seed = (unsigned) value.getIntValue();
    }
    else if (kind == "sine" && value.isNotEmpty())
    {
        input.kind = Kind::sine;
        input.sineHz = value.getDoubleValue();
    }
    else if (kind == "file" && value.isNotEmpty())
    {
        input.kind = Kind::file;
        input.file = juce::File::getCurrentWorkingDirectory().getChildFile (value);
    }
    else
        return false;
    return true;
}

bool parseTracks (const juce::String& list, std::vector<sessionpeer::InputSource>& tracks)
{
    for (const auto& item : juce::StringArray::fromTokens (list, ",", ""))
    {
        sessionpeer::InputSource input;
        if (! parseTrackInput (item.trim(), input))
            return false;
        tracks.push_back (input);
    }
    return ! tracks.empty();
}

/** One plug-in instance of the project with the audio thread that plays it and its commands. */
struct Instance
{
    std::unique_ptr<PluginProcessor> processor;
    std::unique_ptr<sessionpeer::SessionAudio> audio;
    std::unique_ptr<sessionpeer::StageStamps> stamps;
    std::unique_ptr<sessionpeer::SessionCommands> commands;

    void close()
    {
        if (audio != nullptr)
            audio->stop();
        commands.reset();
        stamps.reset();
        audio.reset();
        processor.reset();
    }
};

/** Builds, prepares and starts one instance; false (with the error said) when its audio cannot start. */
bool startInstance (Instance& instance, const Options& options, const sessionpeer::InputSource& input,
                    const juce::String& name, const juce::File& output, const juce::String& chatPrefix)
{
    instance.processor = std::make_unique<PluginProcessor> (input.kind == sessionpeer::InputSource::Kind::notes);
    auto& processor = *instance.processor;
    if (options.cloudClockRate != 1.0)
    {
        // Set before anything is recorded: the worker has taken no time yet that the faster clock could confuse.
        const auto startMs = juce::Time::currentTimeMillis();
        processor.getCloudSyncWorker().setClock (
            [startMs, rate = options.cloudClockRate]
            { return startMs + (std::int64_t) ((double) (juce::Time::currentTimeMillis() - startMs) * rate); });
    }
    if (name.isNotEmpty())
        processor.setDisplayName (name);
    processor.setChunkBeats (options.chunkBeats);
    processor.setRateAndBufferSizeDetails (options.transport.sampleRate, options.transport.blockSize);
    processor.prepareToPlay (options.transport.sampleRate, options.transport.blockSize);

    instance.audio = std::make_unique<sessionpeer::SessionAudio> (processor, options.transport, input, output);
    instance.stamps = std::make_unique<sessionpeer::StageStamps> (processor, instance.audio->sharedChunkTimes());
    juce::String error;
    if (! instance.audio->start (error))
    {
        sessionpeer::say ("error=" + error);
        return false;
    }
    instance.commands = std::make_unique<sessionpeer::SessionCommands> (processor, *instance.audio, chatPrefix);
    return true;
}

juce::File trackOutput (const juce::File& output, int index)
{
    if (output == juce::File())
        return {};
    return output.getSiblingFile (output.getFileNameWithoutExtension() + "-" + juce::String (index) +
                                  output.getFileExtension());
}

/** Routes one line; false for "quit". */
bool route (std::vector<Instance>& instances, const juce::String& line)
{
    if (! line.startsWith ("@"))
    {
        const auto command = line.upToFirstOccurrenceOf (" ", false, false);
        const bool transport = command == "locate" || command == "play" || command == "render";
        bool keepGoing = true;
        for (auto& instance : instances)
            if (instance.commands != nullptr)
            {
                keepGoing = instance.commands->handle (line) && keepGoing;
                if (! transport)
                    return keepGoing;
            }
        return keepGoing && command != "quit";
    }

    const auto index = line.substring (1).getIntValue();
    const auto rest = line.fromFirstOccurrenceOf (" ", false, false).trim();
    if (index < 0 || index >= (int) instances.size() || instances[(std::size_t) index].commands == nullptr)
    {
        sessionpeer::say ("error=no instance " + juce::String (index));
        return true;
    }
    auto& instance = instances[(std::size_t) index];
    if (rest == "close")
    {
        instance.close();
        sessionpeer::say ("closed=" + juce::String (index));
        return true;
    }
    return instance.commands->handle (rest);
}

bool parse (int argc, char** argv, Options& options)
{
    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg (argv[i]);
        const bool hasValue = i + 1 < argc;
        const juce::String value = hasValue ? juce::String (argv[i + 1]) : juce::String();
        auto take = [&] { return hasValue ? (++i, true) : false; };

        if (arg == "--chirp")
            options.input.kind = sessionpeer::InputSource::Kind::chirp;
        else if (arg == "--beat-notes")
            options.input.beatNotes = true;
        else if (arg == "--name" && take())
            options.name = value;
        else if (arg == "--rate" && take())
            options.transport.sampleRate = value.getDoubleValue();
        else if (arg == "--block" && take())
            options.transport.blockSize = value.getIntValue();
        else if (arg == "--bpm" && take())
            options.transport.bpm = value.getDoubleValue();
        else if (arg == "--chunk-beats" && take())
            options.chunkBeats = value.getDoubleValue();
        else if (arg == "--codec" && take())
            options.lossless = value == "flac";
        else if (arg == "--start" && take())
            options.transport.startBeat = value.getDoubleValue();
        else if (arg == "--stop" && take())
            options.transport.stopBeat = value.getDoubleValue();
        else if (arg == "--noise" && take())
        {
            options.input.kind = sessionpeer::InputSource::Kind::noise;
            options.input.seed = (unsigned) value.getIntValue();
        }
        else if (arg == "--sine" && take())
        {
            options.input.kind = sessionpeer::InputSource::Kind::sine;
            options.input.sineHz = value.getDoubleValue();
        }
        else if (arg == "--input" && take())
        {
            options.input.kind = sessionpeer::InputSource::Kind::file;
            options.input.file = juce::File::getCurrentWorkingDirectory().getChildFile (value);
        }
        else if (arg == "--output" && take())
            options.output = juce::File::getCurrentWorkingDirectory().getChildFile (value);
        else if (arg == "--cloud-clock-rate" && take())
            options.cloudClockRate = value.getDoubleValue();
        else if (arg == "--tracks" && take())
        {
            if (! parseTracks (value, options.tracks))
                return false;
        }
        else
            return false;
    }
    return options.transport.sampleRate > 0.0 && options.transport.blockSize > 0 && options.transport.bpm > 0.0 &&
           options.cloudClockRate >= 1.0;
}
} // namespace

int main (int argc, char** argv)
{
    Options options;
    if (! parse (argc, argv, options))
    {
        std::cerr << "usage: tavorine_sessionpeer [--name NAME] [--rate HZ] [--block N] [--bpm B] [--chunk-beats B] "
                     "[--codec opus|flac] [--start BEAT] [--stop BEAT] [--noise SEED | --chirp | --sine HZ | "
                     "--input FILE.wav] [--beat-notes] [--output FILE.wav] [--tracks INPUT,INPUT,...] "
                     "[--cloud-clock-rate N]\n";
        return 2;
    }

    const juce::ScopedJuceInitialiser_GUI juce;
    auto* messageManager = juce::MessageManager::getInstance();

    // The processors read their settings when they are built.
    engine::settingsFile().setValue ("losslessEnabled", options.lossless);
    const bool hostsTracks = ! options.tracks.empty();
    const auto inputs = hostsTracks ? options.tracks : std::vector<sessionpeer::InputSource> { options.input };
    std::vector<Instance> instances (inputs.size());
    for (std::size_t i = 0; i < inputs.size(); ++i)
    {
        const auto name = i == 0 || options.name.isEmpty() ? options.name : options.name + "-" + juce::String ((int) i);
        const auto chatPrefix = i == 0 ? juce::String() : "track=" + juce::String ((int) i) + " ";
        if (! startInstance (instances[i], options, inputs[i], name,
                             hostsTracks ? trackOutput (options.output, (int) i) : options.output, chatPrefix))
            return 1;
    }

    // Lines are read on their own thread and handled on the message thread, one at a time.
    std::atomic<bool> finished { false };
    std::thread reader (
        [&]
        {
            std::string line;
            while (! finished.load() && std::getline (std::cin, line))
            {
                juce::WaitableEvent handled;
                juce::MessageManager::callAsync (
                    [&, text = juce::String (line)]
                    {
                        if (! route (instances, text.trim()))
                            finished = true;
                        handled.signal();
                    });
                handled.wait (-1);
            }
            finished = true;
            juce::MessageManager::callAsync ([messageManager] { messageManager->stopDispatchLoop(); });
        });

    auto& first = *instances.front().processor;
    sessionpeer::say ("ready name=" + first.getDisplayName() + " tag=" + first.instanceLogTag() + " instances=" +
                      juce::String ((int) instances.size()) + " threads=" + juce::String (sessionpeer::countThreads()) +
                      " fds=" + juce::String (sessionpeer::countDescriptors()) +
                      " sockets=" + juce::String (sessionpeer::countSockets()));
    messageManager->runDispatchLoop();

    // Tracks first: the Hub they link to goes last, as when a DAW closes the project.
    for (auto it = instances.rbegin(); it != instances.rend(); ++it)
        it->close();
    reader.join();
    // The names of our threads still running, if any, so that a failed check says which. JUCE's threads are
    // detached: one that has ended its work (every stop above waits for that) still has its exit to go through,
    // which on a starved machine has been seen to outlast the count. Such a thread is given a few seconds to
    // leave; one still here after them is left running and named.
    juce::StringArray ownNames;
    auto own = sessionpeer::countOwnThreads (&ownNames);
    for (int waitedMs = 0; own > 0 && waitedMs < 5000; waitedMs += 20)
    {
        juce::Thread::sleep (20);
        ownNames.clear();
        own = sessionpeer::countOwnThreads (&ownNames);
    }
    sessionpeer::say ("quit threads=" + juce::String (sessionpeer::countThreads()) +
                      " ownThreads=" + juce::String (own) + " fds=" + juce::String (sessionpeer::countDescriptors()) +
                      " sockets=" + juce::String (sessionpeer::countSockets()) +
                      (own > 0 ? " ownThreadNames=" + ownNames.joinIntoString (",") : juce::String()));
    return 0;
}
