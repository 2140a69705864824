#include "engine/cloud/CaptureOwnershipFiles.h"

#include "engine/cloud/CloudIdentifiers.h"
#include "engine/cloud/CloudJsonValues.h"
#include "engine/foundation/FileHelpers.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <tuple>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kestrove::rewrite::engine
{
namespace
{
namespace fs = std::filesystem;

constexpr const char* hashDigits = "0123456789abcdefABCDEF";
constexpr const char* zeroHash = "0000000000000000";

/** Size of a regular file that is no symbolic link; -1 for anything else. */
std::int64_t regularFileSize (const juce::File& file)
{
    struct stat info
    {
    };
    if (::lstat (file.getFullPathName().toRawUTF8(), &info) != 0 || ! S_ISREG (info.st_mode))
        return -1;
    return (std::int64_t) info.st_size;
}

/** Up to limit bytes of a regular file opened without following a symbolic link, read straight into a block
    sized for the expected size and one byte more (grown only when the file grew). */
bool readUpTo (const juce::File& file, std::int64_t limit, std::int64_t expected, juce::MemoryBlock& bytes)
{
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0)
        return false;

    struct stat info
    {
    };
    bool ok = ::fstat (fd, &info) == 0 && S_ISREG (info.st_mode);
    constexpr std::int64_t growthBytes = 65536;
    bytes.setSize ((size_t) std::min (limit, std::max<std::int64_t> (expected, 0) + 1));
    std::int64_t total = 0;
    while (ok && total < limit)
    {
        if (total == (std::int64_t) bytes.getSize())
            bytes.setSize ((size_t) std::min (limit, total + growthBytes));
        const auto got = ::read (fd, static_cast<char*> (bytes.getData()) + total, bytes.getSize() - (size_t) total);
        if (got < 0)
            ok = false;
        if (got <= 0)
            break;
        total += got;
    }
    ::close (fd);
    bytes.setSize ((size_t) total);
    return ok;
}

/** One pass over a JSON file's bytes: well-formed UTF-8 (no overlong form, surrogate or value above U+10FFFF,
    so no hidden NUL either), no NUL byte, nested no deeper than the limit, no closer without its opener and
    no string left open. */
bool isBoundedJsonText (const unsigned char* data, size_t size, int depthLimit) noexcept
{
    int depth = 0;
    bool inString = false, escaped = false;
    for (size_t i = 0; i < size; ++i)
    {
        const auto c = data[i];
        if (c >= 0x80)
        {
            size_t extra = 0;
            std::uint32_t value = 0, lowest = 0;
            if (c >= 0xc2 && c <= 0xdf)
                extra = 1, value = c & 0x1fu, lowest = 0x80;
            else if (c >= 0xe0 && c <= 0xef)
                extra = 2, value = c & 0x0fu, lowest = 0x800;
            else if (c >= 0xf0 && c <= 0xf4)
                extra = 3, value = c & 0x07u, lowest = 0x10000;
            else
                return false;
            if (size - i - 1 < extra)
                return false;
            for (size_t k = 1; k <= extra; ++k)
            {
                const auto next = data[i + k];
                if ((next & 0xc0u) != 0x80u)
                    return false;
                value = (value << 6) | (next & 0x3fu);
            }
            if (value < lowest || value > 0x10ffff || (value >= 0xd800 && value <= 0xdfff))
                return false;
            i += extra;
            escaped = false;
            continue;
        }
        if (c == 0)
            return false;
        if (inString)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        }
        else if (c == '"')
            inString = true;
        else if (c == '[' || c == '{')
        {
            if (++depth > depthLimit)
                return false;
        }
        else if (c == ']' || c == '}')
        {
            if (depth == 0)
                return false;
            --depth;
        }
    }
    return ! inString;
}

bool integerIn (const juce::var& row, const juce::Identifier& name, std::int64_t low, std::int64_t high,
                std::int64_t& out)
{
    const auto& value = row[name];
    if (! isJsonInteger (value))
        return false;
    out = (juce::int64) value;
    return out >= low && out <= high;
}

