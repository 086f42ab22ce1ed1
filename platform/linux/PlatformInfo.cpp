/*
 * Returns a fixed executable name, without folder or extension.
 */
#include "platform/PlatformInfo.h"

namespace tavolin::platform
{
juce::String scannerExecutableName()
{
    return "QuorvanePluginScanner";
}
}
