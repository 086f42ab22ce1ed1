#pragma once

#include <juce_core/juce_core.h>

namespace tavolin
{
/** The bytes of an embedded resource by its file name ("Onest-Bold.ttf"); empty when there is none. */
juce::MemoryBlock getEmbeddedResource (const char* fileName);
}
