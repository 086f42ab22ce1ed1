#pragma once

#include <juce_graphics/juce_graphics.h>

namespace tavolin
{
/** A typeface parsed by FreeType from font file bytes held in memory, with JUCE's own outlines,
    advances, kerning and metrics for such a face. Unlike Typeface::createSystemTypefaceFor (data, size),
    it never makes JUCE list the system's fonts, which walks every font folder fontconfig names and
    reads $JUCE_FONT_PATH and $XDG_DATA_HOME: names there that are not UTF-8 overrun JUCE's buffers.
    Null when FreeType cannot read the bytes. */
juce::Typeface::Ptr createTypefaceFromMemory (const void* data, size_t size);
}
