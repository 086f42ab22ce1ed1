#pragma once

#include "ui/Texts.h"

#include <juce_gui_basics/juce_gui_basics.h>

#include <functional>
#include <memory>

namespace tavolin::test
{
inline void pumpMessages (int milliseconds = 30)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

/** Runs the message loop until the condition holds or a generous limit passes, so that a loaded
    machine that delivers asynchronous calls late does not fail the test. True when it holds. */
inline bool pumpUntil (const std::function<bool()>& condition)
{
    for (int i = 0; i < 500 && ! condition(); ++i)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);

    return condition();
}

/** Runs the message loop until every call posted before this one has run. True when it got there. */
inline bool pumpPostedCalls()
{
    auto done = std::make_shared<bool> (false);
    juce::MessageManager::callAsync ([done] { *done = true; });
    return pumpUntil ([done] { return *done; });
}

/** The first descendant of `parent` (depth first) of type T that satisfies `matches`. */
template <typename T>
T* findDescendant (juce::Component& parent, const std::function<bool (T&)>& matches = {})
{
    for (auto* child : parent.getChildren())
    {
        if (auto* typed = dynamic_cast<T*> (child); typed != nullptr && (! matches || matches (*typed)))
            return typed;

        if (auto* found = findDescendant<T> (*child, matches))
            return found;
    }

    return nullptr;
}

/** The call-out box that is currently modal, if any (call-outs go on the desktop or into a window). */
inline juce::CallOutBox* findModalCallOut()
{
    if (auto* mcm = juce::ModalComponentManager::getInstanceWithoutCreating())
        for (int i = mcm->getNumModalComponents(); --i >= 0;)
            if (auto* box = dynamic_cast<juce::CallOutBox*> (mcm->getModalComponent (i)))
                return box;

    return nullptr;
}

/** Runs a real mouse double click on a component at its centre. */
inline void doubleClick (juce::Component& target)
{
    const auto centre = target.getLocalBounds().getCentre().toFloat();
    const auto now = juce::Time::getCurrentTime();
    const juce::MouseEvent event (juce::Desktop::getInstance().getMainMouseSource(), centre, {}, 0.0f, 0.0f, 0.0f,
                                  0.0f, 0.0f, &target, &target, now, centre, now, 2, false);
    target.mouseDoubleClick (event);
}
}
