#pragma once

namespace kestrove::rewrite::editions
{
/** The module holds two plug-in classes built on the one processor: the audio effect, and "Tavorine MIDI", the
    MIDI-capture edition a DAW loads on an instrument track. Both live in the same module so that every instance
    of a DAW project shares one process-wide session registry, whichever class it was loaded as.

    The VST3 wrapper builds the processor through createPluginFilter(), which takes no arguments; the module's
    class factory asks for the MIDI edition by holding this request on the creating thread while the wrapper
    builds the instance. */
class ScopedMidiEditionRequest
{
public:
    ScopedMidiEditionRequest() noexcept;
    ~ScopedMidiEditionRequest();

    ScopedMidiEditionRequest (const ScopedMidiEditionRequest&) = delete;
    ScopedMidiEditionRequest& operator= (const ScopedMidiEditionRequest&) = delete;

private:
    bool previous;
};

/** Whether an instance built now on this thread is to be the MIDI edition. */
bool midiEditionRequested() noexcept;

/** The MIDI edition's class name as hosts list it. */
inline constexpr const char* midiEditionName = "Tavorine MIDI";
} // namespace kestrove::rewrite::editions
