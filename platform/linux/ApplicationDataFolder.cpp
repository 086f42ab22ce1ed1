#include "platform/ApplicationDataFolder.h"

#include "platform/Folders.h"
#include "platform/Utf8.h"

#include <cstdlib>
#include <cstring>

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
    // A name that is not UTF-8 is ignored, as a relative one is: no String could name it.
    const char* xdg = std::getenv ("XDG_CONFIG_HOME");
    const auto xdgText = xdg != nullptr && isValidUtf8 (xdg, std::strlen (xdg))
                           ? juce::String::fromUTF8 (xdg, (int) std::strlen (xdg))
                           : juce::String();

    if (juce::File::isAbsolutePath (xdgText))
        return chooseRoamingApplicationDataFolder (xdgText, {});

    // The framework's folder is found through the home folder, whose name it takes unchecked.
    if (homeFolder() == juce::File())
        return {};

    return chooseRoamingApplicationDataFolder ({}, juce::File::getSpecialLocation (juce::File::userApplicationDataDirectory));
}
}
