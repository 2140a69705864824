/*
 * Derives the part count of a shared file from its size and checks a manifest against it and the
 * other field limits.
 */
#include "engine/chunks/FileTransferManifest.h"

namespace kestrove::rewrite::engine::filetransfer
{

std::int32_t partCountForSize (std::int64_t size) noexcept
{
    if (size < 1 || size > maxFileBytes)
        return 0;

    // Rounds up: 131072 bytes give 1 part, 131073 give 2, and the largest size gives 2048.
    return static_cast<std::int32_t> ((size + partBytes - 1) / partBytes);
}

bool Manifest::isValid () const
{
    return streamId != 0 && size >= 1 && size <= maxFileBytes && parts == partCountForSize (size) &&
           name.isNotEmpty () && name.getNumBytesAsUTF8 () <= maxNameBytes;
}

} // namespace kestrove::rewrite::engine::filetransfer
