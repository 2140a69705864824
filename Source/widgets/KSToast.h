#pragma once

#include "tokens/TokenHolder.h"
#include "widgets/KSButton.h"
#include "widgets/KSIconButton.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>

namespace kestrove::rewrite::widgets
{
// One toast card: a kind stripe and badge (or an avatar), a bold title, the body, up to two small action buttons
// and a close button. The toast stack owns and places the cards.
class KSToast : public juce::Component, public tokens::TokenHolder
{
public:
    enum Kind : int
    {
        info = 0,
        success = 1,
        invite = 2,
        warning = 3,
        error = 4
    };

    struct Content
    {
        int kind = info;
        juce::String title;
        juce::String body;
        juce::String actionLabel;
        juce::String secondaryLabel;
        juce::String avatarName;
        int avatarColour = -1; // lane colour index; -1 shows the kind's badge instead
    };

    static constexpr int kWidth = 360;

    KSToast ();
    ~KSToast () override;

    // Copies the texts, kind and avatar, shows the buttons that have labels, lays out and repaints.
    void setContent (const Content& newContent);
    const Content& getContent () const noexcept { return content; }

    // Body lines shown: min(3, ceil(code points / 46)), 0 without a body; more when the body, wrapped by words at
    // its full width, needs more, so that it is never squeezed or cut.
    static int bodyLines (const juce::String& body);
    // Title lines shown: 1, or 2 when the title does not fit on one line.
    static int titleLines (const juce::String& title);

    // The card's height for a title, a body and whether it has an action button.
    static int heightFor (const juce::String& title, const juce::String& body, bool hasAction);
    int preferredHeight () const;

    KSButton& getActionButton () noexcept { return actionButton; }
    KSButton& getSecondaryButton () noexcept { return secondaryButton; }
    KSIconButton& getCloseButton () noexcept { return closeButton; }

    // Called by the buttons' clicks when set.
    std::function<void ()> onAction;
    std::function<void ()> onSecondary;
    std::function<void ()> onClose;

    void clearCallbacks ();

    void applyTokens (const tokens::Tokens* newTokens) override;
    void paint (juce::Graphics& g) override;
    void resized () override;

private:
    Content content;
    KSButton actionButton;
    KSButton secondaryButton;
    KSIconButton closeButton;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (KSToast)
};
} // namespace kestrove::rewrite::widgets
