#pragma once

namespace kestrove::rewrite::testing
{
// Starts a private Xvfb server for this process (once) and points DISPLAY at it, so that tests can put
// components on the desktop and drive them through their native peer. Must run before JUCE opens the X display
// (from a static initialiser of the test executable). The server is our own child and is ended at exit.
// False when Xvfb could not be started; DISPLAY is then left as it was.
bool startVirtualDisplay();

// True once startVirtualDisplay succeeded.
bool virtualDisplayRunning();

// Ends the server now, when one runs (otherwise it is ended at exit).
void stopVirtualDisplay();
} // namespace kestrove::rewrite::testing