/** The strict row shape shared by the record reader and the provenance scan. */
bool strictRowShape (const juce::var& row, CaptureRecord& record, juce::String& hashText)
{
    using namespace ownership_files;
    // Names made once: an Identifier made from text looks it up in JUCE's shared pool under a lock, which
    // would be done five times for every row of a file otherwise.
    static const juce::Identifier streamIdName ("streamId"), streamTypeName ("streamType"), tickStartName ("tickStart"),
        tickEndName ("tickEnd"), hashName ("hash");
    std::int64_t streamId = 0, streamType = 0, tickStart = 0, tickEnd = 0;
    if (! row.isObject() || ! integerIn (row, streamIdName, 0, maxStreamId, streamId) ||
        ! integerIn (row, streamTypeName, 0, 1, streamType) ||
        ! integerIn (row, tickStartName, 0, maxTick, tickStart) ||
        ! integerIn (row, tickEndName, tickStart + 1, maxTick, tickEnd))
        return false;

    const auto& hash = row[hashName];
    hashText = hash.isString() ? hash.toString() : juce::String();
    if (hashText.length() != 16 || ! hashText.containsOnly (hashDigits))
        return false;

    record.key = { 0, (std::int32_t) tickStart, (std::int32_t) tickEnd, (std::uint16_t) streamId,
                   (std::uint8_t) streamType };
    record.hash = parseHex64 (hashText);
    return true;
}

/** The sibling an ownership file is written to before it is renamed over the file ("<name>_temp<hex>.json"). A
    scan that runs while this computer records a capture sees it half written; it is no record of anyone's, and
    one a crash left behind never became one. */
bool isPendingWriteName (const juce::String& name)
{
    using namespace ownership_files;
    constexpr int accountHashChars = 64;
    constexpr const char* lowerHex = "0123456789abcdef";
    const auto stem =
        name.substring ((int) std::strlen (ownershipPrefix)).dropLastCharacters ((int) std::strlen (ownershipSuffix));
    const auto random = stem.substring (accountHashChars + 5);
    return stem.indexOf ("_temp") == accountHashChars && stem.substring (0, accountHashChars).containsOnly (lowerHex) &&
           random.isNotEmpty() && random.containsOnly (lowerHex);
}

bool isOwnershipFileName (const juce::String& name)
{
    return name.startsWith (ownership_files::ownershipPrefix) && name.endsWith (ownership_files::ownershipSuffix) &&
           ! isPendingWriteName (name);
}

void readInventory (const juce::File& folder, CaptureProvenance& summary)
{
    const auto file = folder.getChildFile (ownership_files::inventoryName);
    std::error_code error;
    if (! fs::exists (fs::symlink_status (file.getFullPathName().toStdString(), error)))
        return;

    const auto inventory = readJsonFileCapped (file, ownership_files::maxSideFileBytes);
    const auto& version = inventory["version"];
    const auto versionNumber = isJsonInteger (version) ? (juce::int64) version : 0;
    if (versionNumber != 1 || ! inventory["copiedSource"].isBool() || ! inventory["knownAttribution"].isBool())
    {
        summary.evidenceCorrupt = true;
        return;
    }
    summary.copiedSource = (bool) inventory["copiedSource"];
    summary.attributionEvidence = (bool) inventory["knownAttribution"];
    const auto& corrupt = inventory["sourceEvidenceCorrupt"];
    summary.evidenceCorrupt = corrupt.isBool() && (bool) corrupt;
}

