#pragma once

#include "shell/body/RoleModel.h"

#include <juce_core/juce_core.h>

#include <cstdint>

namespace kestrove::rewrite::editor
{
// What the role pass last put on the track-role body and the role notices, so that the pass (twice a second)
// changes only what changed. Message thread only.
struct TrackRoleView
{
    int roleSeen = -1;
    juce::String hubChoicesSignature;
    juce::String lastHubPickerSignature;
    shell::rolemodel::RoleTexts texts;
    bool textsShown = false;
    juce::String captureHint;
    juce::String statusLine;

    // The activity line's sample, taken about once a second.
    std::int64_t lastCount = -1;
    juce::uint32 lastSampleMs = 0;
    juce::uint32 lastGrowthMs = 0;
    bool everGrew = false;

    // Notices.
    bool copyNoticeUp = false;
    bool copyNoticeAvailable = false;
    int copyNoticeId = 0;
    bool differentProjectPromptOpen = false;
    // The earlier takes were answered for as a reference: not asked again while this window is open.
    bool differentProjectDeferred = false;
};
} // namespace kestrove::rewrite::editor
