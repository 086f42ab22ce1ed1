#pragma once

#include <juce_core/juce_core.h>

#include <sys/types.h>

namespace tavolin::test
{
/** A private JACK server with the dummy driver (48 kHz, 256 frames), started for one test and stopped
    by its destructor. Sets JACK_DEFAULT_SERVER so that JUCE's JACK device in this process uses it. */
class JackDummyServer
{
public:
    JackDummyServer();
    ~JackDummyServer();

    bool isRunning() const noexcept { return running; }
    const juce::String& getName() const noexcept { return name; }

private:
    juce::String name;
    pid_t pid = -1;
    bool running = false;
};
}
