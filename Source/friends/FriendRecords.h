#pragma once

#include <juce_core/juce_core.h>

#include <cstdint>
#include <vector>

namespace kestrove::rewrite::engine::friends
{

constexpr int maxIdChars = 128;
constexpr int maxNameChars = 64;
constexpr int minAvatarSeedChars = 6;
constexpr int maxAvatarSeedChars = 32;
constexpr int maxDisambiguatorChars = 16;
constexpr int maxRosterRevChars = 64;
constexpr std::int64_t maxJsonSafeInteger = 9007199254740991;
constexpr int strictJsonMaxBytes = 4096;
constexpr int strictJsonMaxDepth = 2;
constexpr const char* unnamedFriend = "Unnamed friend";

/** One roster record; a stored one never has an empty id. */
struct Friend
{
    juce::String id;
    juce::String displayName;
    std::int64_t sinceMs = 0;
    juce::String avatarSeed;
    juce::String nickname;
    juce::String disambiguator;
};

/** One session invite between friends. For an outgoing invite `pairingCode` holds the server's state text. */
struct FriendInvite
{
    juce::String inviteId;
    Friend contact;
    juce::String pairingCode;
    /** 0 or below: the server gave no expiry. */
    std::int64_t expiresAtMs = 0;
};

struct DisplayName
{
    juce::String text;
    bool usedPlaceholder = false;
    bool secondEmpty = false;
};

/** Reads a friend object; false (and nothing else read) when the value is no object or its id is unusable.
    Names come from untrusted peers' accounts: invalid UTF-8 and control characters never reach the UI. */
bool parseFriend (const juce::var& value, Friend& out);
juce::var friendToJson (const Friend& record);
/** The value's text when it has 1..128 characters, else empty. */
juce::String readShortText (const juce::var& value);
juce::String readRosterRev (const juce::var& value);
bool isJsonSafeInteger (const juce::var& value);
/** A small reply object whose keys must not repeat: at most 4096 bytes, nesting 2. */
bool parseStrictJsonObject (const juce::String& text, juce::var& out);
/** The first non-empty of the four (nickname, display name, disambiguator, caller's fallback). */
DisplayName resolveDisplayName (const juce::String& a, const juce::String& b, const juce::String& c,
                                const juce::String& d);
/** 1..n characters, each an ASCII letter or digit, a hyphen or an underscore. */
bool isTokenShaped (const juce::String& text, int minChars, int maxChars);
/** A name from JSON: invalid UTF-8 replaced, control and bidirectional characters removed, first 64 kept. */
juce::String readName (const juce::var& value);

/** A 64-bit FNV-1a digest of a roster (the friends, the blocked list and the revision text): any change of a
    record's texts, of its since-time, of the lists' lengths or of the revision changes it. */
std::uint64_t rosterDigest (const std::vector<Friend>& friends, const std::vector<Friend>& blocked,
                            const juce::String& revision);

} // namespace kestrove::rewrite::engine::friends
