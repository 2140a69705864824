// Local mix edits of the reference lanes: the control paths and their values as the index file keeps them, the
// clip edits a lane's mixer bakes with, and the lane settings applied to a mixer.

#include "reference/CloudReferenceLibrary.h"

#include <cmath>
#include <limits>

namespace kestrove::rewrite
{

namespace
{

using Control = engine::CloudReferenceControl;

constexpr Control allControls[] = { Control::gain, Control::muted, Control::timeline, Control::offset,
                                    Control::hidden };
constexpr int laneIdChars = 64;
constexpr std::int64_t int32Min = std::numeric_limits<std::int32_t>::min();
constexpr std::int64_t int32Max = std::numeric_limits<std::int32_t>::max();

// Booleans and numeric strings are refused. A juce var converts both to double without complaint,
// so "0.5" or true would otherwise pass as a gain.
bool isNumber (const juce::var& value)
{
    return value.isInt() || value.isInt64() || value.isDouble();
}

bool isRangeControl (Control control)
{
    return control == Control::offset || control == Control::hidden;
}

bool isLaneId (const juce::String& text)
{
    return text.length() == laneIdChars && text.containsOnly ("0123456789abcdef");
}

/** A decimal 64-bit integer that prints back exactly as written (no sign, leading zero or blank). */
bool readCanonicalInt (const juce::String& text, std::int64_t& out)
{
    if (text.isEmpty() || text.length() > 20)
        return false;
    // Parsing is lenient, so the proof lies in printing the number again: "007" gives 7 and "12x"
    // gives 12, and neither equals its source text.
    out = text.getLargeIntValue();
    return juce::String (out) == text;
}

// The finite test has to come before the clamp, because NaN fails both comparisons in jlimit and
// would come out unchanged. A stored 1.7 becomes 1.0.
float clampedGain (const juce::var& value)
{
    const double gain = (double) value;
    return std::isfinite (gain) ? (float) juce::jlimit (0.0, 1.0, gain) : CloudReferenceLibrary::defaultGain;
}

double clampedTimeline (const juce::var& value)
{
    const double beats = (double) value;
    if (! std::isfinite (beats))
        return 0.0;
    return juce::jlimit (-CloudReferenceLibrary::maxTimelineBeats, CloudReferenceLibrary::maxTimelineBeats, beats);
}

} // namespace

// These strings are part of the stored path names, so changing one would orphan values already
// saved under it. No suffix ends with another, hence a name matches at most one control.
juce::String CloudReferenceLibrary::controlSuffix (engine::CloudReferenceControl control)
{
    switch (control)
    {
        case Control::gain:
            return "/gain";
        case Control::muted:
            return "/muted";
        case Control::timeline:
            return "/timeline";
        case Control::offset:
            return "/offset";
        case Control::hidden:
            return "/hidden";
    }
    return {};
}

// Out-of-range values are refused here rather than clamped. The tick arguments matter for the
// offset control alone; the other cases ignore them.
bool CloudReferenceLibrary::isControlValueValid (engine::CloudReferenceControl control, const juce::var& value,
                                                 std::int64_t tickStart, std::int64_t tickEnd)
{
    switch (control)
    {
        case Control::gain:
        {
            const double gain = isNumber (value) ? (double) value : -1.0;
            return isNumber (value) && std::isfinite (gain) && gain >= 0.0 && gain <= 1.0;
        }
        case Control::muted:
        case Control::hidden:
            return value.isBool();
        case Control::timeline:
        {
            if (! isNumber (value))
                return false;
            const double beats = (double) value;
            return std::isfinite (beats) && std::abs (beats) <= maxTimelineBeats;
        }
        case Control::offset:
        {
            if (! isNumber (value))
                return false;
            // The range check must precede the cast below, which is undefined for a double outside
            // the integer's range.
            const double number = (double) value;
            if (! std::isfinite (number) || std::floor (number) != number || number < (double) int32Min ||
                number > (double) int32Max)
                return false;
            const auto offset = value.isDouble() ? (std::int64_t) number : (std::int64_t) (juce::int64) value;
            // Both ends of the moved clip must still fit 32 bits. A clip ending at tick 2147483000
            // with offset 1000 would end at 2147484000, above 2147483647, and is refused.
            return tickStart + offset >= int32Min && tickEnd + offset <= int32Max;
        }
    }
    return false;
}

// Bad entries are skipped one by one, so the good ones survive; a value that is not an object
// gives an empty map.
std::map<juce::String, juce::var> CloudReferenceLibrary::parseLocalMix (const juce::var& object)
{
    std::map<juce::String, juce::var> out;
    auto* properties = object.getDynamicObject();
    if (properties == nullptr)
        return out;

    for (const auto& property : properties->getProperties())
    {
        const auto name = property.name.toString();
        if (name.length() > maxLocalMixNameChars)
            continue;

        for (const auto control : allControls)
        {
            const auto suffix = controlSuffix (control);
            if (! name.endsWith (suffix))
                continue;

            juce::StringArray pieces;
            pieces.addTokens (name.dropLastCharacters (suffix.length()), ":", "");
            // The prefix of lane:960:1920/offset splits into three pieces, that of lane/gain into
            // one. A range on a gain path, or none on an offset path, drops the entry.
            const int wanted = isRangeControl (control) ? 3 : 1;
            if (pieces.size() != wanted || ! isLaneId (pieces[0]))
                continue;

            std::int64_t tickStart = 0, tickEnd = 0;
            // Since the start must lie below the end, one lower and one upper bound are enough to
            // hold both ticks within 32 bits.
            if (isRangeControl (control) &&
                (! readCanonicalInt (pieces[1], tickStart) || ! readCanonicalInt (pieces[2], tickEnd) ||
                 tickStart < int32Min || tickEnd > int32Max || tickStart >= tickEnd))
                continue;
            if (! isControlValueValid (control, property.value, tickStart, tickEnd))
                continue;

            // The name is kept letter for letter, because buildClipEdits and applyLaneMix rebuild
            // the same text to look values up.
            out[name] = property.value;
            break;
        }
    }
    return out;
}

// Returns a fresh object on each call, never null, so edits handed to a mixer earlier are left
// untouched.
std::shared_ptr<const engine::ClipEdits> CloudReferenceLibrary::buildClipEdits (const juce::String& laneId) const
{
    auto edits = std::make_shared<engine::ClipEdits>();
    for (const auto& [digest, row] : entries)
    {
        if (laneIdentity (row) != laneId)
            continue;
        auto key = row.key;
        // With the peer cleared, rows that differ in nothing but peer share one edit key.
        key.peer = 0;
        const auto range = takeKey (row);
        // An offset of zero is left out, as is hidden set to false below, so storing the neutral
        // value gives the same edits as storing none.
        if (const auto offset = localMix.find (range + controlSuffix (Control::offset)); offset != localMix.end())
            if (const auto ticks = (std::int32_t) (juce::int64) offset->second; ticks != 0)
                edits->offsets[key] = ticks;
        if (const auto hidden = localMix.find (range + controlSuffix (Control::hidden));
            hidden != localMix.end() && (bool) hidden->second)
            edits->hidden.insert (key);
    }
    return edits;
}

// Missing controls write their defaults, so settings left on the mixer from before are replaced
// rather than kept.
void CloudReferenceLibrary::applyLaneMix (const juce::String& laneId, engine::PlaybackMixer& mixer) const
{
    const auto value = [this, &laneId] (Control control) -> const juce::var*
    {
        const auto found = localMix.find (laneId + controlSuffix (control));
        return found == localMix.end() ? nullptr : &found->second;
    };
    const auto* gain = value (Control::gain);
    const auto* muted = value (Control::muted);
    const auto* timeline = value (Control::timeline);
    mixer.gain = gain != nullptr ? clampedGain (*gain) : defaultGain;
    mixer.muted = muted != nullptr && (bool) *muted;
    mixer.offsetBeats = timeline != nullptr ? clampedTimeline (*timeline) : 0.0;
    mixer.setClipEdits (buildClipEdits (laneId));
}

void CloudReferenceLibrary::storeControl (const juce::String& path, const juce::String& laneId,
                                          engine::CloudReferenceControl control, const juce::var& value)
{
    // The map must be updated first, because buildClipEdits further down reads it. It keeps the
    // value as passed; only the mixer's copy of gain and timeline is clamped.
    localMix[path] = value;
    dirtyLocalMix.insert (path);
    indexSavePending = true;
    // Raising the counter also outdates a pinned lane, as prepareMixdownReferences compares it
    // with pinned.counter.
    changeCounter.fetch_add (1);

    const auto live = liveLanes.find (laneId);
    if (live == liveLanes.end() || live->second->mixer == nullptr)
        return;
    auto& mixer = *live->second->mixer;
    switch (control)
    {
        case Control::gain:
            mixer.gain = clampedGain (value);
            break;
        case Control::muted:
            mixer.muted = (bool) value;
            break;
        case Control::timeline:
            mixer.offsetBeats = clampedTimeline (value);
            break;
        case Control::offset:
        case Control::hidden:
            mixer.setClipEdits (buildClipEdits (laneId));
            break;
    }
}

} // namespace kestrove::rewrite
