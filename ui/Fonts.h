#pragma once

#include <juce_graphics/juce_graphics.h>

/** The embedded typefaces. Each getter parses its font files once, on first use, on the message thread. */
namespace tavolin
{
/** Onest: weight 700 when bold, else weight 500. */
juce::Font getUiFont (float height, bool bold = false);

/** JetBrains Mono Bold when bold, else Medium. */
juce::Font getMonoFont (float height, bool bold = false);

/** Always Roboto Condensed Bold; the flag is accepted and ignored. */
juce::Font getCondensedFont (float height, bool bold = true);

/** The embedded face for a font asked for by name and style: JetBrains Mono for it and for the default
    monospaced name, Roboto Condensed for it, Onest for every other name; the bold face when the style
    is bold. Null only when the face could not be parsed. */
juce::Typeface::Ptr getEmbeddedTypefaceFor (const juce::Font& font);

/** A font on an embedded face at a height. Without a face: the default font, bold per the flag.
    The face carries its own weight, so the flag is never applied on top of it. */
juce::Font createEmbeddedFont (const juce::Typeface::Ptr& typeface, float height, bool bold);
}
