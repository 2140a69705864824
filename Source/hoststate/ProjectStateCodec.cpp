/*
 * Validates and parses a saved state blob, converts tempo maps to and from text, shares out the
 * digest entry budget, and keeps the parts of a restore that are applied later. A blob passes the
 * size and header tests, then the markup walk and the UTF-8 test, before the XML parser sees it.
 * The pending identity and the held element are guarded by codecMutex, while the deferred state is
 * handed over once by applyDeferredState.
 */
#include "hoststate/ProjectStateCodec.h"

#include "engine/foundation/StateAttributes.h"
#include "engine/wire/WireProtocol.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace kestrove::rewrite
{

namespace
{

/** Offset of the XML text in the blob: the magic and the length word. */
constexpr int blobHeaderBytes = 8;

// Compares only when the whole prefix fits in the remaining length, as the text need not end in a
// zero byte.
bool startsWith (const char* text, std::size_t length, std::size_t at, const char* prefix) noexcept
{
    const auto prefixLength = std::strlen (prefix);
    return at + prefixLength <= length && std::memcmp (text + at, prefix, prefixLength) == 0;
}

/** The position just after the next terminator at or after from; 0 when there is none before the end. */
std::size_t skipPast (const char* text, std::size_t length, std::size_t from, const char* terminator) noexcept
{
    const auto terminatorLength = std::strlen (terminator);

    // A match ends at least one terminator length into the text, so 0 is free to mean "not found".
    for (auto at = from; at + terminatorLength <= length; ++at)
        if (std::memcmp (text + at, terminator, terminatorLength) == 0)
            return at + terminatorLength;

    return 0;
}

/** The position of the '>' that ends the tag opened at from, skipping quoted text; 0 when there is none. */
std::size_t endOfTag (const char* text, std::size_t length, std::size_t from) noexcept
{
    char quote = 0;

    for (auto at = from; at < length; ++at)
    {
        const auto c = text[at];

        // In <a b="x>y"> the first '>' is inside quotes and is passed over; the second ends the
        // tag. A quote that never closes runs to the end and gives 0.
        if (quote != 0)
        {
            if (c == quote)
                quote = 0;
        }
        else if (c == '"' || c == '\'')
        {
            quote = c;
        }
        else if (c == '>')
        {
            return at;
        }
    }

    return 0;
}

/** Walks the markup before the parser sees it: no DOCTYPE or other declarations (entity expansion), no
    markup left open, no stray closing tag and no nesting deeper than the parser's recursion can afford. */
bool markupIsAcceptable (const char* text, std::size_t length) noexcept
{
    int depth = 0;
    std::size_t at = 0;

    while (at < length)
    {
        if (text[at] != '<')
        {
            ++at;
            continue;
        }

        if (startsWith (text, length, at, "<!--"))
        {
            // The search starts after all four opening characters, so the dashes of "<!--" cannot
            // double as part of the closing "-->".
            at = skipPast (text, length, at + 4, "-->");
        }
        else if (startsWith (text, length, at, "<![CDATA["))
        {
            at = skipPast (text, length, at + 9, "]]>");
        }
        else if (startsWith (text, length, at, "<!"))
        {
            // Comments and CDATA also begin with "<!", so their tests must come before this
            // refusal.
            return false;
        }
        else if (startsWith (text, length, at, "<?"))
        {
            at = skipPast (text, length, at + 2, "?>");
        }
        else
        {
            const auto closing = startsWith (text, length, at, "</");
            const auto end = endOfTag (text, length, at + 1);

            if (end == 0)
                return false;

            if (closing)
            {
                if (depth == 0)
                    return false;

                // Only tags that open an element raise the depth: <a><b/></a> goes to 1, stays at
                // 1 for the self-closing tag and returns to 0.
                --depth;
            }
            else if (text[end - 1] != '/' && ++depth > ProjectStateCodec::maxNestingDepth)
            {
                return false;
            }

            at = end + 1;
        }

        // Catches skipPast finding no terminator. Without this the walk would start again at the
        // beginning and never end.
        if (at == 0)
            return false;
    }

    return true;
}

// Builds the value byte by byte, so neither the machine's byte order nor the alignment matters: 78
// 56 34 12 reads as 0x12345678.
std::uint32_t readLittleEndian32 (const unsigned char* bytes) noexcept
{
    return static_cast<std::uint32_t> (bytes[0]) | (static_cast<std::uint32_t> (bytes[1]) << 8) |
           (static_cast<std::uint32_t> (bytes[2]) << 16) | (static_cast<std::uint32_t> (bytes[3]) << 24);
}

} // namespace

ProjectStateCodec::ProjectStateCodec (Host& hostToUse, PeerDigestBook& book, engine::FileAttachmentLedger& ledger,
                                      ClipEditState& edits, SessionTempoState& tempoState)
    : host (hostToUse), digestBook (book), attachmentLedger (ledger), clipEdits (edits), tempo (tempoState)
{
}

void ProjectStateCodec::clearPendingRestore()
{
    const std::lock_guard<std::mutex> lock (codecMutex);
    pendingIdentity = {};
    heldElement.reset();
}

ProjectStateCodec::PendingIdentity ProjectStateCodec::getPendingIdentity() const
{
    // Returns a copy made under the lock, so the caller can go on using it after
    // clearPendingRestore.
    const std::lock_guard<std::mutex> lock (codecMutex);
    return pendingIdentity;
}

void ProjectStateCodec::clearDeferredState()
{
    deferred = {};
}

void ProjectStateCodec::applyDeferredState()
{
    // Empties the member before anything is applied: a second call finds nothing to do, and state
    // deferred by one of the host calls below is not wiped afterwards.
    const auto applying = std::exchange (deferred, {});

    if (applying.roleDeferred)
        host.setInstanceRole (applying.role);

    for (const auto& lane : applying.lanes)
        host.restoreKeptLane (lane.slot, lane.name, lane.lastSeen);

    // The flag tells "no maps were deferred", which leaves current tempos alone, from "the state
    // saved no maps", which clears them. The host calls above run before the tempo mutex is taken.
    if (! applying.peerTempoMapsDeferred)
        return;

    // The saved maps replace what the people here played, also when the state saved none: keeping a tempo the
    // loaded project never had would play the restored lanes against the wrong grid.
    const std::lock_guard<std::mutex> lock (tempo.mutex);

    // Clears the points but keeps the entries, so whatever else an entry holds survives.
    for (auto& [slot, entry] : tempo.TempoPeers)
        entry.points.clear();

    for (const auto& map : applying.peerTempoMaps)
        tempo.TempoPeers[static_cast<std::uint32_t> (map.slot)].points = map.points;
}

std::unique_ptr<juce::XmlElement> ProjectStateCodec::parseStateBlob (const void* data, int sizeInBytes)
{
    if (data == nullptr || sizeInBytes < minBlobBytes || sizeInBytes > maxBlobBytes)
        return nullptr;

    const auto* bytes = static_cast<const unsigned char*> (data);
    // Read as signed, so a length word with the top bit set turns negative and is refused below.
    const auto declaredLength = static_cast<std::int32_t> (readLittleEndian32 (bytes + 4));

    if (readLittleEndian32 (bytes) != blobMagic || declaredLength <= 0)
        return nullptr;

    // Takes the shorter of the declared and the available length. A 60-byte blob declaring 100
    // yields 52 bytes of text; a 200-byte blob declaring 100 yields 100, and the rest is ignored.
    const auto textLength = static_cast<std::size_t> (std::min (declaredLength, sizeInBytes - blobHeaderBytes));
    const auto* text = reinterpret_cast<const char*> (bytes + blobHeaderBytes);

    if (! markupIsAcceptable (text, textLength))
        return nullptr;

    // Text that is not UTF-8 would only reach the parser as garbage (and trips JUCE's own assertion).
    if (! juce::CharPointer_UTF8::isValidString (text, static_cast<int> (textLength)))
        return nullptr;

    auto root = juce::XmlDocument::parse (juce::String::fromUTF8 (text, static_cast<int> (textLength)));

    if (root == nullptr)
        return nullptr;

    if (! engine::stateattr::hasTag (*root, rootTag) && ! engine::stateattr::hasTag (*root, legacyRootTag))
        return nullptr;

    // A root without the attribute is accepted; when present, it must read as 1 or more.
    if (root->hasAttribute ("stateVersion") && engine::stateattr::readInt64 (*root, "stateVersion", 0) < 1)
        return nullptr;

    return root;
}

juce::String ProjectStateCodec::tempoMapToText (const std::vector<TempoPoint>& points)
{
    // Saved maps use the same encoding as the wire messages, so a change to that format also
    // affects reading states saved earlier.
    const auto message = engine::WireProtocol::encodeTempoMap (points);
    return juce::Base64::toBase64 (message.getData(), message.getSize());
}

std::vector<TempoPoint> ProjectStateCodec::tempoMapFromText (const juce::String& text)
{
    juce::MemoryOutputStream bytes;

    if (! juce::Base64::convertFromBase64 (bytes, text))
        return {};

    std::vector<TempoPoint> points;

    // Points decoded before a failure are dropped. An empty result can therefore mean an empty map
    // or unreadable text.
    if (! engine::WireProtocol::decodeTempoMap (bytes.getData(), bytes.getDataSize(), points))
        return {};

    return points;
}

// Grants small needs in full and splits the rest evenly. With a budget of 100 and capped needs of
// 10, 60 and 80, the first share is 33 and grants 10; the next is 90 / 2 = 45, which fits neither,
// so both get 45.
std::vector<int> ProjectStateCodec::allotDigestBudget (const std::vector<int>& entryCounts)
{
    const auto slots = entryCounts.size();
    std::vector<int> need (slots), allotment (slots, 0);
    std::vector<bool> decided (slots, false);

    for (std::size_t i = 0; i < slots; ++i)
        need[i] = std::min (entryCounts[i], maxDigestEntriesPerSlot);

    auto remaining = digestBudget;
    auto undecided = static_cast<int> (slots);

    while (undecided > 0)
    {
        // The share stays fixed for the whole pass. Each grant is at most one share, so remaining
        // cannot drop below zero.
        const auto share = remaining / undecided;
        bool decidedAny = false;

        for (std::size_t i = 0; i < slots; ++i)
        {
            if (decided[i] || need[i] > share)
                continue;

            allotment[i] = need[i];
            remaining -= need[i];
            decided[i] = true;
            decidedAny = true;
            --undecided;
        }

        // Granting less than a full share leaves more for the others, so slots that did not fit
        // before are tried again. Each round decides at least one slot or ends the loop.
        if (decidedAny)
            continue;

        // The division rounds down, so a few entries of the budget may stay unused, fewer than the
        // number of slots sharing here.
        for (std::size_t i = 0; i < slots; ++i)
            if (! decided[i])
                allotment[i] = share;

        break;
    }

    return allotment;
}

} // namespace kestrove::rewrite
