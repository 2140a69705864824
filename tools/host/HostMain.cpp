// tavorine_host: a headless VST3 host for driving the built module from tests and from the command line.
//
//   tavorine_host --plugin PATH.vst3 [--class NAME] [--info] [--settings] [--run ...] [--state-roundtrip]
//                 [--state-save F] [--state-load F] [--component-state-save F]
//                 [--editor-open [--editor-cycles N] [--editor-ms MS] [--capture-dir DIR]
//                                [--capture MS:NAME.png,...] [--resize MS:WxH,...] [--act "DELAY VERB ARGS;..."]
//                                [--act-input] [--window-at X,Y] [--refocus-on-press] [--realtime [run options]]]
//                 [--host-crash-handler MARKER] [--wait-ms MS] [--crash SIGNAL|terminate]
//   tavorine_host --plugin PATH.vst3 --tracks INPUT,INPUT,... --editor-open --realtime [editor and run options]
//
// Run options: --rate HZ --block N --blocks N | --seconds S  [--last-block N]  --bpm B --timesig N/D --ppq P
//              --stopped  --loop START:END  --sine HZ | --input FILE.wav  --output FILE.wav
// Editor options: open the module's window on the X display (DISPLAY) N times for MS each, reading the screen under
//                 it into PNGs and resizing it at the given milliseconds after each opening; --act gives the pointer
//                 and key presses a person makes in it (the steps are listed in EditorActions.h); --act-input reads
//                 more steps from the standard input while the window is open (--editor-ms then bounds how long
//                 it waits for them); --window-at puts the window there on the screen (two hosts on one display);
//                 --refocus-on-press gives the host's window the input focus before each press, as a click-to-focus
//                 window manager or a DAW does.
//                 --realtime runs the module's audio in real time while the window is open, as a DAW does, on a
//                 transport that stands until a "play" step (--rate, --block, --bpm, --timesig, --sine, --input
//                 and --output as for --run; the output holds what was processed while the transport played).
// --class: the plug-in class of the module to load, by the name hosts list it under ("Tavorine", the default, or
//          "Tavorine MIDI", the MIDI-capture edition); every class the module lists is printed as "class.K=NAME".
// --settings: the values of the user settings the module's settings dialog writes, as the product's readers give
//             them from the settings file (what a new instance starts with).
// --tracks: several instances of the module in one process, as a DAW project with several tracks, one per listed
//           input (silence, sine:HZ, file:FILE.wav, or midi: the MIDI-capture edition on an instrument track, its
//           notes played by "note" steps, with no audio input). They are built in order, so the first becomes the
//           project's Hub. One audio thread plays them all on the one transport, block by block, each with its own
//           input;
//           --output FILE.wav gives instance K the file FILE-K.wav and --state-load F gives it the state F-K (when
//           that file exists: a project reopened). Instance 0's window opens first; the steps "window K",
//           "remove K" and "save-state PATH" (EditorActions.h) show another's window, remove one from its track
//           and save the project.
// Crash options: install a SIGSEGV handler of the host's own before the module loads (it writes MARKER); pump
//                messages for MS after loading; then end by the named signal or an exception out of a thread.
// Every fact is printed as one "key=value" line so that tests can read it back.

#include "CrashRequest.h"
#include "EditorSession.h"
#include "RealtimeAudio.h"
#include "XCapture.h"
#include "engine/foundation/SettingsFile.h"
#include "engine/foundation/SettingsKeys.h"
#include "playhead/ScriptedPlayHead.h"

#include <juce_audio_formats/juce_audio_formats.h>
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

// The SDK's interface declarations only; their IIDs are defined once, in JUCE's hosting code.
#define JUCE_VST3HEADERS_INCLUDE_HEADERS_ONLY 1
#include <juce_audio_processors/format_types/juce_VST3Headers.h>
#undef JUCE_VST3HEADERS_INCLUDE_HEADERS_ONLY

#include <iostream>
#include <map>
#include <memory>

namespace kestrove::rewrite::host
{
namespace
{
struct Options
{
    std::map<juce::String, juce::String> values;
    juce::StringArray flags;

