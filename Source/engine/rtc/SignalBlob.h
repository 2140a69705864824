#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <string>

namespace kestrove::rewrite::engine
{

/** A session description as a pasted connection link: the standard base64 (no line breaks) of the UTF-8
    text type + "|" + SDP. */
namespace SignalBlob
{
constexpr std::size_t maxPastedBytes = 131072;
constexpr std::size_t maxSdpBytes = 65536;
} // namespace SignalBlob

/** What a NUL byte means to readUtf8Replacing. */
enum class Utf8Nul
{
    endsText, ///< the bytes are a C string handed over by a library
    replaced  ///< the bytes came from outside: a NUL is malformed and must not hide what follows it
};

/** Reads UTF-8 bytes up to the end (or the first NUL, when a NUL ends the text); each malformed sequence (a
    stray continuation byte, a sequence cut short, an overlong form, an encoded UTF-16 surrogate, a value of
    U+110000 or above, a NUL that does not end the text) becomes U+FFFD. A byte that cuts a sequence short
    is read again as the start of the next character. */
juce::String readUtf8Replacing (const char* data, std::size_t size, Utf8Nul nul);

juce::String encodeSignalBlob (const std::string& type, const char* sdp, std::size_t sdpBytes);

struct DecodedSignalBlob
{
    juce::String type;
    juce::String sdp;
};

/** Both fields empty unless: the trimmed text is 1..131072 bytes, it is valid base64, the decoded text has
    a "|", and everything after the first "|" is 1..65536 bytes of UTF-8. Every decoded byte is read, a NUL
    included (as U+FFFD). The type is not checked here. */
DecodedSignalBlob decodeSignalBlob (const juce::String& pasted);

} // namespace kestrove::rewrite::engine
