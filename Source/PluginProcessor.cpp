/*
 * Implements a JUCE plug-in that leaves audio and MIDI as they arrive, apart from clearing output
 * channels that have no input; its saved state holds a version number and nothing else.
 */
#include "PluginProcessor.h"

namespace kestrove::rewrite
{
namespace
{
constexpr const char* stateRootName = "Tavorine";
constexpr int stateVersion = 3;
} // namespace

juce::AudioProcessor::BusesProperties PluginProcessor::makeBuses()
{
    return BusesProperties()
        .withInput ("Input", juce::AudioChannelSet::stereo(), true)
        .withOutput ("Output", juce::AudioChannelSet::stereo(), true);
}

PluginProcessor::PluginProcessor() : juce::AudioProcessor (makeBuses()) {}

PluginProcessor::~PluginProcessor() = default;

void PluginProcessor::prepareToPlay (double, int) {}

void PluginProcessor::releaseResources() {}

bool PluginProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto out = layouts.getMainOutputChannelSet();
    // Mono to mono and stereo to stereo pass; mono to stereo fails, and so does a disabled output.
    // Matching sets are what let processBlock work in place.
    if (out != juce::AudioChannelSet::mono() && out != juce::AudioChannelSet::stereo())
        return false;
    return layouts.getMainInputChannelSet() == out;
}

void PluginProcessor::processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&)
{
    // Input and output share the buffer; only output channels without an input need clearing.
    for (auto ch = getTotalNumInputChannels(); ch < getTotalNumOutputChannels(); ++ch)
        buffer.clear (ch, 0, buffer.getNumSamples());
}

void PluginProcessor::getStateInformation (juce::MemoryBlock& destData)
{
    juce::XmlElement root (stateRootName);
    root.setAttribute ("stateVersion", stateVersion);
    // copyXmlToBinary puts JUCE's own header around the XML, so the block has to be read back with
    // getXmlFromBinary.
    copyXmlToBinary (root, destData);
}

void PluginProcessor::setStateInformation (const void*, int) {}
} // namespace kestrove::rewrite

juce::AudioProcessor* JUCE_CALLTYPE createPluginFilter()
{
    // The caller takes ownership of the new instance.
    return new kestrove::rewrite::PluginProcessor();
}