    bool has (const juce::String& name) const { return flags.contains (name) || values.count (name) > 0; }
    juce::String get (const juce::String& name, const juce::String& fallback = {}) const
    {
        const auto it = values.find (name);
        return it == values.end() ? fallback : it->second;
    }
};

Options parseOptions (int argc, char** argv)
{
    static const juce::StringArray switches { "--info",      "--run",         "--state-roundtrip",
                                              "--stopped",   "--editor-open", "--settings",
                                              "--act-input", "--realtime",    "--refocus-on-press" };
    Options options;
    for (int i = 1; i < argc; ++i)
    {
        const juce::String arg (argv[i]);
        if (switches.contains (arg) || i + 1 >= argc)
            options.flags.add (arg);
        else
            options.values[arg] = juce::String (argv[++i]);
    }
    return options;
}

void print (const juce::String& key, const juce::String& value)
{
    std::cout << key << "=" << value << std::endl;
}

juce::String describeChannelSet (const juce::AudioChannelSet& set)
{
    if (set == juce::AudioChannelSet::stereo())
        return "stereo";
    if (set == juce::AudioChannelSet::mono())
        return "mono";
    if (set.isDisabled())
        return "disabled";
    return juce::String (set.size()) + "ch";
}

std::unique_ptr<juce::AudioPluginInstance>
loadPlugin (juce::VST3PluginFormat& format, const juce::PluginDescription& description, double rate, int block)
{
    juce::String error;
    auto instance = format.createInstanceFromDescription (description, rate, block, error);
    if (instance == nullptr)
        print ("error", "could not instantiate: " + error);
    return instance;
}

// The module's program lists as a VST3 host sees them through the unit interface. JUCE's hosting layer
// lists programs only through a program-change parameter, which a module with one program does not have.
void printPrograms (const juce::AudioPluginInstance& instance)
{
    struct ComponentOf final : juce::ExtensionsVisitor
    {
        void visitVST3Client (const VST3Client& client) override { component = client.getIComponentPtr(); }
        Steinberg::Vst::IComponent* component = nullptr;
    } visitor;
    instance.getExtensions (visitor);

    Steinberg::FUnknownPtr<Steinberg::Vst::IUnitInfo> units (visitor.component);
    int count = 0;
    for (Steinberg::int32 list = 0; units != nullptr && list < units->getProgramListCount(); ++list)
    {
        Steinberg::Vst::ProgramListInfo info {};
        if (units->getProgramListInfo (list, info) != Steinberg::kResultOk)
            continue;
        for (Steinberg::int32 program = 0; program < info.programCount; ++program)
        {
            Steinberg::Vst::String128 name {};
            if (units->getProgramName (info.id, program, name) == Steinberg::kResultOk)
            {
                const auto* utf16 = reinterpret_cast<const juce::CharPointer_UTF16::CharType*> (name);
                print ("program." + juce::String (count), juce::String (juce::CharPointer_UTF16 (utf16)));
            }
            ++count;
        }
    }
    print ("programs", juce::String (count));
}

void printFacts (const juce::PluginDescription& d, juce::AudioPluginInstance& instance)
{
    print ("name", d.name);
    print ("category", d.category);
    print ("version", d.version);
    print ("manufacturer", d.manufacturerName);
    print ("isInstrument", d.isInstrument ? "true" : "false");
    print ("uid", juce::String::toHexString (d.uniqueId));
    for (const bool isInput : { true, false })
    {
        const auto count = instance.getBusCount (isInput);
        const juce::String prefix = isInput ? "inputBus" : "outputBus";
        print (prefix + "Count", juce::String (count));
        for (int i = 0; i < count; ++i)
            if (auto* bus = instance.getBus (isInput, i))
                print (prefix + juce::String (i), bus->getName() + ":" + describeChannelSet (bus->getCurrentLayout()));
    }
    print ("acceptsMidi", instance.acceptsMidi() ? "true" : "false");
    print ("producesMidi", instance.producesMidi() ? "true" : "false");
    const auto& params = instance.getParameters();
    print ("parameterCount", juce::String (params.size()));
    for (int i = 0; i < params.size(); ++i)
        print ("parameter" + juce::String (i), params[i]->getName (128));
    printPrograms (instance);
}

void printSettings()
{
    const auto& settings = engine::settingsFile();
    namespace bools = engine::bool_settings;
    for (const auto& setting : { bools::silenceGateEnabled, bools::losslessEnabled, bools::streamerMode,
                                 bools::requireJoinApproval, bools::lanAutoConnectEnabled, bools::midiDragWholeStream,
                                 bools::reduceMotion, bools::crashReportUploadConsent, bools::usageMetricsConsent })
        print (juce::String ("setting.") + setting.key, engine::readSetting (settings, setting) ? "true" : "false");
    namespace keys = engine::settings_keys;
    print (juce::String ("setting.") + keys::crossfadeMs, juce::String (engine::readCrossfadeMs (settings)));
    print (juce::String ("setting.") + keys::cacheMaxMB, juce::String (engine::readCacheMaxMb (settings)));
    print (juce::String ("setting.") + keys::uploadThrottleKBps,
           juce::String (engine::readUploadThrottleKBps (settings)));
    print (juce::String ("setting.") + keys::displayName, engine::readDisplayName (settings));
    print (juce::String ("setting.") + keys::uiScale, juce::String (engine::readUiScale (settings)));
    print (juce::String ("setting.") + keys::themeId, juce::String (engine::readThemeId (settings)));
    print ("settingsFile", settings.getFile().getFullPathName());
}

bool readInputFile (const juce::File& file, juce::AudioBuffer<float>& into)
{
    juce::AudioFormatManager formats;
    formats.registerBasicFormats();
    std::unique_ptr<juce::AudioFormatReader> reader (formats.createReaderFor (file));
    if (reader == nullptr)
        return false;
    into.setSize ((int) reader->numChannels, (int) reader->lengthInSamples);
    return reader->read (&into, 0, (int) reader->lengthInSamples, 0, true, true);
}

bool writeOutputFile (const juce::File& file, const juce::AudioBuffer<float>& audio, double rate)
{
    file.deleteFile();
    std::unique_ptr<juce::OutputStream> stream (file.createOutputStream().release());
    if (stream == nullptr)
        return false;
    juce::WavAudioFormat wav;
    std::unique_ptr<juce::AudioFormatWriter> writer (
        wav.createWriterFor (stream.get(), rate, (unsigned int) audio.getNumChannels(), 32, {}, 0));
    if (writer == nullptr)
        return false;
    stream.release(); // the writer owns the stream now
    return writer->writeFromAudioSampleBuffer (audio, 0, audio.getNumSamples());
}

// Fills `block` with `numSamples` frames of the input, starting at `position` (frames).
void fillInput (juce::AudioBuffer<float>& block, int numSamples, juce::int64 position, double sineHz, double rate,
                const juce::AudioBuffer<float>* file)
{
    block.clear();
    for (int ch = 0; ch < block.getNumChannels(); ++ch)
    {
        auto* out = block.getWritePointer (ch);
        for (int i = 0; i < numSamples; ++i)
        {
            const auto frame = position + i;
            if (file != nullptr)
            {
                if (frame < file->getNumSamples())
                    out[i] = file->getSample (juce::jmin (ch, file->getNumChannels() - 1), (int) frame);
            }
            else if (sineHz > 0.0)
            {
                out[i] =
                    (float) (0.25 * std::sin (juce::MathConstants<double>::twoPi * sineHz * (double) frame / rate));
            }
        }
    }
}

int runBlocks (juce::AudioPluginInstance& instance, const Options& options)
{
    const double rate = options.get ("--rate", "48000").getDoubleValue();
    const int block = juce::jmax (1, options.get ("--block", "512").getIntValue());
    const juce::int64 totalFromSeconds = (juce::int64) (options.get ("--seconds", "0").getDoubleValue() * rate);
    const int blocks = options.get ("--blocks", totalFromSeconds > 0 ? "0" : "16").getIntValue();
    const int lastBlock = options.get ("--last-block", "0").getIntValue();
    const juce::int64 total = totalFromSeconds > 0 ? totalFromSeconds : (juce::int64) blocks * block + lastBlock;

    ScriptedPlayHead::Script script;
    script.sampleRate = rate;
    script.bpm = options.get ("--bpm", "120").getDoubleValue();
    const auto sig = juce::StringArray::fromTokens (options.get ("--timesig", "4/4"), "/", {});
    script.timeSigNumerator = juce::jmax (1, sig[0].getIntValue());
    script.timeSigDenominator = juce::jmax (1, sig[1].getIntValue());
    script.startPpq = options.get ("--ppq", "0").getDoubleValue();
    script.playing = ! options.has ("--stopped");
    if (options.has ("--loop"))
    {
        const auto range = juce::StringArray::fromTokens (options.get ("--loop"), ":", {});
        script.looping = true;
        script.loopStartPpq = range[0].getDoubleValue();
        script.loopEndPpq = range[1].getDoubleValue();
    }

    juce::AudioBuffer<float> inputFile;
    const bool haveFile = options.has ("--input");
    if (haveFile && ! readInputFile (juce::File (options.get ("--input")), inputFile))
    {
        print ("error", "could not read input " + options.get ("--input"));
        return 1;
    }
    const double sineHz = options.get ("--sine", haveFile ? "0" : "440").getDoubleValue();

    ScriptedPlayHead playHead (script);
    instance.setPlayHead (&playHead);
    instance.setRateAndBufferSizeDetails (rate, block);
    instance.prepareToPlay (rate, block);

    const int channels = juce::jmax (instance.getTotalNumInputChannels(), instance.getTotalNumOutputChannels());
    juce::AudioBuffer<float> io (channels, block);
    juce::AudioBuffer<float> output (instance.getTotalNumOutputChannels(), (int) total);
    juce::MidiBuffer midi;
    juce::int64 done = 0;
    int blockCount = 0;
    while (done < total)
    {
        const int n = (int) juce::jmin<juce::int64> (block, total - done);
        io.setSize (channels, n, false, false, true);
        fillInput (io, n, done, sineHz, rate, haveFile ? &inputFile : nullptr);
        midi.clear();
        instance.processBlock (io, midi);
        for (int ch = 0; ch < output.getNumChannels(); ++ch)
            output.copyFrom (ch, (int) done, io, ch, 0, n);
        playHead.advance (n);
        done += n;
        ++blockCount;
    }
    instance.releaseResources();
    instance.setPlayHead (nullptr);

    print ("blocksProcessed", juce::String (blockCount));
    print ("samplesProcessed", juce::String (done));
    print ("finalPpq", juce::String (playHead.ppq(), 6));
    if (options.has ("--output"))
    {
        const juce::File out (options.get ("--output"));
        if (! writeOutputFile (out, output, rate))
        {
            print ("error", "could not write output " + out.getFullPathName());
            return 1;
        }
        print ("output", out.getFullPathName());
    }
    return 0;
}

// The bytes the module itself wrote: JUCE's hosting layer wraps them, base64-encoded, in an "IComponent" element.
juce::MemoryBlock componentState (const juce::MemoryBlock& hostBlob)
{
    juce::MemoryBlock component;
    if (auto xml = juce::AudioProcessor::getXmlFromBinary (hostBlob.getData(), (int) hostBlob.getSize()))
        if (auto* element = xml->getChildByName ("IComponent"))
            component.fromBase64Encoding (element->getAllSubText());
    return component;
}

int roundTripState (juce::VST3PluginFormat& format, const juce::PluginDescription& description,
                    juce::AudioPluginInstance& instance)
{
    juce::MemoryBlock first;
    instance.getStateInformation (first);
    auto fresh = loadPlugin (format, description, 48000.0, 512);
    if (fresh == nullptr)
        return 1;
    fresh->setStateInformation (first.getData(), (int) first.getSize());
    juce::MemoryBlock second;
    fresh->getStateInformation (second);
    print ("stateBytes", juce::String ((int) first.getSize()));
    print ("stateRoundTrip", first == second ? "identical" : "different");
    return first == second ? 0 : 1;
}

RealtimeAudio::Settings realtimeSettings (const Options& options)
{
    RealtimeAudio::Settings s;
    s.rate = options.get ("--rate", "48000").getDoubleValue();
    s.block = juce::jmax (1, options.get ("--block", "512").getIntValue());
    s.bpm = options.get ("--bpm", "120").getDoubleValue();
    const auto sig = juce::StringArray::fromTokens (options.get ("--timesig", "4/4"), "/", {});
    s.timeSigNumerator = juce::jmax (1, sig[0].getIntValue());
    s.timeSigDenominator = juce::jmax (1, sig[1].getIntValue());
    s.sineHz = options.get ("--sine", "0").getDoubleValue();
    if (options.has ("--input"))
        s.input = juce::File (options.get ("--input"));
    if (options.has ("--output"))
        s.output = juce::File (options.get ("--output"));
    return s;
}

// "note K on|off NOTE [VELOCITY]": the DAW's instrument track K (0 with one instance) plays a key, channel 1; the
// event reaches the instance at the start of the audio thread's next block.
bool playNote (RealtimeAudio& audio, const EditorAction& step, juce::String& result)
{
    const auto on = step.args[1] == "on";
    const int note = step.args[2].getIntValue(), velocity = step.args[3].isEmpty() ? 100 : step.args[3].getIntValue();
    if ((! on && step.args[1] != "off") || note < 0 || note > 127 || velocity < 1 || velocity > 127)
        return false;
    const auto message =
        on ? juce::MidiMessage::noteOn (1, note, (juce::uint8) velocity) : juce::MidiMessage::noteOff (1, note);
    result = step.args.joinIntoString (" ");
    return audio.sendMidi (step.args[0].getIntValue(), message);
}

// The window, with the module's audio running in real time beside it when asked: the transport steps reach the
// audio thread's play head; "play" prints where in the output file the pass begins.
int runEditorWithAudio (juce::AudioPluginInstance& instance, const EditorScript& script, const Options& options)
{
    if (! options.has ("--realtime"))
        return runEditorSession (instance, script);
    std::unique_ptr<RealtimeAudio> audio;
    {
        audio = std::make_unique<RealtimeAudio> (instance, realtimeSettings (options));
        if (audio->error().isNotEmpty())
        {
            print ("error", audio->error());
            return 1;
        }
    }
    const auto transport = [&audio] (const EditorAction& step, juce::String& result)
    {
        if (step.verb == "note")
            return playNote (*audio, step, result);
        if (step.verb == "play")
        {
            result = step.args.joinIntoString (" ") + " frame=" + juce::String (audio->framesWritten());
            audio->play (step.args[0].getDoubleValue(), step.args[1].getDoubleValue());
            return true;
        }
        result = juce::String (audio->ppq(), 6);
        if (step.verb == "await-stopped")
            return ! audio->isPlaying();
        audio->stop();
        return true;
    };
    const int result = runEditorSession (instance, script, transport);
    const int late = audio->lateBlocks();
    const auto frames = audio->framesWritten();
    audio.reset();
    print ("realtime.lateBlocks", juce::String (late));
    print ("realtime.framesWritten", juce::String (frames));
    if (options.has ("--output"))
        print ("output", options.get ("--output"));
    return result;
}

juce::File numbered (const juce::File& file, int index)
{
    return file.getSiblingFile (file.getFileNameWithoutExtension() + "-" + juce::String (index) +
                                file.getFileExtension());
}

bool parseTrackInput (const juce::String& item, RealtimeAudio::Track& track, bool& midiEdition)
{
    midiEdition = item == "midi";
    if (item == "silence" || midiEdition)
        return true;
    if (item.startsWith ("sine:"))
    {
        track.sineHz = item.fromFirstOccurrenceOf (":", false, false).getDoubleValue();
        return track.sineHz > 0.0;
    }
    if (item.startsWith ("file:"))
    {
        track.input =
            juce::File::getCurrentWorkingDirectory().getChildFile (item.fromFirstOccurrenceOf (":", false, false));
        return true;
    }
    return false;
}

bool saveState (juce::AudioPluginInstance& instance, const juce::File& file)
{
    juce::MemoryBlock blob;
    instance.getStateInformation (blob);
    return file.replaceWithData (blob.getData(), blob.getSize());
}

// An instrument track gives its instrument the track's notes and no audio input, only outputs.
bool giveNoAudioInput (juce::AudioPluginInstance& instance)
{
    auto layout = instance.getBusesLayout();
    if (layout.inputBuses.isEmpty())
        return true;
    layout.inputBuses.getReference (0) = juce::AudioChannelSet::disabled();
    return instance.setBusesLayout (layout) && instance.getMainBusNumInputChannels() == 0;
}

// The tracks of one DAW project: every instance loaded (and its saved state restored) before the audio starts,
// as a DAW opens a project; the window steps then work on them.
int runTracks (juce::VST3PluginFormat& format, const juce::PluginDescription& description,
               const juce::PluginDescription* midiEdition, const Options& options)
{
    if (! options.has ("--editor-open") || ! options.has ("--realtime"))
    {
        print ("error", "--tracks needs --editor-open --realtime");
        return 2;
    }
    const auto settings = realtimeSettings (options);
    std::vector<RealtimeAudio::Track> tracks;
    std::vector<const juce::PluginDescription*> classes;
    for (const auto& item : juce::StringArray::fromTokens (options.get ("--tracks"), ",", {}))
    {
        RealtimeAudio::Track track;
        bool midi = false;
        if (! parseTrackInput (item.trim(), track, midi))
        {
            print ("error", "not a track input: '" + item + "'");
            return 2;
        }
        if (midi && midiEdition == nullptr)
        {
            print ("error", "the module lists no MIDI edition");
            return 2;
        }
        classes.push_back (midi ? midiEdition : &description);
        if (settings.output != juce::File())
            track.output = numbered (settings.output, (int) tracks.size());
        tracks.push_back (track);
    }
    if (tracks.empty())
        return 2;

    std::vector<std::unique_ptr<juce::AudioPluginInstance>> owned;
    std::vector<juce::AudioPluginInstance*> instances;
    for (auto& track : tracks)
    {
        const int index = (int) owned.size();
        owned.push_back (loadPlugin (format, *classes[(size_t) index], settings.rate, settings.block));
        if (owned.back() == nullptr)
            return 2;
        if (classes[(size_t) index] == midiEdition && ! giveNoAudioInput (*owned.back()))
        {
            print ("error", "track " + juce::String (index) + " refused an instrument track's layout (no audio input)");
            return 2;
        }
        if (options.has ("--state-load"))
        {
            juce::MemoryBlock blob;
            if (numbered (juce::File (options.get ("--state-load")), index).loadFileAsData (blob))
            {
                owned.back()->setStateInformation (blob.getData(), (int) blob.getSize());
                print ("track." + juce::String (index) + ".stateLoaded", juce::String ((int) blob.getSize()));
            }
        }
        track.plugin = owned.back().get();
        instances.push_back (track.plugin);
    }
    print ("tracks", juce::String ((int) instances.size()));

    auto audio = std::make_unique<RealtimeAudio> (tracks, settings);
    if (audio->error().isNotEmpty())
    {
        print ("error", audio->error());
        return 1;
    }
    const auto control = [&] (const EditorAction& step, juce::String& result)
    {
        if (step.verb == "remove")
        {
            const int index = step.args[0].getIntValue();
            if (index < 0 || index >= (int) instances.size() || instances[(size_t) index] == nullptr)
                return false;
            audio->removeTrack (index);
            instances[(size_t) index] = nullptr;
            owned[(size_t) index].reset();
            result = juce::String (index);
            return true;
        }
        if (step.verb == "note")
            return playNote (*audio, step, result);
        if (step.verb == "save-state")
        {
            bool ok = true;
            for (size_t i = 0; i < instances.size(); ++i)
                if (instances[i] != nullptr)
                    ok = saveState (*instances[i], numbered (juce::File (step.args[0]), (int) i)) && ok;
            result = step.args[0];
            return ok;
        }
        if (step.verb == "play")
        {
            result = step.args.joinIntoString (" ") + " frame=" + juce::String (audio->framesWritten());
            audio->play (step.args[0].getDoubleValue(), step.args[1].getDoubleValue());
            return true;
        }
        result = juce::String (audio->ppq(), 6);
        if (step.verb == "await-stopped")
            return ! audio->isPlaying();
        audio->stop();
        return true;
    };
    auto script = EditorScript::parse (
        options.get ("--editor-cycles", "1").getIntValue(), options.get ("--editor-ms", "1500").getIntValue(),
        options.get ("--capture"), options.get ("--resize"),
        juce::File (options.get ("--capture-dir", juce::File::getCurrentWorkingDirectory().getFullPathName())),
        options.get ("--act"));
    script.stepsFromInput = options.has ("--act-input");
    script.refocusOnPress = options.has ("--refocus-on-press");
    const auto at = juce::StringArray::fromTokens (options.get ("--window-at", "0,0"), ",", {});
    script.origin = { at[0].getIntValue(), at[1].getIntValue() };
    const int result = runEditorSession (instances, script, control);
    const int late = audio->lateBlocks();
    audio.reset();
    print ("realtime.lateBlocks", juce::String (late));
    // The DAW closes the project: the tracks go in reverse order, the Hub last.
    while (! owned.empty())
        owned.pop_back();
    return result;
}

int run (int argc, char** argv)
{
    const auto options = parseOptions (argc, argv);
    if (options.has ("--editor-open"))
        prepareXForWindows();
    const juce::File bundle (options.get ("--plugin"));
    if (! bundle.exists())
    {
        print ("error", "no plug-in bundle at '" + bundle.getFullPathName() + "'");
        return 2;
    }

    if (options.has ("--host-crash-handler"))
        installHostCrashHandler (juce::File (options.get ("--host-crash-handler")));

    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, bundle.getFullPathName());
    if (found.isEmpty())
    {
        print ("error", "no VST3 class found in " + bundle.getFullPathName());
        return 2;
    }
    print ("classCount", juce::String (found.size()));
    const juce::PluginDescription* chosen = nullptr;
    const juce::PluginDescription* midiEdition = nullptr;
    for (int i = 0; i < found.size(); ++i)
    {
        print ("class." + juce::String (i), found[i]->name);
        if (found[i]->name == options.get ("--class", found.getFirst()->name))
            chosen = found[i];
        if (found[i]->name == "Tavorine MIDI")
            midiEdition = found[i];
    }
    if (chosen == nullptr)
    {
        print ("error", "no class named '" + options.get ("--class") + "' in " + bundle.getFullPathName());
        return 2;
    }
    const auto& description = *chosen;

