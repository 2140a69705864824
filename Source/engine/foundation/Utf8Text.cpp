/*
 * Walks UTF-8 from lead byte to lead byte, counting one character per step and giving up at the
 * first malformed sequence. Validation is the same walk with the count discarded. The prefix cut
 * looks only at continuation bytes and relies on well-formed input.
 */
#include "engine/foundation/Utf8Text.h"

namespace kestrove::rewrite::engine
{

namespace
{
bool isContinuation (std::uint8_t byte) noexcept
{
    return (byte & 0xc0) == 0x80;
}
} // namespace

int countUtf8Characters (const std::uint8_t* data, std::size_t numBytes) noexcept
{
    int count = 0;
    for (std::size_t i = 0; i < numBytes; ++count)
    {
        const auto lead = data[i];
        if (lead < 0x80)
        {
            ++i;
            continue;
        }

        std::size_t length = 0;
        // Only the second byte's range depends on the lead: E0 80 80 fails because 80 is below a0,
        // while E0 A0 80 counts as one character.
        std::uint8_t secondMin = 0x80, secondMax = 0xbf;
        if (lead >= 0xc2 && lead <= 0xdf)
            length = 2;
        else if (lead >= 0xe0 && lead <= 0xef)
        {
            length = 3;
            if (lead == 0xe0)
                secondMin = 0xa0; // overlong
            else if (lead == 0xed)
                secondMax = 0x9f; // surrogates
        }
        else if (lead >= 0xf0 && lead <= 0xf4)
        {
            length = 4;
            if (lead == 0xf0)
                secondMin = 0x90; // overlong
            else if (lead == 0xf4)
                secondMax = 0x8f; // above U+10FFFF
        }
        else
            return -1;

        // The length test comes first so that data[i + 1] is not read past the end, as with C3 as
        // the last byte.
        if (numBytes - i < length || data[i + 1] < secondMin || data[i + 1] > secondMax)
            return -1;
        for (std::size_t k = 2; k < length; ++k)
            if (! isContinuation (data[i + k]))
                return -1;
        i += length;
    }
    return count;
}

bool isValidUtf8 (const std::uint8_t* data, std::size_t numBytes) noexcept
{
    return countUtf8Characters (data, numBytes) >= 0;
}

std::size_t utf8PrefixLength (const char* data, std::size_t numBytes, std::size_t maxBytes) noexcept
{
    if (numBytes <= maxBytes)
        return numBytes;
    // data[cut] exists because numBytes exceeds maxBytes here. For 61 C3 A9 and maxBytes 2 the cut
    // moves to 1.
    auto cut = maxBytes;
    // Back off over the continuation bytes of the character the cut would split (at most three).
    for (int k = 0; k < 3 && cut > 0 && isContinuation ((std::uint8_t) data[cut]); ++k)
        --cut;
    return cut;
}

} // namespace kestrove::rewrite::engine
