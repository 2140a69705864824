#pragma once

#include "engine/rtc/SignalMessage.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <mutex>

namespace kestrove::rewrite::engine
{

/** One LAN signalling connection: frames of SignalMessage over a connected TCP socket.

    Threads. The reader pumps; `send` may be called from any thread while it does (the message thread, the
    reader, a WebRTC library thread): whole frames are written under a write lock, so frames of different
    senders never interleave. `close` wakes a reader blocked on the socket and may be called from any thread;
    the descriptor itself is closed only when the last user lets go of it, so it is never reused under a
    thread still waiting on it. */
class SignalSession
{
public:
    /** How long one send waits for the peer to take bytes before it gives up and ends the session. */
    static constexpr int sendStallLimitMs = 5000;

    /** Takes ownership of a connected stream socket. `peerAddress` is the other side's dotted address. */
    SignalSession (int connectedSocket, juce::String peerAddress);
    ~SignalSession();

    SignalSession (const SignalSession&) = delete;
    SignalSession& operator= (const SignalSession&) = delete;

    /** Set by the owner before its reader starts; called on the reader thread. */
    std::function<void (const SignalMessage&)> onMessage;

    /** Connects to host:port within the time-out; nothing when that fails or `aborted` turns true (it is
        asked every 50 ms while the connection is pending). */
    static std::shared_ptr<SignalSession> dial (const juce::String& host, int port, int timeoutMs,
                                                const std::function<bool()>& aborted = {});

    /** Waits up to `waitMs` for bytes, reads once (at most 4096 bytes) and delivers every frame completed by
        them, in order. False when the session should end: closed, the peer hung up, an error, or a frame
        that is itself invalid. */
    bool pumpOnce (int waitMs);

    /** Writes the whole frame of the message. A frame that cannot be written whole (an error, or a peer that
        takes nothing for `sendStallLimitMs`) closes the session, which ends the pairing: a half frame would
        desynchronise every later one. False when nothing or not all was written; nothing after `close`. */
    bool send (const SignalMessage& message);

    /** Closes the connection; later sends write nothing and pumps return false. Harmless twice. */
    void close();

    bool isOpen() const;
    const juce::String& getPeerAddress() const noexcept { return peerAddress; }

private:
    struct Socket;

    std::shared_ptr<Socket> currentSocket() const;

    const juce::String peerAddress;
    mutable std::mutex mutex;
    std::shared_ptr<Socket> socket;
    std::mutex writeMutex;
    SignalFramer framer;
};

} // namespace kestrove::rewrite::engine
