#include "host/DuomereApplication.h"

#include "platform/WindowManagerAtoms.h"

JUCE_CREATE_APPLICATION_DEFINE (tavolin::DuomereApplication)

int main (int argc, char* argv[])
{
    // Before JUCE first talks to the display, which is when it looks the names up.
    const tavolin::platform::WindowManagerAtoms windowManagerAtoms;

    juce::JUCEApplicationBase::createInstance = &juce_CreateApplication;
    return juce::JUCEApplicationBase::main (argc, (const char**) argv);
}
