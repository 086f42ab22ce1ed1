#include "host/DuomereApplication.h"

#include "platform/Folders.h"
#include "platform/QuitSignals.h"
#include "platform/Utf8.h"
#include "platform/WindowManagerAtoms.h"

#include <cstdlib>
#include <cstring>
#include <iostream>

JUCE_CREATE_APPLICATION_DEFINE (tavolin::DuomereApplication)

int main (int argc, char* argv[])
{
    // A quit signal that comes before the application has its handler waits for it, and then quits the
    // way any other does, with the settings saved.
    tavolin::platform::holdQuitSignals();

    // Before any thread starts and before JUCE reads these names.
    for (const auto& change : tavolin::platform::dropEnvironmentNamesNotUtf8())
        juce::Logger::writeToLog ("Environment: " + change);

    for (const auto& change : tavolin::platform::makeProgramNameAndFolderUtf8 (argv, "Tavolin"))
        juce::Logger::writeToLog ("Start: " + change);

    // Tavolin takes no options, but JUCE copies every argument into a String: one that is not UTF-8
    // is not passed on.
    int kept = 1;

    for (int i = 1; i < argc; ++i)
    {
        if (tavolin::platform::isValidUtf8 (argv[i], std::strlen (argv[i])))
            argv[kept++] = argv[i];
        else
            juce::Logger::writeToLog ("Start: an argument that is not UTF-8 is left out");
    }

    argv[kept] = nullptr;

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
    return juce::JUCEApplicationBase::main (kept, (const char**) argv);
}
