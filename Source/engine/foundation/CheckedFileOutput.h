#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace kestrove::rewrite::engine
{

/** A file written through a stream that another object owns (an audio format writer), checked end to end.

    juce::FileOutputStream drops the result of the write that empties its buffer when it is flushed, seeks or is
    closed, and a write that the disk takes only in part leaves no error in its status; the audio format writers
    ignore most stream results besides. A disk that fills during that last write therefore leaves a short file
    behind calls that all reported success. This keeps the file stream itself, hands the writer a stream that
    forwards to it and notes every failed write or seek and how far the file must reach, and once the writer is
    gone compares the size of the file on disk with that. */
class CheckedFileOutput
{
public:
    /** Opens file for writing from its start: an existing file (an empty reservation) is cut to nothing. */
    explicit CheckedFileOutput (const juce::File& file);
    ~CheckedFileOutput();

    CheckedFileOutput (const CheckedFileOutput&) = delete;
    CheckedFileOutput& operator= (const CheckedFileOutput&) = delete;

    bool openedOk() const noexcept { return stream != nullptr && stream->openedOk() && ! failed; }

    /** A stream for the writer to own. Deleting it leaves the file open; it must be deleted (the writer
        destroyed) before finish() or this object. Its flush() does nothing: finish() flushes. */
    std::unique_ptr<juce::OutputStream> createForwardingStream();

    /** Flushes the file, syncs it to the disk once and closes it. True when no write, flush or seek failed
        and the file on disk holds every byte that was written to it. */
    bool finish();

private:
    class Forwarding;

    juce::File file;
    std::unique_ptr<juce::FileOutputStream> stream;
    bool failed = false;
    juce::int64 end = 0;
};

} // namespace kestrove::rewrite::engine