    if (options.has ("--tracks"))
        return runTracks (format, description, midiEdition, options);

    const double rate = options.get ("--rate", "48000").getDoubleValue();
    auto instance = loadPlugin (format, description, rate, options.get ("--block", "512").getIntValue());
    if (instance == nullptr)
        return 2;

    int result = 0;
    if (options.has ("--state-load"))
    {
        juce::MemoryBlock blob;
        if (! juce::File (options.get ("--state-load")).loadFileAsData (blob))
        {
            print ("error", "could not read state " + options.get ("--state-load"));
            return 1;
        }
        instance->setStateInformation (blob.getData(), (int) blob.getSize());
        print ("stateLoaded", juce::String ((int) blob.getSize()));
    }
    if (options.has ("--info"))
        printFacts (description, *instance);
    if (options.has ("--settings"))
        printSettings();
    if (options.has ("--run"))
        result = juce::jmax (result, runBlocks (*instance, options));
    if (options.has ("--state-roundtrip"))
        result = juce::jmax (result, roundTripState (format, description, *instance));
    if (options.has ("--state-save"))
    {
        juce::MemoryBlock blob;
        instance->getStateInformation (blob);
        if (! juce::File (options.get ("--state-save")).replaceWithData (blob.getData(), blob.getSize()))
            result = 1;
        print ("stateSaved", juce::String ((int) blob.getSize()));
    }
    if (options.has ("--component-state-save"))
    {
        juce::MemoryBlock blob;
        instance->getStateInformation (blob);
        const auto component = componentState (blob);
        if (! juce::File (options.get ("--component-state-save"))
                  .replaceWithData (component.getData(), component.getSize()))
            result = 1;
        print ("componentStateSaved", juce::String ((int) component.getSize()));
    }
    if (options.has ("--editor-open"))
    {
        auto script = EditorScript::parse (
            options.get ("--editor-cycles", "1").getIntValue(), options.get ("--editor-ms", "1500").getIntValue(),
            options.get ("--capture"), options.get ("--resize"),
            juce::File (options.get ("--capture-dir", juce::File::getCurrentWorkingDirectory().getFullPathName())),
            options.get ("--act"));
        script.stepsFromInput = options.has ("--act-input");
        script.refocusOnPress = options.has ("--refocus-on-press");
        const auto at = juce::StringArray::fromTokens (options.get ("--window-at", "0,0"), ",", {});
        script.origin = { at[0].getIntValue(), at[1].getIntValue() };
        result = juce::jmax (result, runEditorWithAudio (*instance, script, options));
    }
    if (options.has ("--wait-ms"))
        pumpMessagesFor (options.get ("--wait-ms").getIntValue());
    if (options.has ("--crash"))
    {
        print ("crashing", options.get ("--crash"));
        crashAsRequested (options.get ("--crash"));
        print ("error", "unknown crash request " + options.get ("--crash"));
        return 2;
    }
    instance.reset();
    return result;
}
} // namespace
} // namespace kestrove::rewrite::host

int main (int argc, char** argv)
{
    const juce::ScopedJuceInitialiser_GUI juce;
    return kestrove::rewrite::host::run (argc, argv);
}
