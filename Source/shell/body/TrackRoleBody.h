#pragma once

#include "shell/Region.h"
#include "shell/body/RoleModel.h"
#include "widgets/KSButton.h"
#include "widgets/KSSegmented.h"
#include "widgets/KSToggle.h"

#include <functional>
#include <memory>
#include <vector>

namespace kestrove::rewrite::shell
{
// The body of an instance placed on a DAW track, where the user decides what it does in the session: the Hub
// (collects everyone's tracks), Contribute (shares this track) or Playback (plays one stream of the Hub). A
// centred column with the title block, the controls of the current role, the hub-link activity line, a guide
// to the three roles and a footnote. The editor writes the fields, then calls refreshRoleControls, resized and
// repaint; the body raises the callbacks. Message thread only.
class TrackRoleBody : public Region
{
public:
    static constexpr int kMaxColumn = 560;
    static constexpr int kColumnMargin = 48;
    static constexpr int kRowHeight = 44;
    static constexpr int kRowStep = 50;
    static constexpr int kMaxListHeight = 250;
    static constexpr int kScrollBarRoom = 10;

    struct HubChoice
    {
        juce::String id;
        juce::String label;
        int value = 0;
    };

    // One stream the Hub shares; a click picks it as what this track plays.
    class StreamRow : public juce::Component, public tokens::TokenHolder
    {
    public:
        StreamRow (rolemodel::StreamRowVM model, std::function<void (const rolemodel::StreamRowVM&)> onClick);
        ~StreamRow() override;
        void mouseDown (const juce::MouseEvent& e) override;
        void paint (juce::Graphics& g) override;
        void applyTokens (const tokens::Tokens* newTokens) override;

        const rolemodel::StreamRowVM vm;

    private:
        std::function<void (const rolemodel::StreamRowVM&)> click;
    };

    TrackRoleBody();
    ~TrackRoleBody() override;

    void refreshRoleControls();
    void setLinkActivity (const rolemodel::LinkActivityVm& activity);
    void rebuildRows (const std::vector<rolemodel::StreamRowVM>& rows);
    // The 50 ms tick: moves the activity dot's pulse on while it pulses; true when it repainted.
    bool advancePulse();

    void paint (juce::Graphics& g) override;
    void resized() override;
    void applyTokens (const tokens::Tokens* newTokens) override;

    // The column the body lays itself out in (local coordinates).
    juce::Rectangle<int> column() const noexcept;
    const std::vector<std::unique_ptr<StreamRow>>& getStreamRows() const noexcept { return streamRows; }

    widgets::KSSegmented kindChooser;
    widgets::KSButton hubButton;
    widgets::KSButton openSettingsButton;
    juce::TextEditor streamNameEditor;
    widgets::KSToggle contributeToggle;
    widgets::KSSegmented hubPicker;
    juce::Viewport streamList;
    juce::Component streamListContent;

    int role = 0;
    juce::String roleHeadline;
    juce::String roleExplainer;
    int headlineState = 0;
    bool canBecomeHub = false;
    bool showHubStreams = false;
    bool compactTitle = false;
    juce::String settingsPrompt;
    juce::String contributeNote;
    juce::String midiRoutingText;
    bool isMidiInstance = false;
    bool hubLocked = false;
    std::vector<HubChoice> hubChoices;
    juce::String linkText, linkDetail;
    int linkState = 0;
    bool linkActive = false;
    float linkPulsePhase = 0.0f;
    bool reduceMotion = false;

    // Kept for the editor's own comparisons (the stream row signature it last built from).
    juce::String editorRowsKey;

    std::function<void (int slot, int streamId, int kind)> onStreamPicked;
    std::function<void (juce::String)> onStreamNameCommitted;
    std::function<void (int)> onCaptureKindChanged;
    std::function<void (bool)> onContributeChanged;
    std::function<void (juce::String)> onHubPicked;

private:
    void paintTitle (juce::Graphics& g, const tokens::Tokens& t, juce::Rectangle<int> col, int top);
    int paintRoleSection (juce::Graphics& g, const tokens::Tokens& t, juce::Rectangle<int> col, int top);
    void paintGuide (juce::Graphics& g, const tokens::Tokens& t, juce::Rectangle<int> col, int bottom, int e);
    void paintLinkActivity (juce::Graphics& g, const tokens::Tokens& t, juce::Rectangle<int> area);
    int listTop (int g) const;

    std::vector<rolemodel::StreamRowVM> streamRowVms;
    std::vector<std::unique_ptr<StreamRow>> streamRows;
    juce::String rowsSignature;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (TrackRoleBody)
};
} // namespace kestrove::rewrite::shell
