#pragma once

#include <juce_core/juce_core.h>

namespace tavolin::test
{
/** A JACK server with the dummy driver under a name of its own, so tests running in parallel never
    share one; stopped when this object goes. */
class JackDummyServer
{
public:
    JackDummyServer();
    ~JackDummyServer();

    /** Starts jackd and waits until clients can connect; false when it did not come up. */
    bool start();
    void stop();

    const juce::String& getName() const noexcept { return name; }

    /** Makes JACK clients of this process (the framework's JACK device type) use this server. */
    void becomeDefaultForThisProcess() const;

    static juce::String uniqueName();

private:
    enum class Launch { ready, ended, timedOut };
    Launch launchOnce();

    juce::String name;
    juce::TemporaryFile log { ".log" };
    int pid = -1;
};
}
