#include "engine/foundation/Environment.h"

#include "engine/foundation/SettingsFile.h"
#include "engine/foundation/SettingsKeys.h"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <mutex>

#ifndef TAVORINE_DEFAULT_SERVICE_ORIGIN
#define TAVORINE_DEFAULT_SERVICE_ORIGIN ""
#endif

namespace kestrove::rewrite::engine
{
namespace
{
constexpr const char* legacyNameCutOffDate = "2027-02-12";

// The single-label name instance-metadata services answer under, and one large provider's qualified host.
constexpr std::array<const char*, 2> cloudMetadataHosts { "metadata", "metadata.google.internal" };

struct EnvWarningQueue
{
    std::mutex mutex;
    std::vector<juce::String> texts; // not a juce::StringArray: this object is never freed
};

// Never destroyed: the log may look a variable up for the first time while other statics are torn down.
EnvWarningQueue& envWarningQueue()
{
    static auto* queue = new EnvWarningQueue();
    return *queue;
}

void queueEnvWarning (const juce::String& text)
{
    auto& queue = envWarningQueue();
    const std::lock_guard<std::mutex> lock (queue.mutex);
    if (std::find (queue.texts.begin(), queue.texts.end(), text) == queue.texts.end())
        queue.texts.push_back (text);
}

juce::String readTrimmedEnv (const juce::String& name)
{
    if (const char* value = std::getenv (name.toRawUTF8()))
        return juce::String::fromUTF8 (value).trim();
    return {};
}

bool isAsciiDigits (const juce::String& text)
{
    if (text.isEmpty())
        return false;
    for (auto c : text)
        if (c < '0' || c > '9')
            return false;
    return true;
}

bool isHexDigit (juce::juce_wchar c)
{
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Four parts of 1 to 3 decimal digits, no leading zero in a longer part, each at most 255.
bool parseCanonicalDottedQuad (const juce::String& text, std::array<juce::uint8, 4>& bytes)
{
    juce::StringArray parts;
    parts.addTokens (text, ".", {});
    if (parts.size() != 4)
        return false;

    for (int i = 0; i < 4; ++i)
    {
        const auto& part = parts[i];
        if (!isAsciiDigits (part) || part.length() > 3 || (part.length() > 1 && part[0] == '0'))
            return false;
        const int value = part.getIntValue();
        if (value > 255)
            return false;
        bytes[(size_t)i] = (juce::uint8)value;
    }
    return true;
}

bool isRefusedIpv4 (juce::uint8 a, juce::uint8 b)
{
    return a == 0 || a == 10 || a == 127 || (a == 169 && b == 254) || (a == 172 && b >= 16 && b <= 31) ||
           (a == 192 && b == 168);
}

juce::String hostOfUrl (const juce::String& text)
{
    const auto trimmed = text.trim();
    const int schemeEnd = trimmed.indexOf ("://");
    if (schemeEnd <= 0)
        return {};

    // Walked with one pointer: indexing or measuring a UTF-8 text counts from its start each time, which made
    // checking every presigned URL of a download pass cost more than reading its reply.
    int start = schemeEnd + 3;
    auto p = trimmed.getCharPointer() + start;
    while (*p == '/')
    {
        ++p;
        ++start;
    }

    int end = start;
    while (! p.isEmpty() && *p != '/' && *p != '?' && *p != '#')
    {
        ++p;
        ++end;
    }

    auto authority = trimmed.substring (start, end);
    const int at = authority.lastIndexOfChar ('@');
    if (at >= 0)
        authority = authority.substring (at + 1);

    if (authority.startsWithChar ('['))
    {
        const int close = authority.indexOfChar (']');
        if (close < 0)
            return {};
        return authority.substring (1, close).toLowerCase();
    }
    return authority.upToFirstOccurrenceOf (":", false, false).toLowerCase();
}

// Plain http is allowed only to loopback written the one way every parser reads alike. Other spellings of
// a loopback address ("127.1", "0x7f.0.0.1", "127.0.0.1.", "::ffff:127.0.0.1") get no exception: what they
// reach depends on the resolver and on how the IPv6 stack treats IPv4 forms, not on this rule.
bool isLoopbackHttpHost (const juce::String& host)
{
    if (host == "localhost" || host == "::1")
        return true;
    std::array<juce::uint8, 4> bytes {};
    return parseCanonicalDottedQuad (host, bytes) && bytes[0] == 127;
}

// The characters a host name may hold. Anything else is refused rather than judged: the HTTP stack
// percent-decodes the host and maps non-ASCII text through IDNA (fullwidth digits and ideographic full stops
// become ASCII digits and "."), so such a host can spell an address that this rule would take for a name.
bool isPlainHostText (const juce::String& host)
{
    for (auto c : host)
        if (! ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_'))
            return false;
    return true;
}

// One part of an IPv4 address as the address parsers read it: decimal, octal after a leading zero, or
// hexadecimal after "0x".
bool isNumberPart (const juce::String& part)
{
    if (part.startsWithIgnoreCase ("0x"))
        return part.length() > 2 && part.substring (2).containsOnly ("0123456789abcdefABCDEF");
    return isAsciiDigits (part);
}

bool isCloudMetadataHost (const juce::String& name)
{
    return std::any_of (cloudMetadataHosts.begin(), cloudMetadataHosts.end(),
                        [&name] (const char* metadataHost) { return name == metadataHost; });
}

bool isSafeIpv4OrName (const juce::String& host)
{
    if (! isPlainHostText (host))
        return false;

    // A final "." makes the name fully qualified without changing the host it names.
    const bool qualified = host.endsWithChar ('.');
    const auto name = qualified ? host.dropLastCharacters (1) : host;
    if (name.isEmpty() || name.startsWithChar ('.') || name.endsWithChar ('.') || name.contains (".."))
        return false;
    if (isCloudMetadataHost (name))
        return false;

    if (! name.startsWith ("0x") && ! isNumberPart (name.fromLastOccurrenceOf (".", false, false)))
        return true; // a DNS name

    // The resolver reads "127.1", "0x7f.0.0.1", "0177.0.0.1", "10.0.0.0x1" and "2130706433" as addresses, and
    // a numeric host with a final "." as a name whose address is whatever DNS answers. Only the canonical
    // dotted quad means the same to every parser, so no other numeric spelling passes, public or not.
    std::array<juce::uint8, 4> bytes {};
    if (qualified || ! parseCanonicalDottedQuad (name, bytes))
        return false;
    return ! isRefusedIpv4 (bytes[0], bytes[1]);
}

// IPv6 ranges that carry an IPv4 address: the packets reach that address through the dual stack (mapped),
// a translator (compatible, translated, NAT64) or a tunnel (6to4), so it is judged like the address itself.
struct EmbeddedIpv4Range
{
    std::array<juce::uint8, 12> prefix;
    size_t prefixBytes;
    size_t ipv4Offset;
};

constexpr std::array<EmbeddedIpv4Range, 5> embeddedIpv4Ranges { {
    { { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0 }, 12, 12 },          // ::a.b.c.d
    { { 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff }, 12, 12 },    // ::ffff:a.b.c.d
    { { 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 0, 0 }, 12, 12 },    // ::ffff:0:a.b.c.d
    { { 0, 0x64, 0xff, 0x9b, 0, 0, 0, 0, 0, 0, 0, 0 }, 12, 12 }, // 64:ff9b::a.b.c.d
    { { 0x20, 0x02 }, 2, 2 },                                    // 2002:aabb:ccdd::/48
} };

// 64:ff9b:1::/48 belongs to translators inside one network, which may place the IPv4 address at any of
// several offsets; nothing public lives there.
constexpr std::array<juce::uint8, 6> localNat64Prefix { 0, 0x64, 0xff, 0x9b, 0, 1 };

bool isSafeIpv6 (const juce::String& host)
{
    for (auto c : host)
        if (!(isHexDigit (c) || c == ':' || c == '.'))
            return false;

    const int gap = host.indexOf ("::");
    juce::String head = host, tail;
    if (gap >= 0)
    {
        head = host.substring (0, gap);
        tail = host.substring (gap + 2);
        if (tail.contains ("::"))
            return false;
    }

    std::vector<juce::uint16> headGroups, tailGroups;
    if (!parseIpv6Groups (head, headGroups) || !parseIpv6Groups (tail, tailGroups))
        return false;

    if (gap < 0 && headGroups.size() != 8)
        return false;
    if (gap >= 0 && headGroups.size() + tailGroups.size() > 7)
        return false;

    std::array<juce::uint16, 8> groups {};
    for (size_t i = 0; i < headGroups.size(); ++i)
        groups[i] = headGroups[i];
    for (size_t i = 0; i < tailGroups.size(); ++i)
        groups[8 - tailGroups.size() + i] = tailGroups[i];

    std::array<juce::uint8, 16> bytes {};
    for (size_t i = 0; i < 8; ++i)
    {
        bytes[2 * i] = (juce::uint8) (groups[i] >> 8);
        bytes[2 * i + 1] = (juce::uint8) (groups[i] & 0xff);
    }

    const auto zeroUpTo = [&bytes] (size_t count)
    {
        for (size_t i = 0; i < count; ++i)
            if (bytes[i] != 0)
                return false;
        return true;
    };

    if (zeroUpTo (15) && bytes[15] <= 1)
        return false; // unspecified or loopback
    if (bytes[0] == 0xfc || bytes[0] == 0xfd)
        return false; // unique local
    if (bytes[0] == 0xfe && bytes[1] >= 0x80 && bytes[1] <= 0xbf)
        return false; // link-local
    if (std::equal (localNat64Prefix.begin(), localNat64Prefix.end(), bytes.begin()))
        return false;

    for (const auto& range : embeddedIpv4Ranges)
        if (std::equal (range.prefix.begin(), range.prefix.begin() + range.prefixBytes, bytes.begin()))
            return ! isRefusedIpv4 (bytes[range.ipv4Offset], bytes[range.ipv4Offset + 1]);
    return true;
}

juce::String resolveOrigin (const char* currentName, const char* legacyName, const char* settingKey,
                            SettingsFile& settings)
{
    const juce::String candidates[] = { getEnvWithLegacyName (currentName, legacyName),
                                        settings.getString (settingKey, {}), builtInServiceOrigin() };
    for (const auto& candidate : candidates)
    {
        const auto trimmed = candidate.trim();
        if (isSafeServiceUrl (trimmed, true))
            return trimmed;
    }
    return {};
}
} // namespace

juce::String getEnvWithLegacyName (const juce::String& currentName, const juce::String& legacyName)
{
    const auto current = readTrimmedEnv (currentName);
    const auto legacy = readTrimmedEnv (legacyName);

    if (current.isNotEmpty())
    {
        if (legacy.isNotEmpty() && legacy != current)
            queueEnvWarning ("ENV " + currentName + " and " + legacyName + " are both set and differ: using " +
                             currentName + ", IGNORING " + legacyName + ".");
        return current;
    }

    if (legacy.isNotEmpty())
        queueEnvWarning ("ENV " + legacyName + " is DEPRECATED: set " + currentName +
                         " instead. The legacy name stops being read after " + legacyNameCutOffDate + ".");
    return legacy;
}

juce::StringArray takeQueuedEnvWarnings()
{
    auto& queue = envWarningQueue();
    std::vector<juce::String> taken;
    {
        const std::lock_guard<std::mutex> lock (queue.mutex);
        taken.swap (queue.texts);
    }
    juce::StringArray texts;
    for (auto& text : taken)
        texts.add (std::move (text));
    return texts;
}

juce::File settingsOverrideFolderFromValue (const juce::String& value)
{
    const auto trimmed = value.trim();
    if (trimmed.isEmpty() || !(trimmed.startsWithChar ('/') || trimmed.startsWithChar ('~')))
        return {};
    return juce::File (trimmed);
}

juce::File settingsOverrideFolder()
{
    static const juce::File folder =
        settingsOverrideFolderFromValue (getEnvWithLegacyName ("TAVORINE_SETTINGS_DIR", "KESTROVE_SETTINGS_DIR"));
    return folder;
}

juce::File defaultCacheFolder()
{
    const auto overrideFolder = settingsOverrideFolder();
    if (overrideFolder != juce::File())
        return overrideFolder.getChildFile ("cache");

    const auto productFolder =
        juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory).getChildFile ("Tavorine");
    productFolder.createDirectory();
    return productFolder.getChildFile ("cache");
}

bool lanAllowedByEnvironment()
{
    const char* value = std::getenv (lanEnvironmentVariable);
    return value == nullptr || ! juce::String (value).trim().equalsIgnoreCase (lanEnvironmentOff);
}

juce::String builtInServiceOrigin()
{
    return juce::String (TAVORINE_DEFAULT_SERVICE_ORIGIN).trim();
}

juce::String resolveBrokerBase (SettingsFile& settings)
{
    return resolveOrigin ("TAVORINE_BROKER_BASE", "KESTROVE_BROKER_BASE", settings_keys::brokerBase, settings);
}

juce::String resolveCloudApiBase (SettingsFile& settings)
{
    return resolveOrigin ("TAVORINE_CLOUD_API_BASE", "KESTROVE_CLOUD_API_BASE", settings_keys::cloudApiBase, settings);
}

bool isSafeServiceUrl (const juce::String& text, bool allowLoopbackHttp)
{
    // The scheme is taken from the untrimmed text: leading blanks leave it empty and the URL is refused. Only
    // the scheme is read, so the query's parameters are not split and unescaped for nothing.
    const auto scheme = juce::URL::createWithoutParsing (text).getScheme().toLowerCase();
    const auto host = hostOfUrl (text);

    if (host.isEmpty())
        return false;

    if (scheme == "http")
        return allowLoopbackHttp && isLoopbackHttpHost (host);
    if (scheme != "https")
        return false;

    if (! host.containsChar (':'))
        return isSafeIpv4OrName (host);
    return isSafeIpv6 (host);
}

bool parseIpv6Groups (const juce::String& text, std::vector<juce::uint16>& groups)
{
    groups.clear();
    if (text.isEmpty())
        return true;

    juce::StringArray pieces;
    pieces.addTokens (text, ":", {});

    for (int i = 0; i < pieces.size(); ++i)
    {
        const auto& piece = pieces[i];
        if (piece.isEmpty())
            return false;

        if (piece.containsChar ('.'))
        {
            std::array<juce::uint8, 4> bytes {};
            if (i != pieces.size() - 1 || !parseCanonicalDottedQuad (piece, bytes))
                return false;
            groups.push_back ((juce::uint16) ((bytes[0] << 8) | bytes[1]));
            groups.push_back ((juce::uint16) ((bytes[2] << 8) | bytes[3]));
            continue;
        }

        if (piece.length() > 4)
            return false;
        for (auto c : piece)
            if (!isHexDigit (c))
                return false;
        groups.push_back ((juce::uint16)piece.getHexValue32());
    }
    return true;
}

} // namespace kestrove::rewrite::engine
