// Symbols in the UI's texts: every character beyond ASCII that a string in the window's code writes draws as a
// real glyph in each embedded face, never as the face's missing glyph; and the chain behind that (own face, the
// sans face for the monospaced ones, drawn outlines) keeps the own face's glyphs untouched.

#include "shell/BrandTypeLookAndFeel.h"
#include "support/TestEnvironment.h"
#include "widgets/FallbackTypeface.h"
#include "widgets/SymbolGlyphs.h"

#include <TavorineFonts.h>
#include <gtest/gtest.h>

#include <cctype>
#include <map>
#include <string>

using namespace kestrove::rewrite;
using Face = shell::BrandTypeLookAndFeel::Face;

namespace
{
// A code point no font carries: the faces answer it with their missing glyph.
constexpr juce::juce_wchar kNoSuchCharacter = 0x10FFFD;

juce::File sourceRoot()
{
    const auto root = kestrove::rewrite::testing::testDataFile ({}).getParentDirectory().getParentDirectory();
    return root.getChildFile ("Source");
}

// The contents of the string literals in C++ source (escapes decoded, comments and character literals skipped),
// each as UTF-8 bytes.
std::vector<std::string> stringLiterals (const juce::String& source)
{
    const std::string text = source.toStdString();
    std::vector<std::string> literals;
    std::size_t i = 0;
    const auto at = [&] (std::size_t k) { return k < text.size() ? text[k] : '\0'; };
    while (i < text.size())
    {
        const char c = text[i];
        if (c == '/' && at (i + 1) == '/')
            i = std::min (text.find ('\n', i), text.size());
        else if (c == '/' && at (i + 1) == '*')
            i = std::min (text.find ("*/", i + 2), text.size() - 2) + 2;
        else if (c == 'R' && at (i + 1) == '"' &&
                 (i == 0 || ! (std::isalnum ((unsigned char) text[i - 1]) || text[i - 1] == '_')))
        {
            // A raw string, R"delimiter(...)delimiter", taken as it stands.
            const auto open = text.find ('(', i + 2);
            if (open == std::string::npos)
                break;
            const auto delimiter = text.substr (i + 2, open - i - 2);
            const auto close = text.find (")" + delimiter + "\"", open);
            if (close == std::string::npos)
                break;
            literals.push_back (text.substr (open + 1, close - open - 1));
            i = close + delimiter.size() + 2;
        }
        else if (c == '\'')
        {
            for (++i; i < text.size() && text[i] != '\''; ++i)
                if (text[i] == '\\')
                    ++i;
            ++i;
        }
        else if (c == '"')
        {
            std::string bytes;
            for (++i; i < text.size() && text[i] != '"'; ++i)
            {
                if (text[i] != '\\')
                {
                    bytes += text[i];
                    continue;
                }
                ++i;
                if (at (i) == 'x')
                {
                    std::size_t end = i + 1;
                    while (end < text.size() && std::isxdigit ((unsigned char) text[end]))
                        ++end;
                    bytes += (char) std::stoi (text.substr (i + 1, end - i - 1), nullptr, 16);
                    i = end - 1;
                }
                else
                    bytes += at (i) == 'n' ? '\n' : at (i);
            }
            ++i;
            literals.push_back (bytes);
        }
        else
            ++i;
    }
    return literals;
}

// Every character beyond ASCII that the window's code writes, with a file that writes it: in string literals, and
// in juce_wchar constants ("juce_wchar kBullet = 0x2022", "(juce::juce_wchar) 0x2026").
std::map<juce::juce_wchar, juce::String> symbolsTheUiWrites()
{
    std::map<juce::juce_wchar, juce::String> symbols;
    for (const char* folder : { "shell", "widgets", "editor" })
    {
        for (const auto& file : sourceRoot().getChildFile (folder).findChildFiles (juce::File::findFiles, true))
        {
            if (! file.hasFileExtension ("cpp;h"))
                continue;
            const auto source = file.loadFileAsString();
            const auto name = file.getRelativePathFrom (sourceRoot());
            for (const auto& literal : stringLiterals (source))
                for (auto c : juce::String::fromUTF8 (literal.data(), (int) literal.size()))
                    if (c > 0x7F)
                        symbols.emplace (c, name);
            for (int at = source.indexOf ("juce_wchar"); at >= 0; at = source.indexOf (at + 1, "juce_wchar"))
            {
                // The constant that follows in the same statement, if any.
                const auto statement = source.substring (at, source.indexOfChar (at, ';'));
                const int hex = statement.indexOf ("0x");
                if (hex >= 0)
                    symbols.emplace ((juce::juce_wchar) statement.substring (hex + 2)
                                         .initialSectionContainingOnly ("0123456789abcdefABCDEF")
                                         .getHexValue32(),
                                     name);
            }
        }
    }
    return symbols;
}

juce::Path outlineOf (juce::Typeface& typeface, juce::juce_wchar character)
{
    juce::Array<int> glyphs;
    juce::Array<float> offsets;
    typeface.getGlyphPositions (juce::String::charToString (character), glyphs, offsets);
    juce::Path outline;
    if (! glyphs.isEmpty())
        typeface.getOutlineForGlyph (glyphs.getFirst(), outline);
    return outline;
}

float advanceOf (juce::Typeface& typeface, juce::juce_wchar character)
{
    juce::Array<int> glyphs;
    juce::Array<float> offsets;
    typeface.getGlyphPositions (juce::String::charToString (character), glyphs, offsets);
    return offsets[1];
}

juce::String hexOf (juce::juce_wchar c)
{
    return "U+" + juce::String::toHexString ((int) c).paddedLeft ('0', 4).toUpperCase();
}

const std::pair<Face, const char*> kFaces[] = {
    { Face::sansRegular, "Inter Regular" },
    { Face::sansHeavy, "Inter SemiBold" },
    { Face::monoRegular, "DM Mono Regular" },
    { Face::monoHeavy, "DM Mono Medium" },
};

TEST (SymbolGlyphs, EverySymbolTheUiWritesHasAGlyphInEveryFace)
{
    const auto symbols = symbolsTheUiWrites();
    // The scan finds the symbols it exists for; an empty scan would prove nothing.
    for (juce::juce_wchar known : { 0x25B8, 0x25BE, 0x2715, 0x270E, 0x2026 })
        EXPECT_EQ (symbols.count (known), 1u) << hexOf (known) << " not found in the sources";

    for (const auto& [face, faceName] : kFaces)
    {
        const auto typeface = shell::BrandTypeLookAndFeel::embeddedTypeface (face);
        ASSERT_NE (typeface, nullptr) << faceName;
        const auto missing = outlineOf (*typeface, kNoSuchCharacter);
        ASSERT_FALSE (missing.isEmpty()) << faceName << ": the missing glyph is not a box";
        for (const auto& [symbol, file] : symbols)
        {
            if (juce::CharacterFunctions::isWhitespace (symbol))
                continue;
            const auto outline = outlineOf (*typeface, symbol);
            EXPECT_FALSE (outline.isEmpty()) << faceName << " " << hexOf (symbol) << " (" << file << ")";
            EXPECT_FALSE (outline == missing)
                << faceName << " draws " << hexOf (symbol) << " (" << file << ") as its missing glyph";
            EXPECT_GT (advanceOf (*typeface, symbol), 0.0f) << faceName << " " << hexOf (symbol);
        }
    }
}

TEST (SymbolGlyphs, TheOwnFacesGlyphsAreKeptAndFallbacksMatchItsCapitals)
{
    const std::pair<Face, std::pair<const char*, int>> raw[] = {
        { Face::sansRegular, { TavorineFonts::InterRegular_ttf, TavorineFonts::InterRegular_ttfSize } },
        { Face::monoRegular, { TavorineFonts::DMMonoRegular_ttf, TavorineFonts::DMMonoRegular_ttfSize } },
    };
    for (const auto& [face, data] : raw)
    {
        const auto chained = shell::BrandTypeLookAndFeel::embeddedTypeface (face);
        const auto alone = shell::makeTypefaceFromMemory (data.first, (size_t) data.second);
        ASSERT_NE (chained, nullptr);
        ASSERT_NE (alone, nullptr);
        EXPECT_EQ (chained->getAscent(), alone->getAscent());
        // Letters, and a symbol both faces have, are the face's own glyphs, at the face's own advance.
        for (juce::juce_wchar c : { (juce::juce_wchar) 'H', (juce::juce_wchar) 'g', (juce::juce_wchar) 0x2026 })
        {
            EXPECT_TRUE (outlineOf (*chained, c) == outlineOf (*alone, c)) << hexOf (c);
            EXPECT_EQ (advanceOf (*chained, c), advanceOf (*alone, c)) << hexOf (c);
        }
        // Without the chain the face would draw the symbol as its missing glyph.
        EXPECT_TRUE (outlineOf (*alone, 0x25B8) == outlineOf (*alone, kNoSuchCharacter));
    }

    // DM Mono lacks the arrows: they come from Inter, scaled to DM Mono's capitals.
    const auto mono = shell::BrandTypeLookAndFeel::embeddedTypeface (Face::monoRegular);
    const auto inter =
        shell::makeTypefaceFromMemory (TavorineFonts::InterRegular_ttf, (size_t) TavorineFonts::InterRegular_ttfSize);
    const float scale = widgets::capHeightOf (*mono) / widgets::capHeightOf (*inter);
    EXPECT_NEAR (outlineOf (*mono, 0x2192).getBounds().getWidth(),
                 outlineOf (*inter, 0x2192).getBounds().getWidth() * scale, 1.0e-4f);

    // The drawn symbols sit on the capitals: centred on their middle, no taller than them, and the two
    // disclosure triangles take the same room so that a label does not move when its triangle turns.
    const auto sans = shell::BrandTypeLookAndFeel::embeddedTypeface (Face::sansRegular);
    const float cap = widgets::capHeightOf (*sans);
    for (juce::juce_wchar c : { 0x25B8, 0x25BE, 0x2715 })
    {
        const auto bounds = outlineOf (*sans, c).getBounds();
        EXPECT_NEAR (bounds.getCentreY(), -0.5f * cap, 0.02f * cap) << hexOf (c);
        EXPECT_LE (bounds.getHeight(), cap) << hexOf (c);
    }
    EXPECT_EQ (advanceOf (*sans, 0x25B8), advanceOf (*sans, 0x25BE));
    EXPECT_FALSE (widgets::drawnSymbol ('A', cap, 0.1f).has_value());
    EXPECT_FALSE (widgets::drawnSymbol (0x25B8, 0.0f, 0.1f).has_value());
}

// Rendered, a drawn symbol covers pixels where its outline is: the cross's centre is inked, the middle of its
// box's top edge (between the arms) is not. Every face's symbol line is also written to symbols/ beside the
// executable for a person to look at.
TEST (SymbolGlyphs, DrawnSymbolsRenderInkWhereTheirOutlinesAre)
{
    juce::Image image (juce::Image::ARGB, 40, 40, true);
    {
        juce::Graphics g (image);
        g.setColour (juce::Colours::white);
        g.setFont (juce::Font (shell::BrandTypeLookAndFeel::embeddedTypeface (Face::sansRegular)).withHeight (36.0f));
        g.drawText (juce::String::charToString (0x2715), image.getBounds(), juce::Justification::centred, false);
    }
    int inked = 0;
    juce::Rectangle<int> inkBounds;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            if (image.getPixelAt (x, y).getAlpha() > 128)
            {
                ++inked;
                inkBounds = inked == 1 ? juce::Rectangle<int> (x, y, 1, 1)
                                       : inkBounds.getUnion (juce::Rectangle<int> (x, y, 1, 1));
            }
    ASSERT_GT (inked, 20);
    const auto centre = inkBounds.getCentre();
    EXPECT_GT (image.getPixelAt (centre.x, centre.y).getAlpha(), 128);
    EXPECT_LT (image.getPixelAt (inkBounds.getX() + inkBounds.getWidth() / 2, inkBounds.getY()).getAlpha(), 128)
        << "the top edge's middle lies between the two arms";

    const auto line = juce::String::fromUTF8 ("H \xe2\x96\xb8 \xe2\x96\xbe \xe2\x9c\x95 \xe2\x9c\x8e \xe2\x86\x92 "
                                              "\xe2\x86\x91 \xe2\x97\x86 \xe2\x96\xa0 \xe2\x8c\xab x");
    juce::Image sheet (juce::Image::RGB, 420, 4 * 44, true);
    {
        juce::Graphics g (sheet);
        g.fillAll (juce::Colours::black);
        g.setColour (juce::Colours::white);
        for (int row = 0; row < 4; ++row)
        {
            g.setFont (
                juce::Font (shell::BrandTypeLookAndFeel::embeddedTypeface (kFaces[row].first)).withHeight (32.0f));
            g.drawText (line, 8, row * 44, 404, 44, juce::Justification::centredLeft, false);
        }
    }
    const auto folder = juce::File::getSpecialLocation (juce::File::currentExecutableFile).getSiblingFile ("symbols");
    ASSERT_TRUE (folder.createDirectory().wasOk());
    const auto file = folder.getChildFile ("faces.png");
    file.deleteFile();
    juce::FileOutputStream out (file);
    ASSERT_TRUE (out.openedOk());
    EXPECT_TRUE (juce::PNGImageFormat().writeImageToStream (sheet, out));
}
} // namespace
