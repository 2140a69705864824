#pragma once

// Reads exported files with libsndfile, a reader independent of the product's own decoders, so that a fault
// shared by the writer and the product's reader cannot hide itself.

#include <juce_core/juce_core.h>

#include <sndfile.h>

#include <cstdint>
#include <vector>

namespace kestrove::rewrite::testing
{

struct ReadAudio
{
    bool opened = false;
    int channels = 0;
    int sampleRate = 0;
    std::int64_t frames = 0;
    /** SF_FORMAT_WAV / SF_FORMAT_FLAC. */
    int container = 0;
    /** SF_FORMAT_PCM_24 for 24-bit files. */
    int subtype = 0;
    /** Interleaved samples as 32-bit integers: a 24-bit sample v reads as v << 8. */
    std::vector<std::int32_t> samples;

    /** Sample of one channel as a 24-bit integer step; outside the file a value no sample can have. */
    std::int32_t step (std::int64_t frame, int channel) const
    {
        const auto index = frame * channels + channel;
        if (frame < 0 || channel < 0 || channel >= channels || index >= static_cast<std::int64_t> (samples.size()))
            return outside;
        return samples[static_cast<std::size_t> (index)] / 256;
    }

    static constexpr std::int32_t outside = -(1 << 30);
};

inline ReadAudio readWithSndfile (const juce::File& file)
{
    ReadAudio out;
    SF_INFO info {};
    SNDFILE* handle = sf_open (file.getFullPathName().toRawUTF8(), SFM_READ, &info);
    if (handle == nullptr)
        return out;

    out.opened = true;
    out.channels = info.channels;
    out.sampleRate = info.samplerate;
    out.frames = info.frames;
    out.container = info.format & SF_FORMAT_TYPEMASK;
    out.subtype = info.format & SF_FORMAT_SUBMASK;
    out.samples.resize (static_cast<std::size_t> (info.frames * info.channels));
    const auto got = sf_readf_int (handle, out.samples.data(), info.frames);
    out.samples.resize (static_cast<std::size_t> (got * info.channels));
    sf_close (handle);
    return out;
}

/** The files directly in a folder (hidden ones included: temporary files are dot-files), by name. */
inline juce::StringArray fileNamesIn (const juce::File& folder)
{
    juce::StringArray names;
    for (const auto& entry : juce::RangedDirectoryIterator (folder, false, "*", juce::File::findFiles))
        names.add (entry.getFile().getFileName());
    names.sort (false);
    return names;
}

} // namespace kestrove::rewrite::testing
