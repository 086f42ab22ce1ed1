#include "host/DuomereApplication.h"

#include "platform/Folders.h"
#include "platform/Utf8.h"
#include "platform/WindowManagerAtoms.h"

#include <cstring>

JUCE_CREATE_APPLICATION_DEFINE (tavolin::DuomereApplication)

int main (int argc, char* argv[])
{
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

    // Before JUCE first talks to the display, which is when it looks the names up.
    const tavolin::platform::WindowManagerAtoms windowManagerAtoms;

    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main (kept, (const char**) argv);
}
