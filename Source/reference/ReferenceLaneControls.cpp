/*
 * Converts the stored mix of the imported lanes to and from JSON text and pushes a loaded mix into
 * the mixers that exist. Loading validates the text into a map keyed by stream id, swaps that map
 * in and updates each mixer, while saving walks the same map. Both work on the lanes' state under
 * their mutex, so the caller must not hold it.
 */
#include "reference/ReferenceLaneControls.h"

#include "engine/foundation/FileHelpers.h"
#include "engine/playback/PlaybackMixer.h"

#include <cmath>

namespace kestrove::rewrite::reference_controls
{

namespace
{

constexpr int highestStreamId = 65535;

bool isInteger (const juce::var& value)
{
    return value.isInt() || value.isInt64();
}

} // namespace

std::map<std::uint16_t, ImportedReferenceLanes::LaneMix> parse (const juce::String& json)
{
    std::map<std::uint16_t, ImportedReferenceLanes::LaneMix> controls;

    if (json.getNumBytesAsUTF8() > static_cast<std::size_t> (maxJsonBytes) ||
        ! engine::jsonDepthWithin (json, maxJsonDepth))
        return controls;

    const auto parsed = juce::JSON::parse (json);
    const auto* elements = parsed.getArray();

    // More than four elements reject the whole text, whereas a single bad element further down is
    // merely skipped.
    if (elements == nullptr || elements->isEmpty() || elements->size() > maxControls)
        return controls;

    for (const auto& element : *elements)
    {
        if (! element.isObject())
            continue;

        const auto streamId = element["streamId"];
        const auto gain = element["gain"];
        const auto muted = element["muted"];
        const auto audible = element["audible"];

        // A gain of exactly 0 or 1 may be written without a decimal point and then parses as an
        // integer, so both number kinds are accepted.
        if (! isInteger (streamId) || ! (isInteger (gain) || gain.isDouble()) || ! muted.isBool() || ! audible.isBool())
            continue;

        const auto id = static_cast<juce::int64> (streamId);
        const auto level = static_cast<double> (gain);

        if (id < 1 || id > highestStreamId || ! std::isfinite (level) || level < 0.0 || level > 1.0)
            continue;

        // Assignment lets the last of several entries for one stream win.
        controls[static_cast<std::uint16_t> (id)] = { static_cast<float> (level), static_cast<bool> (muted),
                                                      static_cast<bool> (audible) };
    }

    return controls;
}

void apply (ImportedReferenceLanes& lanes, const juce::String& json)
{
    auto controls = parse (json);
    const std::lock_guard<std::mutex> lock (lanes.mutex);
    // The old map is replaced, not merged. Text that fails validation gives an empty map, which
    // puts every lane mixer back to the defaults below.
    lanes.laneMix = std::move (controls);

    for (std::size_t index = 0; index < lanes.lanes.size() && index < lanes.mixers.size(); ++index)
    {
        auto* mixer = lanes.mixers[index].get();

        if (mixer == nullptr)
            continue;

        const auto control = lanes.laneMix.find (lanes.lanes[index].streamId);
        const auto mix = control != lanes.laneMix.end() ? control->second : ImportedReferenceLanes::LaneMix {};
        mixer->active = mix.audible;
        mixer->muted = mix.muted;
        mixer->gain = juce::jlimit (0.0f, 1.0f, mix.gain);
        mixer->setClipEdits (lanes.edits);
    }
}

juce::String toJson (ImportedReferenceLanes& lanes)
{
    juce::Array<juce::var> elements;
    const std::lock_guard<std::mutex> lock (lanes.mutex);

    for (const auto& [streamId, mix] : lanes.laneMix)
    {
        const auto belongs = std::any_of (lanes.lanes.begin(), lanes.lanes.end(),
                                          [id = streamId] (const auto& lane) { return lane.streamId == id; });

        if (! belongs)
            continue;

        const engine::JsonPair pairs[] = { { "streamId", static_cast<int> (streamId) },
                                           { "gain", static_cast<double> (mix.gain) },
                                           { "muted", mix.muted },
                                           { "audible", mix.audible } };
        elements.add (engine::makeJsonObject (pairs, 4));
    }

    // Fifteen decimals let a float gain such as 0.8f, written as 0.800000011920929, read back as
    // the same value.
    return elements.isEmpty() ? juce::String() : juce::JSON::toString (juce::var (elements), true, 15);
}

} // namespace kestrove::rewrite::reference_controls
