/*
 * Keeps a scripted transport's position in quarter notes and in samples: the constructor sets both
 * from the start position, advance moves both by one block, and getPosition reports them without
 * changing them.
 */
#include "playhead/ScriptedPlayHead.h"

namespace kestrove::rewrite::host
{
ScriptedPlayHead::ScriptedPlayHead (Script s) : script (s), ppqPosition (s.startPpq)
{
    timeInSamples = juce::roundToInt (s.startPpq * 60.0 / s.bpm * s.sampleRate);
}

juce::Optional<juce::AudioPlayHead::PositionInfo> ScriptedPlayHead::getPosition() const
{
    PositionInfo info;
    info.setBpm (script.bpm);
    info.setTimeSignature (TimeSignature { script.timeSigNumerator, script.timeSigDenominator });
    info.setPpqPosition (ppqPosition);
    info.setTimeInSamples (timeInSamples);
    info.setTimeInSeconds ((double) timeInSamples / script.sampleRate);
    info.setIsPlaying (script.playing);
    info.setIsRecording (false);
    info.setIsLooping (script.looping);
    if (script.looping)
        info.setLoopPoints (LoopPoints { script.loopStartPpq, script.loopEndPpq });
    // A bar's length in quarter notes: 6/8 gives 6 * 4 / 8 = 3, so position 7.5 has its bar start
    // at 6.
    const double beatsPerBar = script.timeSigNumerator * 4.0 / script.timeSigDenominator;
    info.setPpqPositionOfLastBarStart (std::floor (ppqPosition / beatsPerBar) * beatsPerBar);
    return info;
}

void ScriptedPlayHead::advance (int numSamples)
{
    if (! script.playing)
        return;

    ppqPosition += numSamples / script.sampleRate * script.bpm / 60.0;
    timeInSamples += numSamples;

    const double loopLength = script.loopEndPpq - script.loopStartPpq;
    if (script.looping && loopLength > 0.0 && ppqPosition >= script.loopEndPpq)
    {
        // fmod keeps what ran past the end, even over several loops: in a loop from 4 to 8,
        // position 17 becomes 4 + (13 mod 4) = 5. The sample position is then derived from it
        // again.
        ppqPosition = script.loopStartPpq + std::fmod (ppqPosition - script.loopStartPpq, loopLength);
        timeInSamples = juce::roundToInt (ppqPosition * 60.0 / script.bpm * script.sampleRate);
    }
}
} // namespace kestrove::rewrite::host
