/*
 * Checks the Russian interface texts and the embedded fonts. The text tests cover gain formatting,
 * the translation table, the words JUCE's folder chooser shows and the plug-in filter; the font
 * tests cover face names, Cyrillic glyphs and outlines, then the look-and-feel that answers a
 * requested font with an embedded face. Translations are state shared by the whole process: a test
 * that calls installTranslations has to call removeTranslations before it ends, or TRANS would go
 * on answering in Russian in the tests after it.
 */
#include "platform/CharacterLocale.h"
#include "ui/EmbeddedResources.h"
#include "ui/EmbeddedTypeface.h"
#include "ui/Fonts.h"
#include "ui/SearchablePluginSelector.h"
#include "ui/TavolinLookAndFeel.h"
#include "ui/Texts.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <gtest/gtest.h>

using namespace tavolin;

namespace
{
// Cyrillic and "∞" literals have to be decoded explicitly, since juce::String's plain const char*
// constructor is meant for ASCII only.
juce::String u8 (const char* text) { return juce::String::fromUTF8 (text); }
}

TEST (Texts, FormatGainDbTable)
{
    // The floor lies at a gain of 0.00001, where 20 * log10 gives exactly -100 dB and a number is
    // still shown; anything below, negative gains included, reads as -∞. A gain of 0.5 is -6.02
    // dB, shown as -6.0. NaN has a row because it compares false with every number, so a plain
    // "gain < floor" would let it through.
    const std::pair<float, const char*> cases[] {
        { 0.0f, "-∞ дБ" },
        { -1.0f, "-∞ дБ" },
        { 0.000009f, "-∞ дБ" },
        { 0.00001f, "-100.0 дБ" },
        { 0.5f, "-6.0 дБ" },
        { 1.0f, "0.0 дБ" },
        { 2.0f, "6.0 дБ" },
        { std::numeric_limits<float>::quiet_NaN(), "-∞ дБ" },
    };

    for (const auto& [gain, expected] : cases)
        EXPECT_EQ (formatGainDb (gain), u8 (expected)) << "gain " << gain;
}

TEST (Texts, TranslationTableRussifiesTheDeviceSelector)
{
    installTranslations();
    EXPECT_EQ (TRANS ("Device:"), u8 ("Устройство:"));
    EXPECT_EQ (TRANS ("Resets the audio interface - sometimes needed after changing a device's properties in its custom control panel"),
               u8 ("Перезапускает аудиоинтерфейс после изменения его настроек"));
    EXPECT_EQ (TRANS ("MIDI Output:"), u8 ("MIDI-выход:"));
    EXPECT_EQ (TRANS ("Paste"), u8 ("Вставить")) << "the folder chooser's path field has a menu";
    EXPECT_EQ (TRANS ("Select All"), u8 ("Выделить всё"));
    EXPECT_EQ (TRANS ("device:"), "device:") << "keys are compared case-sensitively";
    // TRANS hands back its own argument when no entry matches, so a missing translation shows up
    // as English text, not as an error.
    EXPECT_EQ (TRANS ("Not in the table"), "Not in the table");

    // The expectations above do not stop the test when they fail, so this clean-up is reached
    // either way.
    removeTranslations();
    EXPECT_EQ (TRANS ("Device:"), "Device:");
}

