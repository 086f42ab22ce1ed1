#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>

namespace tavolin::json
{
/** How a document is laid out. */
enum class Spacing
{
    /** Everything on one line, one space after every colon and comma. */
    singleLine,
    /** One member per line, two spaces of indent per level, CR LF line ends; values nested deeper than
        eight levels on one line. */
    multiLine
};

/** Writes a var as JSON text: strings as raw UTF-8 (only quotes, backslashes and control characters
    escaped; bytes of a string that are no UTF-8, as a file name in another encoding brings, as U+FFFD,
    so the text is always strict UTF-8 and never holds a zero), doubles with the fewest digits that read back as the same double (JUCE's 15 decimal places
    lose some: the largest double came back as infinity) and integral doubles keeping ".0", non-finite
    doubles as null. JUCE 7's own writer escapes every non-ASCII character and writes byte 0x07 as
    "\a", which no JSON parser accepts. Safe to call on any thread but the audio thread. */
juce::String toString (const juce::var& value, Spacing spacing);

/** The number of UTF-8 bytes toString gives, without making the text. */
std::size_t writtenSize (const juce::var& value, Spacing spacing);

/** Writes a double the way toString does. */
juce::String formatDouble (double value);
}
