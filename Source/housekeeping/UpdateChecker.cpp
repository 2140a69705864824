/*
 * Fetches a signed manifest from the configured origin and reports how its version compares with
 * the running one. run decides from the stored last-check time whether a check is due; check sends
 * the GET, then passes the body through readVersionFromBody and isOlderThanSeen. Only a version
 * that gets past both moves the stored last-check time, and the newest-seen version rises only
 * when that version exceeds it. Results leave through deliver, and UpdateJob runs a checker of its
 * own on a pool thread.
 */
#include "housekeeping/UpdateChecker.h"

#include "engine/foundation/FileHelpers.h"

#include <algorithm>

namespace kestrove::rewrite::engine
{

namespace
{
// The empty test matters because containsOnly accepts an empty string, and "1..2" splits into "1",
// "" and "2".
bool isDigits (const juce::String& text)
{
    return text.isNotEmpty() && text.containsOnly ("0123456789");
}

// Called before parsing, so the JSON parser never gets a text above the byte or nesting limit.
bool withinLimits (const juce::String& text)
{
    return text.getNumBytesAsUTF8() <= (size_t) UpdateChecker::maxBodyBytes &&
           jsonDepthWithin (text, UpdateChecker::maxDepth);
}

// Numeric, part by part: 1.9.5 is lower than 1.10.0, which a text comparison would get wrong.
bool isLower (const VersionTriple& a, const VersionTriple& b)
{
    if (a.major != b.major)
        return a.major < b.major;
    if (a.minor != b.minor)
        return a.minor < b.minor;
    return a.patch < b.patch;
}
} // namespace

std::optional<VersionTriple> parseVersionTriple (const juce::String& input)
{
    auto text = input.trim();
    if (text.startsWithChar ('v') || text.startsWithChar ('V'))
        text = text.substring (1);
    // Both suffixes are cut before splitting, so "1.2.3-beta+7" becomes "1.2.3" and compares equal
    // to the plain release.
    text = text.upToFirstOccurrenceOf ("-", false, false).upToFirstOccurrenceOf ("+", false, false).trim();
    if (text.isEmpty())
        return std::nullopt;

    const auto parts = juce::StringArray::fromTokens (text, ".", {});
    if (parts.size() < 2 || parts.size() > 3)
        return std::nullopt;
    // Eighteen digits always fit in 64 signed bits, while nineteen can overflow.
    for (const auto& part : parts)
        if (! isDigits (part) || part.length() > 18)
            return std::nullopt;

    VersionTriple version;
    version.major = parts[0].getLargeIntValue();
    version.minor = parts[1].getLargeIntValue();
    version.patch = parts.size() == 3 ? parts[2].getLargeIntValue() : 0;
    return version;
}

std::optional<juce::String> parseUpdateManifest (const juce::String& text)
{
    juce::var parsed;
    if (juce::JSON::parse (text, parsed).failed())
        return std::nullopt;
    // The object belongs to parsed, and the pointer is null when the JSON is, say, an array or a
    // number.
    const auto* object = parsed.getDynamicObject();
    if (object == nullptr || ! object->hasProperty ("latestVersion"))
        return std::nullopt;

    const auto version = object->getProperty ("latestVersion").toString().trim();
    if (! parseVersionTriple (version).has_value())
        return std::nullopt;
    // The text goes back as written, so a leading "v" or a suffix survives into the result.
    return version;
}

std::int64_t UpdateChecker::now() const
{
    return nowMs ? nowMs() : juce::Time::currentTimeMillis();
}

void UpdateChecker::deliver (int state, const juce::String& version, std::int64_t timeMs)
{
    if (onResult)
        onResult ({ state, version, timeMs });
}

std::optional<juce::String> UpdateChecker::readVersionFromBody (const juce::String& body) const
{
    juce::var parsed;
    if (! withinLimits (body) || juce::JSON::parse (body, parsed).failed())
        return std::nullopt;
    const auto* object = parsed.getDynamicObject();
    if (object == nullptr || ! object->hasProperty ("manifest") || ! object->hasProperty ("signature"))
        return std::nullopt;

    const auto manifest = object->getProperty ("manifest").toString();
    const auto signature = object->getProperty ("signature").toString();
    // The manifest is parsed later as a document of its own, so its own size and nesting are
    // checked here.
    if (manifest.isEmpty() || signature.isEmpty() || ! withinLimits (manifest))
        return std::nullopt;
    // The signature covers the exact manifest text, so verification comes first and the same
    // string is then parsed.
    if (! verifySignedEnvelope (manifest, signature, params.trustedKeys).verified)
        return std::nullopt;
    return parseUpdateManifest (manifest);
}

bool UpdateChecker::isOlderThanSeen (const juce::String& version, bool& newerThanSeen) const
{
    const auto latest = parseVersionTriple (version);
    const auto seen = parseVersionTriple (readNewestVersionSeen ? readNewestVersionSeen() : juce::String());
    // With no readable stored version any valid one counts as newer. With 1.4.0 stored, 1.3.9 is
    // older, 1.5.0 is newer, and 1.4.0 is neither, so it is accepted without being stored again.
    newerThanSeen = latest.has_value() && (! seen.has_value() || isLower (*seen, *latest));
    return latest.has_value() && seen.has_value() && isLower (*latest, *seen);
}

void UpdateChecker::check()
{
    try
    {
        if (params.cloudOrigin.isEmpty() || ! runHttp)
        {
            deliver (UpdateCheckResult::noSource, {}, now());
            return;
        }

        HttpRequest request;
        request.method = "GET";
        auto origin = params.cloudOrigin;
        // manifestPath starts with a slash, so trailing ones are dropped to keep the joined URL
        // from doubling them.
        while (origin.endsWithChar ('/'))
            origin = origin.dropLastCharacters (1);
        request.url = origin + manifestPath;

        const auto response = runHttp (request);
        if (response.failed || response.failure == HttpFailure::refusedUrl || response.status < 200 ||
            response.status > 299)
        {
            // The last-check time stays as it was, so a failed request does not postpone the next
            // unforced run.
            deliver (UpdateCheckResult::failed, {}, now());
            return;
        }

        // A replayed older manifest neither restarts the interval of every instance nor announces anything.
        const auto version = readVersionFromBody (response.body);
        bool newerThanSeen = false;
        if (! version.has_value() || isOlderThanSeen (*version, newerThanSeen))
        {
            deliver (UpdateCheckResult::invalid, {}, now());
            return;
        }

        // One clock reading serves both the stored time and the delivered result.
        const auto time = now();
        if (writeLastCheckMs)
            writeLastCheckMs (time);
        if (newerThanSeen && writeNewestVersionSeen)
            writeNewestVersionSeen (*version);

        const auto current = parseVersionTriple (params.currentVersion);
        const auto latest = parseVersionTriple (*version);
        // A running version that does not parse gives upToDate, not an announcement.
        const bool newer = current.has_value() && latest.has_value() && isLower (*current, *latest);
        deliver (newer ? UpdateCheckResult::updateAvailable : UpdateCheckResult::upToDate, *version, time);
    }
    catch (...)
    {
        deliver (UpdateCheckResult::failed, {}, now());
    }
}

void UpdateChecker::run (bool force)
{
    if (force)
    {
        check();
        return;
    }
    if (params.cloudOrigin.isEmpty())
    {
        deliver (UpdateCheckResult::noSource, {}, now());
        return;
    }

    const std::int64_t last = readLastCheckMs ? readLastCheckMs() : 0;
    const std::int64_t time = now();
    // A value below 1 means no accepted check is stored. With the default interval, a last check
    // at 1000000000 falls due at 1604800000. A negative interval counts as 0.
    if (last < 1 || (time >= last && time - last >= std::max<std::int64_t> (params.intervalMs, 0)))
        check();
    else
        deliver (UpdateCheckResult::skipped, {}, last);
}

// The job owns its checker, so the caller's copy may go away; whatever the callbacks capture must
// still outlive the run.
UpdateJob::UpdateJob (UpdateChecker checkerToRun, bool forceCheck)
    : juce::ThreadPoolJob (jobName), checker (std::move (checkerToRun)), force (forceCheck)
{
}

juce::ThreadPoolJob::JobStatus UpdateJob::runJob()
{
    checker.run (force);
    return jobHasFinished;
}

} // namespace kestrove::rewrite::engine
