/*
 * Checks both directions of the signal blob: a description type, a bar and an SDP are joined, made
 * valid UTF-8 and base64 encoded, and decoding undoes this on pasted text. Expected blobs come
 * from base64Of, which encodes raw bytes independently of the encoder under test. The tables pin
 * how malformed bytes are replaced and where the size limits fall. A refused paste shows up as a
 * result whose type and sdp are both empty.
 */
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
    // The byte c3 opens a two-byte sequence, but 28 is a plain "(" and no continuation. Only c3 is
    // replaced, and the bracket survives.
    const char sdp[] = { '\xc3', '\x28' };
    EXPECT_EQ (encodeSignalBlob ("offer", sdp, 2), base64Of ("offer|\xef\xbf\xbd("));

    struct Case
    {
        std::string in, out;
        Utf8Nul nul = Utf8Nul::endsText;
    };
    // A malformed sequence yields one U+FFFD however many bytes it has: four for f4 90 80 80, two
    // for c0 af. The literals around "b" are split because a hex escape would otherwise take the b
    // as another digit.
    const Case cases[] = {
        { "a\x80"
          "b",
          "a\xef\xbf\xbd"
          "b" },                                // stray continuation
        { "\xe2\x82", "\xef\xbf\xbd" },         // cut short at the end
        { "\xc0\xaf", "\xef\xbf\xbd" },         // overlong
        { "\xf4\x90\x80\x80", "\xef\xbf\xbd" }, // above U+10FFFF
        { "\xed\xa0\x80", "\xef\xbf\xbd" },     // first surrogate
        { "\xed\xbf\xbf", "\xef\xbf\xbd" },     // last surrogate
        { "\xed\x9f\xbf", "\xed\x9f\xbf" },     // just below the surrogates stays
        { "\xee\x80\x80", "\xee\x80\x80" },     // just above them stays
        { "\xe2\x82\xac", "\xe2\x82\xac" },     // well formed stays
        { std::string ("ab\0cd", 5), "ab" },    // NUL ends a library's text
        { std::string ("ab\0cd", 5),
          "ab\xef\xbf\xbd"
          "cd",
          Utf8Nul::replaced }, // NUL from outside is malformed
    };
    for (const auto& c : cases)
        EXPECT_EQ (readUtf8Replacing (c.in.data(), c.in.size(), c.nul),
                   juce::String::fromUTF8 (c.out.data(), (int) c.out.size()));
}

TEST (SignalBlob, RoundTripsADescriptionWhoseSdpHoldsABar)
{
    // The bar inside the last line means decoding must split at the first bar only.
    const std::string sdp = "v=0\r\no=- 1 0 IN IP4 0.0.0.0\r\na=x:left|right\r\n";
    const auto blob = encodeSignalBlob ("answer", sdp.data(), sdp.size());
    EXPECT_FALSE (blob.containsAnyOf ("\r\n"));

    const auto decoded = decodeSignalBlob ("  \n" + blob + "\t ");
    EXPECT_EQ (decoded.type, "answer");
    EXPECT_EQ (decoded.sdp, juce::String (sdp));
}

TEST (SignalBlob, AcceptsOnlyBlobsWithinTheLimitsAndReadsEveryDecodedByte)
{
    // A full-size paste of 98304 decoded bytes: the SDP may hold at most 65536 of them, the type the rest.
    const std::string longType (98304 - 1 - 65536, 't');
    // 32767 type bytes, the bar and 65536 SDP bytes make 98304, and 98304 / 3 * 4 is 131072
    // characters without padding.
    const auto full = base64Of (longType + "|" + std::string (65536, 'a'));
    ASSERT_EQ (full.length(), 131072);

    // The explicit length of 10 keeps the trailing NUL, which a plain literal conversion would
    // drop.
    const std::string withNul ("offer|v=0\0", 10);

    struct Case
    {
        const char* name;
        juce::String pasted;
        juce::String type, sdp; // both empty: refused
    };
    // In the last row the SDP is 4 + 65536 bytes, so it is refused although only three characters
    // precede the NUL.
    const Case cases[] = {
        { "131072 bytes", full, longType, juce::String (std::string (65536, 'a')) },
        { "131073 bytes", full + "A", {}, {} },
        { "SDP of 65536 bytes", base64Of ("offer|" + std::string (65536, 'a')), "offer",
          juce::String (std::string (65536, 'a')) },
        { "SDP of 65537 bytes", base64Of ("offer|" + std::string (65537, 'a')), {}, {} },
        { "empty SDP", base64Of ("offer|"), {}, {} },
        { "no bar", base64Of ("offer v=0"), {}, {} },
        { "not base64", "b2ZmZXJ8dj0w!!!", {}, {} },
        { "blank", "   ", {}, {} },
        { "NUL and surrogates become U+FFFD", base64Of (withNul + "x\xed\xa0\x80y\xed\xbf\xbf"), "offer",
          juce::String::fromUTF8 ("v=0\xef\xbf\xbdx\xef\xbf\xbdy\xef\xbf\xbd") },
        { "a NUL does not hide an oversize SDP", base64Of (withNul + std::string (65536, 'a')), {}, {} },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto decoded = decodeSignalBlob (c.pasted);
        EXPECT_EQ (decoded.type, c.type);
        EXPECT_EQ (decoded.sdp, c.sdp);
    }
}

} // namespace
} // namespace kestrove::rewrite::engine
