// Whole instances (tools/sessionpeer) in network namespaces paired by share code through the stand-in broker:
// one broker process per namespace on a shared state file, so that the instances meet under the same code.

#include "support/BrokerStandIn.h"
#include "support/NetNamespace.h"
#include "support/TestEnvironment.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace kestrove::rewrite::testing
{
namespace
{
constexpr int codeLineWaitMs = labWaitMs;

/** Drivers in namespaces, each with its own settings folder and the broker stand-in of its namespace. */
class ShareCodeLab
{
public:
    explicit ShareCodeLab (const juce::StringArray& hosts)
        : namespaces (hosts), broker (folder.path().getChildFile ("broker.sqlite"))
    {
    }

    bool ready() const { return namespaces.ready() && broker.ready(); }

    LabProcess* start (const juce::String& host)
    {
        const auto origin = broker.startIn (namespaces, host);
        if (origin.isEmpty())
            return nullptr;
        const auto settings = folder.path().getChildFile (host);
        settings.createDirectory();
        juce::StringPairArray environment;
        environment.set ("TAVORINE_SETTINGS_DIR", settings.getFullPathName());
        environment.set ("TAVORINE_BROKER_BASE", origin);
        auto& process = drivers[host];
        process = namespaces.start (host, { TAVORINE_SESSIONPEER_EXE, "--name", host }, environment);
        if (process == nullptr || process->waitForLine ("ready", codeLineWaitMs).isEmpty())
            return nullptr;
        return process.get();
    }

    juce::String logOf (const juce::String& host) const
    {
        return folder.path().getChildFile (host).getChildFile ("diagnostics.log").loadFileAsString();
    }

    /** Asks for the state until it shows the slot's link open (bounded). */
    static bool waitForOpen (LabProcess& driver, int slot)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) codeLineWaitMs;
        const auto field = "open" + juce::String (slot) + "=1";
        while (juce::Time::getMillisecondCounter() < deadline)
        {
            driver.writeLine ("state");
            if (driver.waitForLine ("state ", codeLineWaitMs).contains (field))
                return true;
            driver.collect (200);
        }
        return false;
    }

    /** The code surfaced a second time (the re-park); its line may have gone by while other answers were read. */
    static bool waitForSecondCode (LabProcess& driver, const juce::String& code)
    {
        const auto deadline = juce::Time::getMillisecondCounter() + (juce::uint32) codeLineWaitMs;
        while (juce::Time::getMillisecondCounter() < deadline)
        {
            int seen = 0;
            for (const auto& line : driver.seenLines())
                seen += line.startsWith ("code=" + code + " ") ? 1 : 0;
            if (seen >= 2)
                return true;
            driver.collect (200);
        }
        return false;
    }

    BrokerStandIn& standIn() { return broker; }

private:
    TempDir folder { "tavorine-sharecode" };
    NetNamespaces namespaces;
    BrokerStandIn broker;
    std::map<juce::String, std::unique_ptr<LabProcess>> drivers;
};

TEST (SessionPeerShareCode, JoinersPairByCodeHeldUntilAdmitAndAThirdJoinsUnderTheSameCode)
{
    if (const auto why = NetNamespaces::unavailableReason(); why.isNotEmpty())
        GTEST_SKIP() << "skipped: " << why;
    ShareCodeLab lab ({ "alpha", "bravo", "charlie" });
    ASSERT_TRUE (lab.ready());
    auto* host = lab.start ("alpha");
    auto* joiner = lab.start ("bravo");
    auto* third = lab.start ("charlie");
    ASSERT_TRUE (host != nullptr && joiner != nullptr && third != nullptr);

    host->writeLine ("invite");
    const auto code = host->waitForLine ("code=", codeLineWaitMs)
                          .fromFirstOccurrenceOf ("code=", false, false)
                          .upToFirstOccurrenceOf (" ", false, false);
    ASSERT_TRUE (code.isNotEmpty()) << lab.logOf ("alpha");

    joiner->writeLine ("join " + code);
    EXPECT_EQ (host->waitForLine ("hook=joinApprovalNeeded", codeLineWaitMs), "hook=joinApprovalNeeded name=bravo");
    EXPECT_EQ (lab.standIn().count ("decision"), 0) << "held until the host admits";
    host->writeLine ("admit");
    EXPECT_TRUE (ShareCodeLab::waitForOpen (*joiner, 1)) << lab.logOf ("bravo");
    EXPECT_TRUE (ShareCodeLab::waitForOpen (*host, 1)) << lab.logOf ("alpha");

    // The code stays live: the host parks a fresh offer under it and a third driver joins on its own slot.
    ASSERT_TRUE (ShareCodeLab::waitForSecondCode (*host, code)) << lab.logOf ("alpha");
    const auto hostLog = lab.logOf ("alpha");
    EXPECT_TRUE (hostLog.contains ("stays live - parking a fresh offer under it for the next joiner"));
    EXPECT_TRUE (hostLog.contains ("broker PARKED the invite - fresh offer under the same multi-redeem code"));
    third->writeLine ("join " + code);
    EXPECT_EQ (host->waitForLine ("hook=joinApprovalNeeded", codeLineWaitMs), "hook=joinApprovalNeeded name=charlie");
    host->writeLine ("admit");
    EXPECT_TRUE (ShareCodeLab::waitForOpen (*third, 1)) << lab.logOf ("charlie");
    EXPECT_TRUE (ShareCodeLab::waitForOpen (*host, 2)) << lab.logOf ("alpha");

    for (auto* driver : { host, joiner, third })
        driver->writeLine ("quit");
}

} // namespace
} // namespace kestrove::rewrite::testing
