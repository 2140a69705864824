#include "engine/rtc/SignalBlob.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite::engine
{
namespace
{
juce::String base64Of (const std::string& bytes)
{
    return juce::Base64::toBase64 (bytes.data(), bytes.size());
}

TEST (SignalBlob, EncodesTypeBarAndSdpAsBase64OfUtf8WithMalformedBytesReplaced)
{
    const char sdp[] = { '\xc3', '\x28' };
    EXPECT_EQ (encodeSignalBlob ("offer", sdp, 2), base64Of ("offer|\xef\xbf\xbd("));

    struct Case
    {
        std::string in, out;
    };
    const Case cases[] = {
        { "a\x80"
          "b",
          "a\xef\xbf\xbd"
          "b" },                                // stray continuation
        { "\xe2\x82", "\xef\xbf\xbd" },         // cut short at the end
        { "\xc0\xaf", "\xef\xbf\xbd" },         // overlong
        { "\xf4\x90\x80\x80", "\xef\xbf\xbd" }, // above U+10FFFF
        { "\xe2\x82\xac", "\xe2\x82\xac" },     // well formed stays
        { std::string ("ab\0cd", 5), "ab" },    // NUL ends the text
    };
    for (const auto& c : cases)
        EXPECT_EQ (readUtf8Replacing (c.in.data(), c.in.size()),
                   juce::String::fromUTF8 (c.out.data(), (int)c.out.size()));
}

TEST (SignalBlob, RoundTripsADescriptionWhoseSdpHoldsABar)
{
    const std::string sdp = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\na=x:left|right\r\n";
    const auto blob = encodeSignalBlob ("answer", sdp.data(), sdp.size());
    EXPECT_FALSE (blob.containsAnyOf ("\r\n"));

    const auto decoded = decodeSignalBlob ("  \n" + blob + "\t ");
    EXPECT_EQ (decoded.type, "answer");
    EXPECT_EQ (decoded.sdp, juce::String (sdp));
}

TEST (SignalBlob, AcceptsOnlyBlobsWithinTheLimits)
{
    // The decoded text is read up to its first NUL, so a full-size paste can still hold a small SDP.
    std::string padded = "offer|v=0";
    padded += '\0';
    padded.resize (98304, 'x'); // 131072 base64 characters
    const auto full = base64Of (padded);
    ASSERT_EQ (full.length(), 131072);

    struct Case
    {
        const char* name;
        juce::String pasted;
        bool accepted;
    };
    const Case cases[] = {
        { "131072 bytes", full, true },
        { "131073 bytes", full + "A", false },
        { "SDP of 65536 bytes", base64Of ("offer|" + std::string (65536, 'a')), true },
        { "SDP of 65537 bytes", base64Of ("offer|" + std::string (65537, 'a')), false },
        { "empty SDP", base64Of ("offer|"), false },
        { "no bar", base64Of ("offer v=0"), false },
        { "not base64", "b2ZmZXJ8dj0w!!!", false },
        { "blank", "   ", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto decoded = decodeSignalBlob (c.pasted);
        EXPECT_EQ (decoded.sdp.isNotEmpty(), c.accepted);
        if (!c.accepted)
            EXPECT_TRUE (decoded.type.isEmpty());
        else
            EXPECT_EQ (decoded.type, "offer");
    }
}

} // namespace
} // namespace kestrove::rewrite::engine
