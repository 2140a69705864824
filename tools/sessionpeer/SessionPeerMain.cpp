// tavorine_sessionpeer: one plug-in instance without a DAW, for trying a session and for the end-to-end tests.
// A real PluginProcessor runs with JUCE's message loop; an audio thread calls processBlock in real time on a
// scripted play head; text commands on stdin drive it (see SessionCommands.h) and every answer is a line of
// "key=value" fields on stdout. The transport plays from --start at launch and stops at --stop (--stop 0 keeps
// it standing until a play command); --beat-notes adds a MIDI note on every beat the transport plays; --output
// receives the blocks of the render passes.
//
//   tavorine_sessionpeer [--name NAME] [--rate HZ] [--block N] [--bpm B] [--chunk-beats B] [--codec opus|flac]
//                        [--start BEAT] [--stop BEAT] [--noise SEED | --chirp | --sine HZ | --input FILE.wav]
//                        [--beat-notes] [--output FILE.wav]
//
// The settings, the diagnostics log and the cache go where TAVORINE_SETTINGS_DIR points.

#include "sessionpeer/SessionAudio.h"
#include "sessionpeer/SessionCommands.h"

#include "engine/foundation/SettingsFile.h"
#include "plugin/PluginProcessor.h"

#include <juce_events/juce_events.h>

#include <atomic>
#include <iostream>
#include <thread>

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
};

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
        else
            return false;
    }
    return options.transport.sampleRate > 0.0 && options.transport.blockSize > 0 && options.transport.bpm > 0.0;
}
} // namespace

int main (int argc, char** argv)
{
    Options options;
    if (! parse (argc, argv, options))
    {
        std::cerr << "usage: tavorine_sessionpeer [--name NAME] [--rate HZ] [--block N] [--bpm B] [--chunk-beats B] "
                     "[--codec opus|flac] [--start BEAT] [--stop BEAT] [--noise SEED | --chirp | --sine HZ | "
                     "--input FILE.wav] [--beat-notes] [--output FILE.wav]\n";
        return 2;
    }

    const juce::ScopedJuceInitialiser_GUI juce;
    auto* messageManager = juce::MessageManager::getInstance();

    // The processor reads its settings when it is built.
    engine::settingsFile().setValue ("losslessEnabled", options.lossless);
    auto processor = std::make_unique<PluginProcessor> (false);
    if (options.name.isNotEmpty())
        processor->setDisplayName (options.name);
    processor->setChunkBeats (options.chunkBeats);
    processor->setRateAndBufferSizeDetails (options.transport.sampleRate, options.transport.blockSize);
    processor->prepareToPlay (options.transport.sampleRate, options.transport.blockSize);

    auto audio =
        std::make_unique<sessionpeer::SessionAudio> (*processor, options.transport, options.input, options.output);
    juce::String error;
    if (! audio->start (error))
    {
        sessionpeer::say ("error=" + error);
        return 1;
    }
    sessionpeer::SessionCommands commands (*processor, *audio);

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
                        if (! commands.handle (text.trim()))
                            finished = true;
                        handled.signal();
                    });
                handled.wait (-1);
            }
            finished = true;
            juce::MessageManager::callAsync ([messageManager] { messageManager->stopDispatchLoop(); });
        });

    sessionpeer::say ("ready name=" + processor->getDisplayName() + " tag=" + processor->instanceLogTag() +
                      " threads=" + juce::String (sessionpeer::countThreads()) +
                      " fds=" + juce::String (sessionpeer::countDescriptors()) +
                      " sockets=" + juce::String (sessionpeer::countSockets()));
    messageManager->runDispatchLoop();

    audio->stop();
    audio.reset();
    processor.reset();
    reader.join();
    sessionpeer::say ("quit threads=" + juce::String (sessionpeer::countThreads()) +
                      " ownThreads=" + juce::String (sessionpeer::countOwnThreads()) +
                      " fds=" + juce::String (sessionpeer::countDescriptors()) +
                      " sockets=" + juce::String (sessionpeer::countSockets()));
    return 0;
}
