#pragma once

#include <juce_graphics/juce_graphics.h>

#include <map>
#include <vector>

namespace tavolin::test
{
/** Watches the top-level windows of the X server from a connection of its own, from its construction
    on: the size each had when it was shown. */
class TopLevelMaps
{
public:
    TopLevelMaps();
    ~TopLevelMaps();

    bool isOpen() const { return display != nullptr; }

    struct Shown
    {
        unsigned long window;
        juce::Point<int> size;
    };

    /** Reads what the server has reported so far: the windows shown, in the order shown. */
    std::vector<Shown> shown();

private:
    void* display;
    std::map<unsigned long, juce::Point<int>> sizes;
    std::vector<Shown> maps;

    JUCE_DECLARE_NON_COPYABLE (TopLevelMaps)
};

/** The window a top-level window belongs to (its WM_TRANSIENT_FOR), 0 when none. */
unsigned long transientOwnerOf (unsigned long window);

/** The names of a window's _NET_WM_STATE. */
juce::StringArray windowStatesOf (unsigned long window);
}
