#pragma once

namespace kestrove::rewrite::testing
{
/** Sends a press and a release of the first mouse button at (x, y) of `window` from an X connection of its own (on
    the server DISPLAY names), as the server hands a click to the window's client. When this returns, both events
    are on the window's connection: no round trip of that client has to be waited for. */
bool sendSyntheticClick (unsigned long window, int x, int y);
} // namespace kestrove::rewrite::testing
