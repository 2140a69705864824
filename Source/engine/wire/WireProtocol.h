#pragma once

#include "engine/chunks/ChunkMessage.h"
#include "engine/chunks/ChunkStore.h"
#include "engine/chunks/FileTransferManifest.h"
#include "engine/timeline/TempoMap.h"
#include "engine/timeline/TempoPolicy.h"
#include "engine/wire/WireFields.h"

#include <juce_core/juce_core.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace kestrove::rewrite::engine
{

/** The binary peer protocol: one message per data-channel message, [u8 type 1..26][u8 version 2] and then
    little-endian fields. Every reader checks both header bytes, reads through a bounded stream and refuses
    a message that breaks any bound of its type; a refused message is dropped by the caller without a reply.
    The chunk-carrying types 1, 10 and 22 are written and read by the chunk message functions. */
namespace WireProtocol
{
/** Largest message the data channel carries, in either direction. */
constexpr std::size_t maxMessageBytes = 262144;
/** Lossless chunk messages and chunk parts stay at or under this. */
constexpr std::size_t maxLosslessMessageBytes = 261632;

constexpr std::size_t keyBytes = 15;
constexpr std::size_t indexEntryBytes = 23;
constexpr std::uint32_t maxIndexOfferEntries = 65536;
/** What one offer of this instance carries at most. */
constexpr std::uint32_t offerBatchEntries = 1024;
constexpr std::uint32_t maxRequestKeys = 65536;

constexpr std::size_t chunkPartHeaderBytes = 41;
constexpr std::size_t chunkPartBytes = maxLosslessMessageBytes - chunkPartHeaderBytes; // 261591
constexpr std::uint16_t maxPartCount = 128;
constexpr std::uint32_t maxPartTotalBytes = 8388608;

/** The text's UTF-8 after cutting it to maxChars whole characters and then to at most maxBytes bytes, never
    inside a character. */
std::string cutUtf8 (const juce::String& text, int maxChars, std::size_t maxBytes);

/** Number of characters of well-formed UTF-8, or -1 when the bytes are not (overlong forms, surrogates, code
    points above U+10FFFF, stray or cut-off bytes). */
int countUtf8Characters (const std::uint8_t* data, std::size_t numBytes) noexcept;

//==============================================================================
// 2 HELLO

constexpr std::uint16_t maxHelloNameBytes = 256;
constexpr int maxHelloNameChars = 64;
constexpr std::uint16_t maxHelloVersionBytes = 64;
constexpr std::uint32_t helloFlagLossless = 1u;

struct Hello
{
    juce::String name;
    /** Empty when the version block was malformed or not valid UTF-8. */
    juce::String clientVersion;
    bool losslessCapable = false;
};

juce::MemoryBlock encodeHello (const juce::String& displayName, const juce::String& clientVersion,
                               bool losslessCapable);
/** False only when the name block is malformed; a bad version block reads as an empty version and no flags. */
bool decodeHello (const void* data, std::size_t numBytes, Hello& out);

//==============================================================================
// 3 TRANSPORT

struct TransportState
{
    float position = 0.0f;
    bool playing = false;
    /** Rounded to 0.01 bpm; 0 when unknown. */
    float tempo = 0.0f;
};

/** The tempo as the protocol carries it: round(bpm * 100) / 100 when known, finite and within 1..1000, else 0. */
float wireTempo (double bpm, bool known) noexcept;

juce::MemoryBlock encodeTransport (double ppqPosition, bool playing, double bpm, bool tempoKnown);
bool decodeTransport (const void* data, std::size_t numBytes, TransportState& out);

//==============================================================================
// 4 INDEX_OFFER and 5 CHUNK_REQUEST

juce::MemoryBlock encodeIndexOffer (const ChunkStore::IndexEntry* entries, std::size_t count);
/** Every key must be valid; one bad key refuses the whole offer. */
bool decodeIndexOffer (const void* data, std::size_t numBytes, std::vector<ChunkStore::IndexEntry>& out);

/** The keys as given (the caller names them as the receiver does: peer 0). */
juce::MemoryBlock encodeChunkRequest (const std::vector<Chunk::Key>& keys);
bool decodeChunkRequest (const void* data, std::size_t numBytes, std::vector<Chunk::Key>& out);

//==============================================================================
// 6 PING, 7 PONG (written by encodeU64Message)

/** A PONG echo further in the past than this gives no round-trip sample. */
constexpr std::int64_t maxRoundTripMs = 59999;

bool decodeTimestamp (MessageType expected, const void* data, std::size_t numBytes, std::uint64_t& out);

//==============================================================================
// 8 CHAT

constexpr std::int32_t minChatBar = -1;
constexpr std::int32_t maxChatBar = 100000;
constexpr int maxChatChars = 200;
constexpr std::uint16_t maxChatBytes = 800;

struct Chat
{
    std::int32_t bar = -1;
    juce::String text;
};

std::int32_t clampChatBar (std::int32_t bar) noexcept;
juce::MemoryBlock encodeChat (std::int32_t bar, const juce::String& text);
bool decodeChat (const void* data, std::size_t numBytes, Chat& out);

//==============================================================================
// 9 TAKE_FLAG

juce::MemoryBlock encodeTakeFlag (const Chunk::Key& key, bool flagged);
bool decodeTakeFlag (const void* data, std::size_t numBytes, Chunk::Key& key, bool& flagged);

//==============================================================================
// 11 STREAM_DIRECTORY

constexpr std::uint32_t maxDirectoryStreams = 64;
constexpr std::uint16_t maxStreamNameBytes = 256;
constexpr int maxStreamNameChars = 64;

struct StreamDirectoryRow
{
    std::uint16_t streamId = 0;
    std::uint8_t streamType = 0;
    juce::String name;
};

/** Empty when there are no rows: nothing is sent then. */
juce::MemoryBlock encodeStreamDirectory (const std::vector<StreamDirectoryRow>& rows);
bool decodeStreamDirectory (const void* data, std::size_t numBytes, std::vector<StreamDirectoryRow>& out);

//==============================================================================
// 12 ANNOTATION

constexpr std::uint8_t annotationStroke = 0;
constexpr std::uint8_t annotationErase = 1;
constexpr std::uint8_t annotationClear = 2;
constexpr std::uint16_t maxAnnotationPoints = 512;
/** A point may sit anywhere up to beat 1,000,000 (in ticks: 960,000,000, exact in a float and inside the 32-bit
    tick range of the chunk keys). */
constexpr float maxAnnotationBeat = 1000000.0f;
constexpr float maxAnnotationTick = maxAnnotationBeat * 960.0f;

struct AnnotationPoint
{
    /** On the timeline, in ticks. */
    float position = 0.0f;
    /** 0 this instance's own lane, 1..5 a peer slot's lane. */
    std::int32_t owner = 0;
    std::uint16_t streamId = 0;
    std::uint8_t streamType = 0;
    /** 0..1 from the lane's top. */
    float y = 0.0f;
};

struct AnnotationMsg
{
    std::uint8_t kind = annotationStroke;
    std::int32_t id = 0;
    std::vector<AnnotationPoint> points;
};

/** The message for one receiver: lane owners are written relative to it (0 the sender's own lane, 1 the
    receiver's own lane, 2 any other). At most 512 points; y clamped to 0..1. */
juce::MemoryBlock encodeAnnotation (const AnnotationMsg& message, std::uint32_t receiverSlot);
/** Owner 0 becomes the sending slot and 1 this instance's lane (0); a point on any other lane refuses the
    whole message. */
bool decodeAnnotation (const void* data, std::size_t numBytes, std::uint32_t senderSlot, AnnotationMsg& out);

//==============================================================================
// 13 FILE_OFFER

/** The name goes through sanitiseFileName and is cut to 255 bytes. */
juce::MemoryBlock encodeFileOffer (const filetransfer::Manifest& manifest);
bool decodeFileOffer (const void* data, std::size_t numBytes, filetransfer::Manifest& out);

//==============================================================================
// 14 TEMPO_MAP

constexpr std::uint32_t maxTempoPoints = 4096;
constexpr std::uint64_t maxTempoTick = 2147483647;

/** The first 4096 points; an empty map is sent too. */
juce::MemoryBlock encodeTempoMap (const std::vector<TempoPoint>& points);
/** Refuses the map on one bad point; then clamps every bpm to 20..300, sorts by tick (stable), keeps the last
    point of equal ticks and drops points within 0.001 bpm of the previous kept one. */
bool decodeTempoMap (const void* data, std::size_t numBytes, std::vector<TempoPoint>& out);

//==============================================================================
// 15 TEMPO_AUTHORITY

constexpr std::uint32_t maxTempoAuthorityNameBytes = 256;
constexpr int maxTempoAuthorityNameChars = 64;

juce::MemoryBlock encodeTempoAuthority (const TempoPolicy& policy);
/** A malformed name block leaves the name empty and epochMine false; the policy still counts. */
bool decodeTempoAuthority (const void* data, std::size_t numBytes, TempoPolicy& out);

//==============================================================================
// 16 SESSION_CONFIG

enum class SessionWireCodec : std::uint8_t
{
    opus = 0,
    flac = 1
};

constexpr double minChunkBeats = 0.25;
constexpr double maxChunkBeats = 8.0;

struct SessionConfig
{
    double chunkBeats = 1.0;
    std::uint32_t revision = 0;
    SessionWireCodec codec = SessionWireCodec::opus;
};

/** Non-finite or below 0.25 reads 0.25, above 8 reads 8. */
double clampChunkBeats (double beats) noexcept;
juce::MemoryBlock encodeSessionConfig (const SessionConfig& config);
bool decodeSessionConfig (const void* data, std::size_t numBytes, SessionConfig& out);

//==============================================================================
// 19 RESYNC_REQUEST, 24 SESSION_BYE, 25 FRIEND_REFRESH: the header alone.

juce::MemoryBlock encodeEmpty (MessageType type);
bool isEmptyMessage (MessageType expected, const void* data, std::size_t numBytes) noexcept;

//==============================================================================
// 20 CLOUD_PROJECT and 26 CLOUD_ENROLLMENT

constexpr std::uint16_t maxProjectIdBytes = 64;
constexpr std::uint16_t minCapabilityTokenBytes = 8;
constexpr std::uint16_t maxCapabilityTokenBytes = 512;

/** The first 64 bytes of the id. */
juce::MemoryBlock encodeCloudProject (const juce::String& projectId);
bool decodeCloudProject (const void* data, std::size_t numBytes, juce::String& projectId);

struct CloudEnrollment
{
    juce::String projectId;
    juce::String capabilityToken;
};

/** Empty when the id or the token could not go out whole within their bounds. */
juce::MemoryBlock encodeCloudEnrollment (const juce::String& projectId, const juce::String& capabilityToken);
bool decodeCloudEnrollment (const void* data, std::size_t numBytes, CloudEnrollment& out);

//==============================================================================
// 21 FRIEND_OFFER

constexpr std::uint16_t maxOfferTokenBytes = 512;
constexpr int maxOfferTokenChars = 128;
constexpr std::uint16_t maxOfferNameBytes = 256;

struct FriendOffer
{
    juce::String token;
    juce::String senderName;
};

juce::MemoryBlock encodeFriendOffer (const juce::String& token, const juce::String& senderName);
bool decodeFriendOffer (const void* data, std::size_t numBytes, FriendOffer& out);

//==============================================================================
// 23 CHUNK_PART

/** One part as read; bytes points into the message. */
struct ChunkPart
{
    Chunk::Key key;
    std::uint64_t contentHash = 0;
    /** The frame field as sent (above 1500 a sample count). */
    std::uint32_t frameField = 0;
    std::uint16_t index = 0;
    std::uint16_t count = 0;
    std::uint32_t total = 0;
    std::uint32_t size = 0;
    const std::uint8_t* bytes = nullptr;
};

/** Number of parts a payload is cut into. */
std::size_t partCountFor (std::size_t payloadBytes) noexcept;

/** The parts of a whole payload in index order; empty when it is 0 or more than 8388608 bytes. */
std::vector<juce::MemoryBlock> encodeChunkParts (const Chunk::Key& key, std::uint64_t contentHash,
                                                 std::uint32_t frameField, const juce::MemoryBlock& payload);
bool decodeChunkPart (const void* data, std::size_t numBytes, ChunkPart& out);

//==============================================================================
// Receive limits: at most max messages of a type per window per slot, counted before any decoding.

enum class ReceivePolicyKind : std::uint8_t
{
    unlimited,
    limited,
    dropped
};

struct ReceivePolicy
{
    std::uint8_t type = 0;
    ReceivePolicyKind kind = ReceivePolicyKind::dropped;
    std::int32_t maxMessages = 0;
    std::int64_t windowMs = 0;
};

/** The policy row of a type byte; null for a type outside the table (0, 27..255). */
const ReceivePolicy* receivePolicyFor (std::uint8_t type) noexcept;

/** The chunk types that an exchange engine takes: 1, 4, 5, 9, 10, 19, 22, 23. */
bool isChunkExchangeType (std::uint8_t type) noexcept;

/** The per-type windows of one peer slot. Used by one receiving thread. */
class ReceiveLimiter
{
public:
    /** False when the message is to be dropped: empty, a type outside the table, a retired type, or over its
        type's limit in the current window. An admitted message of a limited type is counted. */
    bool admit (const void* data, std::size_t numBytes, std::int64_t nowMs) noexcept;

private:
    struct Window
    {
        std::int64_t startMs = 0;
        std::int32_t count = 0;
    };

    std::array<Window, highestType + 1> windows {};
};

} // namespace WireProtocol
} // namespace kestrove::rewrite::engine
