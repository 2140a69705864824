#pragma once

#include "engine/chunks/FileTransferManifest.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <tuple>
#include <vector>

namespace kestrove::rewrite::engine
{

/** The files this instance knows to be shared in the session, each with the store that holds its parts, plus
    the files the user discarded from the Hub's list and the files the Hub stopped sharing. Saved with the host
    state.

    The mutex is a leaf lock: nothing else is taken while it is held. Every operation takes it itself, except
    add, whose callers check and add in one critical section and therefore hold it already. */
class FileAttachmentLedger
{
public:
    static constexpr std::size_t maxEntries = 256;
    static constexpr int maxEntriesPerPeerSlot = 32;
    static constexpr std::size_t maxListedFiles = 256;
    static constexpr int maxSenderChars = 64;

    struct Entry
    {
        /** Counts from 1 and is never reused while the instance lives. */
        std::int32_t id = 0;
        /** The store that holds the parts: 0 own, 1..5 a peer slot (for a viaHub entry: the Hub's stores). */
        std::uint32_t slot = 0;
        filetransfer::Manifest manifest;
        juce::String sender;
        bool mine = false;
        bool viaHub = false;
        /** Registry handle of the track instance that handed the file to the Hub; never saved. */
        std::uint64_t originHandle = 0;
        bool seen = false;
    };

    struct DiscardedFile
    {
        std::uint64_t hash = 0;
        std::int64_t size = 0;
        juce::String name;
        std::uint16_t streamId = 0;
    };

    struct WithdrawnFile
    {
        std::uint64_t hash = 0;
        std::int64_t size = 0;
        juce::String name;
    };

    /** A file's identity by content: (hash, size, name). */
    using FileIdentity = std::tuple<std::uint64_t, std::int64_t, juce::String>;

    std::mutex& getMutex() noexcept { return mutex; }

    /** The caller holds the mutex. Refuses (0) when 256 entries exist, or, for a peer slot's own offer (slot not
        0, not viaHub), when that slot already has 32 such entries; otherwise appends an unseen entry. */
    std::int32_t add (std::uint32_t slot, const filetransfer::Manifest& manifest, const juce::String& sender, bool mine,
                      bool viaHub, std::uint64_t originHandle);

    /** The caller holds the mutex. The peer on `slot` has offered a file on this stream id (not via the Hub). */
    bool hasPeerOffer (std::uint32_t slot, std::uint16_t streamId) const;

    /** What addHeldFile did. */
    enum class HeldFile
    {
        added,
        alreadyHeld,
        withdrawn,
        refused
    };

    /** On the Hub: the manifest of the file this instance holds (slot 0, not viaHub) with that identity. */
    std::optional<filetransfer::Manifest> findHeldFile (const FileIdentity& identity);
    /** On the Hub, in one critical section: a file the Hub's user withdrew is refused; a file already held
        answers with the held manifest; otherwise the file is added as held for the track instance `origin`.
        manifest carries the new stream id in and the manifest the Hub holds the file under out. */
    HeldFile addHeldFile (filetransfer::Manifest& manifest, const juce::String& sender, std::uint64_t origin);
    /** On a track instance, in one critical section: a row of the Hub's list the user discarded stays out; the
        viaHub entry of the same identity follows the row; any other row is added as viaHub. */
    void mirrorHubRow (std::uint32_t slot, const filetransfer::Manifest& manifest, const juce::String& sender,
                       std::uint64_t origin);
    std::size_t entryCount();

    /** Removes the files this instance held for track instances while it was the Hub. */
    int prune();
    /** Removes every viaHub entry whose identity is not in the set. */
    int retainHubEntries (const std::set<FileIdentity>& keep);
    /** Removes the files the peer on slot 1..5 offered (not the viaHub entries, whose slot names a store of the
        Hub), once that lane is gone: its parts went with it, and the next person seated on the slot numbers
        their file streams from 1 again, so its entries would take their offers for known ones. */
    int forgetPeerOffers (std::uint32_t slot);

    std::vector<Entry> ownEntries();
    /** All entries together with the reload generation. */
    std::pair<std::vector<Entry>, std::uint64_t> snapshot();
    std::optional<Entry> findById (std::int32_t id);
    bool removeById (std::int32_t id);

    void recordDiscarded (const Entry& entry);
    void recordWithdrawn (const Entry& entry);
    /** Empties both lists; returns how many records they held. */
    int clearDiscardedAndWithdrawn();
    bool isDiscarded (std::uint16_t streamId, std::uint64_t hash, std::int64_t size, const juce::String& name);
    bool isWithdrawn (std::uint64_t hash, std::int64_t size, const juce::String& name);
    void markAllSeen();

    /** For every slot that has one, the stream ids of its entries that are not viaHub: the file streams whose
        parts the stores keep. */
    std::map<int, std::set<std::uint16_t>> streamsInUse();

    std::uint64_t getRevision();
    std::size_t discardedCount();
    std::size_t withdrawnCount();

    /** Appends the "FileAttachment", "FileAttachmentDiscarded" and "FileAttachmentWithdrawn" children. */
    void writeToState (juce::XmlElement& state);
    /** Replaces the entries and both lists by the children of the element, skipping invalid records one by
        one; ids keep counting on. */
    void readFromState (const juce::XmlElement& state);

private:
    std::mutex mutex;
    std::vector<Entry> entries;
    std::vector<DiscardedFile> discarded;
    std::vector<WithdrawnFile> withdrawn;
    std::int32_t nextId = 0;
    std::uint64_t revision = 0;
    std::uint64_t reloadGeneration = 0;
};

} // namespace kestrove::rewrite::engine
