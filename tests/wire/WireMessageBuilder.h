#pragma once

// Writes wire messages byte by byte, independently of the codec, so that tests can hand the readers exactly
// the boundary they probe (a length one byte off, a count one too high, a wrong version).

#include "chunks/ChunkTestSupport.h"

#include <cstdint>
#include <cstring>
#include <string>

namespace kestrove::rewrite::testing
{

class Msg
{
public:
    explicit Msg (std::uint8_t type, std::uint8_t version = 2) { bytes = { type, version }; }

    Msg& u8 (std::uint64_t v) { return le (v, 1); }
    Msg& u16 (std::uint64_t v) { return le (v, 2); }
    Msg& u32 (std::uint64_t v) { return le (v, 4); }
    Msg& i32 (std::int32_t v) { return le (static_cast<std::uint32_t> (v), 4); }
    Msg& u64 (std::uint64_t v) { return le (v, 8); }

    Msg& f32 (float v)
    {
        std::uint32_t raw;
        std::memcpy (&raw, &v, 4);
        return le (raw, 4);
    }

    Msg& f64 (double v)
    {
        std::uint64_t raw;
        std::memcpy (&raw, &v, 8);
        return le (raw, 8);
    }

    /** peer u32, streamId u16, streamType u8, tickStart i32, tickEnd i32. */
    Msg& key (std::uint32_t peer, std::uint16_t streamId, std::uint8_t type, std::int32_t start, std::int32_t end)
    {
        return u32 (peer).u16 (streamId).u8 (type).i32 (start).i32 (end);
    }

    Msg& raw (const std::string& text)
    {
        bytes.insert (bytes.end (), text.begin (), text.end ());
        return *this;
    }

    Msg& raw (const Bytes& more)
    {
        bytes.insert (bytes.end (), more.begin (), more.end ());
        return *this;
    }

    Msg& fill (std::size_t count, std::uint8_t value)
    {
        bytes.insert (bytes.end (), count, value);
        return *this;
    }

    /** u16 length, then the bytes. */
    Msg& text16 (const std::string& text) { return u16 (text.size ()).raw (text); }

    Msg& drop (std::size_t count)
    {
        bytes.resize (bytes.size () - count);
        return *this;
    }

    const Bytes& get () const noexcept { return bytes; }
    operator const Bytes& () const noexcept { return bytes; }

private:
    Msg& le (std::uint64_t v, int n)
    {
        for (int i = 0; i < n; ++i)
            bytes.push_back (static_cast<std::uint8_t> (v >> (8 * i)));

        return *this;
    }

    Bytes bytes;
};

} // namespace kestrove::rewrite::testing
