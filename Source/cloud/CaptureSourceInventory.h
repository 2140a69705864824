#pragma once

#include "engine/cloud/CaptureOwnershipFiles.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <set>

namespace kestrove::rewrite
{

/** The recording-ownership store of one project folder: which of this computer's recordings were captured
    under which cloud account. */
class CaptureSourceInventory
{
public:
    /** Why an ownership file could not be loaded. */
    static constexpr const char* tooLargeText =
        "Recording ownership index is too large. Cloud uploads are paused for uncertified audio.";
    static constexpr const char* unsupportedText =
        "Recording ownership has an unsupported structure. Local recordings are preserved.";
    static constexpr const char* unreadableText =
        "Cannot read recording ownership. Local audio is preserved; cloud uploads need recovery.";

    /** One ownership file to load: where it is, the account it must name and the read cap. */
    struct OwnershipFile
    {
        juce::File file;
        juce::String accountId;
        std::int64_t readCap = engine::ownership_files::ownershipReadCapBytes;
    };

    /** The lenient loader: no regular file is an empty set; a file over the cap, too deep, not naming the
        account or without a "captures" array fails with its sentence. Rows are read by ordinary conversion
        ("3" is 3) and kept when in range with a non-zero hash; the rest are skipped silently. Any thread. */
    static bool readOwnershipFile (const OwnershipFile& source, std::set<engine::CaptureRecord>& records,
                                   juce::String& message);
};

} // namespace kestrove::rewrite
