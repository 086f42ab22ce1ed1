/*
 * Runs a real Tavolin process against a private dummy JACK server and drives it over a loopback
 * port. SetUp must come first, because it creates the server and picks the port that startTavolin
 * passes on through the environment. Settings written before startTavolin are there for the
 * program to find as it starts. From then on pid tells whether there is a child still to be
 * reaped, and isAlive and stopTavolin both set it to -1 once that is done. The free functions at
 * the end poll a connected client until its status reply meets a condition.
 */
#include "RunningTavolin.h"

#include "fixtures/JsonObjects.h"
#include "fixtures/LoopbackPort.h"
#include "fixtures/SpawnedProgram.h"
#include "fixtures/TestPlugins.h"

#include <csignal>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tavolin::test
{
void RunningTavolin::SetUp()
{
    ASSERT_TRUE (home.getChildFile ("config/Quorvane/Tavolin").createDirectory());
    jack = std::make_unique<JackDummyServer>();
    ASSERT_TRUE (jack->start());
    port = freeLoopbackPort();
}

void RunningTavolin::TearDown()
{
    // The program goes first, so that its JACK server outlives it.
    stopTavolin();
    jack.reset();
}

void RunningTavolin::writeSettings (int testGainRacks, const juce::File& bundle, bool withDevice)
{
    const auto identifier = bundle.getFullPathName();
    juce::Array<juce::var> racks;

    // Three racks are written whatever the count. With testGainRacks 1, rack-1 gets the bundle and
    // is loaded, rack-2 and rack-3 stay empty, and rackCount is 1. With 0, all three are empty but
    // rackCount is still 1.
    for (int r = 0; r < 3; ++r)
        racks.add (object ({ { "targetId", "rack-" + juce::String (r + 1) },
                             { "pluginIdentifier", r < testGainRacks ? identifier : juce::String() },
                             { "midiIdentifier", "" }, { "pluginStateA", "" }, { "pluginStateB", "" },
                             { "loaded", r < testGainRacks } }));

    const auto settings = object ({
        { "muteInactiveRacks", true },
        { "audioState", withDevice ? juce::String (R"(<?xml version="1.0" encoding="UTF-8"?>)" "\n"
                        R"(<DEVICESETUP deviceType="JACK" audioOutputDeviceName="system" audioInputDeviceName="system")"
                        R"( audioDeviceRate="48000.0" audioDeviceBufferSize="256"/>)") : juce::String() },
        { "rackCount", juce::jmax (1, testGainRacks) },
        { "racks", racks } });

    ASSERT_TRUE (settingsFolder().getChildFile ("settings.json").replaceWithText (juce::JSON::toString (settings)));

    juce::XmlElement cache ("VST3_CACHE");
    cache.setAttribute ("version", 1);
    // release() gives up ownership of each element to cache, which deletes its children.
    for (auto* description : describe (bundle))
        cache.addChildElement (description->createXml().release());
    ASSERT_TRUE (cache.writeTo (settingsFolder().getChildFile ("vst3-cache.xml")));
}

void RunningTavolin::startTavolin()
{
    const auto path = juce::File (TAVOLIN_BINARY_DIR).getChildFile (program).getFullPathName().toStdString();
    const auto configHome = home.getChildFile ("config").getFullPathName().toStdString();

    // A runtime folder of its own: the single-instance lock must not meet a Tavolin of another test.
    const auto runtime = home.getChildFile ("runtime");
    ASSERT_TRUE (runtime.createDirectory());
    ASSERT_EQ (chmod (runtime.getFullPathName().toRawUTF8(), 0700), 0);
    const auto environment = environmentWith (
        { "XDG_CONFIG_HOME", "HOME", "XDG_RUNTIME_DIR", "TAVOLIN_TEST_BRIDGE_PORT", "JACK_DEFAULT_SERVER" },
        { "XDG_RUNTIME_DIR=" + runtime.getFullPathName().toStdString(), "HOME=" + home.getFullPathName().toStdString(),
          "XDG_CONFIG_HOME=" + configHome, "TAVOLIN_TEST_BRIDGE_PORT=" + std::to_string (port),
          "JACK_DEFAULT_SERVER=" + jack->getName().toStdString() });

    pid = spawnProgram (path, environment, outputFile().getFullPathName().toStdString());
    ASSERT_GT (pid, 0);

    // Up once it answers "ping".
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + hangGuardMs;
    while (juce::Time::getMillisecondCounterHiRes() < deadline)
    {
        // Checked on each pass, so a crash at start-up fails at once instead of using up the whole
        // deadline.
        ASSERT_TRUE (isAlive()) << "Tavolin ended during start-up";
        BridgeTestClient probe (port, false);
        if (probe.isOpen() && probe.request (R"({"command": "ping"})", 2000)["ok"] == juce::var (true))
            return;
        juce::Thread::sleep (100);
    }

    FAIL() << "Tavolin never answered ping on port " << port;
}

// Also reaps the child: waitpid returns 0 while it runs, otherwise the raw wait status goes to
// exitStatus and pid becomes -1. Later calls then return false without waiting again.
bool RunningTavolin::isAlive()
{
    int status = 0;
    if (pid <= 0 || waitpid (pid, &status, WNOHANG) == 0)
        return pid > 0;

    exitStatus = status;
    pid = -1;
    return false;
}

void RunningTavolin::stopTavolin()
{
    if (pid <= 0)
        return;

    kill (pid, SIGTERM);
    // Up to 1000 waits of 10 ms give about ten seconds for a clean exit. When isAlive sees the end
    // it resets pid, which skips the SIGKILL below.
    for (int i = 0; i < 1000 && isAlive(); ++i)
        juce::Thread::sleep (10);

    if (pid > 0)
    {
        kill (pid, SIGKILL);
        // Can block, since SIGKILL cannot be caught. exitStatus is left untouched on this path.
        waitpid (pid, nullptr, 0);
        pid = -1;
    }
}

void RunningTavolin::writeSettings (int testGainRacks) { writeSettings (testGainRacks, testGainBundle(), true); }

// Returns the last status even when time runs out, so callers must check the result themselves.
// Waiting for a late reply can carry the call past timeoutMs.
juce::var waitForStatus (BridgeTestClient& client, const std::function<bool (const juce::var&)>& condition, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    juce::var status;

    while (juce::Time::getMillisecondCounterHiRes() < deadline)
    {
        status = client.request (R"({"command": "status"})", 2000);

        // A reply that comes late would otherwise answer the next request.
        if (status.isVoid())
            status = client.readReply (hangGuardMs);

        if (condition (status))
            break;
        juce::Thread::sleep (100);
    }

    return status;
}

juce::var waitUntilReady (BridgeTestClient& client)
{
    return waitForStatus (client, [] (const juce::var& s) { return s["ready"] == juce::var (true); }, hangGuardMs);
}

std::function<bool (const juce::var&)> racksReady (int racks, bool withDevice)
{
    // Captured by value because the lambda outlives this call.
    return [racks, withDevice] (const juce::var& s)
    {
        // The number of targets must match exactly, and withDevice false demands that audio is not
        // ready.
        if (s["targets"].size() != racks || (bool) s["audioReady"] != withDevice)
            return false;

        for (int r = 0; r < racks; ++r)
            if (! (bool) s["targets"][r]["pluginsReady"])
                return false;

        return true;
    };
}
}
