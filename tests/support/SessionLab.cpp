#include "support/SessionLab.h"

#include <algorithm>
#include <iostream>

namespace kestrove::rewrite::testing
{

namespace
{
constexpr int stateLookMs = 200;
constexpr int takeSettleMs = labWaitMs;
// Links a joiner could not take (see pair).
constexpr int pairAttempts = 3;
const char* const pastedLinkRefused = "hook=pasteAnswerFailure";
const char* const linkNotMade = "hook=peerConnectFailed";
/** A link still not made after this long is asked for again (see pair); the last attempt waits the lab's bound. */
constexpr int linkRetryMs = 90000;
} // namespace

juce::String outputTail (const LabProcess& driver, int lines)
{
    const auto& seen = driver.seenLines();
    juce::StringArray tail;
    for (int i = std::max (0, seen.size() - lines); i < seen.size(); ++i)
        tail.add (seen[i]);
    return tail.joinIntoString ("\n");
}

std::map<juce::String, juce::String> fieldsOf (const juce::String& line)
{
    std::map<juce::String, juce::String> fields;
    for (const auto& word : juce::StringArray::fromTokens (line, " ", ""))
        if (word.containsChar ('='))
            fields[word.upToFirstOccurrenceOf ("=", false, false)] = word.fromFirstOccurrenceOf ("=", false, false);
    return fields;
}

SessionLab::SessionLab (const juce::String& driverExecutable, const juce::StringArray& hosts)
    : executable (driverExecutable), namespaces (hosts)
{
}

LabProcess& SessionLab::start (const juce::String& host, const juce::StringArray& arguments,
                               const juce::StringPairArray& extraEnvironment)
{
    const auto settings = folder.path().getChildFile (host);
    settings.createDirectory();
    juce::StringArray command { executable, "--name", host };
    command.addArray (arguments);
    auto environment = extraEnvironment;
    environment.set ("TAVORINE_SETTINGS_DIR", settings.getFullPathName());
    auto& process = drivers[host];
    process = namespaces.start (host, command, environment);
    readyLines[host] = process->waitForLine ("ready", lineWaitMs);
    return *process;
}

bool SessionLab::started (const juce::String& host) const
{
    const auto line = readyLines.find (host);
    return line != readyLines.end() && line->second.isNotEmpty();
}

juce::String SessionLab::logOf (const juce::String& host) const
{
    return fileOf (host, "diagnostics.log").loadFileAsString();
}

juce::String SessionLab::logTailOf (const juce::String& host, int lines) const
{
    juce::StringArray all;
    all.addLines (logOf (host));
    all.removeRange (0, all.size() - lines);
    return all.joinIntoString ("\n");
}

juce::File SessionLab::fileOf (const juce::String& host, const juce::String& name) const
{
    return folder.path().getChildFile (host).getChildFile (name);
}

std::map<juce::String, juce::String> SessionLab::state (LabProcess& driver)
{
    driver.writeLine ("state");
    return fieldsOf (driver.waitForLine ("state ", lineWaitMs));
}

bool SessionLab::waitForState (LabProcess& driver,
                               const std::function<bool (std::map<juce::String, juce::String>&)>& holds, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    for (;;)
    {
        auto fields = state (driver);
        if (holds (fields))
            return true;
        if (juce::Time::getMillisecondCounter() >= deadline)
            return false;
        driver.collect (stateLookMs);
    }
}

bool SessionLab::askUntil (LabProcess& driver, const juce::String& command, const juce::String& answer,
                           const std::function<bool (std::map<juce::String, juce::String>&)>& holds, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
    for (;;)
    {
        driver.writeLine (command);
        auto fields = fieldsOf (driver.waitForLine (answer + " ", lineWaitMs));
        if (holds (fields))
            return true;
        if (juce::Time::getMillisecondCounter() >= deadline)
            return false;
        driver.collect (stateLookMs);
    }
}

int SessionLab::takeOf (LabProcess& driver, int atLeast)
{
    int previous = -1, taken = 0;
    const bool settled = waitForState (
        driver,
        [&] (auto& s)
        {
            if (s["playing"] != "0")
                return false;
            taken = s["chunksOwn"].getIntValue();
            const bool still = taken == previous;
            previous = taken;
            return still && taken >= atLeast;
        },
        takeSettleMs);
    return settled ? taken : 0;
}

bool SessionLab::pair (LabProcess& host, LabProcess& joiner)
{
    // On loaded cores either stack can take longer than its bound to make its offer, or to take the pasted
    // offer and make its answer. It then lets the slot go and says so, as it would to a user on such a machine,
    // who makes a new link: so does the lab, a few times, and says so. (An offer the joiner refused still
    // waits; the next one withdraws it.) A link that has not come at all after a minute and a half is asked for
    // again too, as that user would: on cores loaded several times over, a host's offer through a relay has been
    // seen to finish gathering and never come out. The new link withdraws the one still being made.
    for (int attempt = 1; attempt <= pairAttempts; ++attempt)
    {
        host.writeLine ("link create");
        const auto made =
            host.waitForLineOf ({ "link=", linkNotMade }, attempt < pairAttempts ? linkRetryMs : lineWaitMs);
        if (made.startsWith (linkNotMade) && attempt < pairAttempts)
        {
            std::cout << "[ retried  ] the host could not make its link (" << made << ")\n";
            continue;
        }
        if (made.isEmpty() && attempt < pairAttempts)
        {
            std::cout << "[ retried  ] the host made no link in " << linkRetryMs / 1000 << " s:\n"
                      << outputTail (host, 20) << "\n";
            continue;
        }
        const auto link = made.startsWith ("link=") ? made.fromFirstOccurrenceOf ("link=", false, false) : "";
        if (link.isEmpty())
        {
            std::cout << "[ pairing  ] the host made no link:\n" << outputTail (host, 20) << "\n";
            return false;
        }
        joiner.writeLine ("link paste " + link);
        const auto reply = joiner.waitForLineOf ({ "reply=", pastedLinkRefused }, lineWaitMs);
        if (reply.startsWith (pastedLinkRefused))
        {
            std::cout << "[ retried  ] the joiner could not take the pasted link (" << reply << ")\n";
            continue;
        }
        if (reply.isEmpty())
        {
            std::cout << "[ pairing  ] the joiner made no reply:\n" << outputTail (joiner, 20) << "\n";
            return false;
        }
        host.writeLine ("link paste " + reply.fromFirstOccurrenceOf ("reply=", false, false));
        const auto answer = host.waitForLine ("answer=", lineWaitMs);
        if (answer != "answer=accepted")
            std::cout << "[ pairing  ] the host took the reply as \"" << answer << "\":\n"
                      << outputTail (host, 20) << "\n";
        return answer == "answer=accepted";
    }
    return false;
}

bool SessionLab::pairByCode (LabProcess& host, LabProcess& joiner)
{
    host.writeLine ("invite");
    const auto code = host.waitForLine ("code=", lineWaitMs)
                          .fromFirstOccurrenceOf ("code=", false, false)
                          .upToFirstOccurrenceOf (" ", false, false);
    if (code.isEmpty())
        return false;
    joiner.writeLine ("join " + code);
    if (host.waitForLine ("hook=joinApprovalNeeded", lineWaitMs).isEmpty())
        return false;
    host.writeLine ("admit");
    return true;
}

} // namespace kestrove::rewrite::testing
