#pragma once

#include <juce_core/juce_core.h>

namespace tavolin
{
/** The Russian texts for JUCE's own dialogs, in JUCE's localised-strings format. */
juce::String getTranslationTableText();

/** Installs the Russian table as JUCE's current mapping, replacing any earlier one. Message thread. */
void installTranslations();

/** Removes the current mapping again (JUCE then shows its English texts). */
void removeTranslations();

/** A UTF-8 literal (Russian text in the source) as a juce::String. */
inline juce::String utf8 (const char* text) { return juce::String::fromUTF8 (text); }

/** The text with each U+FFFD (the stand-in for bytes that are not UTF-8) as "?": the embedded faces
    have no glyph for it, and JUCE 7 would draw their empty box. */
juce::String withDrawnStandIns (const juce::String& text);

/** "A" for slot 0, "B" for slot 1. */
inline juce::String slotLetter (int slot) { return slot == 1 ? "B" : "A"; }

/** "-∞ дБ" below 0.00001, else 20·log10 with one decimal (never below -100) and " дБ". */
juce::String formatGainDb (float linearGain);
}
