#pragma once

// Two hosts of the window lab that meet under one session code through the stand-in pairing broker: A hosts from
// its start screen, B types the code into its own, and A's window asks whether to admit B. Shared by the window
// tests of pairing by code.

#include "host/WindowLab.h"
#include "support/BrokerStandIn.h"

namespace kestrove::rewrite::testing::window_lab
{
/** The question A's window asks about a join held for approval, as the window words it for a joiner named "b". */
inline shell::ToastStack::Spec approvalQuestion()
{
    shell::ToastStack::Spec spec;
    spec.kind = shell::ToastStack::Info;
    spec.sticky = true;
    spec.title = juce::String (juce::CharPointer_UTF8 ("\xe2\x80\x9c"
                                                       "b"
                                                       "\xe2\x80\x9d")) +
                 " is joining your session";
    spec.body = "They used your session code and are waiting to connect. The name is what they typed in. Admit them?";
    spec.actionLabel = "Admit";
    return spec;
}

/** The pair with the stand-in broker in each namespace, on one state file, so that both instances meet under one
    code: A hosts from its start screen and B joins with the code typed into its own. */
class CodePair : public WindowPair
{
public:
    explicit CodePair (const juce::String& run) : WindowPair (run)
    {
        auto& start = twin.editor->getStartBody();
        hostCard = twin.centreOf (start.hostButton);
        codeField = twin.centreOf (start.joinCodeField);
        joinCard = twin.centreOf (start.joinButton);
        auto& pop = twin.popover();
        pop.brokerConfigured = true;
        pop.setState (Popover::hosting);
        pop.setSessionCode ("quiet-azure-otter");
        pop.resized();
        copyCode = twin.centreOf (pop.copyCodeButton);
        // The hosting card's status line, right of its dot.
        const auto card = pop.cardBounds() + twin.areaOf (pop).getPosition();
        hostStatus = { card.getX() + 56, card.getY() + 160, 466, 44 };
        pop.setState (Popover::connecting);
        pop.resized();
        cancelJoin = twin.centreOf (pop.cancelButton);
        // The question is the newest toast, at the bottom of the stack, where the twin shows it.
        auto& toasts = twin.editor->getToasts();
        toasts.setReduceMotion (true); // where it stands once it has slid in
        auto* question = toasts.findToast (toasts.push (approvalQuestion()));
        questionArea = twin.areaOf (*question);
        admit = twin.centreOf (question->getActionButton());
        decline = twin.centreOf (question->getCloseButton());
    }

    /** Opens both windows, each reaching the broker of its own namespace; the settings and the further
        environment are both hosts'. */
    bool open (juce::NamedValueSet settings = {}, const juce::StringPairArray& environment = {})
    {
        juce::StringPairArray environments[2];
        for (int i = 0; i < 2; ++i)
        {
            const auto origin = broker.startIn (lab, i == 0 ? "a" : "b");
            EXPECT_TRUE (origin.isNotEmpty());
            environments[i] = environment;
            environments[i].set ("TAVORINE_BROKER_BASE", origin);
        }
        // The notice about IP addresses would stand in the toast corner.
        settings.set (keys::ipExposureDisclosed, true);
        return broker.ready() && WindowPair::open (environments[0], environments[1], settings);
    }

    /** A presses Host session and the popover shows the code the broker minted; A copies it and B reads it off the
        clipboard. Empty when that did not happen. */
    juce::String hostAndShareCode()
    {
        if (! a->click (hostCard) || ! a->waitForLog ("PAIR: broker PARKED the invite - code minted", kConnectWaitMs))
            return {};
        EXPECT_TRUE (a->capture ("a-02-code"));
        return copyAcross (*a, copyCode, *b, {});
    }

    /** B types the code into the start screen's Join field and joins. */
    bool join (const juce::String& code)
    {
        const bool typed = b->click (codeField) && ! b->step ("type " + code).startsWith ("FAILED");
        EXPECT_TRUE (b->capture ("b-02-code-typed"));
        return typed && b->click (joinCard);
    }

    /** Captures A's window until its toast corner differs from before the join (`shown`) or is as before again
        (! shown), within the bound; whether it came to that. */
    bool questionShown (bool shown, const juce::String& name, int timeoutMs = kConnectWaitMs)
    {
        const auto until = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;
        do
        {
            if (! a->capture (name))
                return false;
            if (areasDiffer (folder.getChildFile ("a-02-code.png"), folder.getChildFile (name + ".png"),
                             questionArea) == shown)
                return true;
            juce::Thread::sleep (500);
        } while (juce::Time::getMillisecondCounter() < until);
        return false;
    }

    /** Nobody is seated on either side: no side connected, and the footers' mix badges (of the windows still open)
        do not light up. */
    void expectNothingSeated (const juce::String& step)
    {
        for (auto* host : { a.get(), b.get() })
        {
            const auto name = host == a.get() ? juce::String ("a") : juce::String ("b");
            if (! host->isRunning())
                continue;
            EXPECT_TRUE (host->capture (name + "-05-" + step));
            EXPECT_FALSE (showsMixLive (folder.getChildFile (name + "-05-" + step + ".png"))) << name;
        }
        EXPECT_FALSE (a->log().contains ("PAIR: peer connected")) << a->log();
        EXPECT_FALSE (b->log().contains ("PAIR: peer connected")) << b->log();
    }

    BrokerStandIn broker { scratch / "broker.sqlite" };
    juce::Point<int> hostCard, codeField, joinCard, copyCode, cancelJoin, admit, decline;
    juce::Rectangle<int> questionArea, hostStatus;
};

// Where the windows show what a session is called and how the own lane is labelled, in window pixels at scale 1:
// the header's session box past its "session" label (where a code follows it), and the caption under the own
// lane's name, the first lane of the session body.
inline const juce::Rectangle<int> kHeaderCodeArea { 180, 14, 110, 24 };
inline const juce::Rectangle<int> kOwnLaneCaption { 8, 124, 232, 20 };
} // namespace kestrove::rewrite::testing::window_lab
