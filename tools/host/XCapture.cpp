/*
 * Copies part of the X root window into packed pixels and counts X protocol errors. Each grab
 * opens and closes its own display connection, while the error handler and its atomic counter
 * serve the whole process.
 */
#include "XCapture.h"

// Xlib's headers define macros (None, Bool, Status) that clash with JUCE's names, so they stay in this file.
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <atomic>

namespace kestrove::rewrite::host
{
namespace
{
std::atomic<int> errors { 0 };

int countError (Display*, XErrorEvent*)
{
    errors.fetch_add (1);
    return 0;
}
} // namespace

void prepareXForWindows()
{
    XInitThreads();
    XSetErrorHandler (countError);
}

int xErrorCount()
{
    return errors.load();
}

bool grabScreenArea (int x, int y, int width, int height, std::vector<std::uint32_t>& pixels)
{
    if (width <= 0 || height <= 0)
        return false;
    Display* display = XOpenDisplay (nullptr);
    if (display == nullptr)
        return false;
    XSync (display, False);
    XImage* image =
        XGetImage (display, DefaultRootWindow (display), x, y, (unsigned) width, (unsigned) height, AllPlanes, ZPixmap);
    // An area reaching off the screen raises an X error and yields no image. With countError
    // installed that is counted and false is returned, leaving `pixels` as it was.
    const bool ok = image != nullptr;
    if (ok)
    {
        pixels.resize ((size_t) width * (size_t) height);
        // Little-endian 32-bit pixels are read straight from memory; other layouts go through the
        // slower XGetPixel.
        const bool direct = image->bits_per_pixel == 32 && image->byte_order == LSBFirst;
        for (int row = 0; row < height; ++row)
        {
            auto* out = pixels.data() + (size_t) row * (size_t) width;
            if (direct)
            {
                // Rows are stepped by bytes_per_line, as they may be padded.
                const auto* in = reinterpret_cast<const std::uint32_t*> (image->data +
                                                                         (size_t) row * (size_t) image->bytes_per_line);
                // The top byte carries no colour, so it is forced opaque: 0x00123456 becomes
                // 0xFF123456.
                for (int col = 0; col < width; ++col)
                    out[col] = 0xFF000000u | (in[col] & 0xFFFFFFu);
            }
            else
                for (int col = 0; col < width; ++col)
                    out[col] = 0xFF000000u | (std::uint32_t) (XGetPixel (image, col, row) & 0xFFFFFFu);
        }
        XDestroyImage (image);
    }
    XCloseDisplay (display);
    return ok;
}
} // namespace kestrove::rewrite::host
