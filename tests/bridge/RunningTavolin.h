#pragma once

#include <gtest/gtest.h>

#include "BridgeTestClient.h"
#include "fixtures/JackDummyServer.h"
#include "fixtures/TemporaryFolder.h"

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>
#include <sys/types.h>

// Tavolin as Quorvane meets it: the real program under Xvfb, a JACK dummy device, TavolinTestGain in two
// racks named by a settings file, and a client of our own on 127.0.0.1 writing one JSON object per line.
namespace tavolin::test
{
class RunningTavolin : public testing::Test
{
protected:
    void SetUp() override;
    void TearDown() override;

    juce::File settingsFolder() const { return home.getChildFile ("config/Quorvane/Tavolin"); }

    /** settings.json naming the JACK device and, when asked, two racks of TavolinTestGain; the plug-in
        cache beside it so that no scan runs. */
    void writeSettings (int testGainRacks);

    /** The same with racks of another plug-in, and with or without the audio device. */
    void writeSettings (int testGainRacks, const juce::File& bundle, bool withDevice);

    /** Starts `program` (from the build's program folder) and waits until it answers "ping". Its
        standard output and error go to outputFile(). */
    void startTavolin();

    juce::File outputFile() const { return home.getChildFile ("tavolin-output.txt"); }

    bool isAlive();

    /** SIGTERM, then SIGKILL if it has not ended ten seconds later. */
    void stopTavolin();

    TemporaryFolder temporary;
    const juce::File home = temporary.folder;
    std::unique_ptr<JackDummyServer> jack;
    juce::String program { "TavolinOnTestPort" };
    int port = 0;
    pid_t pid = -1;
    int exitStatus = 0;
};

/** Waits until the status reports what a test needs (start-up loads racks and opens the device later). */
juce::var waitForStatus (BridgeTestClient& client, const std::function<bool (const juce::var&)>& condition, int timeoutMs);

/** Waits until the host says it is ready (racks loaded, device open). */
juce::var waitUntilReady (BridgeTestClient& client);

/** Every configured rack holds its plug-in in both slots, and the audio device is open when wanted. */
std::function<bool (const juce::var&)> racksReady (int racks, bool withDevice);
}
