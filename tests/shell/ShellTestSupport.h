#pragma once

#include "support/MessagePump.h"
#include "support/VirtualDisplay.h"
#include "support/WaitUntil.h"
#include "tokens/Tokens.h"
#include "ui/UiTestSupport.h"

#include <gtest/gtest.h>
#include <juce_gui_basics/juce_gui_basics.h>

namespace kestrove::rewrite::testing
{
// A theme whose 31 tokens are opaque colours at least 55 apart in some channel and spread unevenly, so that a
// probed pixel names the token that painted it and blends of two tokens do not pass for a third.
inline const tokens::Tokens& probeTokens()
{
    static const tokens::Tokens probe = []
    {
        tokens::Tokens t;
        auto* colours = reinterpret_cast<juce::Colour*> (&t);
        static_assert (sizeof (tokens::Tokens) == 31 * sizeof (juce::Colour));
        for (int i = 0; i < 31; ++i)
            colours[i] = juce::Colour ((juce::uint8) ((i * 73) % 256), (juce::uint8) ((i * 151 + 40) % 256),
                                       (juce::uint8) ((i * 199 + 90) % 256));
        return t;
    }();
    return probe;
}

/** The probe theme, as the paint tests name it. */
inline const tokens::Tokens& t = probeTokens();

// Puts a component on the (virtual) desktop and sends mouse events through its native peer, so that JUCE's own
// dispatch runs: hit tests, interceptsMouseClicks, drag and double-click detection.
class DesktopDriver
{
public:
    explicit DesktopDriver (juce::Component& c) : component (c)
    {
        component.addComponentListener (&mapWatch);
        component.addToDesktop (0);
        component.setVisible (true);
        peer = component.getPeer();
    }

    ~DesktopDriver()
    {
        if (buttonDown)
            release (lastPosition);
        juce::ModifierKeys::currentModifiers = {};
        component.removeComponentListener (&mapWatch);
        component.removeFromDesktop();
    }

    bool ready() const { return peer != nullptr; }

    // Waits until the window has handled the server's news that it is mapped. The server sends the window's first
    // exposure in the same breath, and a loaded server sends it late: a test that measures what its own actions
    // repaint waits for this first, or that exposure may repaint the whole window in the middle of its measure.
    // The news can also sit in the X library's queue, read there by one of the window's own round trips, with
    // nothing left on the connection to wake its event handler: each look paints a pixel, and the server's word
    // that the paint completed wakes the handler, which then takes the whole queue.
    bool waitUntilMapped()
    {
        return peer != nullptr && waitUntil (
                                      [this]
                                      {
                                          component.repaint (0, 0, 1, 1);
                                          pumpMessages();
                                          peer->performAnyPendingRepaintsNow();
                                          return mapWatch.mapped;
                                      });
    }

    void press (juce::Point<float> p, juce::ModifierKeys extra = {})
    {
        time += kGestureGapMs; // far enough from the last press that no double click is seen
        pressNow (p, extra);
    }

    // A second press soon after the previous one, at the same place: a double click.
    void pressAgainQuickly (juce::Point<float> p)
    {
        time += 50;
        pressNow (p, {});
    }

    void drag (juce::Point<float> p, juce::ModifierKeys extra = {})
    {
        time += 10;
        send (p, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier | extra.getRawFlags()));
    }

    void release (juce::Point<float> p)
    {
        time += 10;
        buttonDown = false;
        send (p, {});
    }

    void click (juce::Point<float> p)
    {
        press (p);
        release (p);
    }

    void move (juce::Point<float> p)
    {
        time += 10;
        send (p, {});
    }

private:
    static constexpr juce::int64 kGestureGapMs = 5000;

    void pressNow (juce::Point<float> p, juce::ModifierKeys extra)
    {
        buttonDown = true;
        send (p, juce::ModifierKeys (juce::ModifierKeys::leftButtonModifier | extra.getRawFlags()));
    }

    void send (juce::Point<float> p, juce::ModifierKeys mods)
    {
        lastPosition = p;
        juce::ModifierKeys::currentModifiers = mods;
        peer->handleMouseEvent (juce::MouseInputSource::InputSourceType::mouse, p, mods,
                                juce::MouseInputSource::defaultPressure, juce::MouseInputSource::defaultOrientation,
                                time);
    }

    // On X11 a top-level window is brought to the front when, and only when, the server reports it mapped.
    struct MapWatch : juce::ComponentListener
    {
        bool mapped = false;
        void componentBroughtToFront (juce::Component&) override { mapped = true; }
    };

    MapWatch mapWatch;
    juce::Component& component;
    juce::ComponentPeer* peer = nullptr;
    juce::int64 time = juce::Time::currentTimeMillis();
    juce::Point<float> lastPosition;
    bool buttonDown = false;
};

// Where rendered sheets go: beside the test executable, for a person to look at.
inline juce::File renderedSheetFolder (const juce::String& name)
{
    auto folder = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile (name);
    folder.createDirectory();
    return folder;
}

inline bool writePng (const juce::Image& image, const juce::File& file)
{
    file.deleteFile();
    juce::FileOutputStream out (file);
    juce::PNGImageFormat png;
    return out.openedOk() && png.writeImageToStream (image, out);
}
} // namespace kestrove::rewrite::testing
