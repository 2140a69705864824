/*
 * Moves bytes and text across trust and process borders: files are replaced whole, and incoming
 * text is checked before use. A write first builds the target's folder, fills a temporary sibling,
 * verifies its length and only then renames it into place, with a copy as fallback when the rename
 * reports another device. Text from raw bytes is validated as UTF-8 one sequence at a time and
 * filtered by decoded code point. The rest are small JSON and error-code helpers. No state is
 * shared between calls.
 */
#include "engine/foundation/FileHelpers.h"

#include <cerrno>
#include <cstdio>
#include <string>

namespace kestrove::rewrite::engine
{
namespace
{
// The loop in writeFileAtomically gives up before sleeping after the last attempt, so five
// attempts mean four pauses, 400 ms of sleep at most.
constexpr int atomicWriteAttempts = 5;
constexpr int atomicWriteRetryDelayMs = 100;
constexpr int atomicWriteBufferBytes = 16384;

bool isContinuationByte (juce::uint8 b) noexcept
{
    return b >= 0x80 && b <= 0xBF;
}

/** Length of the well-formed UTF-8 sequence starting at bytes[i], or 0 when it is malformed
    (overlong forms, surrogates, code points above U+10FFFF, stray or cut-off bytes). */
int wellFormedSequenceLength (const juce::uint8* bytes, int i, int end) noexcept
{
    // The caller guarantees i < end; the bytes after the lead are read only once the length check
    // below has passed.
    const auto lead = bytes[i];

    if (lead < 0x80)
        return 1;

    int length = 0;
    // Only the second byte ever has a narrower range; later bytes take the full continuation
    // range. E0 9F 80, for example, fails because 9F lies below the A0 minimum that lead E0 sets.
    juce::uint8 secondMin = 0x80, secondMax = 0xBF;

    // Leads C0 and C1 could only start overlong forms, and F5 and above would exceed U+10FFFF, so
    // they fall through to the final return 0, as does a stray continuation byte.
    if (lead >= 0xC2 && lead <= 0xDF)
        length = 2;
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        length = 3;
        if (lead == 0xE0)
            secondMin = 0xA0; // 0x80..0x9F would be overlong
        else if (lead == 0xED)
            secondMax = 0x9F; // 0xA0..0xBF would be UTF-16 surrogates
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        length = 4;
        if (lead == 0xF0)
            secondMin = 0x90; // 0x80..0x8F would be overlong
        else if (lead == 0xF4)
            secondMax = 0x8F; // anything higher is above U+10FFFF
    }
    else
        return 0;

    if (i + length > end)
        return 0;

    if (bytes[i + 1] < secondMin || bytes[i + 1] > secondMax)
        return 0;

    for (int k = 2; k < length; ++k)
        if (! isContinuationByte (bytes[i + k]))
            return 0;

