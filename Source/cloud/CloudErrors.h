#pragma once

#include <juce_core/juce_core.h>

namespace kestrove::rewrite
{

/** The sentences the cloud commands leave in the cloud status. */
namespace cloud_texts
{
constexpr const char* signIn = "Sign in to open your saved cloud audio.";
constexpr const char* libraryBusy = "The audio library is busy. Retry shortly.";
constexpr const char* unsupportedResponse =
    "The cloud returned an unsupported response. Existing recordings are preserved.";
constexpr const char* accountNotConfirmed = "The cloud did not confirm this account. Retry before uploading.";
constexpr const char* notAnswering =
    "The cloud is not answering right now. Your local recordings are preserved; retry in a minute.";
constexpr const char* notCompleted =
    "The cloud request did not complete. Your local recordings are preserved; retry when connected.";
} // namespace cloud_texts

/** The user sentence for a failed cloud command: the first row of the error table that names the code, else
    the not-answering sentence for a status of at least 500 or a retryable code, else the not-completed one. */
juce::String cloudErrorMessage (const juce::String& code, int status);

/** Whether a later retry of the command may succeed: never for the sign-in and membership codes; yes for the
    service's unavailable and rate-limit codes and for "http_N" with N at least 500, 0 or not a number. */
bool isRetryableCloudError (const juce::String& code);

/** The codes that say the credential or the account's membership was refused. */
bool isCloudAuthError (const juce::String& code);

} // namespace kestrove::rewrite
