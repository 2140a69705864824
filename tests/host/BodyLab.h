#pragma once

// One window and two session drivers in a session by code: the built module in tools/host hosts from its window, and
// drivers (tools/sessionpeer) in namespaces "b" and "c" join with the code and are admitted in the window. Shared
// by the window tests that need three instances in one session.

#include "host/CodePair.h"
#include "host/WindowLab.h"
#include "support/BrokerStandIn.h"
#include "support/SessionLab.h"

#include <iostream>
#include <map>

namespace kestrove::rewrite::testing::window_lab
{
/** The driver joins with the code and the window's user presses Admit once the window shows the question (its toast
    corner differs from the capture before the join); whether the host's log shows the peer connected on the slot.
    On loaded cores the driver's stack can take longer than its bound to answer the invite; it then says its join
    failed, as it would to a user, who joins again with the same code: so does the lab, a few times. */
inline bool joinAndAdmitInWindow (WindowHost& a, const juce::File& folder, LabProcess& driver, const juce::String& code,
                                  int slot, juce::Rectangle<int> questionArea, juce::Point<int> admit)
{
    const auto name = "a-join-" + juce::String (slot);
    if (! a.capture (name + "-before"))
        return false;
    constexpr int joinAttempts = 3;
    // Another notice can stand where the question goes (a peer's arrival, the address notice), so the question
    // counts as asked only once the window has also logged raising it for this join.
    const auto questionsRaised = [&a]
    {
        const auto log = a.log();
        const juce::String line ("EDITOR: asking whether to admit a held join");
        int count = 0;
        for (int at = log.indexOf (line); at >= 0; at = log.indexOf (at + line.length(), line))
            ++count;
        return count;
    };
    const int questionsBefore = questionsRaised();
    int joins = 1, from = driver.seenLines().size();
    driver.writeLine ("join " + code);
    bool asked = false;
    for (int attempt = 0; attempt < kCopyTries * 2 && ! asked; ++attempt)
    {
        if (! a.capture (name + "-asked"))
            return false;
        asked = questionsRaised() > questionsBefore &&
                areasDiffer (folder.getChildFile (name + "-before.png"), folder.getChildFile (name + "-asked.png"),
                             questionArea);
        if (asked)
            break;
        driver.collect (500);
        const bool failed =
            driver.saidSince (from, "hook=peerConnectFailed") || driver.saidSince (from, "hook=brokerError");
        if (failed && joins == joinAttempts)
            break;
        if (failed)
        {
            std::cout << "[ retried  ] the driver's join failed:\n" << outputTail (driver, 5) << "\n";
            ++joins;
            from = driver.seenLines().size();
            driver.writeLine ("join " + code);
        }
    }
    if (! asked)
        std::cout << "[ pairing  ] A was never asked; the driver said:\n" << outputTail (driver, 20) << "\n";
    return asked && a.click (admit) &&
           a.waitForLog ("PAIR: peer connected on slot " + juce::String (slot) + " via ", kConnectWaitMs);
}

/** One host's window hosting a session by code over the stand-in broker, and two drivers in namespaces "b" and
    "c" that join it; the broker answers in every namespace from one state file. */
class BodyLab
{
public:
    explicit BodyLab (const juce::String& run = "session-body-window") : folder (captureFolder (run))
    {
        folder.deleteRecursively();
        folder.createDirectory();
        auto& start = twin.editor->getStartBody();
        hostCard = twin.centreOf (start.hostButton);
        auto& pop = twin.popover();
        pop.brokerConfigured = true;
        pop.setState (Popover::hosting);
        pop.setSessionCode ("quiet-azure-otter");
        pop.resized();
        copyCode = twin.centreOf (pop.copyCodeButton);
        // The question is the newest toast, where it stands once it has slid in; its title names the joiner,
        // which moves neither it nor its button.
        auto& toasts = twin.editor->getToasts();
        toasts.setReduceMotion (true);
        auto* toast = toasts.findToast (toasts.push (approvalQuestion()));
        questionArea = twin.areaOf (*toast);
        admit = twin.centreOf (toast->getActionButton());
    }

    bool usable() const { return x.usable() && lab.ready(); }

    bool open()
    {
        for (const auto* host : { "a", "b", "c" })
            origins.set (host, broker.startIn (lab, host));
        if (! broker.ready())
            return false;
        juce::StringPairArray environment;
        environment.set ("TAVORINE_BROKER_BASE", origins["a"]);
        juce::NamedValueSet settings;
        settings.set (keys::ipExposureDisclosed, true);
        a = std::make_unique<WindowHost> (lab, WindowHost::Setup { "a", { 0, 0 }, {}, environment, settings },
                                          scratch.path(), folder, x.display());
        EXPECT_TRUE (a->isOpen()) << a->output();
        return a->isOpen() && a->capture ("a-01-open");
    }

    /** Starts the driver of a namespace with its input (the driver's input arguments), its transport standing until
        told to play. */
    LabProcess& startDriver (const juce::String& host, const juce::StringArray& input)
    {
        const auto settingsDir = scratch / ("driver-" + host);
        settingsDir.createDirectory();
        juce::StringPairArray environment;
        environment.set ("TAVORINE_SETTINGS_DIR", settingsDir.getFullPathName());
        environment.set ("TAVORINE_BROKER_BASE", origins[host]);
        environment.set ("TAVORINE_LAN", "off");
        environment.set ("ASAN_OPTIONS",
                         juce::SystemStats::getEnvironmentVariable ("ASAN_OPTIONS", {}) + ":detect_leaks=0");
        auto& driver = drivers[host];
        juce::StringArray command { TAVORINE_SESSIONPEER_EXE, "--name", host, "--stop", "0" };
        command.addArray (input);
        driver = lab.start (host, command, environment);
        EXPECT_TRUE (driver->waitForLine ("ready", SessionLab::lineWaitMs).isNotEmpty()) << host;
        return *driver;
    }

    /** A presses Host session and copies the code the broker minted; the code, read back off A's clipboard. */
    juce::String hostAndCopyCode()
    {
        if (! a->click (hostCard) || ! a->waitForLog ("PAIR: broker PARKED the invite - code minted", kConnectWaitMs))
            return {};
        EXPECT_TRUE (a->capture ("a-02-code"));
        return copyAcross (*a, copyCode, *a, {});
    }

    /** The driver joins with the code and A presses Admit (joinAndAdmitInWindow). */
    bool joinAndAdmit (LabProcess& driver, const juce::String& code, int slot)
    {
        return joinAndAdmitInWindow (*a, folder, driver, code, slot, questionArea, admit);
    }

    juce::Image capture (const juce::String& name)
    {
        EXPECT_TRUE (a->capture (name));
        return loadPng (folder.getChildFile (name + ".png"));
    }

    const XvfbSession x { kScreenWidth, kScreenHeight };
    const NetNamespaces lab { { "a", "b", "c" } };
    const juce::File folder;
    const TempDir scratch { "tavorine-session-body" };
    BrokerStandIn broker { scratch / "broker.sqlite" };
    juce::StringPairArray origins;
    TwinWindow twin;
    std::unique_ptr<WindowHost> a;
    std::map<juce::String, std::unique_ptr<LabProcess>> drivers;
    juce::Point<int> hostCard, copyCode, admit;
    juce::Rectangle<int> questionArea;
};
} // namespace kestrove::rewrite::testing::window_lab