    return length;
}

// Expects a length that wellFormedSequenceLength returned and checks nothing itself. The lead's
// payload bits come first, then six bits per continuation byte: E2 82 AC gives 2, then 0x82, then
// 0x20AC.
juce::uint32 decodeSequence (const juce::uint8* bytes, int i, int length) noexcept
{
    if (length == 1)
        return bytes[i];

    const juce::uint32 leadMask = length == 2 ? 0x1F : (length == 3 ? 0x0F : 0x07);
    auto cp = bytes[i] & leadMask;

    for (int k = 1; k < length; ++k)
        cp = (cp << 6) | (bytes[i + k] & 0x3Fu);

    return cp;
}

/** Code points that could disturb display or the reading order of text shown to the user. */
bool isDroppedCodePoint (juce::uint32 cp) noexcept
{
    // The first range includes tab and line breaks, which are removed and not replaced by a blank:
    // "a", newline, "b" becomes "ab".
    return cp <= 0x1F || (cp >= 0x7F && cp <= 0x9F) || cp == 0x061C || cp == 0x200E || cp == 0x200F ||
           (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}
} // namespace

bool createDirectoryTree (const juce::File& folder)
{
    if (folder == juce::File())
        return false;

    if (folder.isDirectory())
        return true;

    const auto parent = folder.getParentDirectory();

    // The root is its own parent, so this comparison ends the recursion there.
    if (parent != folder && ! createDirectoryTree (parent))
        return false;

    (void) folder.createDirectory();
    // The result of the creation is ignored on purpose of this test: another thread or process may
    // have made the folder in between, and only its existence counts.
    return folder.isDirectory();
}

bool renameFile (const juce::File& from, const juce::File& to, bool& crossDevice)
{
    // POSIX rename replaces an existing target in one step, which is what keeps readers from
    // seeing a partial file.
    if (std::rename (from.getFullPathName().toRawUTF8(), to.getFullPathName().toRawUTF8()) == 0)
    {
        crossDevice = false;
        return true;
    }

    // errno must be read before any other call can overwrite it.
    crossDevice = (errno == EXDEV);
    return false;
}

bool replaceFileAcrossDevices (const juce::File& source, const juce::File& target)
{
    // Being in the target's own folder, the copy can be renamed without crossing devices again;
    // the random part of the name keeps concurrent writers off each other's copy.
    const auto sibling = target.getSiblingFile (target.getFileName() + ".xdev-" + juce::Uuid().toString());

    // The copy's last buffered write is not checked by the stream that makes it: a disk that fills then leaves
    // a short copy behind a successful call, so the copy counts only at the source's full length.
    if (source.copyFileTo (sibling) && sibling.getSize() == source.getSize())
    {
        bool crossDevice = false;

        // The source is deleted only after this rename has succeeded, so a failure at any earlier
        // point still leaves the data in the source.
        if (renameFile (sibling, target, crossDevice))
        {
            (void) source.deleteFile();
            return true;
        }
    }

    (void) sibling.deleteFile();
    return false;
}

namespace
{
/** Writes the bytes to a file that does not exist yet; the stream is closed on return. */
bool writeNewFile (const juce::File& file, const void* data, size_t numBytes)
{
    // A JUCE output stream continues at the end of an existing file, hence the need for a new one:
    // old content would stay in front of the new bytes.
    juce::FileOutputStream out (file, atomicWriteBufferBytes);

    if (! out.openedOk())
        return false;

    // Zero bytes are valid input and leave an empty file; the write is skipped, so data may then
    // be null.
    if (numBytes > 0 && ! out.write (data, numBytes))
        return false;

    // A flush that the disk takes only in part leaves no error in the stream's status: compare the length.
    out.flush();
    return ! out.getStatus().failed() && file.getSize() == static_cast<juce::int64> (numBytes);
}
} // namespace

bool writeFileAtomically (const juce::File& target, const void* data, size_t numBytes)
{
    if (! createDirectoryTree (target.getParentDirectory()))
        return false;

    // The temporary file lies beside the target, so the parent folder has to exist first. Its
    // destructor also tries to delete whatever is left under the temporary name.
    juce::TemporaryFile temporary (target);
    const auto tempFile = temporary.getFile();

    if (! writeNewFile (tempFile, data, numBytes))
    {
        (void) tempFile.deleteFile();
        return false;
    }

    for (int attempt = 1;; ++attempt)
    {
        bool crossDevice = false;

        // The copy runs only when the rename has just failed with EXDEV. A failed copy uses up the
        // attempt like any other failure, and the temporary file stays in place for the next one.
        if (renameFile (tempFile, target, crossDevice) || (crossDevice && replaceFileAcrossDevices (tempFile, target)))
        {
            (void) tempFile.deleteFile();
            return true;
        }

        if (attempt == atomicWriteAttempts)
        {
            (void) tempFile.deleteFile();
            return false;
        }

        juce::Thread::sleep (atomicWriteRetryDelayMs);
    }
}

juce::String sanitisedTextFromUtf8 (const void* data, int numBytes)
{
    if (data == nullptr || numBytes <= 0)
        return {};

    const auto* bytes = static_cast<const juce::uint8*> (data);

    int end = 0;
    // Bytes behind the first NUL are neither validated nor kept.
    while (end < numBytes && bytes[end] != 0)
        ++end;

    std::string kept;
    kept.reserve ((size_t) end);

    for (int i = 0; i < end;)
    {
        const int length = wellFormedSequenceLength (bytes, i, end);

        // One malformed sequence discards the whole text, including what was already kept, so a
        // caller gets no half-decoded result.
        if (length == 0)
            return {};

        // Filtering works on whole sequences, so removing one cannot break the encoding of its
        // neighbours.
        if (! isDroppedCodePoint (decodeSequence (bytes, i, length)))
            kept.append (reinterpret_cast<const char*> (bytes + i), (size_t) length);

        i += length;
    }

    return juce::String::fromUTF8 (kept.data(), (int) kept.size());
}

juce::String sanitiseText (const juce::String& text)
{
    return sanitisedTextFromUtf8 (text.toRawUTF8(), (int) text.getNumBytesAsUTF8());
}

juce::String serviceErrorCode (const juce::String& text, int maxChars)
{
    static constexpr const char* codeCharacters = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789_-.";
    // A text longer than maxChars is refused and not shortened, since a cut code could equal a
    // different one.
    if (text.isEmpty() || text.length() > maxChars || ! text.containsOnly (codeCharacters))
        return {};
    return text;
}

bool jsonDepthWithin (const juce::String& jsonText, int depthLimit)
{
    int depth = 0;
    bool inString = false, escaped = false;

    for (auto* p = jsonText.toRawUTF8(); *p != 0; ++p)
    {
        const char c = *p;

        if (inString)
        {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }

        if (c == '"')
            inString = true;
        else if (c == '[' || c == '{')
        {
            // With a limit of 2, [[1]] passes and [[[1]]] fails at its third opener.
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

    // Brackets are counted, not paired by kind, and openers may remain open: [1 passes. A true
    // result bounds the nesting and does not mean the JSON is valid.
    return ! inString;
}

juce::var makeJsonObject (const JsonPair* pairs, int count)
{
    auto* object = new juce::DynamicObject();
    // The var takes a counted reference to the new object and so owns it from here on.
    const juce::var result (object);

    for (int i = 0; i < count; ++i)
        object->setProperty (pairs[i].first, pairs[i].second);

    return result;
}

// A missing property and a stored 0 give the same result; a caller that must tell them apart has
// to test for the property itself.
juce::int64 getJsonInt64 (const juce::var& value, const juce::Identifier& name)
{
    const auto* object = value.getDynamicObject();

    if (object == nullptr || ! object->hasProperty (name))
        return 0;

    return static_cast<juce::int64> (object->getProperty (name));
}

} // namespace kestrove::rewrite::engine
