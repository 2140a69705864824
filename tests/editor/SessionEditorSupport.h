#pragma once

// A window on a processor whose connectivity service runs with in-memory links (the connectivity tests' rig),
// driven by the test's millisecond counter, and read back through its toasts.

#include "connectivity/ConnectivityRig.h"

#include "editor/PluginEditor.h"
#include "widgets/KSToast.h"

#include <memory>

namespace kestrove::rewrite::testing
{
struct EditorOnRig
{
    explicit EditorOnRig (PluginProcessor& p) : processor (p) { open(); }

    void open()
    {
        PluginEditor::Seams seams;
        seams.counter = [this] { return clock; };
        seams.startTimer = false;
        editor = std::make_unique<PluginEditor> (processor, std::move (seams));
    }

    /** Passes every 50 ms for `ms`, delivering what was posted to the message thread in between. */
    void passFor (juce::uint32 ms)
    {
        for (juce::uint32 t = 0; t < ms; t += 50)
        {
            pumpMessages();
            editor->runPass();
            clock += 50;
        }
    }

    /** The live toast with this title; null when none. */
    widgets::KSToast* toast (const juce::String& title)
    {
        auto& toasts = editor->getToasts();
        for (int id = 1; id < 256; ++id)
            if (auto* t = toasts.findToast (id);
                t != nullptr && ! toasts.isClosing (id) && t->getContent().title == title)
                return t;
        return nullptr;
    }

    /** Titles of the live toasts, oldest first. */
    juce::StringArray titles()
    {
        juce::StringArray out;
        auto& toasts = editor->getToasts();
        for (int id = 1; id < 256; ++id)
            if (auto* t = toasts.findToast (id); t != nullptr && ! toasts.isClosing (id))
                out.add (t->getContent().title);
        return out;
    }

    PluginProcessor& processor;
    juce::uint32 clock = 0x40000000u;
    std::unique_ptr<PluginEditor> editor;
};
} // namespace kestrove::rewrite::testing
