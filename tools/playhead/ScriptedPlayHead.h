#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

namespace kestrove::rewrite::host
{
// A host transport that a test scripts: tempo, metre, start position, loop range and playing flag.
// `advance` moves it by one block the way a DAW would, wrapping at the loop end while looping.
class ScriptedPlayHead final : public juce::AudioPlayHead
{
public:
    struct Script
    {
        double sampleRate = 48000.0;
        double bpm = 120.0;
        int timeSigNumerator = 4;
        int timeSigDenominator = 4;
        double startPpq = 0.0;
        bool playing = true;
        bool looping = false;
        double loopStartPpq = 0.0;
        double loopEndPpq = 0.0;
    };

    explicit ScriptedPlayHead (Script s);

    juce::Optional<PositionInfo> getPosition() const override;
    void advance (int numSamples);

    double ppq() const noexcept { return ppqPosition; }
    juce::int64 samplePosition() const noexcept { return timeInSamples; }

private:
    Script script;
    double ppqPosition = 0.0;
    juce::int64 timeInSamples = 0;
};
} // namespace kestrove::rewrite::host
