#include "engine/foundation/CheckedFileOutput.h"

#include <algorithm>

namespace kestrove::rewrite::engine
{

class CheckedFileOutput::Forwarding : public juce::OutputStream
{
public:
    explicit Forwarding (CheckedFileOutput& ownerRecord) : owner (ownerRecord) {}
    ~Forwarding() override = default;

    // juce::FileOutputStream::flush also syncs the file to the disk. A writer flushes as it finishes, right
    // before finish() flushes and syncs the same file, so passing it on would sync every file twice: the
    // slowest step of an export that writes thousands of small files. The buffered bytes reach the file in
    // finish(), which checks them.
    void flush() override {}

    bool setPosition (juce::int64 position) override { return note (owner.stream->setPosition (position)); }
    juce::int64 getPosition() override { return owner.stream->getPosition(); }

    bool write (const void* data, size_t numBytes) override
    {
        auto& file = *owner.stream;
        if (file.getStatus().failed())
            return note (false);

        const bool ok = note (file.write (data, numBytes));
        owner.end = std::max (owner.end, file.getPosition());
        return ok;
    }

private:
    bool note (bool ok) noexcept
    {
        if (! ok)
            owner.failed = true;
        return ok;
    }

    CheckedFileOutput& owner;
};

CheckedFileOutput::CheckedFileOutput (const juce::File& fileToWrite)
    : file (fileToWrite), stream (std::make_unique<juce::FileOutputStream> (fileToWrite))
{
    if (! stream->openedOk() || stream->getStatus().failed())
    {
        failed = true;
        return;
    }

    if (stream->getPosition() > 0 && (! stream->setPosition (0) || stream->truncate().failed()))
        failed = true;
}

CheckedFileOutput::~CheckedFileOutput() = default;

std::unique_ptr<juce::OutputStream> CheckedFileOutput::createForwardingStream()
{
    return std::make_unique<Forwarding> (*this);
}

bool CheckedFileOutput::finish()
{
    if (stream == nullptr)
        return false;

    stream->flush();
    const bool streamOk = stream->openedOk() && ! stream->getStatus().failed();
    stream.reset();

    return streamOk && ! failed && file.getSize() == end;
}

} // namespace kestrove::rewrite::engine
