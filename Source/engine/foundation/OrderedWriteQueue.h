#pragma once

#include <juce_core/juce_core.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>

namespace kestrove::rewrite::engine
{

/** Runs writes one after another, in the order they were pushed, on a thread of its own, so that an export
    decodes or renders the next piece while the last one is encoded and written. The first write that fails
    ends the queue: every later one is dropped unrun, as if the writes had run inline and stopped there. At
    most `depth` writes wait at a time, which bounds the memory held; push waits for room. Not for the audio
    thread. When the thread cannot be started, writes run inline in push. */
class OrderedWriteQueue : private juce::Thread
{
public:
    using Write = std::function<bool()>;

    explicit OrderedWriteQueue (const juce::String& threadName, std::size_t depth = 2);
    ~OrderedWriteQueue() override;

    /** Queues write; false (write dropped) once an earlier write failed. */
    bool push (Write write);

    /** Waits until every queued write has run and stops the thread; true when all of them succeeded. */
    bool finish();

private:
    void run() override;

    const std::size_t depth;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<Write> pending;
    bool busy = false;
    bool closing = false;
    bool failed = false;
    bool threaded = false;
};

} // namespace kestrove::rewrite::engine
