#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fixtures/FakeDesktopBus.h"
#include "fixtures/CommandOutput.h"
#include "fixtures/JackDummyServer.h"
#include "fixtures/TestPlugins.h"
#include "fixtures/Patience.h"

using namespace tavolin::test;

namespace
{
/** Tavolin started as a program of its own, with its settings in a private config folder. */
class TavolinProcess
{
public:
    /** environment: further variables for the program, as name and value. */
    TavolinProcess (const juce::File& configHome, const juce::String& jackServer,
                    const std::vector<std::pair<std::string, std::string>>& environment = {})
    {
        const auto program = juce::File (TAVOLIN_BINARY_DIR).getChildFile ("Tavolin").getFullPathName().toStdString();
        const auto config = configHome.getFullPathName().toStdString();
        // Its own runtime folder, so that the single-instance check never meets another test's Tavolin.
        const auto runtimeFolder = configHome.getChildFile ("run");
        runtimeFolder.createDirectory();
        runtimeFolder.setExecutePermission (true);
        ::chmod (runtimeFolder.getFullPathName().toRawUTF8(), 0700);
        const auto runtime = runtimeFolder.getFullPathName().toStdString();
        const auto output = configHome.getChildFile ("tavolin-output.txt").getFullPathName().toStdString();
        const auto jack = jackServer.toStdString();

        pid = ::fork();

        if (pid == 0)
        {
            const int outputFd = ::open (output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
            ::dup2 (outputFd, 1);
            ::dup2 (outputFd, 2);
            ::setenv ("XDG_CONFIG_HOME", config.c_str(), 1);
            ::setenv ("XDG_RUNTIME_DIR", runtime.c_str(), 1);
            ::setenv ("JACK_NO_START_SERVER", "1", 1);

            for (const auto& [name, value] : environment)
                ::setenv (name.c_str(), value.c_str(), 1);

            if (jack.empty())
                ::unsetenv ("JACK_DEFAULT_SERVER");
            else
                ::setenv ("JACK_DEFAULT_SERVER", jack.c_str(), 1);

            ::execl (program.c_str(), program.c_str(), (char*) nullptr);
            ::_exit (127);
        }
    }

    ~TavolinProcess()
    {
        if (pid > 0)
        {
            ::kill (pid, SIGKILL);
            ::waitpid (pid, nullptr, 0);
        }
    }

    int getPid() const noexcept { return pid; }

    bool isRunning()
    {
        if (pid > 0 && ::waitpid (pid, &status, WNOHANG) == pid)
            pid = -1;

        return pid > 0;
    }

    /** Sends SIGTERM and waits for the exit; the wait status, or -1 when it did not end in time. */
    int terminate (int timeoutMs = hangGuardMs)
    {
        if (! isRunning())
            return status;

        ::kill (pid, SIGTERM);

        for (int waited = 0; waited < timeoutMs; waited += 20)
        {
            if (::waitpid (pid, &status, WNOHANG) == pid)
            {
                pid = -1;
                return status;
            }

            juce::Thread::sleep (20);
        }

        return -1;
    }

private:
    int pid = -1;
    int status = 0;
};

juce::File settingsFolder (const juce::File& configHome)
{
    return configHome.getChildFile ("Quorvane").getChildFile ("Tavolin");
}

juce::var readSettings (const juce::File& configHome)
{
    return juce::JSON::parse (settingsFolder (configHome).getChildFile ("settings.json"));
}

juce::String jackAudioState()
{
    juce::XmlElement xml ("DEVICESETUP");
    xml.setAttribute ("deviceType", "JACK");
    xml.setAttribute ("audioOutputDeviceName", "system");
    xml.setAttribute ("audioInputDeviceName", "system");
    xml.setAttribute ("audioDeviceRate", 48000.0);
    xml.setAttribute ("audioDeviceBufferSize", 256);
    return xml.toString();
}

/** The settings a user would have after loading TavolinTestGain into rack 1 with the JACK device. */
void writeStartupFiles (const juce::File& configHome, const juce::String& audioState)
{
    const auto folder = settingsFolder (configHome);
    ASSERT_TRUE (folder.createDirectory());

    auto descriptions = tavolin::test::describe (tavolin::test::testGainBundle());
    ASSERT_FALSE (descriptions.isEmpty());

    juce::XmlElement cache ("VST3_CACHE");
    cache.setAttribute ("version", 1);
    for (auto* description : descriptions)
        cache.addChildElement (description->createXml().release());
    ASSERT_TRUE (cache.writeTo (folder.getChildFile ("vst3-cache.xml")));

    auto rack = [] (int index, const juce::String& identifier)
    {
        auto* object = new juce::DynamicObject();
        object->setProperty ("targetId", "rack-" + juce::String (index + 1));
        object->setProperty ("pluginIdentifier", identifier);
        object->setProperty ("midiIdentifier", "");
        object->setProperty ("pluginStateA", "");
        object->setProperty ("pluginParametersA", juce::var());
        object->setProperty ("pluginStateB", "");
        object->setProperty ("pluginParametersB", juce::var());
        object->setProperty ("loaded", identifier.isNotEmpty());
        return juce::var (object);
    };

    auto* root = new juce::DynamicObject();
    root->setProperty ("audioState", audioState);
    root->setProperty ("rackCount", 1);
    root->setProperty ("racks", juce::Array<juce::var> { rack (0, descriptions[0]->fileOrIdentifier), rack (1, {}), rack (2, {}) });
    ASSERT_TRUE (settingsFolder (configHome).getChildFile ("settings.json")
                     .replaceWithText (juce::JSON::toString (juce::var (root))));
}

juce::String programOutput (const juce::File& configHome)
{
    return configHome.getChildFile ("tavolin-output.txt").loadFileAsString();
}

/** Ports of JACK clients other than the server's own, as jack_lsp lists them. */
juce::StringArray clientPorts (const juce::String& server)
{
    juce::StringArray ports;

    for (auto& line : juce::StringArray::fromLines (commandOutput ({ "jack_lsp", "-s", server })))
        if (line.isNotEmpty() && ! line.startsWith ("system:"))
            ports.add (line);

    return ports;
}

juce::var firstRack (const juce::var& settings)
{
    return settings["racks"][0];
}

/** Polls the saved settings until the predicate holds or the time runs out. */
template <typename Predicate>
bool waitForSettings (const juce::File& configHome, TavolinProcess& tavolin, Predicate&& predicate, int timeoutMs = hangGuardMs)
{
    for (int waited = 0; waited < timeoutMs; waited += 100)
    {
        if (! tavolin.isRunning())
            return false;

        if (predicate (readSettings (configHome)))
            return true;

        juce::Thread::sleep (100);
    }

    return false;
}
}

TEST (TavolinStartup, RestoresTheJackDeviceLoadsTheSavedRackAndKeepsBothStatesAtExit)
{
    JackDummyServer jack;
    ASSERT_TRUE (jack.start()) << "jackd with the dummy driver did not come up";

    juce::TemporaryFile configHome;
    writeStartupFiles (configHome.getFile(), jackAudioState());

    TavolinProcess tavolin (configHome.getFile(), jack.getName());

    EXPECT_TRUE (waitForSettings (configHome.getFile(), tavolin, [] (const juce::var& settings)
    {
        const auto rack = firstRack (settings);
        return rack["pluginStateA"].toString().isNotEmpty() && rack["pluginStateB"].toString().isNotEmpty();
    })) << "the saved rack was not loaded\n" << programOutput (configHome.getFile());

    EXPECT_FALSE (clientPorts (jack.getName()).isEmpty()) << "Tavolin has no ports on the JACK server: no device open";

    const auto status = tavolin.terminate();
    ASSERT_NE (status, -1) << "Tavolin did not end after SIGTERM";
    EXPECT_FALSE (WIFSIGNALED (status) && WTERMSIG (status) != SIGTERM) << "Tavolin crashed";

    const auto settings = readSettings (configHome.getFile());
    const auto rack = firstRack (settings);
    EXPECT_TRUE (rack["pluginStateA"].toString().isNotEmpty());
    EXPECT_TRUE (rack["pluginStateB"].toString().isNotEmpty());
    EXPECT_TRUE ((bool) rack["loaded"]);

    EXPECT_FALSE (programOutput (configHome.getFile()).contains ("JUCE Assertion")) << programOutput (configHome.getFile());

    const auto audioState = juce::parseXML (settings["audioState"].toString());
    ASSERT_NE (audioState, nullptr);
    EXPECT_EQ (audioState->getStringAttribute ("deviceType"), "JACK");
    EXPECT_EQ (audioState->getStringAttribute ("audioOutputDeviceName"), "system");
}

TEST (TavolinStartup, WithoutTheSavedDeviceGivesUpAfterFiveAttemptsAndStillLoadsTheRacks)
{
    juce::TemporaryFile configHome;
    const auto savedState = jackAudioState();
    writeStartupFiles (configHome.getFile(), savedState);

    // A server name nobody runs: the saved JACK device cannot appear.
    TavolinProcess tavolin (configHome.getFile(), JackDummyServer::uniqueName());

    EXPECT_TRUE (waitForSettings (configHome.getFile(), tavolin, [] (const juce::var& settings)
    {
        const auto rack = firstRack (settings);
        return rack["pluginStateA"].toString().isNotEmpty() && rack["pluginStateB"].toString().isNotEmpty();
    })) << "the saved rack was not loaded";

    // Five attempts end about 3.1 s after the first tick; leave time for all of them.
    juce::Thread::sleep (4000);
    ASSERT_TRUE (tavolin.isRunning()) << "Tavolin ended during the device retries";

    const auto status = tavolin.terminate();
    ASSERT_NE (status, -1);
    EXPECT_FALSE (WIFSIGNALED (status) && WTERMSIG (status) != SIGTERM) << "Tavolin crashed";

    const auto settings = readSettings (configHome.getFile());
    EXPECT_EQ (settings["audioState"].toString(), savedState);
    EXPECT_TRUE ((bool) firstRack (settings)["loaded"]);

    EXPECT_FALSE (programOutput (configHome.getFile()).contains ("JUCE Assertion")) << programOutput (configHome.getFile());
}

TEST (TavolinStartup, WhileARackPlaysTheLoginManagerHoldsOneSleepLockFromTavolinUntilTheDeviceCloses)
{
    PrivateBus systemBus;
    ASSERT_TRUE (systemBus.start()) << "dbus-daemon did not come up";
    FakeLoginManager loginManager;
    ASSERT_TRUE (loginManager.start (systemBus.getAddress()));

    JackDummyServer jack;
    ASSERT_TRUE (jack.start()) << "jackd with the dummy driver did not come up";

    juce::TemporaryFile configHome;
    writeStartupFiles (configHome.getFile(), jackAudioState());

    // The system bus is found the standard way; no desktop session here.
    TavolinProcess tavolin (configHome.getFile(), jack.getName(),
                            { { "DBUS_SYSTEM_BUS_ADDRESS", systemBus.getAddress() },
                              { "DBUS_SESSION_BUS_ADDRESS", systemBus.unreachableAddress() } });

    EXPECT_TRUE (waitFor ([&] { return ! loginManager.heldLocks().empty() || ! tavolin.isRunning(); }, hangGuardMs))
        << "no sleep lock while the rack plays\n" << programOutput (configHome.getFile());
    ASSERT_TRUE (tavolin.isRunning()) << programOutput (configHome.getFile());
    EXPECT_FALSE (clientPorts (jack.getName()).isEmpty()) << "Tavolin has no ports on the JACK server: no device open";

    juce::Thread::sleep (1000);
    const auto held = loginManager.heldLocks();
    ASSERT_EQ (held.size(), 1u);
    EXPECT_EQ (held[0].what, "sleep:idle");
    EXPECT_EQ (held[0].mode, "block");
    EXPECT_EQ (held[0].who, "Quorvane Tavolin");
    EXPECT_EQ (held[0].why, "Quorvane Tavolin: live audio");
    EXPECT_EQ (held[0].pid, tavolin.getPid());
    EXPECT_EQ (loginManager.requestCount(), 1) << "the lock is taken once and kept";

    // The JACK server going away closes Tavolin's device: the audio stops, and so does the lock.
    jack.stop();
    EXPECT_TRUE (waitFor ([&] { return loginManager.heldLocks().empty(); }, hangGuardMs)) << "the lock outlived the audio";
    EXPECT_TRUE (tavolin.isRunning()) << "Tavolin ended with its audio server\n" << programOutput (configHome.getFile());

    const auto status = tavolin.terminate();
    ASSERT_NE (status, -1) << "Tavolin did not end after SIGTERM";
    EXPECT_FALSE (WIFSIGNALED (status) && WTERMSIG (status) != SIGTERM) << "Tavolin crashed";
    EXPECT_EQ (loginManager.requestCount(), 1);
}

/** What stops answering under a playing Tavolin just before it is asked to quit. */
enum class Frozen { systemBus, jackServer };

/** A hang guard for a quit: one that waits for nothing without a bound ends far sooner on the slowest
    machine, one that waits for the stopped service does not end while it stays stopped (libjack waits
    without end, the bus library 90 s for a new connection's first answer). */
constexpr int quitGuardMs = 45000;

class TavolinQuit : public testing::TestWithParam<Frozen> {};

TEST_P (TavolinQuit, EndsAtOnceWithTheSettingsSavedWhenAServiceStopsAnswering)
{
    // No login manager on the bus: each attempt at the sleep lock is refused and made again 5 s later,
    // so the program keeps calling on the bus while it plays.
    PrivateBus systemBus;
    ASSERT_TRUE (systemBus.start()) << "dbus-daemon did not come up";

    JackDummyServer jack;
    ASSERT_TRUE (jack.start()) << "jackd with the dummy driver did not come up";

    juce::TemporaryFile configHome;
    writeStartupFiles (configHome.getFile(), jackAudioState());
    const auto folder = settingsFolder (configHome.getFile());

    TavolinProcess tavolin (configHome.getFile(), jack.getName(),
                            { { "DBUS_SYSTEM_BUS_ADDRESS", systemBus.getAddress() },
                              { "DBUS_SESSION_BUS_ADDRESS", systemBus.unreachableAddress() } });

    // Playing: the rack is loaded and saved, and the protection has asked the bus for a lock.
    ASSERT_TRUE (waitForSettings (configHome.getFile(), tavolin, [] (const juce::var& settings)
    {
        return firstRack (settings)["pluginStateA"].toString().isNotEmpty();
    })) << "the saved rack was not loaded\n" << programOutput (configHome.getFile());
    ASSERT_TRUE (waitFor ([&] { return folder.getChildFile ("tavolin.log").loadFileAsString().contains ("Stage power protection: ")
                                       || ! tavolin.isRunning(); }))
        << "no sleep lock was asked for\n" << programOutput (configHome.getFile());
    ASSERT_TRUE (tavolin.isRunning()) << programOutput (configHome.getFile());

    // Whatever is on disk now is gone: the files after the quit are the quit's own save.
    ASSERT_TRUE (folder.getChildFile ("settings.json").deleteFile());
    ASSERT_TRUE (folder.getChildFile ("settings.json.bak").deleteFile());

    if (GetParam() == Frozen::systemBus)
    {
        systemBus.freeze (true);
        // The next attempt has connected and waits for the daemon's first words.
        ASSERT_TRUE (waitFor ([&] { return systemBus.waitingConnections() > 0; })) << "no new call on the bus";
    }
    else
    {
        jack.holdClock (true);
    }

    const auto quitStart = juce::Time::getMillisecondCounterHiRes();
    const auto status = tavolin.terminate (quitGuardMs);
    std::printf ("quit took %.0f ms\n", juce::Time::getMillisecondCounterHiRes() - quitStart);

    systemBus.freeze (false);
    jack.holdClock (false);

    ASSERT_NE (status, -1) << "Tavolin did not end after SIGTERM\n" << programOutput (configHome.getFile());
    EXPECT_TRUE (WIFEXITED (status) && WEXITSTATUS (status) == 0) << "wait status " << status;

    const auto settings = readSettings (configHome.getFile());
    EXPECT_TRUE ((bool) firstRack (settings)["loaded"]) << "the settings were not saved on the way out";
    EXPECT_TRUE (firstRack (settings)["pluginStateA"].toString().isNotEmpty());
    EXPECT_EQ (juce::parseXML (settings["audioState"].toString())->getStringAttribute ("deviceType"), "JACK");
}

INSTANTIATE_TEST_SUITE_P (TavolinStartup, TavolinQuit, testing::Values (Frozen::systemBus, Frozen::jackServer),
                          [] (const testing::TestParamInfo<Frozen>& frozen)
                          { return frozen.param == Frozen::systemBus ? "FrozenSystemBus" : "FrozenJackServer"; });
