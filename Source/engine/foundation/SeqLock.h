#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <type_traits>

namespace kestrove::rewrite::engine
{

/** One writer publishes a small trivially copyable value; any number of readers take consistent copies
    without ever blocking the writer. The writer makes the sequence word odd, stores the value, then makes
    it even again; a reader retries whenever the word was odd or moved while it copied.

    The value is kept as relaxed 64-bit atomic words so that the copy made by a reader racing the writer is
    well defined; the sequence check then discards a mixed copy. */
template<typename Value, typename Sequence>
class SeqLocked
{
    static_assert (std::is_trivially_copyable_v<Value>, "SeqLocked holds plain values only");
    static_assert (std::is_unsigned_v<Sequence>, "the sequence word is unsigned");

public:
    explicit SeqLocked (const Value& initial = Value {}) noexcept { storeWords (initial); }

    SeqLocked (const SeqLocked&) = delete;
    SeqLocked& operator= (const SeqLocked&) = delete;

    /** Single writer only. Never blocks, never allocates. */
    void publish (const Value& value) noexcept
    {
        const Sequence s = sequence.load (std::memory_order_relaxed);
        sequence.store (static_cast<Sequence> (s + 1), std::memory_order_relaxed);
        std::atomic_thread_fence (std::memory_order_release);
        storeWords (value);
        sequence.store (static_cast<Sequence> (s + 2), std::memory_order_release);
    }

    /** Any thread. Spins while the writer is inside publish(), which is a handful of stores. */
    Value read () const noexcept
    {
        for (;;)
        {
            const Sequence first = sequence.load (std::memory_order_acquire);
            if ((first & 1u) != 0)
                continue;

            const Value copy = loadWords ();
            std::atomic_thread_fence (std::memory_order_acquire);
            if (sequence.load (std::memory_order_relaxed) == first)
                return copy;
        }
    }

    Sequence sequenceWord () const noexcept { return sequence.load (std::memory_order_acquire); }

    /** Replaces value and sequence word outright. Only while no writer or reader runs. */
    void resetTo (const Value& value, Sequence sequenceValue) noexcept
    {
        storeWords (value);
        sequence.store (sequenceValue, std::memory_order_release);
    }

private:
    static constexpr std::size_t wordCount = (sizeof (Value) + sizeof (std::uint64_t) - 1) / sizeof (std::uint64_t);

    void storeWords (const Value& value) noexcept
    {
        std::uint64_t raw[wordCount] {};
        std::memcpy (raw, &value, sizeof (Value));
        for (std::size_t i = 0; i < wordCount; ++i)
            words[i].store (raw[i], std::memory_order_relaxed);
    }

    Value loadWords () const noexcept
    {
        std::uint64_t raw[wordCount];
        for (std::size_t i = 0; i < wordCount; ++i)
            raw[i] = words[i].load (std::memory_order_relaxed);
        Value value {};
        std::memcpy (&value, raw, sizeof (Value));
        return value;
    }

    std::atomic<Sequence> sequence { 0 };
    std::array<std::atomic<std::uint64_t>, wordCount> words {};
};

} // namespace kestrove::rewrite::engine
