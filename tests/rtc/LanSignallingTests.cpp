/*
 * Tests LAN signalling from single frames up to the thread that reads them. A message is encoded
 * to a frame, a SignalFramer turns a stream cut at any point back into messages, and a
 * SignalSession pumps them off a socket. The listener and the dialer make such sessions over
 * loopback, and the reader loop pumps one until it ends, is stopped or passes a deadline. Sockets
 * and threads are real, while rate windows and deadlines run on clocks that the tests set.
 */
#include "engine/rtc/LanDialer.h"
#include "engine/rtc/LanReaderLoop.h"
#include "engine/rtc/SignalListener.h"
#include "engine/rtc/SignalMessage.h"
#include "engine/rtc/SignalSession.h"
#include "support/LogWatch.h"
#include "support/WaitUntil.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace kestrove::rewrite::engine
{
namespace
{
using Bytes = std::vector<std::uint8_t>;

SignalMessage messageOf (std::uint8_t kind, const juce::String& text, const juce::String& extra = {})
{
    SignalMessage message;
    message.kind = kind;
    message.text = text;
    message.extra = extra;
    return message;
}

// Builds a frame by hand: three magic bytes, version, kind, then text and extra, each behind a
// 32-bit length. Without content that makes 13 bytes. It checks no limit, so tests can make frames
// that encode() would cut or never produce.
Bytes rawFrame (std::uint8_t version, std::uint8_t kind, const std::string& text, const std::string& extra)
{
    Bytes out { 'K', 'S', 'S', version, kind };
    auto u32 = [&out] (std::size_t v)
    {
        // Low byte first: 65536 is written as 0, 0, 1, 0.
        for (int i = 0; i < 4; ++i)
            out.push_back ((std::uint8_t) (v >> (8 * i)));
    };
    u32 (text.size());
    out.insert (out.end(), text.begin(), text.end());
    u32 (extra.size());
    out.insert (out.end(), extra.begin(), extra.end());
    return out;
}

// Feeds the stream in pieces of readBytes, the last one shorter, and stops at the first failure.
// Check `ok` before using the result.
std::vector<SignalMessage> feedInReads (SignalFramer& framer, const Bytes& stream, std::size_t readBytes, bool& ok)
{
    std::vector<SignalMessage> out;
    ok = true;
    for (std::size_t at = 0; at < stream.size() && ok; at += readBytes)
        ok = framer.feed (stream.data() + at, std::min (readBytes, stream.size() - at), out);
    return out;
}

TEST (SignalFrame, EncodesTheGoldenFramesAndCutsOnlyAtCharacterBoundaries)
{
    EXPECT_EQ (messageOf (4, "abc", "0").encode(), (Bytes { 0x4B, 0x53, 0x53, 0x01, 0x04, 0x03, 0x00, 0x00, 0x00, 0x61,
                                                            0x62, 0x63, 0x01, 0x00, 0x00, 0x00, 0x30 }));
    // Empty fields still carry their lengths, so the shortest frame has 13 bytes.
    EXPECT_EQ (messageOf (5, {}).encode(), (Bytes { 'K', 'S', 'S', 1, 5, 0, 0, 0, 0, 0, 0, 0, 0 }));

    const auto euro = juce::String::fromUTF8 ("\xe2\x82\xac");
    struct Case
    {
        const char* what;
        SignalMessage message;
        std::size_t textBytes, extraBytes;
    };
    // The limits are 65536 bytes of text, 256 of extra and 1024 of text for kind 1. A character
    // that does not fit goes whole: 65535 + 3 passes the text limit, so 65535 bytes stay, and of
    // 400 three-byte characters 341 fit, which is 1023 bytes.
    const Case cases[] = {
        { "70000-byte SDP", messageOf (2, juce::String (std::string (70000, 's'))), 65536, 0 },
        { "a character across the text limit", messageOf (2, juce::String (std::string (65535, 's')) + euro), 65535,
          0 },
        { "a character across the extra limit", messageOf (4, "c", juce::String (std::string (255, 'm')) + euro), 1,
          255 },
        { "an introduction above 1024 bytes", messageOf (1, juce::String::repeatedString (euro, 400)), 1023, 0 },
    };
    for (const auto& c : cases)
    {
        const auto frame = c.message.encode();
        ASSERT_EQ (frame.size(), 13 + c.textBytes + c.extraBytes) << c.what;
        SignalFramer framer;
        std::vector<SignalMessage> out;
        ASSERT_TRUE (framer.feed (frame.data(), std::min<std::size_t> (frame.size(), 4096), out)) << c.what;
        bool ok = true;
        for (std::size_t at = 4096; at < frame.size() && ok; at += 4096)
            ok = framer.feed (frame.data() + at, std::min<std::size_t> (4096, frame.size() - at), out);
        ASSERT_TRUE (ok) << c.what << ": the receiver must accept what was sent";
        ASSERT_EQ (out.size(), 1u) << c.what;
        // A prefix check, because the text may have been cut while encoding.
        EXPECT_TRUE (c.message.text.startsWith (out[0].text)) << c.what;
    }
}

TEST (SignalFramer, EndsTheStreamOnlyForAFrameThatIsItselfInvalid)
{
    struct Case
    {
        const char* what;
        Bytes frame;
        bool valid;
    };
    const Case cases[] = {
        { "empty frame", rawFrame (1, 5, "", ""), true },
        { "1024-byte introduction", rawFrame (1, 1, std::string (1024, 'n'), ""), true },
        { "1025-byte introduction", rawFrame (1, 1, std::string (1025, 'n'), ""), false },
        { "kind 0", rawFrame (1, 0, "", ""), false },
        { "kind 6", rawFrame (1, 6, "", ""), false },
        { "version 2", rawFrame (2, 2, "v=0", ""), false },
        { "foreign magic",
          []
          {
              auto f = rawFrame (1, 2, "v=0", "");
              f[0] = 'X';
              return f;
          }(),
          false },
        { "L1 65537",
          []
          {
              auto f = rawFrame (1, 2, "", "");
              // Byte 7 counts 65536 and byte 5 counts 1, so the frame claims 65537 bytes of text.
              // None follow: the framer has to refuse the length itself instead of waiting for
              // more.
              f[7] = 1;
              f[5] = 1;
              return f;
          }(),
          false },
        { "L2 256", rawFrame (1, 4, "c", std::string (256, 'm')), true },
        { "L2 257", rawFrame (1, 4, "c", std::string (257, 'm')), false },
        { "invalid UTF-8 text", rawFrame (1, 2, "v=\xc3", ""), false },
        { "invalid UTF-8 extra", rawFrame (1, 4, "c", "\xff"), false },
    };
    for (const auto& c : cases)
    {
        // Behind a valid frame in the same read: the verdict is the bad frame's, and a failure discards the
        // messages decoded earlier in that read.
        auto stream = rawFrame (1, 4, "first", "0");
        stream.insert (stream.end(), c.frame.begin(), c.frame.end());
        SignalFramer framer;
        std::vector<SignalMessage> out;
        EXPECT_EQ (framer.feed (stream.data(), stream.size(), out), c.valid) << c.what;
        EXPECT_EQ (out.size(), c.valid ? 2u : 0u) << c.what;
        EXPECT_EQ (framer.hasFailed(), ! c.valid) << c.what;
        if (! c.valid)
        {
            EXPECT_FALSE (framer.feed (rawFrame (1, 5, "", "").data(), 13, out)) << c.what << ": failed stays failed";
        }
    }
}

TEST (SignalFramer, DeliversALargestFrameFollowedByAnotherInReadsOf4096Bytes)
{
    auto stream = rawFrame (1, 2, std::string (SignalMessage::maxTextBytes, 'o'), std::string (256, 'x'));
    // 13 bytes of framing, 65536 of text and 256 of extra make 65805, the largest valid frame.
    ASSERT_EQ (stream.size(), SignalMessage::maxFrameBytes);
    const auto second = rawFrame (1, 4, "candidate:1 1 udp 1 10.0.0.1 5000 typ host", "0");
    stream.insert (stream.end(), second.begin(), second.end());

    SignalFramer framer;
    bool ok = false;
    // Sixteen reads of 4096 take in 65536 bytes. The seventeenth holds the last 269 of the first
    // frame and the whole second one, so the framer must carry on behind a frame that ends inside
    // a read.
    const auto out = feedInReads (framer, stream, SignalFramer::maxReadBytes, ok);
    ASSERT_TRUE (ok);
    ASSERT_EQ (out.size(), 2u);
    EXPECT_EQ (out[0].text.length(), (int) SignalMessage::maxTextBytes);
    EXPECT_EQ (out[1].kind, 4);
    EXPECT_EQ (framer.bufferedBytes(), 0u);
}

TEST (SignalFramer, BoundedFuzzOfFrameStreamsSplitAtRandomPoints)
{
    juce::Random random (5113);
    // Whole characters of one to four bytes, so any sequence of them is valid UTF-8 and a refusal
    // cannot be blamed on the input.
    const char* pieces[] = { "a", "Z", "0", " ", "\xc3\xa9", "\xe2\x82\xac", "\xf0\x9f\x8e\xb5" };
    for (int round = 0; round < 300; ++round)
    {
        std::vector<SignalMessage> sent;
        Bytes stream;
        const int frames = 1 + random.nextInt (6);
        for (int f = 0; f < frames; ++f)
        {
            std::string text, extra;
            const int textPieces = random.nextInt (round % 10 == 0 ? 20000 : 200);
            for (int i = 0; i < textPieces; ++i)
                text += pieces[random.nextInt (7)];
            // Up to 79 pieces of up to 4 bytes can exceed the 256 bytes allowed for extra, so the
            // comparison at the end accepts a prefix.
            for (int i = random.nextInt (80); i > 0; --i)
                extra += pieces[random.nextInt (7)];
            // Kinds 2 to 5. Kind 1 is left out, as its text is limited to 1024 bytes.
            sent.push_back (messageOf ((std::uint8_t) (2 + random.nextInt (4)), juce::String::fromUTF8 (text.c_str()),
                                       juce::String::fromUTF8 (extra.c_str())));
            const auto frame = sent.back().encode();
            stream.insert (stream.end(), frame.begin(), frame.end());
        }

        const bool corrupt = round % 3 == 0;
        // The mask is 1 to 255, never 0, so the chosen byte really changes.
        if (corrupt)
            stream[(std::size_t) random.nextInt ((int) stream.size())] ^= (std::uint8_t) (1 + random.nextInt (255));

        SignalFramer framer;
        std::vector<SignalMessage> out;
        bool ok = true;
        for (std::size_t at = 0; at < stream.size() && ok;)
        {
            const auto read = std::min<std::size_t> (1 + (std::size_t) random.nextInt (4096), stream.size() - at);
            ok = framer.feed (stream.data() + at, read, out);
            at += read;
            // Checked after every read, in corrupt rounds too: a damaged length must not make the
            // buffer grow past its bound.
            ASSERT_LE (framer.bufferedBytes(), SignalFramer::maxBufferedBytes);
        }
        if (corrupt)
            continue; // a flipped byte may or may not break framing; the sanitizers judge the handling
        ASSERT_TRUE (ok) << round;
        ASSERT_EQ (out.size(), sent.size()) << round;
        for (std::size_t i = 0; i < sent.size(); ++i)
        {
            EXPECT_EQ (out[i].kind, sent[i].kind);
            EXPECT_TRUE (sent[i].text.startsWith (out[i].text));
            EXPECT_TRUE (sent[i].extra.startsWith (out[i].extra));
        }
    }
}

// A connected socket pair: `session` owns one end, the test writes and reads the other.
struct SessionPair
{
    SessionPair()
    {
        int fds[2];
        EXPECT_EQ (::socketpair (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
        session = std::make_shared<SignalSession> (fds[0], "127.0.0.1");
        peer = fds[1];
        // Called while pumpOnce runs, on the thread that pumps, so `received` needs no lock as
        // long as one thread does both. It captures this, so the pair must not move.
        session->onMessage = [this] (const SignalMessage& m) { received.push_back (m); };
    }
    // Closes the test's end alone; the other descriptor was handed to the session.
    ~SessionPair()
    {
        if (peer >= 0)
            ::close (peer);
    }
    void write (const Bytes& bytes, std::size_t from = 0, std::size_t count = SIZE_MAX) const
    {
        // The default count stands for everything from `from` onwards. The assertion below leaves
        // just this method, so a failed write does not stop the calling test.
        count = std::min (count, bytes.size() - from);
        ASSERT_EQ (::write (peer, bytes.data() + from, count), (ssize_t) count);
    }

    std::shared_ptr<SignalSession> session;
    int peer = -1;
    std::vector<SignalMessage> received;
};

TEST (SignalSession, PumpsFramesOffTheSocketInOrder)
{
    SessionPair pair;
    EXPECT_TRUE (pair.session->pumpOnce (0)) << "nothing to read is no reason to end";

    // Two frames in a single write: one pump has to deliver both, in order.
    auto both = messageOf (1, "Ana").encode();
    const auto offer = messageOf (2, "v=0").encode();
    both.insert (both.end(), offer.begin(), offer.end());
    pair.write (both);
    ASSERT_TRUE (pair.session->pumpOnce (1000));
    ASSERT_EQ (pair.received.size(), 2u);
    EXPECT_EQ (pair.received[0].text, "Ana");
    EXPECT_EQ (pair.received[1].kind, 2);

    const auto split = messageOf (4, "candidate:2", "0").encode();
    // Seven bytes end inside the text length, which takes bytes 5 to 8. The pump succeeds without
    // a message, and the framer keeps the part until the rest comes.
    pair.write (split, 0, 7);
    ASSERT_TRUE (pair.session->pumpOnce (1000));
    EXPECT_EQ (pair.received.size(), 2u);
    pair.write (split, 7);
    ASSERT_TRUE (pair.session->pumpOnce (1000));
    ASSERT_EQ (pair.received.size(), 3u);
    EXPECT_EQ (pair.received[2].extra, "0");

    ::shutdown (pair.peer, SHUT_WR);
    EXPECT_FALSE (pair.session->pumpOnce (1000)) << "the peer hung up";
}

TEST (SignalSession, AnInvalidFrameOrCloseEndsTheSession)
{
    SessionPair bad;
    bad.write (rawFrame (1, 6, "", ""));
    EXPECT_FALSE (bad.session->pumpOnce (1000));
    EXPECT_TRUE (bad.received.empty());

    SessionPair closed;
    closed.session->close();
    // Closing twice is allowed and must have no further effect.
    closed.session->close();
    EXPECT_FALSE (closed.session->pumpOnce (0));
    EXPECT_FALSE (closed.session->send (messageOf (4, "c", "0")));
    char byte;
    // 0 means that the stream ended with no data before it. MSG_DONTWAIT makes a socket left open
    // return -1 here instead of blocking the test.
    EXPECT_EQ (::recv (closed.peer, &byte, 1, MSG_DONTWAIT), 0) << "nothing was written after close";
}

TEST (SignalSession, CloseWakesABlockedReader)
{
    SessionPair pair;
    std::atomic<bool> returned { false };
    std::thread reader (
        [&]
        {
            // The 60 s wait is far longer than the 5 s allowed below, so a timely return can come
            // only from close().
            while (pair.session->pumpOnce (60000))
            {
            }
            returned = true;
        });
    // Nothing makes sure that the reader is already waiting. The close may come before its first
    // pump or during it, and the loop has to end either way.
    pair.session->close();
    EXPECT_TRUE (testing::waitUntil ([&] { return returned.load(); }, 5000));
    reader.join();
}

TEST (SignalSession, SendWritesWholeFramesThroughASlowReaderAndConcurrentSenders)
{
    SessionPair pair;
    const int small = 4096;
    ::setsockopt (pair.peer, SOL_SOCKET, SO_RCVBUF, &small, sizeof (small));

    const auto big = juce::String (std::string (60000, 'o'));
    std::vector<std::thread> senders;
    std::atomic<int> sentOk { 0 };
    for (int t = 0; t < 4; ++t)
        senders.emplace_back (
            [&, t]
            {
                // Four threads send six frames each, 24 in all. A frame has 13 + 60001 + 1 bytes,
                // so together they come to about 1.4 MB, read below 1000 bytes at a time.
                for (int i = 0; i < 6; ++i)
                    sentOk += pair.session->send (messageOf (2, big + juce::String (t), juce::String (i))) ? 1 : 0;
            });

    SignalFramer framer;
    std::vector<SignalMessage> out;
    std::uint8_t buffer[1000];
    while (out.size() < 24)
    {
        // Waiting is limited to 10 s, so a frame that never arrives fails the test instead of
        // blocking it in read().
        pollfd entry { pair.peer, POLLIN, 0 };
        ASSERT_EQ (::poll (&entry, 1, 10000), 1);
        const auto got = ::read (pair.peer, buffer, sizeof (buffer));
        ASSERT_GT (got, 0);
        // If two senders mixed their bytes, the framer would find text where it expects a magic or
        // a length, and fail.
        ASSERT_TRUE (framer.feed (buffer, (std::size_t) got, out)) << "a frame reached the stream cut or mixed";
    }
    for (auto& sender : senders)
        sender.join();
    EXPECT_EQ (sentOk.load(), 24);
    for (const auto& message : out)
        EXPECT_EQ (message.text.length(), 60001);
}

TEST (SignalSession, DialsAListenerAndTalksBothWays)
{
    SignalListener listener;
    std::mutex mutex;
    std::shared_ptr<SignalSession> accepted;
    // Set before start(), so no connection can arrive without a handler. It runs on another thread
    // than the test, which is why `accepted` is guarded.
    listener.onAccept = [&] (std::shared_ptr<SignalSession> s)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        accepted = std::move (s);
    };
    ASSERT_TRUE (listener.start());
    ASSERT_GT (listener.getPort(), 0);

    const auto dialled = SignalSession::dial ("127.0.0.1", listener.getPort(), 4000);
    ASSERT_NE (dialled, nullptr);
    ASSERT_TRUE (testing::waitUntil (
        [&]
        {
            const std::lock_guard<std::mutex> lock (mutex);
            return accepted != nullptr;
        }));
    EXPECT_EQ (accepted->getPeerAddress(), "127.0.0.1");

    std::vector<SignalMessage> got;
    accepted->onMessage = [&] (const SignalMessage& m) { got.push_back (m); };
    ASSERT_TRUE (dialled->send (messageOf (1, "Bo")));
    // pumpOnce returns true when its 50 ms pass with nothing read, so the condition asks for a
    // message as well. A session that ended keeps it false.
    ASSERT_TRUE (testing::waitUntil ([&] { return accepted->pumpOnce (50) && ! got.empty(); }, 5000));
    EXPECT_EQ (got[0].text, "Bo");

    // Read before stop(), since getPort() gives 0 afterwards.
    const int port = listener.getPort();
    listener.stop();
    EXPECT_EQ (listener.getPort(), 0);
    EXPECT_EQ (SignalSession::dial ("127.0.0.1", port, 4000), nullptr) << "nobody listens any more";
    EXPECT_EQ (SignalSession::dial ("127.0.0.1", 0, 4000), nullptr);
}

TEST (SignalListener, ClosesTheNinthConnectionOfAWindowUnreadAndLogsOncePerWindow)
{
    AcceptRateLimiter limiter (1000);
    using V = AcceptRateLimiter::Verdict;
    // The window opens at 1000 and lasts 5000 ms, so 5999 is its last millisecond and 6000 opens
    // the next. The ninth connection asks for a log line; those after it are dropped silently.
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ (limiter.admit (1000 + i), V::take);
    EXPECT_EQ (limiter.admit (5999), V::dropAndLog);
    EXPECT_EQ (limiter.admit (5999), V::drop);
    EXPECT_EQ (limiter.admit (6000), V::take) << "a new window starts with the first connection after the last";
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ (limiter.admit (6001), V::take);
    EXPECT_EQ (limiter.admit (10999), V::dropAndLog);

    // The default clock is the 32-bit millisecond counter, which starts again at 0 after 49.7 days: a full
    // window opened just before that must not make every later connection look like part of it.
    constexpr std::int64_t beforeWrap = 0xFFFFFFFFLL - 3000;
    AcceptRateLimiter wrapping (beforeWrap);
    for (int i = 0; i < 8; ++i)
        EXPECT_EQ (wrapping.admit (beforeWrap + i), V::take);
    EXPECT_EQ (wrapping.admit (beforeWrap + 10), V::dropAndLog);
    // 3000 ms remain up to the largest value, one more for the step to 0, then 2500: 5501 ms in
    // all. The time now reads lower than the window's start, and this must count as a new window.
    EXPECT_EQ (wrapping.admit (2500), V::take) << "5.5 s later, after the counter wrapped";
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ (wrapping.admit (2501), V::take);
    EXPECT_EQ (wrapping.admit (2502), V::dropAndLog) << "the new window has its own budget";

    // Stays at 0 for the whole test, so all ten dials fall into one window however slowly they
    // run.
    std::atomic<std::int64_t> nowMs { 0 };
    SignalListener listener ([&] { return nowMs.load(); });
    std::mutex mutex;
    std::vector<std::shared_ptr<SignalSession>> sessions;
    listener.onAccept = [&] (std::shared_ptr<SignalSession> s)
    {
        const std::lock_guard<std::mutex> lock (mutex);
        sessions.push_back (std::move (s));
    };
    ASSERT_TRUE (listener.start());
    testing::LogWatch log;
    std::vector<std::shared_ptr<SignalSession>> dialled;
    for (int i = 0; i < 10; ++i)
    {
        dialled.push_back (SignalSession::dial ("127.0.0.1", listener.getPort(), 4000));
        // The ninth and tenth dial succeed too: the system completes a TCP connection before the
        // listener accepts it. Their refusal shows later, when the session ends.
        ASSERT_NE (dialled.back(), nullptr);
        // One at a time, so the accept order is the dial order.
        if (i < 8)
        {
            ASSERT_TRUE (testing::waitUntil (
                [&]
                {
                    const std::lock_guard<std::mutex> lock (mutex);
                    return (int) sessions.size() == i + 1;
                }));
        }
    }
    for (int i = 8; i < 10; ++i)
        EXPECT_FALSE (dialled[(std::size_t) i]->pumpOnce (5000)) << i << " is closed by the listener";
    // The limit closes just the surplus connections; those taken earlier stay usable.
    EXPECT_TRUE (dialled[0]->send (messageOf (4, "still", "open")));
    ASSERT_TRUE (log.waitForLine (SignalListener::rateLimitLine, std::chrono::milliseconds (5000)));
    EXPECT_EQ (log.countOccurrences (SignalListener::rateLimitLine), 1) << "once per window";
    EXPECT_EQ (sessions.size(), 8u);
}

// A loopback listener that never accepts, its one-entry queue already full: a further connect hangs until
// its time-out, as a dial towards a silent host does.
struct StuckListener
{
    StuckListener()
    {
        fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        socklen_t length = sizeof (address);
        ::bind (fd, (sockaddr*) &address, sizeof (address));
        ::listen (fd, 0);
        ::getsockname (fd, (sockaddr*) &address, &length);
        // Bound to port 0, so the system chose a free port and getsockname reports which.
        port = ntohs (address.sin_port);
        // Tries to fill the queue, with 300 ms for each dial. Sessions that connect are kept in
        // `fillers` so that they stay open for as long as the listener is needed.
        for (int i = 0; i < 3; ++i)
            if (auto s = SignalSession::dial ("127.0.0.1", port, 300))
                fillers.push_back (std::move (s));
    }
    ~StuckListener() { ::close (fd); }

    int fd = -1;
    int port = 0;
    std::vector<std::shared_ptr<SignalSession>> fillers;
};

TEST (LanDialer, JoinsEveryDialThreadAndStopsAPendingConnectAtOnce)
{
    SignalListener listener;
    listener.onAccept = [] (std::shared_ptr<SignalSession>) {};
    ASSERT_TRUE (listener.start());

    LanDialer dialer;
    std::atomic<int> connected { 0 }, failed { 0 };
    // Called once per dial, with null when it failed. The counters are atomic because the call
    // comes from a dial thread.
    auto count = [&] (std::shared_ptr<SignalSession> s) { (s != nullptr ? connected : failed)++; };
    ASSERT_TRUE (dialer.dial ("127.0.0.1", listener.getPort(), count));
    ASSERT_TRUE (testing::waitUntil ([&] { return connected.load() == 1; }));

    StuckListener stuck;
    // Without a filler in the queue the next dial could connect, and there would be no pending
    // connect to stop.
    ASSERT_FALSE (stuck.fillers.empty());
    ASSERT_TRUE (dialer.dial ("127.0.0.1", stuck.port, count));

    const auto before = juce::Time::getMillisecondCounter();
    dialer.stopAll();
    // Waiting for the stuck dial would take the full connect time-out, so a shorter stop shows
    // that the connect was interrupted.
    EXPECT_LT (juce::Time::getMillisecondCounter() - before, (juce::uint32) LanDialer::connectTimeoutMs);
    // The interrupted dial still reports, with null, before stopAll() returns.
    EXPECT_EQ (failed.load(), 1);
    EXPECT_EQ (dialer.threadCount(), 0u);
    EXPECT_FALSE (dialer.dial ("127.0.0.1", listener.getPort(), count)) << "no dial starts while stopped";
    dialer.rearm();
    EXPECT_TRUE (dialer.dial ("127.0.0.1", listener.getPort(), count));
}

TEST (LanDialer, AConnectThatNobodyAnswersEndsAtItsTimeOut)
{
    StuckListener stuck;
    const auto before = juce::Time::getMillisecondCounter();
    EXPECT_EQ (SignalSession::dial ("127.0.0.1", stuck.port, 300), nullptr);
    const auto took = juce::Time::getMillisecondCounter() - before;
    // The lower bound shows that the dial waited and was not refused at once, with 50 ms of slack
    // for timing. The upper one is generous, for a loaded machine.
    EXPECT_GE (took, 250u);
    EXPECT_LT (took, 3000u);
}
} // namespace
} // namespace kestrove::rewrite::engine

namespace kestrove::rewrite::engine
{
namespace
{
TEST (LanReaderLoop, ASilentPeerEndsAtTheDeadlineUnlessTheLinkIsConnected)
{
    std::atomic<std::int64_t> nowMs { 1000 };
    std::atomic<bool> connected { false };
    std::atomic<int> deadlinesPassed { 0 };
    LanReaderLoop loop;
    loop.clockMs = [&] { return nowMs.load(); };
    loop.linkConnected = [&] { return connected.load(); };
    // Returning true ends the loop, false asks it to read on. This one says false the first time
    // and true the second.
    loop.onDeadline = [&] (std::int64_t) { return ++deadlinesPassed == 2; };

    SessionPair silent;
    std::atomic<bool> stop { false };
    std::atomic<std::int64_t> deadline { 46000 };
    // -1 marks a loop that is still running; the reader replaces it with the result of run().
    std::atomic<int> exit { -1 };
    std::thread reader ([&] { exit = (int) loop.run (*silent.session, stop, deadline); });

    nowMs = 46000;
    // Set before the clock passes 46000. The other way round the reader could find the deadline
    // passed on an unconnected link and report it.
    connected = true;
    nowMs = 46001; // passed while connected: cleared, reading goes on
    // 0 means no deadline. The loop writes it itself, through the reference it was given.
    ASSERT_TRUE (testing::waitUntil ([&] { return deadline.load() == 0; }, 5000));
    EXPECT_EQ (exit.load(), -1);

    connected = false;
    deadline = 61001;
    // Passes the new deadline once, yet brings two reports: after the first the loop reads on, and
    // it reports again without the test doing anything more.
    nowMs = 61002;
    ASSERT_TRUE (testing::waitUntil ([&] { return exit.load() != -1; }, 5000));
    reader.join();
    EXPECT_EQ (exit.load(), (int) LanReaderLoop::Exit::deadline);
    EXPECT_EQ (deadlinesPassed.load(), 2) << "the first report asked to read on, the second ended";

    SessionPair hungUp;
    ::shutdown (hungUp.peer, SHUT_WR);
    // No deadline is set, so the hang-up is what ends this run.
    std::atomic<std::int64_t> none { 0 };
    EXPECT_EQ (loop.run (*hungUp.session, stop, none), LanReaderLoop::Exit::sessionEnded);
    stop = true;
    // The session is still hung up, so the result shows that a stop request takes precedence over
    // the state of the session.
    EXPECT_EQ (loop.run (*hungUp.session, stop, none), LanReaderLoop::Exit::stopped);
}
} // namespace
} // namespace kestrove::rewrite::engine
