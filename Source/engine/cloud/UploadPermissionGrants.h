#pragma once

#include "engine/chunks/Chunk.h"

#include <juce_core/juce_core.h>

#include <cstdint>
#include <map>

namespace kestrove::rewrite::engine
{

/** Lower-case SHA-256 hex of "peer:streamId:streamType:tickStart:tickEnd:hash:wireBytes" (numbers in decimal,
    the hash as 16 lower-case hex digits): one id per recording version, so two versions of a key differ. */
juce::String cloudRecordingId (const Chunk::Key& key, std::uint64_t hash, std::int64_t wireBytes);

/** One upload permission saved for a recording version. */
struct UploadPermissionGrant
{
    juce::String id;
    juce::String assertedBy;
    juce::String projectId;
    juce::String epochId;
    juce::String grantId;
    Chunk::Key key;
    std::uint64_t hash = 0;
    std::int64_t wireBytes = 0;
};

namespace upload_grants
{
constexpr const char* fileName = "cloud-upload-permissions.json";
constexpr const char* authorityKind = "permission-grant-v1";
constexpr std::int64_t maxFileBytes = 8388608;
constexpr int maxGrants = 16384;
constexpr int maxAssertedByChars = 96;
} // namespace upload_grants

/** Reads the folder's saved upload permissions, read-only. True with no grants when the file does not exist.
    False, with no grants at all, when the file is anything but a readable JSON object of version 1 with at most
    16384 grants, or when any one grant breaks a rule (a capture row, a positive wireBytes, the id and grantId
    its fields derive, an asserting account of 1..96 characters, a project and an epoch, the authority kind, an
    original contributor that is present and null) or repeats an earlier id: one bad grant discards them all,
    since the file can then no longer be trusted. Never follows a symbolic link; any thread. */
bool readUploadPermissionGrants (const juce::File& folder, std::map<juce::String, UploadPermissionGrant>& grants);

} // namespace kestrove::rewrite::engine
