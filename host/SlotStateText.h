#pragma once

#include <juce_core/juce_core.h>

/** The text form of a slot's full plug-in state as kept in the settings ("pluginStateA"/"pluginStateB"):
    JUCE's memory-block base-64 form, the byte count in decimal, a point, then six bits per character. */
namespace tavolin::slotstate
{
/** Larger declared states are refused before anything is allocated. */
constexpr std::size_t maximumStateBytes = (std::size_t) 256 * 1024 * 1024;

juce::String encode (const juce::MemoryBlock& state);

/** Decodes a state text strictly: the declared count must be a plain decimal number within the bound,
    and exactly as many characters of the alphabet must follow as that count needs. JUCE's own reader
    would allocate whatever a corrupt count says and read any garbage as zero bytes. Returns false, and
    leaves out untouched, for anything else. */
bool decode (const juce::String& text, juce::MemoryBlock& out);
}
