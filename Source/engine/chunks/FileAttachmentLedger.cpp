/*
 * Keeps three lists behind one mutex: the shared files, the files the user discarded and the files
 * that were withdrawn. New entries from addHeldFile, mirrorHubRow and readFromState go through
 * add, which applies the limits and hands out ids; the first two consult the withdrawn or
 * discarded list beforehand, so a listed file does not come back. Lookups return copies, which
 * stay usable after the lock is released. Changes to the entries raise a revision number, and
 * loading a saved state also raises a reload generation.
 */
#include "engine/chunks/FileAttachmentLedger.h"

#include "engine/foundation/FileNameSanitiser.h"
#include "engine/foundation/StateAttributes.h"

#include <algorithm>

namespace kestrove::rewrite::engine
{

namespace
{

// These bounds are tested on the 64-bit values read from a saved state, before they are narrowed
// to the field types.
constexpr std::int64_t highestStreamId = 65535;
constexpr std::int64_t highestSlot = 5;

constexpr const char* fileAttachmentTag = "FileAttachment";
constexpr const char* discardedTag = "FileAttachmentDiscarded";
constexpr const char* withdrawnTag = "FileAttachmentWithdrawn";

// Saved as text because XmlElement has number setters for int and double only, and a double loses
// exact integers above 2^53.
juce::String int64Text (std::int64_t value)
{
    return juce::String (value);
}

// Hashes from 2^63 upwards are saved as negative numbers: one with all 64 bits set becomes "-1".
juce::String hashText (std::uint64_t hash)
{
    return juce::String (static_cast<std::int64_t> (hash));
}

/** The saved name made file-name-safe; empty when none was saved (the sanitiser would invent "file"). */
juce::String savedName (const juce::XmlElement& element)
{
    const auto raw = element.getStringAttribute ("name");
    return raw.isEmpty() ? juce::String() : sanitiseFileName (raw);
}

} // namespace

// Must not lock: its callers hold the mutex already, and std::mutex is not recursive, so a second
// lock on the same thread could hang.
std::int32_t FileAttachmentLedger::add (std::uint32_t slot, const filetransfer::Manifest& manifest,
                                        const juce::String& sender, bool mine, bool viaHub, std::uint64_t originHandle)
{
    if (entries.size() >= maxEntries)
        return 0;

    // Slot 0 and viaHub entries skip this limit, so one peer's offers cannot fill the list while
    // own files are bound by the total alone. A peer with 32 offers is refused its 33rd.
    if (slot != 0 && ! viaHub)
    {
        const auto sameSlot =
            std::count_if (entries.begin(), entries.end(),
                           [slot] (const Entry& entry) { return entry.slot == slot && ! entry.viaHub; });

        if (sameSlot >= maxEntriesPerPeerSlot)
            return 0;
    }

    Entry entry;
    // Incrementing first makes the first id 1, which leaves 0 free to mean refused. Both limits
    // return earlier, so a refused call uses up no id.
    entry.id = ++nextId;
    entry.slot = slot;
    entry.manifest = manifest;
    entry.sender = sender;
    entry.mine = mine;
    entry.viaHub = viaHub;
    entry.originHandle = originHandle;
    entries.push_back (entry);
    ++revision;
    return entry.id;
}

int FileAttachmentLedger::prune()
{
    const std::lock_guard<std::mutex> lock (mutex);
    const auto before = entries.size();
    // Slot 0 without mine and viaHub is exactly what addHeldFile stores. The user's own files also
    // sit on slot 0, and only the mine flag keeps them here.
    entries.erase (std::remove_if (entries.begin(), entries.end(),
                                   [] (const Entry& entry)
                                   { return entry.slot == 0 && ! entry.mine && ! entry.viaHub; }),
                   entries.end());
    const auto removed = static_cast<int> (before - entries.size());

    // The revision rises only when something was removed, so a caller comparing revisions sees no
    // change after an idle call.
    if (removed > 0)
        ++revision;

    return removed;
}

// An empty set removes every viaHub entry. Entries that are not viaHub stay, whatever the set
// holds.
int FileAttachmentLedger::retainHubEntries (const std::set<FileIdentity>& keep)
{
    const std::lock_guard<std::mutex> lock (mutex);
    const auto before = entries.size();
    entries.erase (std::remove_if (entries.begin(), entries.end(),
                                   [&keep] (const Entry& entry) {
                                       // The order hash, size, name must match FileIdentity. The
                                       // stream id is left out, so a file listed under a new
                                       // stream id is still kept.
                                       return entry.viaHub && keep.count ({ entry.manifest.hash, entry.manifest.size,
                                                                            entry.manifest.name }) == 0;
                                   }),
                   entries.end());
    const auto removed = static_cast<int> (before - entries.size());

    if (removed > 0)
        ++revision;

    return removed;
}

int FileAttachmentLedger::forgetPeerOffers (std::uint32_t slot)
{
    // Slot 0 is this instance's own store. Without this return the test below would match the own
    // and held files and remove them.
    if (slot == 0)
        return 0;

    const std::lock_guard<std::mutex> lock (mutex);
    const auto before = entries.size();
    entries.erase (std::remove_if (entries.begin(), entries.end(),
                                   [slot] (const Entry& entry) { return entry.slot == slot && ! entry.viaHub; }),
                   entries.end());
    const auto removed = static_cast<int> (before - entries.size());

    if (removed > 0)
        ++revision;

    return removed;
}

// A viaHub entry may carry the same slot and stream id, but its slot names a store of the Hub, so
// it must not count as an offer from this peer.
bool FileAttachmentLedger::hasPeerOffer (std::uint32_t slot, std::uint16_t streamId) const
{
    return std::any_of (entries.begin(), entries.end(),
                        [slot, streamId] (const Entry& entry)
                        { return entry.slot == slot && ! entry.viaHub && entry.manifest.streamId == streamId; });
}

namespace
{

// Equal content under two names gives two identities. Stream id and part count play no role, so a
// file is recognised when it is offered again on another stream.
FileAttachmentLedger::FileIdentity identityOf (const filetransfer::Manifest& manifest)
{
    return { manifest.hash, manifest.size, manifest.name };
}

} // namespace

std::optional<filetransfer::Manifest> FileAttachmentLedger::findHeldFile (const FileIdentity& identity)
{
    const std::lock_guard<std::mutex> lock (mutex);

    // The mine flag is not tested, so the user's own files on slot 0 are found as well as those
    // held for others.
    for (const auto& entry : entries)
        if (entry.slot == 0 && ! entry.viaHub && identityOf (entry.manifest) == identity)
            return entry.manifest;

    return std::nullopt;
}

FileAttachmentLedger::HeldFile FileAttachmentLedger::addHeldFile (filetransfer::Manifest& manifest,
                                                                  const juce::String& sender, std::uint64_t origin)
{
    const std::lock_guard<std::mutex> lock (mutex);
    const auto identity = identityOf (manifest);
    const auto isWithdrawnFile = [&identity] (const WithdrawnFile& file)
    { return FileIdentity { file.hash, file.size, file.name } == identity; };

    // Tested before the held entries, so a withdrawn file is turned away even while an entry for
    // it still exists.
    if (std::any_of (withdrawn.begin(), withdrawn.end(), isWithdrawnFile))
        return HeldFile::withdrawn;

    for (const auto& entry : entries)
    {
        if (entry.slot == 0 && ! entry.viaHub && identityOf (entry.manifest) == identity)
        {
            // The caller's stream id is replaced by the held one: a file held on stream 3 and
            // offered on stream 9 comes back with 3. For the other results the manifest is left as
            // it came in.
            manifest = entry.manifest;
            return HeldFile::alreadyHeld;
        }
    }

    // Slot 0 is exempt from the peer limit, so refused here means that the total of 256 entries is
    // reached.
    return add (0, manifest, sender, false, false, origin) != 0 ? HeldFile::added : HeldFile::refused;
}

void FileAttachmentLedger::mirrorHubRow (std::uint32_t slot, const filetransfer::Manifest& manifest,
                                         const juce::String& sender, std::uint64_t origin)
{
    const std::lock_guard<std::mutex> lock (mutex);
    const auto identity = identityOf (manifest);

    // The stream id must match too: a file discarded on stream 4 stays out on stream 4, but is
    // listed again when the Hub shares it on stream 7.
    for (const auto& file : discarded)
        if (file.streamId == manifest.streamId && FileIdentity { file.hash, file.size, file.name } == identity)
            return;

    for (auto& entry : entries)
    {
        // An entry of the same identity that is not viaHub is passed over, so an own file and its
        // row in the Hub's list can stand side by side.
        if (! entry.viaHub || identityOf (entry.manifest) != identity)
            continue;

        // A row that repeats what is stored changes nothing, so mirroring the same list again does
        // not raise the revision.
        if (entry.slot != slot || entry.manifest.streamId != manifest.streamId || entry.sender != sender ||
            entry.originHandle != origin)
        {
            // Updated in place, so the id and the seen flag survive when the Hub moves the file to
            // another slot or stream.
            entry.slot = slot;
            entry.manifest = manifest;
            entry.sender = sender;
            entry.originHandle = origin;
            ++revision;
        }

        return;
    }

    // The total limit applies; the per-slot limit counts only a peer's own offers.
    add (slot, manifest, sender, false, true, origin);
}

std::size_t FileAttachmentLedger::entryCount()
{
    const std::lock_guard<std::mutex> lock (mutex);
    return entries.size();
}

std::vector<FileAttachmentLedger::Entry> FileAttachmentLedger::ownEntries()
{
    const std::lock_guard<std::mutex> lock (mutex);
    std::vector<Entry> own;
    std::copy_if (entries.begin(), entries.end(), std::back_inserter (own),
                  [] (const Entry& entry) { return entry.mine; });
    return own;
}

// Entries and generation are copied under one lock, so they belong together. The generation rises
// only in readFromState, which lets a caller tell a reload, after which entries have new ids, from
// ordinary changes.
std::pair<std::vector<FileAttachmentLedger::Entry>, std::uint64_t> FileAttachmentLedger::snapshot()
{
    const std::lock_guard<std::mutex> lock (mutex);
    return { entries, reloadGeneration };
}

std::optional<FileAttachmentLedger::Entry> FileAttachmentLedger::findById (std::int32_t id)
{
    const std::lock_guard<std::mutex> lock (mutex);
    const auto found =
        std::find_if (entries.begin(), entries.end(), [id] (const Entry& entry) { return entry.id == id; });

    if (found == entries.end())
        return std::nullopt;

    return *found;
}

// Returns false for an unknown id and leaves the revision as it was. The discarded and withdrawn
// lists are not touched.
bool FileAttachmentLedger::removeById (std::int32_t id)
{
    const std::lock_guard<std::mutex> lock (mutex);
    const auto found =
        std::find_if (entries.begin(), entries.end(), [id] (const Entry& entry) { return entry.id == id; });

    if (found == entries.end())
        return false;

    entries.erase (found);
    ++revision;
    return true;
}

// Writes only the list; the entry itself stays until it is removed separately.
void FileAttachmentLedger::recordDiscarded (const Entry& entry)
{
    const std::lock_guard<std::mutex> lock (mutex);
    discarded.push_back ({ entry.manifest.hash, entry.manifest.size, entry.manifest.name, entry.manifest.streamId });

    // Drops the oldest records from the front: with 257 records, the end minus 256 is the second
    // one, so just the first goes.
    if (discarded.size() > maxListedFiles)
        discarded.erase (discarded.begin(), discarded.end() - static_cast<std::ptrdiff_t> (maxListedFiles));
}

void FileAttachmentLedger::recordWithdrawn (const Entry& entry)
{
    const std::lock_guard<std::mutex> lock (mutex);
    const auto& manifest = entry.manifest;
    const auto known =
        std::any_of (withdrawn.begin(), withdrawn.end(),
                     [&manifest] (const WithdrawnFile& file) {
                         return file.hash == manifest.hash && file.size == manifest.size && file.name == manifest.name;
                     });

    // A repeated withdrawal adds no second record, which would push an older file off the limited
    // list. The known record keeps its place.
    if (known)
        return;

    withdrawn.push_back ({ manifest.hash, manifest.size, manifest.name });

    if (withdrawn.size() > maxListedFiles)
        withdrawn.erase (withdrawn.begin(), withdrawn.end() - static_cast<std::ptrdiff_t> (maxListedFiles));
}

// Afterwards mirrorHubRow and addHeldFile admit the listed files again. The revision rises even
// when both lists were empty.
int FileAttachmentLedger::clearDiscardedAndWithdrawn()
{
    const std::lock_guard<std::mutex> lock (mutex);
    const auto held = static_cast<int> (discarded.size() + withdrawn.size());
    discarded.clear();
    withdrawn.clear();
    ++revision;
    return held;
}

// Matches on all four values, the same test mirrorHubRow applies, so the file under another stream
// id does not count as discarded.
bool FileAttachmentLedger::isDiscarded (std::uint16_t streamId, std::uint64_t hash, std::int64_t size,
                                        const juce::String& name)
{
    const std::lock_guard<std::mutex> lock (mutex);
    return std::any_of (discarded.begin(), discarded.end(),
                        [&] (const DiscardedFile& file) {
                            return file.streamId == streamId && file.hash == hash && file.size == size &&
                                   file.name == name;
                        });
}

bool FileAttachmentLedger::isWithdrawn (std::uint64_t hash, std::int64_t size, const juce::String& name)
{
    const std::lock_guard<std::mutex> lock (mutex);
    return std::any_of (withdrawn.begin(), withdrawn.end(),
                        [&] (const WithdrawnFile& file)
                        { return file.hash == hash && file.size == size && file.name == name; });
}

void FileAttachmentLedger::markAllSeen()
{
    const std::lock_guard<std::mutex> lock (mutex);
    bool changed = false;

    for (auto& entry : entries)
    {
        // Read before the flag is set on the next line; the other way round, no change would ever
        // be noticed.
        changed = changed || ! entry.seen;
        entry.seen = true;
    }

    if (changed)
        ++revision;
}

std::map<int, std::set<std::uint16_t>> FileAttachmentLedger::streamsInUse()
{
    const std::lock_guard<std::mutex> lock (mutex);
    std::map<int, std::set<std::uint16_t>> streams;

    // A viaHub entry on slot 2, stream 7 refers to a Hub store and would otherwise be taken for
    // stream 7 of peer 2. A slot without other entries gets no key in the map.
    for (const auto& entry : entries)
        if (! entry.viaHub)
            streams[static_cast<int> (entry.slot)].insert (entry.manifest.streamId);

    return streams;
}

std::uint64_t FileAttachmentLedger::getRevision()
{
    const std::lock_guard<std::mutex> lock (mutex);
    return revision;
}

std::size_t FileAttachmentLedger::discardedCount()
{
    const std::lock_guard<std::mutex> lock (mutex);
    return discarded.size();
}

std::size_t FileAttachmentLedger::withdrawnCount()
{
    const std::lock_guard<std::mutex> lock (mutex);
    return withdrawn.size();
}

// Leaves out the id, which is given anew on loading, and the part count, which readFromState works
// out from the size. The existing children of the element are kept.
void FileAttachmentLedger::writeToState (juce::XmlElement& state)
{
    const std::lock_guard<std::mutex> lock (mutex);

    for (const auto& entry : entries)
    {
        auto* child = state.createNewChildElement (fileAttachmentTag);
        child->setAttribute ("slot", static_cast<int> (entry.slot));
        child->setAttribute ("streamId", static_cast<int> (entry.manifest.streamId));
        child->setAttribute ("size", int64Text (entry.manifest.size));
        child->setAttribute ("hash", hashText (entry.manifest.hash));
        child->setAttribute ("name", entry.manifest.name);
        child->setAttribute ("mine", entry.mine);
        child->setAttribute ("viaHub", entry.viaHub);
        child->setAttribute ("seen", entry.seen);

        // A missing attribute reads back as an empty string, so nothing is lost by leaving out an
        // empty sender.
        if (entry.sender.isNotEmpty())
            child->setAttribute ("sender", entry.sender);
    }

    for (const auto& file : discarded)
    {
        auto* child = state.createNewChildElement (discardedTag);
        child->setAttribute ("streamId", static_cast<int> (file.streamId));
        child->setAttribute ("size", int64Text (file.size));
        child->setAttribute ("hash", hashText (file.hash));
        child->setAttribute ("name", file.name);
    }

    for (const auto& file : withdrawn)
    {
        auto* child = state.createNewChildElement (withdrawnTag);
        child->setAttribute ("size", int64Text (file.size));
        child->setAttribute ("hash", hashText (file.hash));
        child->setAttribute ("name", file.name);
    }
}

// Holds the lock throughout, so no other thread sees a half-loaded list. Each record type has its
// own pass, so the order in which the types are mixed in the element does not matter.
void FileAttachmentLedger::readFromState (const juce::XmlElement& state)
{
    const std::lock_guard<std::mutex> lock (mutex);
    entries.clear();
    ++revision;
    // Rises even when the state holds no records, since the old entries are gone either way.
    ++reloadGeneration;

    for (auto* child : state.getChildIterator())
    {
        if (! stateattr::hasTag (*child, fileAttachmentTag))
            continue;

        // The defaults -1 and 0 lie outside the accepted ranges, so a record lacking either
        // attribute is skipped below.
        const auto slot = stateattr::readInt64 (*child, "slot", -1);
        const auto streamId = stateattr::readInt64 (*child, "streamId", 0);

        // Must come before the casts: stream id 65537 narrowed to 16 bits would pass as 1.
        if (slot < 0 || slot > highestSlot || streamId < 1 || streamId > highestStreamId)
            continue;

        filetransfer::Manifest manifest;
        manifest.streamId = static_cast<std::uint16_t> (streamId);
        manifest.size = stateattr::readInt64 (*child, "size", 0);
        manifest.parts = filetransfer::partCountForSize (manifest.size);
        manifest.hash = stateattr::readHash (*child, "hash");
        manifest.name = savedName (*child);

        if (! manifest.isValid())
            continue;

        const auto viaHub = child->getBoolAttribute ("viaHub", false);
        // Without a saved flag, a file in the own store counts as the user's own and one on
        // another slot does not.
        const auto mine = child->getBoolAttribute ("mine", slot == 0);
        const auto sender = child->getStringAttribute ("sender").substring (0, maxSenderChars);

        // The limits apply to saved records too. Only after a successful add is the last entry the
        // new one; after a refusal, back() would be an earlier entry or, in an empty list,
        // invalid. Origin handles are not saved, hence 0.
        if (add (static_cast<std::uint32_t> (slot), manifest, sender, mine, viaHub, 0) != 0)
            entries.back().seen = child->getBoolAttribute ("seen", true);
    }

    discarded.clear();

    for (auto* child : state.getChildIterator())
    {
        if (! stateattr::hasTag (*child, discardedTag))
            continue;

        // Counts accepted records only, so skipped ones take no room. With more than 256 usable
        // records the first 256 are kept.
        if (discarded.size() >= maxListedFiles)
            break;

        const auto streamId = stateattr::readInt64 (*child, "streamId", 0);
        const auto size = stateattr::readInt64 (*child, "size", 0);
        const auto name = savedName (*child);

        // savedName gives an empty string when no name was saved, and such a record is dropped
        // rather than kept under an invented name.
        if (streamId < 1 || streamId > highestStreamId || size <= 0 || name.isEmpty())
            continue;

        discarded.push_back (
            { stateattr::readHash (*child, "hash"), size, name, static_cast<std::uint16_t> (streamId) });
    }

    withdrawn.clear();

    for (auto* child : state.getChildIterator())
    {
        if (! stateattr::hasTag (*child, withdrawnTag))
            continue;

        if (withdrawn.size() >= maxListedFiles)
            break;

        const auto size = stateattr::readInt64 (*child, "size", 0);
        const auto name = savedName (*child);

        // No stream id is asked for here, because a withdrawn file is recognised by hash, size and
        // name alone.
        if (size <= 0 || name.isEmpty())
            continue;

        withdrawn.push_back ({ stateattr::readHash (*child, "hash"), size, name });
    }
}

} // namespace kestrove::rewrite::engine
