/*
 * Keeps the colours shared by the drawing code in one place and maps a status meaning to one of
 * them. Values are 0xAARRGGBB, here all fully opaque; drawing code derives its translucent or
 * shaded variants from them.
 */
#pragma once

#include "ui/StatusMeaning.h"

#include <juce_graphics/juce_graphics.h>

/** The fixed colours of Tavolin's dark look. Every drawing file uses these names. */
namespace tavolin::palette
{
inline const juce::Colour window  { 0xff0d0f12 };
inline const juce::Colour text    { 0xffe5e2d9 };
inline const juce::Colour muted   { 0xff8f9293 };
inline const juce::Colour accent  { 0xffd99b3e };
inline const juce::Colour field   { 0xff151719 };
inline const juce::Colour panel   { 0xff242629 };
inline const juce::Colour surface { 0xff202225 };
inline const juce::Colour control { 0xff222426 };
inline const juce::Colour outline { 0xff34373a };
inline const juce::Colour hover   { 0xff353739 };
inline const juce::Colour ink     { 0xff0b0c0e };
inline const juce::Colour thumb   { 0xffdddbd5 };
inline const juce::Colour success { 0xff86b58c };
inline const juce::Colour failure { 0xffc97870 };

/** The status line's colour for a meaning. */
inline juce::Colour forStatus (StatusMeaning meaning)
{
    /* Working and warning look the same. With no default case, compilers can warn when a new
       meaning is left out; neutral, or a value outside the enum, falls through to muted. */
    switch (meaning)
    {
        case StatusMeaning::ready:   return success;
        case StatusMeaning::working:
        case StatusMeaning::warning: return accent;
        case StatusMeaning::error:   return failure;
        case StatusMeaning::neutral: break;
    }

    return muted;
}
}
