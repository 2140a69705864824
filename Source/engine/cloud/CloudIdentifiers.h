#pragma once

#include "engine/cloud/CloudRecords.h"

#include <juce_core/juce_core.h>

#include <cstdint>

namespace kestrove::rewrite::engine
{

/** 2^53 - 1: the largest integer every JSON reader keeps exactly. */
constexpr std::int64_t maxSafeJsonInteger = 9007199254740991LL;

/** Exactly 16 lower-case hex digits, zero-padded. */
juce::String toHex64 (std::uint64_t value);

/** An optional "0x"/"0X", then at most the first 16 characters as hex digits of either case, most
    significant first; a character that is no hex digit among them gives 0, later characters are ignored. */
std::uint64_t parseHex64 (const juce::String& text);

/** Exactly `length` characters, each one of "0123456789abcdef". */
bool isLowerHex (const juce::String& text, int length);

/** 64 lower-case hex digits. */
bool isSha256Hex (const juce::String& text);

/** 1..16 decimal digits without a leading zero whose value lies in 1..2^53 - 1. */
bool isCanonicalAccountId (const juce::String& text);

/** SHA-256 (64 lower-case hex) of scope, streamId, streamType, tickStart, tickEnd and toHex64 of the hash
    joined by line feeds. The key's peer is not part of it, so one chunk has one id on every computer. */
juce::String chunkIdentityDigest (const juce::String& scope, const Chunk::Key& key, std::uint64_t contentHash);

/** SHA-256 (64 lower-case hex) naming one contributor lane: the entry's project (else the fallback scope),
    account, epoch, streamId and streamType joined by line feeds. */
juce::String cloudLaneIdentity (const juce::String& fallbackScope, const CloudChunkEntry& entry);

/** apiBase + "/v1/projects/" + the escaped project id, or + "/v1/sessions/" + the escaped legacy session id
    when no project is bound. Escaping keeps ASCII letters, digits and "_-.~()" and percent-encodes every
    other UTF-8 byte in upper-case hex. */
juce::String cloudScopeUrl (const CloudConfig& config);

/** The project id, else "legacy:" + the legacy session id: the group of a library row. */
juce::String libraryRowKey (const CloudChunkEntry& entry);

/** JSON null without a grant, else {"kind", "grantId", "originalContributor": null, "assertedBy"}. */
juce::var uploadAuthorityToVar (const CloudChunkEntry& entry);

/** Whether an upload-context or attempt reply object belongs to the configured account and project: an
    integer "uploadAttemptVersion" of 1, an integer "accountId" equal to the configuration's canonical one and
    the configured "projectId". */
bool matchesUploadContext (const juce::var& object, const CloudConfig& config);

/** Whether the attempt may be sent or believed for this configuration: well-formed ids and progress, this
    computer's own non-silence, non-file chunk of a plausible size, and a placement id derived from the
    configured epoch. */
bool isValidAttemptIdentity (const CloudConfig& config, const CloudUploadAttemptProtocol::Identity& identity);

} // namespace kestrove::rewrite::engine
