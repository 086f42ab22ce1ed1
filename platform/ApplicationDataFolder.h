#pragma once

#include <juce_core/juce_core.h>

namespace tavolin::platform
{
/** The user's roaming application-data folder: on Linux $XDG_CONFIG_HOME when it names an absolute
    path, else JUCE's user application-data folder (~/.config). File() when the system gives none, or
    only a path at the file-system root (no home folder): callers then report that instead of
    writing there. */
juce::File roamingApplicationDataFolder();

/** The rule above, on given values, for tests: the XDG_CONFIG_HOME text and JUCE's folder. */
juce::File chooseRoamingApplicationDataFolder (const juce::String& xdgConfigHome, const juce::File& frameworkFolder);
}
