#pragma once

#include <cstdint>
#include <vector>

namespace kestrove::rewrite::host
{
// What a DAW does before it shows plug-in windows: Xlib made safe for the render threads OpenGL windows use, and
// an error handler that counts X protocol errors instead of Xlib's default, which ends the process (a module's
// request for an atom a bare server lacks is not worth the host). Call before any other X call.
void prepareXForWindows();

// X protocol errors seen since prepareXForWindows.
int xErrorCount();

// Reads a rectangle of the X server's screen (what it shows there, OpenGL output included) as 0xAARRGGBB
// pixels, row by row. False when no X display can be opened or the area cannot be read.
bool grabScreenArea (int x, int y, int width, int height, std::vector<std::uint32_t>& pixels);
} // namespace kestrove::rewrite::host
