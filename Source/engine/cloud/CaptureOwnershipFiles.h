#pragma once

#include "engine/chunks/Chunk.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <functional>

namespace kestrove::rewrite::engine
{

/** One recording version captured on this computer: the key of the own stream (peer 0) and its content hash.
    Ordered by key, then by hash; two versions of one key are two records. */
struct CaptureRecord
{
    Chunk::Key key;
    std::uint64_t hash = 0;

    bool operator<(const CaptureRecord& other) const noexcept;
    bool operator== (const CaptureRecord& other) const noexcept;
};

/** What a project folder's side files say about who captured its recordings. */
struct CaptureProvenance
{
    /** The folder was examined (always true for a summary). */
    bool read = false;
    /** The folder is a copy of another cache folder. */
    bool copiedSource = false;
    /** Some record of who captured the recordings exists, valid or not. */
    bool attributionEvidence = false;
    /** Some of that record is unreadable, malformed, inconsistent or beyond the scan limits. */
    bool evidenceCorrupt = false;
};

namespace ownership_files
{
constexpr const char* ownershipPrefix = "cloud-capture-";
constexpr const char* ownershipSuffix = ".json";
constexpr const char* markerName = "cloud-provenance.json";
constexpr const char* inventoryName = "capture-source-inventory.json";

constexpr int maxJsonDepth = 16;
constexpr std::int64_t maxSideFileBytes = 8192;
constexpr std::int64_t ownershipWriteCapBytes = 16777216;
constexpr std::int64_t ownershipReadCapBytes = 67108864;
constexpr int maxScannedOwnershipFiles = 256;
constexpr std::int64_t maxScannedOwnershipBytes = 16777216;
constexpr int maxScannedAccountIdChars = 96;
constexpr std::int64_t maxTick = 2147483647;
constexpr std::int64_t maxStreamId = 65535;

/** "cloud-capture-" + the lower-case SHA-256 hex of the account id's UTF-8 bytes + ".json". */
juce::String ownershipFileName (const juce::String& accountId);
} // namespace ownership_files

/** The guarded reader every side file goes through: a regular file that is no symbolic link, of 1..maxBytes
    bytes, without NUL, valid UTF-8, nested at most 16 deep. A void value when any guard fails or the text does
    not parse. bytesRead (optional) receives the number of bytes read. Never throws; any thread. */
juce::var readJsonFileCapped (const juce::File& file, std::int64_t maxBytes, std::int64_t* bytesRead = nullptr);

/** Strict reading of one capture row: JSON integers in range (streamId 0..65535, streamType 0..1, tickStart
    at least 0, tickEnd above it and at most 2147483647) and a hash of exactly 16 hex digits. True only when
    the row is a real recording: its hash neither 0 nor the silence-marker hash. */
bool parseCaptureRecord (const juce::var& row, CaptureRecord& record);

/** The summary of one project folder from its source inventory, its ownership files (at most 256 and
    16777216 bytes in all are read; beyond that the folder counts as evidenced and corrupt) and its marker.
    Reads only, takes no lock, follows no symbolic link. */
CaptureProvenance readCaptureProvenance (const juce::File& folder);

/** Receives one element of the "captures" array of an ownership file whose account id is sound and names the
    file, with that account id. The element is as read: its shape is the receiver's to check. */
using CaptureRowVisitor = std::function<void (const juce::var& row, const juce::String& accountId)>;

/** readCaptureProvenance that also hands every capture row of the ownership files it reads to onRow, in the same
    bounded pass. The rows handed are all the folder records only when the summary is not corrupt. */
CaptureProvenance readCaptureProvenanceWithRows (const juce::File& folder, const CaptureRowVisitor& onRow);

} // namespace kestrove::rewrite::engine
