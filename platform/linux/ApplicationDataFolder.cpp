#include "platform/ApplicationDataFolder.h"

#include <cstdlib>

namespace tavolin::platform
{
juce::File chooseRoamingApplicationDataFolder (const juce::String& xdgConfigHome, const juce::File& frameworkFolder)
{
    // JUCE 7 looks XDG_CONFIG_HOME up only in user-dirs.dirs, never in the environment.
    auto folder = juce::File::isAbsolutePath (xdgConfigHome) ? juce::File (xdgConfigHome) : frameworkFolder;
    const auto path = folder.getFullPathName();

    if (path.isEmpty() || ! juce::File::isAbsolutePath (path))
        return {};

    // Without a home folder JUCE answers "/.config"; the program must not write below the root.
    if (folder.getParentDirectory() == folder || folder.getParentDirectory().getParentDirectory() == folder.getParentDirectory())
        return {};

    return folder;
}

juce::File roamingApplicationDataFolder()
{
    const char* xdg = std::getenv ("XDG_CONFIG_HOME");
    return chooseRoamingApplicationDataFolder (xdg != nullptr ? juce::String::fromUTF8 (xdg) : juce::String(),
                                               juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory));
}
}
