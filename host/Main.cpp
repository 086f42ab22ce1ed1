#include "host/DuomereApplication.h"

#include "platform/Folders.h"
#include "platform/WindowManagerAtoms.h"

JUCE_CREATE_APPLICATION_DEFINE (tavolin::DuomereApplication)

int main (int argc, char* argv[])
{
    // Before any thread starts and before JUCE reads these names.
    for (const auto& change : tavolin::platform::dropEnvironmentNamesNotUtf8())
        juce::Logger::writeToLog ("Environment: " + change);

    // Before JUCE first talks to the display, which is when it looks the names up.
    const tavolin::platform::WindowManagerAtoms windowManagerAtoms;

    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
