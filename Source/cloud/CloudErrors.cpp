/*
 * Turns cloud error codes into sentences for the user and sorts them into refused credentials,
 * worth retrying, and the rest. cloudErrorMessage searches the table first and falls back on the
 * status and isRetryableCloudError, which in turn rules out the codes of isCloudAuthError. Nothing
 * here keeps state, so the same code and status give the same answer each time.
 */
#include "cloud/CloudErrors.h"

#include <initializer_list>

namespace kestrove::rewrite
{
namespace
{
// The list member only points at its array. In errorRows the arrays live as long as the table
// because the rows are aggregates initialised in place; giving this struct a constructor that
// takes the list would leave the pointers dangling.
struct ErrorRow
{
    std::initializer_list<const char*> codes;
    const char* sentence;
};

// First match wins; the order is part of the meaning ("http_404" must never reach the status rule).
const ErrorRow errorRows[] = {
    { { "token_invalid", "token_expired", "unauthorized", "http_401" }, "Sign in again to use your cloud audio." },
    { { "project_forbidden", "session_forbidden", "placement_forbidden", "http_403" },
      "You are not a member of that project any more." },
    { { "project_tombstoned", "not_found", "http_404", "http_410" },
      "That project or recording is no longer available. Your personal library may still contain your audio." },
    { { "invite_invalid" }, "That invite code did not work. Check you pasted all of it." },
    { { "invite_expired" }, "That invite has expired. Ask them for a new one." },
    { { "invite_exhausted" }, "That invite was already used. Ask them for a new one." },
    { { "invite_pending" }, "They already have an invite to this project waiting." },
    { { "invite_limit" }, "Too many invites are waiting. Cancel one before sending another." },
    { { "invite_cap" }, "You already have an invite waiting for them, or too many waiting." },
    { { "blocked" }, "You cannot invite this person." },
    { { "placement_cap" }, "This project is full. Remove takes or delete the project." },
    { { "friend_required", "not_friends" }, "You can only invite friends. Add them as a friend first." },
    { { "storage_quota_exceeded" },
      "Your cloud storage is full, so this recording stayed on your computer. Remove "
      "something from your library to make room." },
    { { "blob_size_conflict" },
      "That recording does not match the copy the cloud already holds. It stayed on your computer." },
    { { "blob_import_pending" },
      "The cloud is still moving this recording into your library. Try again in a few minutes." },
    { { "legacy_import_pending" }, "Older recordings are still being moved into members' libraries. Try again later." },
    { { "placement_version_unavailable", "placement_writes_unavailable" },
      "The cloud does not offer the audio library yet. Recording and backup still work." },
    { { "placement_conflict" },
      "That recording was already saved with a different description. Retry once; if it repeats, ask for help." },
    { { "selection_conflict", "http_409" },
      "The saved selection changed elsewhere. Both recordings are preserved; refresh and choose again." },
    { { "chunk_peer_conflict" }, "Another member is uploading the same audio. It will retry on its own." },
    { { "rate_limited", "http_429" }, "The cloud is busy. Wait briefly, then retry." },
    { { "sync_unavailable", "temporarily_unavailable", "internal_error", "erase_not_provisioned" },
      cloud_texts::notAnswering },
    { { "malformed_request" },
      "This version of Tavorine sent something the cloud did not understand. Update Tavorine and retry." },
    { { "local_storage_failed" },
      "Tavorine could not save downloaded audio on this computer. Free some space or "
      "choose another cache folder, then retry." },
    { { "invalid_placement_index", "invalid_placement_download_response", "invalid_placement_attribution" },
      "The cloud sent an index this version of Tavorine could not read. Update Tavorine, or retry later." },
};

// Compares whole codes and is case-sensitive, so "http_4040" does not match "http_404".
bool oneOf (const juce::String& code, std::initializer_list<const char*> codes)
{
    for (const auto* c : codes)
        if (code == c)
            return true;
    return false;
}

// These are the same eight codes as in the first two rows of the table. A code added there that
// also means a refused credential or membership belongs here too, or it will not count as an auth
// error.
constexpr std::initializer_list<const char*> authCodes = { "token_invalid",     "token_expired",
                                                           "unauthorized",      "http_401",
                                                           "http_403",          "project_forbidden",
                                                           "session_forbidden", "placement_forbidden" };
} // namespace

// The status matters only when no row names the code: "blocked" with status 503 still gives the
// sentence about inviting.
juce::String cloudErrorMessage (const juce::String& code, int status)
{
    for (const auto& row : errorRows)
        if (oneOf (code, row.codes))
            return row.sentence;

    // With status 0, "http_502" has no row but is retryable and gives the not-answering sentence,
    // while "http_418" gives the not-completed one. An empty code is decided by the status alone.
    if (status >= 500 || isRetryableCloudError (code))
        return cloud_texts::notAnswering;
    return cloud_texts::notCompleted;
}

bool isCloudAuthError (const juce::String& code)
{
    return oneOf (code, authCodes);
}

bool isRetryableCloudError (const juce::String& code)
{
    // Settled first, so an auth code stays final even if it were also added to the list below.
    if (isCloudAuthError (code))
        return false;
    // "http_429" has to be named because the number rule below would reject it, 429 being under
    // 500. This list is separate from the table: a new code that needs both its own sentence and a
    // retry goes into each.
    if (oneOf (code, { "sync_unavailable", "temporarily_unavailable", "internal_error", "rate_limited", "http_429" }))
        return true;
    if (code.startsWith ("http_"))
    {
        // What follows is read as a decimal number, 0 when it is none; more than nine digits is at least 500
        // whatever they say, and is never converted (it would overflow).
        const auto rest = code.substring (5);
        if (rest.isEmpty() || ! rest.containsOnly ("0123456789") || rest.length() > 9)
            return true;
        const auto number = rest.getIntValue();
        // "http_503" and "http_000" are retryable, "http_404" is not.
        return number >= 500 || number == 0;
    }
    // An unknown code without the "http_" prefix is not retried.
    return false;
}

} // namespace kestrove::rewrite
