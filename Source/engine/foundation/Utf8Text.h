#pragma once

#include <cstddef>
#include <cstdint>

namespace kestrove::rewrite::engine
{

/** The number of characters in well-formed UTF-8, or -1 when the bytes are not. */
int countUtf8Characters (const std::uint8_t* data, std::size_t numBytes) noexcept;

/** Whether the bytes are well-formed UTF-8: no overlong forms, no surrogates, nothing above U+10FFFF, no
    sequence cut short at the end. Empty input is valid. */
bool isValidUtf8 (const std::uint8_t* data, std::size_t numBytes) noexcept;

/** The length of the longest prefix of the UTF-8 bytes, at most `maxBytes`, that ends at a character boundary:
    a cut there never splits a multi-byte sequence, so a receiver that checks UTF-8 accepts what is left. */
std::size_t utf8PrefixLength (const char* data, std::size_t numBytes, std::size_t maxBytes) noexcept;

} // namespace kestrove::rewrite::engine
