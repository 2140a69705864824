/*
 * Turns untrusted JSON values into bounded friend records and back, and hashes whole rosters. The
 * readers share one policy: a malformed optional field becomes empty, while a missing or malformed
 * id rejects the record. Apart from the records and strings passed in, no state is kept, so the
 * functions can be called in any order.
 */
#include "friends/FriendRecords.h"

#include "engine/foundation/FileHelpers.h"

#include <cwctype>

namespace kestrove::rewrite::engine::friends
{

namespace
{
bool isTokenChar (juce::juce_wchar c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
}

// JUCE renders an undefined var as the word "undefined", so it is mapped to empty text here along
// with void.
juce::String textOf (const juce::var& value)
{
    return value.isVoid() || value.isUndefined() ? juce::String() : value.toString();
}
} // namespace

// Both limits are inclusive, and empty text passes only when minChars is 0 or less.
bool isTokenShaped (const juce::String& text, int minChars, int maxChars)
{
    const int length = text.length();
    if (length < minChars || length > maxChars)
        return false;
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
        if (! isTokenChar (*p))
            return false;
    return true;
}

juce::String readName (const juce::var& value)
{
    // The cut comes after sanitising, so the limit applies to the text that is returned.
    return sanitiseText (textOf (value)).substring (0, maxNameChars);
}

juce::String readShortText (const juce::var& value)
{
    const auto text = textOf (value);
    // Overlong text is dropped rather than cut, since a shortened id could match another record.
    return text.isNotEmpty() && text.length() <= maxIdChars ? text : juce::String();
}

bool parseFriend (const juce::var& value, Friend& out)
{
    if (! value.isObject())
        return false;
    const auto id = readShortText (value["id"]);
    if (id.isEmpty())
        return false;
    // Reset only once the id is accepted: a failed parse leaves out as it was, and a successful
    // one keeps nothing from its earlier contents.
    out = {};
    out.id = id;
    out.displayName = readName (value["displayName"]);
    out.sinceMs = (std::int64_t) (juce::int64) value["sinceMs"];
    const auto seed = textOf (value["avatarSeed"]);
    out.avatarSeed = isTokenShaped (seed, minAvatarSeedChars, maxAvatarSeedChars) ? seed : juce::String();
    out.nickname = readName (value["nickname"]);
    const auto tag = textOf (value["disambiguator"]);
    out.disambiguator = isTokenShaped (tag, 1, maxDisambiguatorChars) ? tag : juce::String();
    return true;
}

juce::var friendToJson (const Friend& record)
{
    auto* object = new juce::DynamicObject();
    // The var takes a counted reference straight away, so the object is released with the last var
    // that holds it.
    juce::var result (object);
    object->setProperty ("id", record.id);
    object->setProperty ("displayName", record.displayName);
    object->setProperty ("sinceMs", (juce::int64) record.sinceMs);
    // Empty optional fields are left out; parseFriend reads an absent field back as empty.
    if (record.avatarSeed.isNotEmpty())
        object->setProperty ("avatarSeed", record.avatarSeed);
    if (record.nickname.isNotEmpty())
        object->setProperty ("nickname", record.nickname);
    if (record.disambiguator.isNotEmpty())
        object->setProperty ("disambiguator", record.disambiguator);
    return result;
}

juce::String readRosterRev (const juce::var& value)
{
    if (value.isVoid() || value.isUndefined())
        return {};
    const auto text = value.toString().trim();
    if (text.length() > maxRosterRevChars)
        return {};
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        if (! (std::iswalnum ((wint_t) c) || c == '-' || c == '.' || c == ':') || c == 0xfffd)
            return {};
    }
    return text;
}

bool isJsonSafeInteger (const juce::var& value)
{
    // Tests the stored type before the range, so 5 passes but 5.0 and "5" do not.
    if (! (value.isInt() || value.isInt64()))
        return false;
    const auto n = (juce::int64) value;
    return n >= 0 && n <= maxJsonSafeInteger;
}

bool parseStrictJsonObject (const juce::String& text, juce::var& out)
{
    out = juce::var();
    // Size and nesting are checked before parsing, because JUCE's parser recurses into nested
    // values.
    if ((int) text.getNumBytesAsUTF8() > strictJsonMaxBytes || ! jsonDepthWithin (text, strictJsonMaxDepth))
        return false;
    juce::var parsed;
    if (juce::JSON::parse (text, parsed).failed() || parsed.getDynamicObject() == nullptr)
        return false;

    // The parser keeps one property per name, so repeated keys are found by counting top-level
    // colons: {"a":1,"a":2} has two colons but one property and is refused. Colons inside strings
    // or nested values are not counted.
    int depth = 0, colons = 0;
    bool inString = false, escaped = false;
    for (auto p = text.getCharPointer(); ! p.isEmpty(); ++p)
    {
        const auto c = *p;
        if (inString)
        {
            // The character after a backslash is skipped, so an escaped quote does not end the
            // string.
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
            continue;
        }
        if (c == '"')
            inString = true;
        else if (c == '{' || c == '[')
            ++depth;
        else if (c == '}' || c == ']')
            --depth;
        else if (c == ':' && depth == 1)
            ++colons;
    }
    if (depth != 0 || inString || colons != parsed.getDynamicObject()->getProperties().size())
        return false;
    out = parsed;
    return true;
}

DisplayName resolveDisplayName (const juce::String& a, const juce::String& b, const juce::String& c,
                                const juce::String& d)
{
    DisplayName result;
    // Describes b alone, whichever candidate wins.
    result.secondEmpty = b.isEmpty();
    for (const auto* candidate : { &a, &b, &c, &d })
        if (candidate->isNotEmpty())
        {
            result.text = *candidate;
            return result;
        }
    result.text = unnamedFriend;
    result.usedPlaceholder = true;
    return result;
}

namespace
{
constexpr std::uint64_t rosterDigestBasis = 0x14650fb0739d0383ull;
constexpr std::uint64_t rosterDigestPrime = 0x100000001b3ull;

std::uint64_t mixIn (std::uint64_t state, std::uint64_t value)
{
    // Multiplying after the xor makes the result depend on the order of values; unsigned overflow
    // simply wraps.
    return (state ^ value) * rosterDigestPrime;
}

std::uint64_t mixList (std::uint64_t state, const std::vector<Friend>& list)
{
    // The length goes in first to mark where each list ends: one friend and nobody blocked starts
    // with 1, the reverse with 0.
    state = mixIn (state, (std::uint64_t) list.size());
    for (const auto& f : list)
    {
        for (const auto* text : { &f.id, &f.displayName, &f.nickname, &f.disambiguator, &f.avatarSeed })
            state = mixIn (state, (std::uint64_t) text->hashCode64());
        state = mixIn (state, (std::uint64_t) f.sinceMs);
    }
    return state;
}
} // namespace

// Reordering records changes the digest too. Different digests prove a difference, but equal ones
// do not strictly prove equality.
std::uint64_t rosterDigest (const std::vector<Friend>& friends, const std::vector<Friend>& blocked,
                            const juce::String& revision)
{
    auto state = mixList (rosterDigestBasis, friends);
    state = mixList (state, blocked);
    return mixIn (state, (std::uint64_t) revision.hashCode64());
}

} // namespace kestrove::rewrite::engine::friends
