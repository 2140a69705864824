#pragma once

#include "shell/Region.h"
#include "widgets/CachedDropShadow.h"
#include "widgets/KSButton.h"

#include <array>
#include <functional>

namespace kestrove::rewrite::shell
{
enum class FirstRunStepKind : int
{
    name = 1,
    host = 2,
    join = 3,
    masterBus = 4,
    instrumentTrack = 5
};

struct FirstRunStep
{
    const char* label;
    const char* title;
    const char* body;
    FirstRunStepKind kind;
};

// The four steps of the tour, indexed by step - 1.
extern const std::array<FirstRunStep, 4> firstRunSteps;
// The MIDI edition's first step in place of the master bus one: it belongs on an instrument track.
extern const FirstRunStep instrumentTrackStep;

// The four-step tour over the whole window on first use. The editor drives its step and texts and wires the
// three buttons; the overlay paints the step and reports a typed display name. Message thread only.
class FirstRunOverlay : public Region
{
public:
    static constexpr int kCardWidth = 560;
    static constexpr int kCardHeight = 452;
    static constexpr juce::uint32 kBackdrop = 0xff04070a;
    static constexpr float kBackdropAlpha = 0.68f;

    FirstRunOverlay();
    ~FirstRunOverlay() override;

    void paint (juce::Graphics& g) override;
    void resized() override;
    void applyTokens (const tokens::Tokens* newTokens) override;

    // Whether the name field belongs on screen: the name step without an account name.
    bool wantsNameField() const;
    // The body of the current step (the account variant on the name step with an account name).
    juce::String bodyText() const;
    // The code as the host illustration shows it.
    juce::String shownCode() const;
    // Return in, or focus leaving, the name field.
    void commitName();

    widgets::KSButton backButton, skipButton, nextButton;
    juce::TextEditor nameField;

    int step = 1;
    juce::String sessionCode;
    juce::String accountName;
    bool streamerMode = false;
    // The window is the MIDI edition's: its first step shows the instrument track.
    bool midiEdition = false;
    // The account web site's domain named in the account variant of step 2 (configuration).
    juce::String accountSiteDomain;
    std::function<void (juce::String)> onNameEntered;

private:
    const FirstRunStep& current() const;
    juce::Colour accentLabelColour() const;
    void paintIllustration (juce::Graphics& g, int cx, int cy, int px, int py) const;

    widgets::CachedDropShadow cardShadow;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (FirstRunOverlay)
};
} // namespace kestrove::rewrite::shell
