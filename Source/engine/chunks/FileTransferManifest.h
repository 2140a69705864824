#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>

namespace kestrove::rewrite::engine::filetransfer
{

constexpr std::int64_t partBytes = 131072;
constexpr std::int64_t maxFileBytes = 268435456;
constexpr std::size_t maxNameBytes = 255;

/** The description of a shared file that members send each other: which file stream holds its parts, how
    long it is, how many parts it has, the content hash of all its bytes and its (file-name-safe) name. */
struct Manifest
{
    /** Never 0. */
    std::uint16_t streamId = 0;
    /** 1..268435456 bytes. */
    std::int64_t size = 0;
    /** Always ceil(size / 131072). */
    std::int32_t parts = 0;
    /** FNV-1a 64 (this system's basis) over all bytes in order. */
    std::uint64_t hash = 0;
    /** 1..255 bytes of UTF-8. */
    juce::String name;

    bool isValid () const;
};

/** ceil(size / 131072) for a size of 1..268435456 bytes, else 0. */
std::int32_t partCountForSize (std::int64_t size) noexcept;

} // namespace kestrove::rewrite::engine::filetransfer
