#include "cloud/CaptureSourceInventory.h"

#include "engine/cloud/CloudIdentifiers.h"
#include "engine/foundation/FileHelpers.h"

#include <cmath>

#include <sys/stat.h>

namespace kestrove::rewrite
{
namespace
{
/** The property by ordinary conversion ("3" reads 3); -1 when absent or not a finite number in range. */
std::int64_t lenientInteger (const juce::var& row, const char* name)
{
    if (! row.hasProperty (name))
        return -1;
    const auto& value = row[name];
    if (value.isString())
    {
        const auto text = value.toString().trim();
        return text.containsOnly ("0123456789") && text.isNotEmpty() && text.length() <= 12 ? text.getLargeIntValue()
                                                                                            : -1;
    }
    if (value.isInt() || value.isInt64() || value.isBool())
        return (juce::int64) value;
    if (value.isDouble())
    {
        const auto number = (double) value;
        return std::isfinite (number) && number > -1.0e12 && number < 1.0e12 ? (std::int64_t) number : -1;
    }
    return -1;
}
} // namespace

bool CaptureSourceInventory::readOwnershipFile (const OwnershipFile& source, std::set<engine::CaptureRecord>& records,
                                                juce::String& message)
{
    using namespace engine::ownership_files;
    records.clear();
    message.clear();

    struct stat info
    {
    };
    if (::lstat (source.file.getFullPathName().toRawUTF8(), &info) != 0 || ! S_ISREG (info.st_mode))
        return true;
    if ((std::int64_t) info.st_size > source.readCap)
    {
        message = tooLargeText;
        return false;
    }

    // A file that grew past the cap after the size was taken is refused the same way.
    juce::MemoryBlock bytes;
    if (! source.file.loadFileAsData (bytes))
    {
        message = unreadableText;
        return false;
    }
    if ((std::int64_t) bytes.getSize() > source.readCap)
    {
        message = tooLargeText;
        return false;
    }
    const auto text = juce::String::fromUTF8 (static_cast<const char*> (bytes.getData()), (int) bytes.getSize());
    if ((std::int64_t) text.getNumBytesAsUTF8() > source.readCap || ! engine::jsonDepthWithin (text, maxJsonDepth))
    {
        message = unsupportedText;
        return false;
    }

    const auto content = juce::JSON::parse (text);
    const auto* captures = content["captures"].getArray();
    if (! content["accountId"].isString() || content["accountId"].toString() != source.accountId || captures == nullptr)
    {
        message = unreadableText;
        return false;
    }

    for (const auto& row : *captures)
    {
        if (! row.isObject())
            continue;
        const auto streamId = lenientInteger (row, "streamId");
        const auto streamType = lenientInteger (row, "streamType");
        const auto tickStart = lenientInteger (row, "tickStart");
        const auto tickEnd = lenientInteger (row, "tickEnd");
        if (streamId < 0 || streamId > maxStreamId || streamType < 0 || streamType > 1 || tickStart < 0 ||
            tickStart >= tickEnd || tickEnd > maxTick) // beyond the tick range a key cannot hold the row
            continue;
        const auto hash = engine::parseHex64 (row["hash"].toString());
        if (hash == 0)
            continue;
        records.insert ({ { 0, (std::int32_t) tickStart, (std::int32_t) tickEnd, (std::uint16_t) streamId,
                            (std::uint8_t) streamType },
                          hash });
    }
    return true;
}

} // namespace kestrove::rewrite
