#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace kestrove::rewrite::testing
{
/** A small window of another X client (this test process) that takes the server's input focus, as another
    program's window would hold it when the user presses into the module's: keys go to it until the module's
    window takes the focus back. The window goes with this object. */
class ForeignFocus
{
public:
    /** Opens `display` (":N") and maps a window at its bottom-right corner, clear of the module's. */
    explicit ForeignFocus (const juce::String& display);
    ~ForeignFocus();

    ForeignFocus (const ForeignFocus&) = delete;
    ForeignFocus& operator= (const ForeignFocus&) = delete;

    /** Gives this window the input focus; true once the server says it holds it. */
    bool take();

private:
    struct Connection;
    std::unique_ptr<Connection> connection;
};
} // namespace kestrove::rewrite::testing
