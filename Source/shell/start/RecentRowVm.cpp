/*
 * Turns one remembered session into finished display strings and flags. makeRecentRowVm is the
 * entry point: it fills the row by calling the time, size, initials and colour helpers, which keep
 * no state between calls. The current time is passed in, so rows built with the same nowMs agree
 * with each other.
 */
#include "shell/start/RecentRowVm.h"

namespace kestrove::rewrite::shell::sessions
{
namespace
{
constexpr juce::int64 kMinuteMs = 60000;
constexpr juce::int64 kHourMs = 3600000;
constexpr juce::int64 kDayMs = 86400000;
constexpr juce::int64 kTwoDaysMs = 2 * kDayMs;
constexpr juce::int64 kWeekMs = 7 * kDayMs;
constexpr juce::int64 kKiB = 1024;
constexpr juce::int64 kMiB = kKiB * 1024;
constexpr juce::int64 kGiB = kMiB * 1024;
constexpr juce::int64 kOneDecimalGbLimit = 10737418239; // above it whole gigabytes
constexpr std::uint32_t kFnvOffset = 0x811c9dc5u;
constexpr std::uint32_t kFnvPrime = 16777619u;
constexpr int kAvatarColours = 12;
const char* const kMonths[] = { "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec" };

bool isVowel (juce::juce_wchar c)
{
    return c == 'a' || c == 'e' || c == 'i' || c == 'o' || c == 'u';
}
} // namespace

juce::String relativeTimeText (juce::int64 lastOpenedMs, juce::int64 nowMs)
{
    if (lastOpenedMs < 1)
        return "a while ago";
    // A time in the future (another computer's clock, a restored file) reads as now rather than as a date.
    const auto diff = nowMs - lastOpenedMs;
    if (diff < kMinuteMs)
        return "just now";
    if (diff < kHourMs)
        return juce::String (diff / kMinuteMs) + " min ago";
    if (diff < kDayMs)
    {
        const auto hours = diff / kHourMs;
        return juce::String (hours) + (hours == 1 ? " hour ago" : " hours ago");
    }
    // Days are elapsed 24-hour spans, not calendar days: 25 hours reads "yesterday", and 50 hours
    // reads "2 days ago" because 180000000 / 86400000 is 2.
    if (diff < kTwoDaysMs)
        return "yesterday";
    if (diff < kWeekMs)
        return juce::String (diff / kDayMs) + " days ago";
    // From seven days on the local date is shown without a year. juce::Time counts months from 0,
    // which matches the index of kMonths.
    const juce::Time local (lastOpenedMs);
    return juce::String (kMonths[juce::jlimit (0, 11, local.getMonth())]) + " " + juce::String (local.getDayOfMonth());
}

juce::String cachedSizeText (juce::int64 bytes)
{
    // Integer division rounds down, so jmax lifts anything under 1024 bytes to "1 KB" instead of
    // "0 KB".
    if (bytes < kMiB)
        return juce::String (juce::jmax<juce::int64> (1, bytes / kKiB)) + " KB";
    if (bytes < kGiB)
        return juce::String (bytes / kMiB) + " MB";
    // The limit is one byte short of 10 * kGiB: 1610612736 bytes gives "1.5 GB", while 12884901888
    // gives "12 GB".
    if (bytes <= kOneDecimalGbLimit)
        return juce::String ((double) bytes / (double) kGiB, 1) + " GB";
    return juce::String (bytes / kGiB) + " GB";
}

juce::String peerInitials (const juce::String& name)
{
    const auto t = name.trim();
    if (t.isEmpty())
        return "?";
    const auto first = juce::String::charToString (t[0]);
    const int space = t.indexOfChar (1, ' ');
    if (space > 0)
    {
        const auto rest = t.substring (space + 1).trimStart();
        if (rest.isNotEmpty())
            return (first + juce::String::charToString (rest[0])).toUpperCase();
    }
    else
    {
        // A single word: "Maria" skips the vowel a and gives "MR". "Io" has no later consonant and
        // falls through to its first two characters, "IO". Letters outside a to z are passed over,
        // and y counts as a consonant.
        const auto lower = t.toLowerCase();
        for (auto p = lower.getCharPointer() + 1; ! p.isEmpty(); ++p)
        {
            const auto c = *p;
            if (c >= 'a' && c <= 'z' && ! isVowel (c))
                return (first + juce::String::charToString (c)).toUpperCase();
        }
    }
    return t.substring (0, 2).toUpperCase();
}

int peerColourIndex (const juce::String& name)
{
    if (name.isEmpty())
        return 1;
    std::uint32_t hash = kFnvOffset;
    for (auto* p = name.toRawUTF8(); *p != 0; ++p)
    {
        // The cast stops bytes above 0x7f from being sign-extended into the upper bits of the hash
        // on platforms where char is signed.
        hash ^= (std::uint8_t) *p;
        hash *= kFnvPrime;
    }
    return (int) (hash % (std::uint32_t) kAvatarColours);
}

RecentRowVm makeRecentRowVm (const engine::RecentSessionEntry& entry, const juce::String& currentProjectId,
                             juce::int64 nowMs)
{
    RecentRowVm vm;
    const auto label = entry.label.trim();
    vm.hasLabel = label.isNotEmpty();
    vm.title = vm.hasLabel ? label : entry.sessionId;
    vm.sessionId = entry.sessionId;
    vm.timeText = relativeTimeText (entry.lastOpenedMs, nowMs);
    if (! entry.peers.isEmpty())
        vm.peersText = "with " + entry.peers.joinIntoString (", ");
    if (entry.cachedBytes >= 1)
        vm.cachedText = cachedSizeText (entry.cachedBytes) + " cached";
    // Avatars stop at kMaxRowAvatars, while peersText above names every peer.
    for (int i = 0; i < juce::jmin (kMaxRowAvatars, entry.peers.size()); ++i)
        vm.avatars.push_back ({ peerInitials (entry.peers[i]), peerColourIndex (entry.peers[i]) });
    // Both ids must be known: with either one empty the session is not treated as foreign.
    vm.fromOtherProject =
        entry.projectId.isNotEmpty() && currentProjectId.isNotEmpty() && entry.projectId != currentProjectId;
    vm.canOpenAsReference = vm.fromOtherProject;
    vm.cloudState = entry.inCloud ? (entry.cachedBytes > 0 ? 2 : 1) : 0;
    vm.showCloudChip = vm.cloudState != 0;
    return vm;
}
} // namespace kestrove::rewrite::shell::sessions
