/*
 * Loads a folder's saved upload permissions into a map keyed by recording id, taking the file as a
 * whole or not at all. Each element is parsed as a capture row; its id is then recomputed from the
 * key, hash and size, and its grantId from the account, project, epoch and that id. A stored text
 * that disagrees with the fields beside it rejects the file.
 */
#include "engine/cloud/UploadPermissionGrants.h"

#include "engine/cloud/CaptureOwnershipFiles.h"
#include "engine/cloud/CloudIdentifiers.h"
#include "engine/cloud/CloudJsonValues.h"

#include <sys/stat.h>

namespace kestrove::rewrite::engine
{
namespace
{
juce::String sha256Hex (const juce::String& text)
{
    const auto utf8 = text.toStdString();
    return juce::SHA256 (utf8.data(), utf8.size()).toHexString();
}

/** Any directory entry at the path, a dangling symbolic link included. */
bool entryExists (const juce::File& file)
{
    struct stat info
    {
    };
    return ::lstat (file.getFullPathName().toRawUTF8(), &info) == 0;
}

// A member that is missing or not a text reads as empty, which the checks in readGrant then
// refuse.
juce::String textMember (const juce::var& object, const char* name)
{
    const auto& value = object[name];
    return value.isString() ? value.toString() : juce::String();
}

bool readGrant (const juce::var& element, UploadPermissionGrant& grant)
{
    using namespace upload_grants;
    auto* object = element.getDynamicObject();
    if (object == nullptr)
        return false;

    CaptureRecord record;
    if (! parseCaptureRecord (element, record))
        return false;
    const auto& wireBytes = element["wireBytes"];
    if (! isJsonInteger (wireBytes) || (juce::int64) wireBytes < 1)
        return false;

    grant.key = record.key;
    grant.hash = record.hash;
    grant.wireBytes = (juce::int64) wireBytes;
    grant.id = textMember (element, "id");
    grant.assertedBy = textMember (element, "assertedBy");
    grant.projectId = textMember (element, "projectId");
    grant.epochId = textMember (element, "epochId");
    grant.grantId = textMember (element, "grantId");

    // JSON null parses to a void value, as a missing member does: presence is asked of the object itself.
    const auto contributor = juce::Identifier ("originalContributor");
    // The id is checked first, so the grantId is derived from an id already known to fit the row.
    // An account of 96 characters passes and one of 97 fails.
    return grant.id == cloudRecordingId (grant.key, grant.hash, grant.wireBytes) && grant.assertedBy.isNotEmpty() &&
           grant.assertedBy.length() <= maxAssertedByChars && grant.projectId.isNotEmpty() &&
           grant.epochId.isNotEmpty() &&
           grant.grantId ==
               sha256Hex (grant.assertedBy + "\n" + grant.projectId + "\n" + grant.epochId + "\n" + grant.id) &&
           textMember (element, "authority") == authorityKind && object->hasProperty (contributor) &&
           object->getProperty (contributor).isVoid();
}
} // namespace

juce::String cloudRecordingId (const Chunk::Key& key, std::uint64_t hash, std::int64_t wireBytes)
{
    // Peer 0, stream 2, type 1, ticks 0 to 960, hash 0xab and 500 bytes give
    // "0:2:1:0:960:00000000000000ab:500" before hashing.
    const auto text = juce::String (key.peer) + ":" + juce::String (key.streamId) + ":" +
                      juce::String (key.streamType) + ":" + juce::String (key.tickStart) + ":" +
                      juce::String (key.tickEnd) + ":" + toHex64 (hash) + ":" + juce::String (wireBytes);
    return sha256Hex (text);
}

bool readUploadPermissionGrants (const juce::File& folder, std::map<juce::String, UploadPermissionGrant>& grants)
{
    grants.clear();
    const auto file = folder.getChildFile (upload_grants::fileName);
    // Only a path without an entry means "no permissions"; a dangling link goes on to the read and
    // the version check.
    if (! entryExists (file))
        return true;

    const auto root = readJsonFileCapped (file, upload_grants::maxFileBytes);
    const auto& version = root["version"];
    const auto* elements = root["grants"].getArray();
    if (! isJsonInteger (version) || (juce::int64) version != 1 || elements == nullptr ||
        elements->size() > upload_grants::maxGrants)
        return false;

    for (const auto& element : *elements)
    {
        UploadPermissionGrant grant;
        if (! readGrant (element, grant) || grants.count (grant.id) != 0)
        {
            grants.clear();
            return false;
        }
        // Copied first, because the map key and the stored grant each need the id.
        auto id = grant.id;
        grants.emplace (std::move (id), std::move (grant));
    }
    return true;
}

} // namespace kestrove::rewrite::engine
