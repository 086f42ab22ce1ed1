#pragma once

namespace tavolin::platform
{
/** Makes the C library's character functions UTF-8 aware, so JUCE's case-insensitive comparisons
    (towlower) work on Cyrillic. Call first thing at start-up, before other threads exist. */
void useUtf8CharacterLocale();
}
