#pragma once

#include "engine/chunks/RecentSessionList.h"

#include <juce_core/juce_core.h>

#include <vector>

namespace kestrove::rewrite::shell::sessions
{
// One recent-session row with every text already formatted, so a row only paints. Built once per rebuild: the
// relative time is as of that rebuild.
struct RecentRowVm
{
    struct Avatar
    {
        juce::String initials;
        int colourIndex = 1;
    };

    juce::String title;
    bool hasLabel = false;
    juce::String sessionId;
    juce::String timeText;
    juce::String peersText;
    juce::String cachedText;
    std::vector<Avatar> avatars;
    bool fromOtherProject = false;
    bool canOpenAsReference = false;
    int cloudState = 0; // 0 only here, 1 in the cloud with nothing cached, 2 in the cloud and cached
    bool showCloudChip = false;
};

constexpr int kMaxRowAvatars = 4;

// "just now", "5 min ago", "yesterday", "Mar 5" ...; "a while ago" when the time was never recorded.
juce::String relativeTimeText (juce::int64 lastOpenedMs, juce::int64 nowMs);

// "1 KB", "12 MB", "1.5 GB", "12 GB" for bytes >= 1.
juce::String cachedSizeText (juce::int64 bytes);

// Two upper-case letters for an avatar: first and second word, else first letter and first consonant; "?" for
// a blank name.
juce::String peerInitials (const juce::String& name);

// 32-bit FNV-1a of the name's UTF-8 bytes mod 12; the empty name gives 1.
int peerColourIndex (const juce::String& name);

RecentRowVm makeRecentRowVm (const engine::RecentSessionEntry& entry, const juce::String& currentProjectId,
                             juce::int64 nowMs);
} // namespace kestrove::rewrite::shell::sessions
