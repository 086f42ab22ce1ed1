#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <optional>

namespace tavolin::platform
{
/** One UTF-8 sequence at `bytes`, of which `available` (at least one) may be looked at. */
struct Utf8Sequence
{
    /** For a valid sequence its length; else the length of the longest start of one that could still
        have become valid (at least 1), which a writer replaces as one character. */
    std::size_t length = 1;
    /** Strict UTF-8: no overlong form, no surrogate, nothing above U+10FFFF, nothing cut short. */
    bool valid = false;
};

Utf8Sequence readUtf8Sequence (const unsigned char* bytes, std::size_t available);

/** True when all of the bytes are strict UTF-8. JUCE's own check lets some bad forms through. */
bool isValidUtf8 (const void* bytes, std::size_t size);

/** True when the bytes a juce::String holds are strict UTF-8. A String made from a Linux file name in
    another encoding holds that name's bytes as they are. */
bool isValidUtf8 (const juce::String& text);

/** A name from outside (a device, a port, a file) as text that can be shown: the bytes as they are when
    they are strict UTF-8, else each bad sequence replaced by U+FFFD. Never hands JUCE a bad byte, so
    the result cannot name the thing it came from when something was replaced; isValidUtf8 on the
    bytes tells. A null pointer gives an empty text. */
juce::String utf8WithReplacements (const char* bytes, std::size_t size);
juce::String utf8WithReplacements (const char* nulTerminated);

/** The bytes as a String when they are strict UTF-8, else nothing (also for a null pointer): for a
    name that must name its thing again, as a JACK port's does when it is connected by name. */
std::optional<juce::String> stringIfValidUtf8 (const char* nulTerminated);
}