TEST (Texts, FolderChooserSpeaksRussian)
{
    // The settings dialog's folder chooser, as JUCE builds it where the system offers no chooser of its own.
    installTranslations();
    juce::FileBrowserComponent browser (juce::FileBrowserComponent::openMode | juce::FileBrowserComponent::canSelectDirectories,
                                        juce::File::getSpecialLocation (juce::File::userHomeDirectory), nullptr, nullptr);
    juce::FileChooserDialogBox box (u8 ("Выберите папку с VST3-плагинами"), {}, browser, false, juce::Colours::black);

    juce::StringArray shown;
    std::function<void (juce::Component&)> collect = [&] (juce::Component& c)
    {
        // Hidden components are skipped together with their children, as the user sees none of
        // them.
        if (! c.isVisible())
            return;

        // The go-up button shows an arrow, not its text.
        if (auto* button = dynamic_cast<juce::Button*> (&c); button != nullptr && dynamic_cast<juce::DrawableButton*> (&c) == nullptr)
            shown.add (button->getButtonText());
        if (auto* label = dynamic_cast<juce::Label*> (&c))
            shown.add (label->getText());
        // These checks are not alternatives: a juce::Button is also a SettableTooltipClient, so
        // one component can add both its text and its tooltip. The drawable go-up button is found
        // by its tooltip alone.
        if (auto* tip = dynamic_cast<juce::SettableTooltipClient*> (&c))
            shown.add (tip->getTooltip());
        if (auto* combo = dynamic_cast<juce::ComboBox*> (&c))
            for (int i = 0; i < combo->getNumItems(); ++i)
                shown.add (combo->getItemText (i));

        for (auto* child : c.getChildren())
            collect (*child);
    };
    // The walk starts at the children because the box itself has not been made visible, and
    // collect would return from it at once.
    for (auto* child : box.getChildren())
        collect (*child);

    for (const auto& text : { "Отмена", "Открыть", "Папка:", "На уровень выше", "Домашняя папка", "Рабочий стол" })
        EXPECT_TRUE (shown.contains (u8 (text))) << text;

    // Paths aside, no text of the chooser is left in English.
    for (const auto& text : shown)
    {
        // File paths may hold Latin letters, and absolute ones start with a slash here. Empty
        // strings pass the check below, having no letters at all.
        if (! text.startsWithChar ('/'))
        {
            EXPECT_FALSE (text.containsAnyOf ("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ")) << text;
        }
    }

    removeTranslations();
}

TEST (Texts, TranslationTableHasEveryPairOnItsOwnLine)
{
    // The table text opens with a line break, so the first line is empty and the two header lines
    // follow at 1 and 2.
    const auto lines = juce::StringArray::fromLines (getTranslationTableText());
    EXPECT_EQ (lines[0], "");
    EXPECT_EQ (lines[1], "language: Russian");
    EXPECT_EQ (lines[2], "countries: ru");

    juce::LocalisedStrings table (getTranslationTableText(), false);
    EXPECT_EQ (table.getLanguageName(), "Russian");
    // JUCE reads one pair per line and a repeated key replaces the earlier one, so two pairs run
    // together or a duplicate key lowers this count. Adding a translation means raising the
    // number.
    EXPECT_EQ (table.getMappings().size(), 38);
}

TEST (Texts, CyrillicMatchesWithoutRegardToCaseInAUtf8Locale)
{
    // Has to come before any filtering: JUCE folds case through the C library, which in the plain
    // "C" locale leaves Cyrillic letters as they are.
    platform::useUtf8CharacterLocale();

    const std::vector<PluginChoice> items { { 1, u8 ("Студийный делей") }, { 2, "ZamComp" }, { 3, u8 ("ДЕЛЕЙ плюс") } };
    // The query is padded and in capitals, yet has to find the lower-case word at the end of item
    // 1 and the capitals at the start of item 3, in list order.
    const auto found = filterPluginChoices (items, u8 ("  ДЕЛЕЙ "));

    ASSERT_EQ (found.size(), 2u);
    EXPECT_EQ (found[0].itemId, 1);
    EXPECT_EQ (found[1].itemId, 3);

    const auto latin = filterPluginChoices (items, "zamc");
    ASSERT_EQ (latin.size(), 1u);
    EXPECT_EQ (latin[0].itemId, 2);

    // A query of nothing but spaces filters nothing out, whereas one without a match gives an
    // empty list.
    EXPECT_EQ (filterPluginChoices (items, "   ").size(), 3u);
    EXPECT_TRUE (filterPluginChoices (items, "reverb").empty());
}

