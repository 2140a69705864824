/*
 * Turns an icon id and a colour into a drawable. The id indexes a table of SVG texts built once
 * from shared pieces, the text is parsed afresh on each call, and the black in the result is then
 * swapped for the colour asked for. The table's order and the black used in it are what tie the
 * pieces together: the one must follow the enum, the other must match the colour being replaced.
 */
#include "widgets/Icons.h"

#include <cstring>

namespace kestrove::rewrite::widgets
{
namespace
{
// Opens the svg element. Its pieces are joined as adjacent string literals, so width and extra
// must be literals too. Shapes inherit no fill and a black stroke; a shape that should be filled
// has to say so itself, in the same #000, or recolouring would miss it.
#define KS_ICON_OPEN(width, extra)                                                                                     \
    "<svg xmlns=\"http://www.w3.org/2000/svg\" viewBox=\"0 0 24 24\" fill=\"none\" stroke=\"#000\" "                   \
    "stroke-width=\"" width "\"" extra ">"
// The dots of the info and warning icons depend on the round caps: each is a line only 0.01 units
// long, which the caps widen to about the stroke width of 1.8.
#define KS_ROUND " stroke-linecap=\"round\" stroke-linejoin=\"round\""
// For icons made of separate straight lines, which have ends but no corners.
#define KS_CAP_ONLY " stroke-linecap=\"round\""
// For a closed shape, which has corners but no open ends.
#define KS_JOIN_ONLY " stroke-linejoin=\"round\""

// Shared by the plain and the crossed-out microphone, so it leaves the svg element open for the
// table to close. The arc joins points 14 units apart with a radius of 7, a half circle whose
// lowest point is y 18, where the stem begins.
constexpr const char* kMicBody = "<rect x=\"9\" y=\"2\" width=\"6\" height=\"12\" rx=\"3\"/>"
                                 "<path d=\"M5 10.5 L5 11 A7 7 0 0 0 19 11 L19 10.5\"/>"
                                 "<line x1=\"12\" y1=\"18\" x2=\"12\" y2=\"22\"/>"
                                 "<line x1=\"8.5\" y1=\"22\" x2=\"15.5\" y2=\"22\"/>";

// Also left without a closing svg tag, as both eye icons add their own detail. The curve is
// symmetric about 12, 12, so the pupil drawn there sits in its middle.
constexpr const char* kEyeOutline = "<path d=\"M1 12 C3.5 7.5 7.5 4.5 12 4.5 C16.5 4.5 20.5 7.5 23 12 "
                                    "C20.5 16.5 16.5 19.5 12 19.5 C7.5 19.5 3.5 16.5 1 12 Z\"/>";

// Returns a reference to a static string, which stays valid after the call.
const juce::String& iconText (int index)
{
    // Entries are found by position alone, so they must stay in the order of the IconId values:
    // entry 11 has to be the crossed-out microphone because micOff is 11. A new icon needs its
    // enum value, its entry here and a higher kNumIcons. The leading juce::String in each entry
    // makes the plus signs join strings, which bare literals could not do.
    static const juce::String texts[kNumIcons] = {
        // settings
        juce::String (KS_ICON_OPEN ("1.8", KS_ROUND)) +
            "<path d=\"M19.6 12 L21.96 12.94 L21.56 14.94 L19.02 14.91 L17.37 17.37 L18.37 19.71 L16.68 20.84 "
            "L14.91 19.02 L12 19.6 L11.06 21.96 L9.06 21.56 L9.09 19.02 L6.63 17.37 L4.29 18.37 L3.16 16.68 "
            "L4.98 14.91 L4.4 12 L2.04 11.06 L2.44 9.06 L4.98 9.09 L6.63 6.63 L5.63 4.29 L7.32 3.16 L9.09 4.98 "
            "L12 4.4 L12.94 2.04 L14.94 2.44 L14.91 4.98 L17.37 6.63 L19.71 5.63 L20.84 7.32 L19.02 9.09 Z\"/>"
            "<circle cx=\"12\" cy=\"12\" r=\"3\"/></svg>",
        // activity
        juce::String (KS_ICON_OPEN ("1.8", KS_ROUND)) + "<polyline points=\"2 12 6 12 9 4 15 20 18 12 22 12\"/></svg>",
        // copy
        juce::String (KS_ICON_OPEN ("1.8", KS_ROUND)) +
            "<rect x=\"9\" y=\"9\" width=\"13\" height=\"13\" rx=\"2\"/>"
            "<path d=\"M5 15 L4.5 15 A2.5 2.5 0 0 1 2 12.5 L2 4.5 A2.5 2.5 0 0 1 4.5 2 L12.5 2 A2.5 2.5 0 0 1 15 4.5 "
            "L15 5\"/></svg>",
        // link
        juce::String (KS_ICON_OPEN ("1.8", KS_ROUND)) +
            "<path d=\"M10 14 A4.5 4.5 0 0 0 16.4 14 L19.6 10.8 A4.5 4.5 0 0 0 13.2 4.4 L11.6 6\"/>"
            "<path d=\"M14 10 A4.5 4.5 0 0 0 7.6 10 L4.4 13.2 A4.5 4.5 0 0 0 10.8 19.6 L12.4 18\"/></svg>",
        // plus
        juce::String (KS_ICON_OPEN ("2", KS_CAP_ONLY)) +
            "<line x1=\"12\" y1=\"5\" x2=\"12\" y2=\"19\"/><line x1=\"5\" y1=\"12\" x2=\"19\" y2=\"12\"/></svg>",
        // chevron-down
        juce::String (KS_ICON_OPEN ("1.8", KS_ROUND)) + "<polyline points=\"6 9 12 15 18 9\"/></svg>",
        // close
        juce::String (KS_ICON_OPEN ("1.8", KS_CAP_ONLY)) +
            "<line x1=\"6\" y1=\"6\" x2=\"18\" y2=\"18\"/><line x1=\"18\" y1=\"6\" x2=\"6\" y2=\"18\"/></svg>",
        // info
        juce::String (KS_ICON_OPEN ("1.8", KS_ROUND)) +
            "<circle cx=\"12\" cy=\"12\" r=\"10\"/><line x1=\"12\" y1=\"11\" x2=\"12\" y2=\"16.5\"/>"
            "<line x1=\"12\" y1=\"7.5\" x2=\"12.01\" y2=\"7.5\"/></svg>",
        // check
        juce::String (KS_ICON_OPEN ("2.2", KS_ROUND)) + "<polyline points=\"20 6 9 17 4 12\"/></svg>",
        // warning
        juce::String (KS_ICON_OPEN ("1.8", KS_ROUND)) +
            "<path d=\"M10.3 3.9 L1.9 18 A2 2 0 0 0 3.6 21 L20.4 21 A2 2 0 0 0 22.1 18 L13.7 3.9 "
            "A2 2 0 0 0 10.3 3.9 Z\"/><line x1=\"12\" y1=\"9\" x2=\"12\" y2=\"13.5\"/>"
            "<line x1=\"12\" y1=\"17\" x2=\"12.01\" y2=\"17\"/></svg>",
        // mic
        juce::String (KS_ICON_OPEN ("1.8", KS_ROUND)) + kMicBody + "</svg>",
        // mic-off
        juce::String (KS_ICON_OPEN ("1.8", KS_ROUND)) + kMicBody +
            "<line x1=\"1\" y1=\"1\" x2=\"23\" y2=\"23\"/></svg>",
        // play: the one filled icon
        juce::String (KS_ICON_OPEN ("1.6", KS_JOIN_ONLY)) + "<polygon points=\"6 4 20 12 6 20\" fill=\"#000\"/></svg>",
        // headphones
        juce::String (KS_ICON_OPEN ("1.8", KS_ROUND)) +
            "<path d=\"M3 18 L3 12 A9 9 0 0 1 21 12 L21 18\"/>"
            "<rect x=\"3\" y=\"14\" width=\"4\" height=\"7\" rx=\"1.5\"/>"
            "<rect x=\"17\" y=\"14\" width=\"4\" height=\"7\" rx=\"1.5\"/></svg>",
        // pencil
        juce::String (KS_ICON_OPEN ("1.8", KS_ROUND)) +
            "<path d=\"M16.5 3.5 A2.12 2.12 0 0 1 19.5 6.5 L7 19 L3 20 L4 16 Z\"/>"
            "<line x1=\"14.5\" y1=\"5.5\" x2=\"17.5\" y2=\"8.5\"/></svg>",
        // eye
        juce::String (KS_ICON_OPEN ("1.8", KS_ROUND)) + kEyeOutline + "<circle cx=\"12\" cy=\"12\" r=\"3\"/></svg>",
        // eye-off
        juce::String (KS_ICON_OPEN ("1.8", KS_ROUND)) + kEyeOutline +
            "<line x1=\"1\" y1=\"1\" x2=\"23\" y2=\"23\"/></svg>",
        // cloud
        juce::String (KS_ICON_OPEN ("1.8", KS_ROUND)) +
            "<path d=\"M17.5 19 L7 19 A5 5 0 0 1 6.4 9.03 A6.5 6.5 0 0 1 18.8 9.6 A4.75 4.75 0 0 1 17.5 19 Z\"/>"
            "</svg>",
    };
    // Lets an index outside the table return a reference like the others do.
    static const juce::String none;
    return index >= 0 && index < kNumIcons ? texts[index] : none;
}

#undef KS_ICON_OPEN
#undef KS_ROUND
#undef KS_CAP_ONLY
#undef KS_JOIN_ONLY
} // namespace

std::unique_ptr<juce::Drawable> makeIconDrawable (IconId id, juce::Colour colour)
{
    const auto& text = iconText ((int)id);
    // The length is counted in UTF-8 bytes, matching the pointer passed with it.
    auto drawable = juce::Drawable::createFromImageData (text.toRawUTF8 (), text.getNumBytesAsUTF8 ());
    // Parsing can give null, so recolouring is guarded and the null goes on to the caller.
    if (drawable != nullptr)
        drawable->replaceColour (juce::Colours::black, colour);
    // The caller owns the drawable; a second call for the same id gives a separate one.
    return drawable;
}
} // namespace kestrove::rewrite::widgets
