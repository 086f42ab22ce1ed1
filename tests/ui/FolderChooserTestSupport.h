#pragma once

#include "UiTestSupport.h"
#include "fixtures/Patience.h"
#include "ui/FolderChooser.h"
#include "ui/Texts.h"

#include <cstdlib>
#include <optional>
#include <string>

namespace tavolin::test
{
/** The folder chooser that is showing modally, if any. */
inline FolderChooserPanel* findOpenFolderChooser()
{
    if (auto* mcm = juce::ModalComponentManager::getInstanceWithoutCreating())
        for (int i = mcm->getNumModalComponents(); --i >= 0;)
            if (auto* modal = mcm->getModalComponent (i))
                if (modal->isShowing() && modal->getName() == utf8 ("Выберите папку с VST3-плагинами"))
                    if (auto* chooser = findDescendant<FolderChooserPanel> (*modal))
                        return chooser;

    return nullptr;
}

/** Sets an environment variable for one scope, as a test's HOME. */
struct ScopedVariable
{
    ScopedVariable (const char* nameToSet, const std::string& value) : name (nameToSet)
    {
        if (const char* old = std::getenv (name))
            previous = old;

        ::setenv (name, value.c_str(), 1);
    }

    ~ScopedVariable()
    {
        if (previous)
            ::setenv (name, previous->c_str(), 1);
        else
            ::unsetenv (name);
    }

    const char* name;
    std::optional<std::string> previous;
};

/** Runs the message loop until the condition holds, for at most the hang guard. */
inline bool pumpUntilGuard (const std::function<bool()>& condition)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) hangGuardMs;

    while (! condition() && juce::Time::getMillisecondCounter() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);

    return condition();
}

/** The chooser once it has read what it was asked to. */
inline bool readingEnds (FolderChooserPanel& chooser)
{
    return pumpUntilGuard ([&] { return ! chooser.isReading(); });
}

inline int rowOf (FolderChooserPanel& chooser, const juce::String& folderName)
{
    const auto& folders = chooser.getChoices().folders;

    for (int i = 0; i < folders.size(); ++i)
        if (folders[i].getFileName() == folderName)
            return i;

    return -1;
}
}
