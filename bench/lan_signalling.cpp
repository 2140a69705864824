// Decoding LAN signalling frames as a pairing's reader does, against the least any reader must do with the
// same bytes, in the same run:
//
// - BM_DecodeLargestFramesInReads: a stream of 32 offer frames, each with the largest text (65536 bytes of
//   SDP-like UTF-8, a few multi-byte characters on every line) and the largest extra (256 bytes), fed to
//   engine::SignalFramer in reads of 4096 bytes (the reader's largest read) and decoded into messages;
//   against copying the same reads into a buffer with memcpy and checking each frame's text and extra with
//   the product's UTF-8 check (engine::isValidUtf8). ratio = framer / copy + check (expected at most 2).
//   MiB_per_s is the framer's decoding rate.
//
// Times are thread CPU times; ratios compare the fastest run of each path, since a busy machine slows runs
// down but never speeds them up. Path and baseline alternate so that drift hits both.

#include "AlternatingCompare.h"
#include "BenchRuns.h"
#include "ThreadClock.h"

#include "engine/foundation/Utf8Text.h"
#include "engine/rtc/SignalMessage.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace
{
using namespace kestrove::rewrite;
using bench::compare;
using bench::threadSeconds;

constexpr int framesPerStream = 32;
constexpr std::size_t readBytes = engine::SignalFramer::maxReadBytes;

/** Text of exactly `bytes` bytes: SDP-like lines, each with a two-byte and a three-byte character, ended by
    ASCII so that the cut never splits a character. */
juce::String sdpLikeText (std::size_t bytes, int seed)
{
    std::string text;
    for (int line = 0; text.size() + 100 < bytes; ++line)
        text += "a=candidate:" + std::to_string (seed * 1000 + line) + " 1 udp 2122260223 10.77.0." +
                std::to_string (line % 250 + 1) + " " + std::to_string (40000 + line) +
                " typ host generation 0 s=J\xc3\xa9r\xc3\xb4me \xe2\x99\xab\r\n";
    text.resize (bytes, 'x');
    return juce::String::fromUTF8 (text.data(), (int) text.size());
}

/** The stream and the frame layout the baseline walks. */
struct Stream
{
    std::vector<std::uint8_t> bytes;
    std::vector<std::size_t> frameEnds;
    std::size_t frameBytes = 0;
    std::size_t textBytes = 0;
    std::size_t extraBytes = 0;
};

Stream makeStream()
{
    Stream stream;
    for (int i = 0; i < framesPerStream; ++i)
    {
        engine::SignalMessage message;
        message.kind = engine::SignalMessage::offer;
        message.text = sdpLikeText (engine::SignalMessage::maxTextBytes, i);
        message.extra = sdpLikeText (engine::SignalMessage::maxExtraBytes, i + 100);
        const auto frame = message.encode();
        stream.bytes.insert (stream.bytes.end(), frame.begin(), frame.end());
        stream.frameEnds.push_back (stream.bytes.size());
        stream.frameBytes = frame.size();
        stream.textBytes = (std::size_t) message.text.getNumBytesAsUTF8();
        stream.extraBytes = (std::size_t) message.extra.getNumBytesAsUTF8();
    }
    return stream;
}

void BM_DecodeLargestFramesInReads (benchmark::State& state)
{
    const auto stream = makeStream();
    if (stream.frameBytes != engine::SignalMessage::maxFrameBytes ||
        stream.textBytes != engine::SignalMessage::maxTextBytes ||
        stream.extraBytes != engine::SignalMessage::maxExtraBytes)
    {
        state.SkipWithError ("the fixture frames are not the largest frames");
        return;
    }

    bool allDecoded = true;
    const auto framer = [&]
    {
        engine::SignalFramer decoder;
        std::vector<engine::SignalMessage> delivered;
        int messages = 0;
        const auto start = threadSeconds();
        for (std::size_t at = 0; at < stream.bytes.size(); at += readBytes)
        {
            const auto n = std::min (readBytes, stream.bytes.size() - at);
            if (! decoder.feed (stream.bytes.data() + at, n, delivered))
                allDecoded = false;
            messages += (int) delivered.size();
            delivered.clear();
        }
        const auto took = threadSeconds() - start;
        allDecoded = allDecoded && messages == framesPerStream && decoder.bufferedBytes() == 0;
        return took;
    };

    // The same reads copied into a frame buffer; every complete frame's text and extra checked in place.
    std::vector<std::uint8_t> buffer (stream.frameBytes + readBytes);
    const auto copyAndCheck = [&]
    {
        std::size_t frame = 0, frameStart = 0, filled = 0;
        int valid = 0;
        const auto start = threadSeconds();
        for (std::size_t at = 0; at < stream.bytes.size(); at += readBytes)
        {
            const auto n = std::min (readBytes, stream.bytes.size() - at);
            std::memcpy (buffer.data() + filled, stream.bytes.data() + at, n);
            filled += n;
            while (frame < stream.frameEnds.size() && frameStart + filled >= stream.frameEnds[frame])
            {
                const auto* text = buffer.data() + engine::SignalMessage::headBytes;
                const auto* extra = text + stream.textBytes + 4;
                valid += engine::isValidUtf8 (text, stream.textBytes) &&
                                 engine::isValidUtf8 (extra, stream.extraBytes)
                             ? 1
                             : 0;
                const auto used = stream.frameEnds[frame] - frameStart;
                std::memmove (buffer.data(), buffer.data() + used, filled - used);
                filled -= used;
                frameStart += used;
                ++frame;
            }
        }
        const auto took = threadSeconds() - start;
        benchmark::DoNotOptimize (valid);
        allDecoded = allDecoded && valid == framesPerStream;
        return took;
    };

    compare (state, framer, copyAndCheck);
    if (! allDecoded)
    {
        state.SkipWithError ("a frame was not decoded or not valid");
        return;
    }
    state.counters["MiB_per_s"] = benchmark::Counter ((double) stream.bytes.size() / (1024.0 * 1024.0),
                                                      benchmark::Counter::kIsIterationInvariantRate);
    state.counters["limit"] = 2.0;
}

BENCHMARK (BM_DecodeLargestFramesInReads)
    ->Iterations (kestrove::rewrite::bench::runs (200))
    ->UseManualTime()
    ->Unit (benchmark::kMicrosecond);
} // namespace
