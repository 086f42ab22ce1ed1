// How long the message thread is held by one attempt at the saved audio device when it is not there:
// the quiet look made every two seconds while no device is open (one device type scanned), and a full
// attempt as the start-up and a device loss make five of. Prints percentiles in milliseconds.
//
//     device_bench [JACK server name]    (default: a name no server runs under)

#include "host/AudioDeviceRestore.h"
#include "host/JackDeviceGuard.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace
{
template <typename Attempt>
void report (const char* name, int runs, Attempt&& attempt)
{
    std::vector<double> times;

    for (int i = 0; i < runs; ++i)
    {
        const auto start = juce::Time::getMillisecondCounterHiRes();
        attempt();
        times.push_back (juce::Time::getMillisecondCounterHiRes() - start);
    }

    std::sort (times.begin(), times.end());
    const auto at = [&] (double fraction) { return times[(size_t) (fraction * (double) (times.size() - 1))]; };
    std::printf ("%-44s median %7.2f ms   p95 %7.2f ms   max %7.2f ms   (%d runs)\n", name, at (0.5), at (0.95), times.back(), runs);
}
}

int main (int argc, char** argv)
{
    const juce::String server = argc > 1 ? juce::String (argv[1]) : "tavolin-bench-no-such-server";
    ::setenv ("JACK_DEFAULT_SERVER", server.toRawUTF8(), 1);
    ::setenv ("JACK_NO_START_SERVER", "1", 1);

    juce::ScopedJuceInitialiser_GUI juce;
    tavolin::jackguard::GuardedAudioDeviceManager deviceManager;
    deviceManager.getAvailableDeviceTypes(); // creates the types once, as the host has by then

    juce::XmlElement saved ("DEVICESETUP");
    saved.setAttribute ("deviceType", "JACK");
    saved.setAttribute ("audioOutputDeviceName", "system");
    saved.setAttribute ("audioInputDeviceName", "system");
    const auto state = saved.toString();

    std::printf ("JACK server \"%s\"\n", server.toRawUTF8());
    report ("quiet look (JACK type scanned)", 100, [&] { tavolin::audiorestore::savedDeviceIsListed (deviceManager, state); });
    report ("full attempt (every type scanned, opened)", 20, [&]
    {
        tavolin::audiorestore::applySavedState (deviceManager, state);
        deviceManager.closeAudioDevice();
    });
    return 0;
}
