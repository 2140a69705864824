/*
 * Checks the sentence shown to the user and the retry flag for cloud error codes, as one table
 * walked by a single test. A row holds a code, an HTTP status, the text expected from
 * cloudErrorMessage and the answer expected from isRetryableCloudError. The sentence may depend on
 * code and status together, while retryability is asked of the code alone, so rows that repeat a
 * code must agree on the flag. Five recurring sentences are constants; the others are written out
 * in their rows.
 */
#include "cloud/CloudErrors.h"

#include <gtest/gtest.h>

namespace kestrove::rewrite
{
namespace
{
// Compared as whole text, so a change of one character in the real sentence fails the five rows
// that use this constant.
constexpr const char* signInAgain = "Sign in again to use your cloud audio.";
constexpr const char* notMember = "You are not a member of that project any more.";
constexpr const char* gone =
    "That project or recording is no longer available. Your personal library may still contain your audio.";
// Serves two routes: codes that mean an outage by name, such as sync_unavailable, and codes
// without a row of their own whose status is 0 or in the 500s.
constexpr const char* notAnswering =
    "The cloud is not answering right now. Your local recordings are preserved; retry in a minute.";
// The last resort, reached when neither the code nor the status says more: some_new_code with 400,
// or http_499.
constexpr const char* notCompleted =
    "The cloud request did not complete. Your local recordings are preserved; retry when connected.";

// Both checks are EXPECT, so a wrong row is reported and the rows after it still run.
TEST (CloudErrors, EveryCodeGetsItsSentenceAndRetryability)
{
    struct Case
    {
        // May be empty: the last row sends an empty code with status 400 and expects the general
        // sentence.
        const char* code;
        // Zero is a legal value: it gives the outage sentence to a code without a row, but does
        // not displace the own sentence of local_storage_failed.
        int status;
        const char* sentence;
        // Independent of the sentence: erase_not_provisioned shares its text with
        // sync_unavailable, yet only the latter may be retried.
        bool retryable;
    };
    // Codes of the form http_N carry their status in the text, and the retry flag follows that
    // number: http_503 and http_500 are retryable, http_499 is not. When no usable number follows
    // the prefix (nothing, letters, or more digits than an integer holds) the code behaves like
    // http_0 and is retryable. A code that is unknown altogether is never retryable here, not even
    // with status 502, although its sentence then speaks of an outage.
    const Case cases[] = {
        { "token_invalid", 401, signInAgain, false },
        { "token_expired", 401, signInAgain, false },
        { "unauthorized", 401, signInAgain, false },
        { "http_401", 401, signInAgain, false },
        // A refused credential never reads as an outage, even with a 5xx status.
        { "unauthorized", 503, signInAgain, false },
        { "project_forbidden", 403, notMember, false },
        { "session_forbidden", 403, notMember, false },
        { "placement_forbidden", 403, notMember, false },
        { "http_403", 403, notMember, false },
        { "project_tombstoned", 410, gone, false },
        { "not_found", 404, gone, false },
        { "http_404", 404, gone, false },
        { "http_410", 410, gone, false },
        // The first matching row wins over the status rule.
        { "not_found", 500, gone, false },
        { "invite_invalid", 400, "That invite code did not work. Check you pasted all of it.", false },
        { "invite_expired", 400, "That invite has expired. Ask them for a new one.", false },
        { "invite_exhausted", 400, "That invite was already used. Ask them for a new one.", false },
        { "invite_pending", 409, "They already have an invite to this project waiting.", false },
        { "invite_limit", 429, "Too many invites are waiting. Cancel one before sending another.", false },
        { "invite_cap", 400, "You already have an invite waiting for them, or too many waiting.", false },
        { "blocked", 403, "You cannot invite this person.", false },
        { "placement_cap", 400, "This project is full. Remove takes or delete the project.", false },
        { "friend_required", 403, "You can only invite friends. Add them as a friend first.", false },
        { "not_friends", 403, "You can only invite friends. Add them as a friend first.", false },
        { "storage_quota_exceeded", 507,
          "Your cloud storage is full, so this recording stayed on your computer. Remove something from your "
          "library to make room.",
          false },
        { "blob_size_conflict", 409,
          "That recording does not match the copy the cloud already holds. It stayed on your computer.", false },
        { "blob_import_pending", 409,
          "The cloud is still moving this recording into your library. Try again in a few minutes.", false },
        { "legacy_import_pending", 409,
          "Older recordings are still being moved into members' libraries. Try again later.", false },
        { "placement_version_unavailable", 400,
          "The cloud does not offer the audio library yet. Recording and backup still work.", false },
        { "placement_writes_unavailable", 400,
          "The cloud does not offer the audio library yet. Recording and backup still work.", false },
        { "placement_conflict", 409,
          "That recording was already saved with a different description. Retry once; if it repeats, ask for "
          "help.",
          false },
        { "selection_conflict", 409,
          "The saved selection changed elsewhere. Both recordings are preserved; refresh and choose again.", false },
        { "http_409", 409,
          "The saved selection changed elsewhere. Both recordings are preserved; refresh and choose again.", false },
        { "chunk_peer_conflict", 409, "Another member is uploading the same audio. It will retry on its own.", false },
        { "rate_limited", 429, "The cloud is busy. Wait briefly, then retry.", true },
        { "http_429", 429, "The cloud is busy. Wait briefly, then retry.", true },
        { "sync_unavailable", 503, notAnswering, true },
        { "temporarily_unavailable", 503, notAnswering, true },
        { "internal_error", 500, notAnswering, true },
        { "erase_not_provisioned", 400, notAnswering, false },
        { "malformed_request", 400,
          "This version of Tavorine sent something the cloud did not understand. Update Tavorine and retry.", false },
        { "local_storage_failed", 0,
          "Tavorine could not save downloaded audio on this computer. Free some space or choose another cache "
          "folder, then retry.",
          false },
        { "invalid_placement_index", 200,
          "The cloud sent an index this version of Tavorine could not read. Update Tavorine, or retry later.", false },
        { "invalid_placement_download_response", 200,
          "The cloud sent an index this version of Tavorine could not read. Update Tavorine, or retry later.", false },
        { "invalid_placement_attribution", 200,
          "The cloud sent an index this version of Tavorine could not read. Update Tavorine, or retry later.", false },
        // Codes of no row: the status decides, then retryability.
        { "http_503", 503, notAnswering, true },
        { "http_500", 500, notAnswering, true },
        { "http_0", 0, notAnswering, true },
        { "http_", 0, notAnswering, true },
        { "http_abc", 0, notAnswering, true },
        { "http_99999999999999999999", 0, notAnswering, true },
        { "http_499", 499, notCompleted, false },
        { "http_400", 400, notCompleted, false },
        { "some_new_code", 502, notAnswering, false },
        { "some_new_code", 400, notCompleted, false },
        { "", 400, notCompleted, false },
    };

    for (const auto& c : cases)
    {
        // Names the row in a failure message. Both parts are needed because a code can occur
        // twice, as unauthorized does with 401 and 503.
        SCOPED_TRACE (juce::String (c.code) + " " + juce::String (c.status));
        EXPECT_EQ (cloudErrorMessage (c.code, c.status), c.sentence);
        // The status is not passed, so a row's status column can influence only the sentence
        // checked above.
        EXPECT_EQ (isRetryableCloudError (c.code), c.retryable);
    }
}

} // namespace
} // namespace kestrove::rewrite
