#pragma once

// Drivers (tools/sessionpeer) with pairing on the local network turned on, each in a network namespace of the
// test with a default route on its own eth0, so beacons (multicast and broadcast) stay on the lab's bridge.

#include "support/SessionLab.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>

namespace kestrove::rewrite::testing
{

inline int intOf (std::map<juce::String, juce::String>& fields, const juce::String& key)
{
    return fields[key].getIntValue();
}

/** Drivers with LAN pairing on, in namespaces routed onto the lab's bridge. */
struct LanLab : SessionLab
{
    explicit LanLab (const juce::StringArray& hosts) : SessionLab (TAVORINE_SESSIONPEER_EXE, hosts)
    {
        for (const auto& host : hosts)
            routed = routed && ready() && network().addDefaultRoute (host);
    }

    LabProcess& start (const juce::String& host, const juce::StringArray& arguments = {},
                       juce::StringPairArray environment = {})
    {
        environment.set ("TAVORINE_LAN", "on");
        auto& driver = SessionLab::start (host, arguments, environment);
        EXPECT_TRUE (started (host)) << "the driver in " << host << " did not start";
        return driver;
    }

    /** Lists until the driver sees `count` peers (bounded); the "lan peers=" line of the last list. */
    static bool waitForPeers (LabProcess& driver, int count, int timeoutMs)
    {
        const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        while (juce::Time::getMillisecondCounter() < until)
        {
            driver.writeLine ("lan list");
            if (driver.waitForLine ("lan peers=", SessionLab::lineWaitMs) == "lan peers=" + juce::String (count))
                return true;
            driver.collect (100);
        }
        return false;
    }

    /** Lists until the driver's list holds a peer of that name whose port passes the check (bounded); the port,
        or 0. */
    static int waitForListed (LabProcess& driver, const juce::String& name, const std::function<bool (int)>& portFits,
                              int timeoutMs)
    {
        const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        while (juce::Time::getMillisecondCounter() < until)
        {
            const auto from = driver.seenLines().size();
            driver.writeLine ("lan list");
            if (driver.waitForLine ("lan peers=", SessionLab::lineWaitMs).isEmpty())
                return 0;
            const auto& lines = driver.seenLines();
            for (int i = from; i < lines.size(); ++i)
                if (lines[i].startsWith ("lanpeer "))
                {
                    auto fields = fieldsOf (lines[i]);
                    if (fields["name"] == name && portFits (intOf (fields, "port")))
                        return intOf (fields, "port");
                }
            driver.collect (200);
        }
        return 0;
    }

    /** Runs a program in the host's namespace to its end; whether it succeeded. */
    bool runInNamespace (const juce::String& host, const juce::StringArray& command)
    {
        auto program = network().start (host, command);
        program->collect (2000);
        const bool succeeded = program->waitForExit (SessionLab::lineWaitMs) == 0;
        EXPECT_TRUE (succeeded) << command.joinIntoString (" ") << "\n" << program->seenLines().joinIntoString ("\n");
        return succeeded;
    }

    /** The lines of a file of the host's namespace (its /proc/net tables). */
    juce::StringArray readInNamespace (const juce::String& host, const juce::String& path)
    {
        auto reader = network().start (host, { "/bin/cat", path });
        reader->collect (2000);
        reader->waitForExit (SessionLab::lineWaitMs);
        return reader->seenLines();
    }

    /** The accepting driver consents to the next request; whether it accepted. */
    static bool acceptNextRequest (LabProcess& driver)
    {
        const auto prompt = driver.waitForLine ("hook=lanPairRequest", SessionLab::lineWaitMs);
        if (prompt.isEmpty())
            return false;
        driver.writeLine ("lan accept " + fieldsOf (prompt)["id"]);
        return driver.waitForLine ("lanAccept=", SessionLab::lineWaitMs) == "lanAccept=1";
    }

    /** The dialler dials the n-th peer of its list (`lan connect`), expecting that peer's name; the listener's
        driver consents; then it waits (bounded) until its state shows the pairing connected. On a starved machine
        an instance's first connection can miss the connect budget (its stack took over 10 s for its first offer):
        the dialler then reports "hook=lanPairTimedOut", an attempt that shows nothing a test checks, and the dial
        is made again, at most three times. Whether the pairing connected. */
    static bool dialUntilConnected (LabProcess& dialler, LabProcess& listener, int n, const juce::String& name,
                                    const std::function<bool (std::map<juce::String, juce::String>&)>& connected)
    {
        for (int attempt = 0; attempt < 3; ++attempt)
        {
            const auto from = dialler.seenLines().size();
            dialler.writeLine ("lan connect " + juce::String (n));
            if (dialler.waitForLine ("lanConnect=", SessionLab::lineWaitMs) != "lanConnect=" + name ||
                ! acceptNextRequest (listener))
                return false;
            bool timedOut = false;
            const bool ended = SessionLab::waitForState (
                dialler,
                [&] (auto& s)
                {
                    timedOut = dialler.saidSince (from, "hook=lanPairTimedOut");
                    return timedOut || connected (s);
                },
                SessionLab::lineWaitMs);
            if (! ended)
                return false;
            if (! timedOut)
                return true;
            // The timed-out pairing's slot is torn down before the next dial can take it. The primary peer slot
            // keeps its place (and its store) through a teardown: it may be the one slot left listed.
            if (! SessionLab::waitForState (
                    dialler,
                    [] (auto& s)
                    { return intOf (s, "connected") == 0 && (s["slots"].isEmpty() || s["slots"] == s["primary"]); },
                    SessionLab::lineWaitMs))
                return false;
        }
        return false;
    }

    bool routed = true;
};

} // namespace kestrove::rewrite::testing
