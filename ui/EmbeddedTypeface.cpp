/*
 * Turns font bytes into a JUCE typeface whose glyphs are loaded one at a time, when a character is
 * first asked for. The constructor copies the bytes, opens a FreeType face over the copy and sets
 * the names and ascent. loadGlyphIfPossible then hands outline, advance and kerning to
 * CustomTypeface, which keeps them. All these measures are fractions of the height from ascender
 * to descender.
 */
#include "ui/EmbeddedTypeface.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_OUTLINE_H

namespace tavolin
{
namespace
{
/** One FreeType library and face per typeface: nothing shared with JUCE's own FreeType faces. */
class MemoryTypeface final : public juce::CustomTypeface
{
public:
    static juce::Typeface::Ptr create (const void* data, size_t size)
    {
        juce::Typeface::Ptr typeface (new MemoryTypeface (data, size));
        // The constructor reports failure only by leaving face null. Returning null then drops the
        // last reference, and the destructor frees whatever had been opened.
        return static_cast<MemoryTypeface*> (typeface.get())->face != nullptr ? typeface : nullptr;
    }

    ~MemoryTypeface() override
    {
        // The face goes before its library, since FT_Done_FreeType also destroys the faces still
        // open in it. The bytes outlive both, as members are destroyed after this body.
        if (face != nullptr)
            FT_Done_Face (face);

        if (library != nullptr)
            FT_Done_FreeType (library);
    }

protected:
    bool loadGlyphIfPossible (juce::juce_wchar character) override
    {
        // FT_Load_Glyph overwrites the face's single glyph slot, so the lock is held until outline
        // and advance have been read from it.
        const juce::ScopedLock sl (lock);

        // As JUCE's FreeType typeface: a character the face lacks gets its glyph 0, the face's own
        // "missing" mark, rather than a system font's glyph.
        const auto glyphIndex = FT_Get_Char_Index (face, (FT_ULong) character);

        if (FT_Load_Glyph (face, glyphIndex, FT_LOAD_NO_SCALE | FT_LOAD_NO_BITMAP | FT_LOAD_IGNORE_TRANSFORM | FT_LOAD_NO_HINTING) != 0
            || face->glyph->format != FT_GLYPH_FORMAT_OUTLINE)
            return false;

        // FT_LOAD_NO_SCALE leaves coordinates in font units: with a height of 1000, an advance of
        // 600 becomes 0.6.
        OutlineBuilder builder { {}, 1.0f / unitsPerHeight() };

        if (! builder.decompose (face->glyph->outline))
            return false;

        addGlyph (character, builder.path, (float) face->glyph->metrics.horiAdvance * builder.scale);

        // Comes after addGlyph, because CustomTypeface stores a kerning pair in the glyph of its
        // left character.
        if ((face->face_flags & FT_FACE_FLAG_KERNING) != 0)
            addKerning ((juce::uint32) character, glyphIndex);

        return true;
    }

private:
    MemoryTypeface (const void* data, size_t size) : bytes (data, size)
    {
        if (FT_Init_FreeType (&library) != 0)
        {
            // Null tells the destructor that there is nothing to free.
            library = nullptr;
            return;
        }

        if (FT_New_Memory_Face (library, (const FT_Byte*) bytes.getData(), (FT_Long) bytes.getSize(), 0, &face) != 0)
        {
            face = nullptr;
            return;
        }

        // Without a Unicode map the face's first one is used, and characters are then looked up by
        // that map's own codes.
        if (FT_Select_Charmap (face, FT_ENCODING_UNICODE) != 0 && face->num_charmaps > 0)
            FT_Set_Charmap (face, face->charmaps[0]);

        // The ascent is a share of the height: ascender 800 and descender -200 give 0.8.
        setCharacteristics (juce::String::fromUTF8 (face->family_name != nullptr ? face->family_name : ""),
                            juce::String::fromUTF8 (face->style_name != nullptr ? face->style_name : ""),
                            (float) face->ascender / unitsPerHeight(), L' ');
    }

    // The descender is normally negative, so subtracting it adds the part below the baseline: 800
    // - (-200) = 1000.
    float unitsPerHeight() const { return (float) (face->ascender - face->descender); }

    /** A glyph's outline as a path one unit high, y upwards turned into JUCE's y downwards. */
    struct OutlineBuilder
    {
        juce::Path path;
        float scale;

        bool decompose (FT_Outline& outline)
        {
            FT_Outline_Funcs funcs {};
            funcs.move_to = [] (const FT_Vector* to, void* user)
            {
                auto& b = *static_cast<OutlineBuilder*> (user);
                // FreeType has no callback for the end of a contour, so each new one closes the
                // one before; the last is closed after FT_Outline_Decompose returns.
                b.path.closeSubPath();
                b.path.startNewSubPath (b.x (to), b.y (to));
                return 0;
            };
            funcs.line_to = [] (const FT_Vector* to, void* user)
            {
                auto& b = *static_cast<OutlineBuilder*> (user);
                b.path.lineTo (b.x (to), b.y (to));
                return 0;
            };
            funcs.conic_to = [] (const FT_Vector* control, const FT_Vector* to, void* user)
            {
                auto& b = *static_cast<OutlineBuilder*> (user);
                b.path.quadraticTo (b.x (control), b.y (control), b.x (to), b.y (to));
                return 0;
            };
            funcs.cubic_to = [] (const FT_Vector* control1, const FT_Vector* control2, const FT_Vector* to, void* user)
            {
                auto& b = *static_cast<OutlineBuilder*> (user);
                b.path.cubicTo (b.x (control1), b.y (control1), b.x (control2), b.y (control2), b.x (to), b.y (to));
                return 0;
            };

            if (FT_Outline_Decompose (&outline, &funcs, this) != 0)
                return false;

            path.closeSubPath();
            return true;
        }

        float x (const FT_Vector* v) const { return scale * (float) v->x; }
        float y (const FT_Vector* v) const { return -scale * (float) v->y; }
    };

    // Walks the whole character map, with the given glyph on the left of each pair. A glyph index
    // of 0 marks the end of the map, so an empty map adds nothing. A kerning of -50 at height 1000
    // is stored as -0.05.
    void addKerning (juce::uint32 character, FT_UInt glyphIndex)
    {
        const auto height = unitsPerHeight();
        FT_UInt rightGlyphIndex = 0;
        auto rightCharacter = FT_Get_First_Char (face, &rightGlyphIndex);

        while (rightGlyphIndex != 0)
        {
            FT_Vector kerning {};

            if (FT_Get_Kerning (face, glyphIndex, rightGlyphIndex, FT_KERNING_UNSCALED, &kerning) == 0 && kerning.x != 0)
                addKerningPair ((juce::juce_wchar) character, (juce::juce_wchar) rightCharacter, (float) kerning.x / height);

            rightCharacter = FT_Get_Next_Char (face, rightCharacter, &rightGlyphIndex);
        }
    }

    juce::MemoryBlock bytes; // FreeType reads the face from here for as long as it lives
    FT_Library library = nullptr;
    FT_Face face = nullptr;
    juce::CriticalSection lock;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MemoryTypeface)
};
}

juce::Typeface::Ptr createTypefaceFromMemory (const void* data, size_t size)
{
    if (data == nullptr || size == 0)
        return nullptr;

    return MemoryTypeface::create (data, size);
}
}
