#pragma once

#include <juce_core/juce_core.h>

#include <memory>

namespace kestrove::rewrite::testing
{
/** Another program holding text on the X clipboard (the CLIPBOARD selection), as a chat or mail program does after
    the person copied a share code from it: it answers every paste from a thread of its own until it goes. */
class ForeignClipboard
{
public:
    /** Opens `display` (":N") and takes the clipboard with `text`; owns() tells whether the server gave it. */
    ForeignClipboard (const juce::String& display, const juce::String& text);
    ~ForeignClipboard();

    ForeignClipboard (const ForeignClipboard&) = delete;
    ForeignClipboard& operator= (const ForeignClipboard&) = delete;

    bool owns() const noexcept;

private:
    struct Connection;
    std::unique_ptr<Connection> connection;
};
} // namespace kestrove::rewrite::testing
