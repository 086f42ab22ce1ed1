#pragma once

#include <juce_core/juce_core.h>

namespace tavolin::platform
{
/** File name of the scanner program as it sits beside the host's own executable. */
juce::String scannerExecutableName();
}
