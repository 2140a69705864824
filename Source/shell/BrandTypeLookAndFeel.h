#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace kestrove::rewrite::shell
{
// Answers JUCE's typeface requests for the default sans-serif and monospaced faces with the embedded Inter and
// DM Mono faces, so the window looks the same whatever fonts the desktop has. Fonts that name a real family are
// matched by the system as usual. One instance per process, shared by every editor of every plug-in instance.
class BrandTypeLookAndFeel : public juce::LookAndFeel_V4
{
public:
    juce::Typeface::Ptr getTypefaceForFont (const juce::Font& font) override;

    // The process-wide instance (created on first use, destroyed at process exit).
    static BrandTypeLookAndFeel& instance ();

    // Makes the instance the desktop's default look-and-feel; every top-level component is told of the change.
    static void installAsDefault ();

    // True for the heavy styles: the whole word "bold" in any case, "Bold" inside a word ("SemiBold"), "Medium".
    static bool isHeavyStyle (const juce::String& style);

    enum class Face
    {
        sansRegular,
        sansHeavy,
        monoRegular,
        monoHeavy
    };

    // The embedded face (created once, on first request); null when its data could not be opened. A symbol the
    // face lacks comes from the sans face of the same weight (for the monospaced faces) or is drawn as an
    // outline (widgets/FallbackTypeface.h), so that no symbol the UI writes draws as the missing glyph.
    static juce::Typeface::Ptr embeddedTypeface (Face face);
};

// Opens TrueType data from memory the way the embedded faces are opened (face 0, Unicode character map, named
// after the face's own family and style). Null when FreeType cannot open the data.
juce::Typeface::Ptr makeTypefaceFromMemory (const void* data, size_t numBytes);
} // namespace kestrove::rewrite::shell
