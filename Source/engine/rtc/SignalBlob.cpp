#include "engine/rtc/SignalBlob.h"

namespace kestrove::rewrite::engine
{
namespace
{
constexpr juce::juce_wchar replacement = 0xfffd;

bool isContinuation (unsigned char byte) noexcept
{
    return (byte & 0xc0) == 0x80;
}

// UTF-16 halves have no meaning on their own; written into a juce::String they make its UTF-8 invalid.
bool isSurrogate (juce::juce_wchar value) noexcept
{
    return value >= 0xd800 && value <= 0xdfff;
}
} // namespace

juce::String readUtf8Replacing (const char* data, std::size_t size, Utf8Nul nul)
{
    const auto* bytes = reinterpret_cast<const unsigned char*> (data);
    juce::String text;
    text.preallocateBytes (size);
    std::size_t i = 0;

    while (i < size)
    {
        const auto lead = bytes[i];
        if (lead == 0)
        {
            if (nul == Utf8Nul::endsText)
                break;
            text += replacement; // a juce::String cannot hold a NUL, and cutting here would drop the rest
            ++i;
            continue;
        }

        int extra = 0;
        juce::juce_wchar value = 0;
        juce::juce_wchar smallest = 0;

        if (lead < 0x80)
        {
            text += (juce::juce_wchar)lead;
            ++i;
            continue;
        }

        if (lead >= 0xc0 && lead < 0xe0)
            extra = 1, value = lead & 0x1f, smallest = 0x80;
        else if (lead >= 0xe0 && lead < 0xf0)
            extra = 2, value = lead & 0x0f, smallest = 0x800;
        else if (lead >= 0xf0 && lead < 0xf8)
            extra = 3, value = lead & 0x07, smallest = 0x10000;
        else
        {
            // A continuation byte without its lead, or a lead of a form UTF-8 no longer has.
            text += replacement;
            ++i;
            continue;
        }

        std::size_t next = i + 1;
        int taken = 0;
        while (taken < extra && next < size && isContinuation (bytes[next]))
        {
            value = (value << 6) | (bytes[next] & 0x3f);
            ++next;
            ++taken;
        }

        i = next; // a byte that broke the sequence is read again as the next character's start
        if (taken < extra || value < smallest || isSurrogate (value) || value >= 0x110000)
            text += replacement;
        else
            text += value;
    }

    return text;
}

juce::String encodeSignalBlob (const std::string& type, const char* sdp, std::size_t sdpBytes)
{
    const auto joined = readUtf8Replacing (type.data(), type.size(), Utf8Nul::endsText) + "|" +
                        readUtf8Replacing (sdp, sdpBytes, Utf8Nul::endsText);
    const auto* utf8 = joined.toRawUTF8();
    return juce::Base64::toBase64 (utf8, std::strlen (utf8));
}

DecodedSignalBlob decodeSignalBlob (const juce::String& pasted)
{
    const auto trimmed = pasted.trim();
    const auto trimmedBytes = trimmed.getNumBytesAsUTF8();
    if (trimmedBytes == 0 || trimmedBytes > SignalBlob::maxPastedBytes)
        return {};

    juce::MemoryOutputStream decoded;
    if (!juce::Base64::convertFromBase64 (decoded, trimmed))
        return {};

    const auto text =
        readUtf8Replacing (static_cast<const char*> (decoded.getData()), decoded.getDataSize(), Utf8Nul::replaced);
    const auto bar = text.indexOfChar ('|');
    if (bar < 0)
        return {};

    const auto sdp = text.substring (bar + 1);
    const auto sdpBytes = sdp.getNumBytesAsUTF8();
    if (sdpBytes == 0 || sdpBytes > SignalBlob::maxSdpBytes)
        return {};

    return { text.substring (0, bar), sdp };
}

} // namespace kestrove::rewrite::engine