void readOwnershipFiles (const juce::File& folder, CaptureProvenance& summary, const CaptureRowVisitor& onRow)
{
    using namespace ownership_files;
    std::int64_t budget = maxScannedOwnershipBytes;
    int count = 0;
    std::error_code error;

    for (fs::directory_iterator it (folder.getFullPathName().toStdString(), error), end; ! error && it != end;
         it.increment (error))
    {
        std::error_code statusError;
        const auto status = it->symlink_status (statusError);
        const auto name = juce::String (it->path().filename().string());
        if (statusError || fs::is_directory (status) || ! isOwnershipFileName (name))
            continue;

        // A symbolic link counts with the size of the link itself: its target is never looked at.
        struct stat info
        {
        };
        const auto size = ::lstat (it->path().c_str(), &info) == 0 ? (std::int64_t) info.st_size : 0;
        if (++count > maxScannedOwnershipFiles || size > budget)
        {
            summary.attributionEvidence = true;
            summary.evidenceCorrupt = true;
            return;
        }

        std::int64_t bytesRead = 0;
        const auto file = folder.getChildFile (name);
        const auto content = readJsonFileCapped (file, budget, &bytesRead);
        budget -= bytesRead;
        summary.attributionEvidence = true;

        const auto accountId = content["accountId"].isString() ? content["accountId"].toString() : juce::String();
        const auto* captures = content["captures"].getArray();
        if (accountId.isEmpty() || accountId.length() > maxScannedAccountIdChars ||
            name != ownershipFileName (accountId) || captures == nullptr)
        {
            summary.evidenceCorrupt = true;
            continue;
        }

        for (const auto& row : *captures)
        {
            if (onRow)
                onRow (row, accountId);
            CaptureRecord record;
            juce::String hashText;
            if (! strictRowShape (row, record, hashText) || hashText == zeroHash)
                summary.evidenceCorrupt = true;
        }
    }
    if (error)
        summary.evidenceCorrupt = true;
}

void readMarker (const juce::File& folder, CaptureProvenance& summary)
{
    const auto file = folder.getChildFile (ownership_files::markerName);
    std::error_code error;
    if (! fs::exists (fs::symlink_status (file.getFullPathName().toStdString(), error)))
        return;

    summary.attributionEvidence = true;
    const auto marker = readJsonFileCapped (file, ownership_files::maxSideFileBytes);
    const auto& accountId = marker["accountId"];
    if (accountId.isVoid() || accountId.toString().isEmpty())
        summary.evidenceCorrupt = true;
}
} // namespace

bool CaptureRecord::operator<(const CaptureRecord& other) const noexcept
{
    if (key < other.key)
        return true;
    if (other.key < key)
        return false;
    return hash < other.hash;
}

bool CaptureRecord::operator== (const CaptureRecord& other) const noexcept
{
    return key == other.key && hash == other.hash;
}

namespace ownership_files
{
juce::String ownershipFileName (const juce::String& accountId)
{
    const auto utf8 = accountId.toStdString();
    return ownershipPrefix + juce::SHA256 (utf8.data(), utf8.size()).toHexString() + ownershipSuffix;
}
} // namespace ownership_files

juce::var readJsonFileCapped (const juce::File& file, std::int64_t maxBytes, std::int64_t* bytesRead)
{
    if (bytesRead != nullptr)
        *bytesRead = 0;

    const auto size = regularFileSize (file);
    if (maxBytes <= 0 || size < 1 || size > maxBytes)
        return {};

    // One byte beyond the cap shows a file that grew after the size was taken.
    juce::MemoryBlock bytes;
    if (! readUpTo (file, maxBytes + 1, size, bytes))
        return {};
    const auto count = (std::int64_t) bytes.getSize();
    if (bytesRead != nullptr)
        *bytesRead = count;
    if (count < 1 || count > maxBytes)
        return {};

    // Well-formed UTF-8 converts to a text of the same bytes, so the one pass over the bytes is all the
    // checking the text needs before it is parsed.
    const auto* data = static_cast<const char*> (bytes.getData());
    if (! isBoundedJsonText (reinterpret_cast<const unsigned char*> (data), (size_t) count,
                             ownership_files::maxJsonDepth))
        return {};
    return juce::JSON::parse (juce::String::fromUTF8 (data, (int) count));
}

bool parseCaptureRecord (const juce::var& row, CaptureRecord& record)
{
    CaptureRecord read;
    juce::String hashText;
    if (! strictRowShape (row, read, hashText) || read.hash == 0 || read.hash == silenceMarkerHash)
        return false;
    record = read;
    return true;
}

CaptureProvenance readCaptureProvenance (const juce::File& folder)
{
    return readCaptureProvenanceWithRows (folder, {});
}

CaptureProvenance readCaptureProvenanceWithRows (const juce::File& folder, const CaptureRowVisitor& onRow)
{
    CaptureProvenance summary;
    summary.read = true;
    readInventory (folder, summary);
    readOwnershipFiles (folder, summary, onRow);
    readMarker (folder, summary);
    return summary;
}

} // namespace kestrove::rewrite::engine
