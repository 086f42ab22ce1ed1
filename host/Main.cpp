#include "host/DuomereApplication.h"

#include "platform/QuitSignals.h"
#include "platform/WindowManagerAtoms.h"

#include <cstdlib>
#include <iostream>

JUCE_CREATE_APPLICATION_DEFINE (tavolin::DuomereApplication)

int main (int argc, char* argv[])
{
    // A quit signal that comes before the application has its handler waits for it, and then quits the
    // way any other does, with the settings saved.
    tavolin::platform::holdQuitSignals();

    // JUCE would try the display ":0.0" instead: after a login over ssh somebody else's screen, or none.
    const char* display = std::getenv ("DISPLAY");

    if (display == nullptr || *display == 0)
    {
        std::cerr << "Tavolin: not started: no X display: DISPLAY is not set" << std::endl;
        return 1;
    }

    // Before JUCE first talks to the display, which is when it looks the names up.
    const tavolin::platform::WindowManagerAtoms windowManagerAtoms;

    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