TEST (Fonts, GettersUseTheEmbeddedFaces)
{
    struct Case { juce::Font font; const char* family; const char* style; float height; };
    // The lighter weight of the interface and monospaced fonts is Medium, not Regular. Both
    // condensed rows expect Bold, whatever the second argument.
    const Case cases[] {
        { getUiFont (14.0f, false), "Onest", "Medium", 14.0f },
        { getUiFont (12.5f, true), "Onest", "Bold", 12.5f },
        { getMonoFont (13.0f, true), "JetBrains Mono", "Bold", 13.0f },
        { getMonoFont (14.0f, false), "JetBrains Mono", "Medium", 14.0f },
        { getCondensedFont (37.0f), "Roboto Condensed", "Bold", 37.0f },
        { getCondensedFont (15.0f, false), "Roboto Condensed", "Bold", 15.0f },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (juce::String (c.family) + " " + c.style);
        EXPECT_EQ (c.font.getTypefaceName(), c.family);
        EXPECT_EQ (c.font.getTypefaceStyle(), c.style);
        EXPECT_FLOAT_EQ (c.font.getHeight(), c.height);
    }
}

TEST (Fonts, EmbeddedFacesDrawCyrillic)
{
    // JUCE 7 on Linux has no fallback: a glyph the face lacks is simply not drawn.
    for (const auto& font : { getUiFont (14.0f, false), getUiFont (14.0f, true), getMonoFont (13.0f, true),
                              getCondensedFont (15.0f) })
    {
        juce::Array<int> glyphs;
        juce::Array<float> offsets;
        font.getGlyphPositions (u8 ("СТОЙКА ПУСТО Настройки"), glyphs, offsets);
        // Without this the loop below would pass on an empty list. Glyph index 0 is the font's
        // "missing glyph".
        ASSERT_FALSE (glyphs.isEmpty());
        for (auto glyph : glyphs)
            EXPECT_NE (glyph, 0) << font.getTypefaceName();
    }
}

TEST (Fonts, MissingFaceFallsBackToTheDefaultFont)
{
    // With no face to take the weight from, the requested height and boldness still have to reach
    // the default font.
    const auto plain = createEmbeddedFont ({}, 17.0f, false);
    const auto bold = createEmbeddedFont ({}, 17.0f, true);
    EXPECT_FLOAT_EQ (plain.getHeight(), 17.0f);
    EXPECT_FALSE (plain.isBold());
    EXPECT_TRUE (bold.isBold());
}

