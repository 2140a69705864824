/*
 * Turns signalling messages into length-prefixed frames and cuts a TCP byte stream back into
 * messages. `encode` trims to the limits that `feed` enforces, so both sides must keep using
 * `maxTextBytesOf` and `maxExtraBytes`. `feed` buffers each read, decodes what is complete and
 * keeps the rest for the next call; one invalid frame ends the stream for good, since the start of
 * the next frame can no longer be trusted.
 */
#include "engine/rtc/SignalMessage.h"

#include "engine/foundation/Utf8Text.h"

#include <cstring>

namespace kestrove::rewrite::engine
{

namespace
{
constexpr std::uint8_t magic[3] = { 'K', 'S', 'S' };

// Lowest byte first whatever the machine's byte order: 00 04 00 00 gives 1024.
std::uint32_t readU32 (const std::uint8_t* p) noexcept
{
    return (std::uint32_t) p[0] | ((std::uint32_t) p[1] << 8) | ((std::uint32_t) p[2] << 16) |
           ((std::uint32_t) p[3] << 24);
}

void appendU32 (std::vector<std::uint8_t>& out, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i)
        out.push_back ((std::uint8_t) (value >> (8 * i)));
}

// The prefix holds the length after the cut, in bytes rather than characters, so it matches
// exactly what follows it.
void appendText (std::vector<std::uint8_t>& out, const juce::String& text, std::size_t maxBytes)
{
    const char* utf8 = text.toRawUTF8();
    const auto length = utf8PrefixLength (utf8, std::strlen (utf8), maxBytes);
    appendU32 (out, (std::uint32_t) length);
    out.insert (out.end(), utf8, utf8 + length);
}

bool isValidText (const std::uint8_t* data, std::size_t numBytes)
{
    return numBytes == 0 || isValidUtf8 (data, numBytes);
}
} // namespace

std::size_t SignalMessage::maxTextBytesOf (std::uint8_t kind) noexcept
{
    return kind == introduction ? maxIntroductionBytes : maxTextBytes;
}

std::vector<std::uint8_t> SignalMessage::encode() const
{
    std::vector<std::uint8_t> out (magic, magic + sizeof (magic));
    out.push_back (version);
    out.push_back (kind);
    appendText (out, text, maxTextBytesOf (kind));
    appendText (out, extra, maxExtraBytes);
    return out;
}

// Returns false so that `feed` can fail and leave in one statement.
bool SignalFramer::fail()
{
    failed = true;
    inbound.clear();
    return false;
}

bool SignalFramer::feed (const std::uint8_t* data, std::size_t numBytes, std::vector<SignalMessage>& out)
{
    // Checked before appending, so the buffer never grows past 65805 + 4096 = 69901 bytes.
    if (failed || inbound.size() + numBytes > maxBufferedBytes)
        return fail();
    inbound.insert (inbound.end(), data, data + numBytes);

    // Kept apart from `out` so that a bad frame later in the read leaves `out` untouched.
    std::vector<SignalMessage> decoded;
    std::size_t at = 0;
    while (inbound.size() - at >= SignalMessage::headBytes)
    {
        const auto* frame = inbound.data() + at;
        const auto available = inbound.size() - at;
        const auto kind = frame[4];
        const auto textBytes = readU32 (frame + 5);
        // The head is judged before its body is awaited, so an oversized length fails at once
        // instead of filling the buffer.
        if (std::memcmp (frame, magic, sizeof (magic)) != 0 || frame[3] != SignalMessage::version || kind < 1 ||
            kind > 5 || textBytes > SignalMessage::maxTextBytesOf (kind))
            return fail();
        // Ensures that the second length can be read. With 10 text bytes it lies at offsets 19 to
        // 22, so 23 bytes are needed.
        if (available < textBytes + SignalMessage::minFrameBytes)
            break;
        const auto extraBytes = readU32 (frame + SignalMessage::headBytes + textBytes);
        if (extraBytes > SignalMessage::maxExtraBytes)
            return fail();
        const auto frameBytes = SignalMessage::minFrameBytes + textBytes + extraBytes;
        if (available < frameBytes)
            break;

        const auto* text = frame + SignalMessage::headBytes;
        const auto* extra = text + textBytes + 4;
        if (! isValidText (text, textBytes) || ! isValidText (extra, extraBytes))
            return fail();
        SignalMessage message;
        message.kind = kind;
        message.text = juce::String::fromUTF8 ((const char*) text, (int) textBytes);
        message.extra = juce::String::fromUTF8 ((const char*) extra, (int) extraBytes);
        decoded.push_back (std::move (message));
        at += frameBytes;
    }

    // Erased once after the loop, because `frame` points into this buffer while decoding.
    inbound.erase (inbound.begin(), inbound.begin() + (std::ptrdiff_t) at);
    for (auto& message : decoded)
        out.push_back (std::move (message));
    return true;
}

} // namespace kestrove::rewrite::engine