TEST (Fonts, EmbeddedFacesMatchWhatJuceParsesFromTheSameBytes)
{
    // JUCE's own parse lists the system's fonts on the way, which only this test process may do.
    const auto text = u8 ("Tavolin СТОЙКА ПУСТО Настройки 0123456789 -∞ дБ … AVAWAT ");

    for (const char* fileName : { "Onest-Medium.ttf", "Onest-Bold.ttf", "JetBrainsMono-Medium.ttf", "JetBrainsMono-Bold.ttf",
                                  "RobotoCondensed-Medium.ttf", "RobotoCondensed-Bold.ttf" })
    {
        SCOPED_TRACE (fileName);
        const auto bytes = getEmbeddedResource (fileName);
        const auto ours = createTypefaceFromMemory (bytes.getData(), bytes.getSize());
        const auto juces = juce::Typeface::createSystemTypefaceFor (bytes.getData(), bytes.getSize());
        ASSERT_NE (ours, nullptr);
        ASSERT_NE (juces, nullptr);

        EXPECT_EQ (ours->getName(), juces->getName());
        EXPECT_EQ (ours->getStyle(), juces->getStyle());
        EXPECT_FLOAT_EQ (ours->getAscent(), juces->getAscent());
        // The "AVAWAT" in the text holds pairs that fonts commonly kern, so a difference in
        // kerning would show in the width and the offsets.
        EXPECT_FLOAT_EQ (ours->getStringWidth (text), juces->getStringWidth (text));

        juce::Array<int> ourGlyphs, juceGlyphs;
        juce::Array<float> ourOffsets, juceOffsets;
        ours->getGlyphPositions (text, ourGlyphs, ourOffsets);
        juces->getGlyphPositions (text, juceGlyphs, juceOffsets);
        // Fatal on a mismatch, because the loop below indexes both lists with the same i.
        ASSERT_EQ (ourGlyphs, juceGlyphs);
        ASSERT_EQ (ourOffsets.size(), juceOffsets.size());

        for (int i = 0; i < ourGlyphs.size(); ++i)
        {
            EXPECT_FLOAT_EQ (ourOffsets[i], juceOffsets[i]) << i;
            juce::Path ourPath, jucePath;
            ASSERT_TRUE (ours->getOutlineForGlyph (ourGlyphs[i], ourPath));
            ASSERT_TRUE (juces->getOutlineForGlyph (juceGlyphs[i], jucePath));

            // The same shape: FreeType places the on-curve points between two control points in whole
            // font units where JUCE keeps the fraction, so a point may differ by half a unit (under a
            // thousandth of the glyph's height). The bounds agree, and a point that only one of the
            // shapes holds lies that close to the outline.
            const auto bounds = jucePath.getBounds();
            EXPECT_TRUE (ourPath.getBounds().expanded (1.0e-3f).contains (bounds)
                         && bounds.expanded (1.0e-3f).contains (ourPath.getBounds())) << i;
            // Samples ten positions along each axis, 0.05 to 0.95 of the bounds, so 100 points a
            // glyph. A space has empty bounds: its samples all fall on one point, which neither
            // path contains.
            for (float fx = 0.05f; fx < 1.0f; fx += 0.1f)
                for (float fy = 0.05f; fy < 1.0f; fy += 0.1f)
                {
                    const juce::Point<float> p (bounds.getX() + fx * bounds.getWidth(), bounds.getY() + fy * bounds.getHeight());
                    // The tolerance is given because these outlines are about one unit high, and
                    // JUCE's default of 1.0 would flatten their curves far too coarsely.
                    if (ourPath.contains (p, 1.0e-5f) != jucePath.contains (p, 1.0e-5f))
                    {
                        juce::Point<float> nearest;
                        jucePath.getNearestPoint (p, nearest, {}, 1.0e-5f);
                        EXPECT_LT (p.getDistanceFrom (nearest), 1.0e-3f) << i << " at " << fx << ", " << fy;
                    }
                }
        }
    }
}

TEST (Fonts, TheDefaultLookAndFeelAnswersEveryFontWithAnEmbeddedFace)
{
    EmbeddedFontsLookAndFeel lnf;
    struct Case { juce::Font font; juce::Font expected; };
    const Case cases[] {
        { juce::Font (14.0f), getUiFont (14.0f, false) },
        { juce::Font (14.0f, juce::Font::bold), getUiFont (14.0f, true) },
        { juce::Font (juce::Font::getDefaultSerifFontName(), 12.0f, juce::Font::italic), getUiFont (12.0f, false) },
        { juce::Font ("DejaVu Sans", 12.0f, juce::Font::bold), getUiFont (12.0f, true) },
        { juce::Font (juce::Font::getFallbackFontName(), juce::Font::getFallbackFontStyle(), 10.0f), getUiFont (10.0f, false) },
        { juce::Font (juce::Font::getDefaultMonospacedFontName(), 12.0f, juce::Font::plain), getMonoFont (12.0f, false) },
        { juce::Font ("JetBrains Mono", "Bold", 12.0f), getMonoFont (12.0f, true) },
        { juce::Font ("Roboto Condensed", "Bold", 12.0f), getCondensedFont (12.0f) },
        { getUiFont (13.0f, false).boldened(), getUiFont (13.0f, true) },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE ((c.font.getTypefaceName() + " " + c.font.getTypefaceStyle()).toStdString());
        // Compares typeface pointers, so the look-and-feel has to return the very face the getter
        // uses, not an equal copy. Height plays no part; italic and unknown families end up at the
        // interface face.
        EXPECT_EQ (lnf.getTypefaceForFont (c.font), c.expected.getTypefacePtr());
    }
}
