#include <gtest/gtest.h>

#include "BridgeTestClient.h"
#include "fixtures/JackDummyServer.h"
#include "fixtures/LoopbackPort.h"
#include "fixtures/TestPlugins.h"
#include "fixtures/JsonObjects.h"

#include <csignal>
#include <fcntl.h>
#include <netinet/in.h>
#include <random>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

// Tavolin as Quorvane meets it: the real program under Xvfb, a JACK dummy device, TavolinTestGain in two
// racks named by a settings file, and a client of our own on 127.0.0.1 writing one JSON object per line.
namespace tavolin::test
{
namespace
{
class RunningTavolin : public testing::Test
{
protected:
    void SetUp() override
    {
        home = juce::File::getSpecialLocation (juce::File::tempDirectory).getNonexistentChildFile ("tavolin-e2e", {}, false);
        ASSERT_TRUE (home.getChildFile ("config/Quorvane/Tavolin").createDirectory());
        jack = std::make_unique<JackDummyServer>();
        ASSERT_TRUE (jack->start());
        port = freeLoopbackPort();
    }

    void TearDown() override
    {
        stopTavolin();
        jack.reset();
        home.deleteRecursively();
    }

    juce::File settingsFolder() const { return home.getChildFile ("config/Quorvane/Tavolin"); }

    /** settings.json naming the JACK device and, when asked, two racks of TavolinTestGain; the plug-in
        cache beside it so that no scan runs. */
    void writeSettings (int testGainRacks)
    {
        const auto identifier = testGainBundle().getFullPathName();
        juce::Array<juce::var> racks;

        for (int r = 0; r < 3; ++r)
            racks.add (object ({ { "targetId", "rack-" + juce::String (r + 1) },
                                 { "pluginIdentifier", r < testGainRacks ? identifier : juce::String() },
                                 { "midiIdentifier", "" }, { "pluginStateA", "" }, { "pluginStateB", "" },
                                 { "loaded", r < testGainRacks } }));

        const auto settings = object ({
            { "muteInactiveRacks", true },
            { "audioState", R"(<?xml version="1.0" encoding="UTF-8"?>)" "\n"
                            R"(<DEVICESETUP deviceType="JACK" audioOutputDeviceName="system" audioInputDeviceName="system")"
                            R"( audioDeviceRate="48000.0" audioDeviceBufferSize="256"/>)" },
            { "rackCount", juce::jmax (1, testGainRacks) },
            { "racks", racks } });

        ASSERT_TRUE (settingsFolder().getChildFile ("settings.json").replaceWithText (juce::JSON::toString (settings)));

        juce::XmlElement cache ("VST3_CACHE");
        cache.setAttribute ("version", 1);
        for (auto* description : describe (testGainBundle()))
            cache.addChildElement (description->createXml().release());
        ASSERT_TRUE (cache.writeTo (settingsFolder().getChildFile ("vst3-cache.xml")));
    }

    void startTavolin()
    {
        const auto program = juce::File (TAVOLIN_BINARY_DIR).getChildFile ("Tavolin").getFullPathName().toStdString();
        const auto configHome = home.getChildFile ("config").getFullPathName().toStdString();

        std::vector<std::string> environment;
        for (char** e = environ; *e != nullptr; ++e)
        {
            const std::string entry (*e);
            if (entry.rfind ("XDG_CONFIG_HOME=", 0) != 0 && entry.rfind ("HOME=", 0) != 0
                && entry.rfind ("XDG_RUNTIME_DIR=", 0) != 0
                && entry.rfind ("TAVOLIN_TEST_BRIDGE_PORT=", 0) != 0 && entry.rfind ("JACK_DEFAULT_SERVER=", 0) != 0)
                environment.push_back (entry);
        }
        // A runtime folder of its own: the single-instance lock must not meet a Tavolin of another test.
        const auto runtime = home.getChildFile ("runtime");
        ASSERT_TRUE (runtime.createDirectory());
        ASSERT_EQ (chmod (runtime.getFullPathName().toRawUTF8(), 0700), 0);
        environment.push_back ("XDG_RUNTIME_DIR=" + runtime.getFullPathName().toStdString());
        environment.push_back ("HOME=" + home.getFullPathName().toStdString());
        environment.push_back ("XDG_CONFIG_HOME=" + configHome);
        environment.push_back ("TAVOLIN_TEST_BRIDGE_PORT=" + std::to_string (port));
        environment.push_back ("JACK_DEFAULT_SERVER=" + jack->getName().toStdString());

        std::vector<char*> envp;
        for (auto& entry : environment)
            envp.push_back (entry.data());
        envp.push_back (nullptr);

        posix_spawn_file_actions_t output;
        posix_spawn_file_actions_init (&output);
        const auto logPath = home.getChildFile ("tavolin-output.txt").getFullPathName().toStdString();
        posix_spawn_file_actions_addopen (&output, 1, logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_adddup2 (&output, 1, 2);
        char* argv[] = { const_cast<char*> (program.c_str()), nullptr };
        const auto spawned = posix_spawn (&pid, program.c_str(), &output, nullptr, argv, envp.data());
        posix_spawn_file_actions_destroy (&output);
        ASSERT_EQ (spawned, 0);

        // Up once it answers "ping".
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + 30000;
        while (juce::Time::getMillisecondCounterHiRes() < deadline)
        {
            ASSERT_TRUE (isAlive()) << "Tavolin ended during start-up";
            BridgeTestClient probe (port, false);
            if (probe.isOpen() && probe.request (R"({"command": "ping"})", 2000)["ok"] == juce::var (true))
                return;
            juce::Thread::sleep (100);
        }

        FAIL() << "Tavolin never answered ping on port " << port;
    }

    bool isAlive()
    {
        int status = 0;
        if (pid <= 0 || waitpid (pid, &status, WNOHANG) == 0)
            return pid > 0;

        exitStatus = status;
        pid = -1;
        return false;
    }

    void stopTavolin()
    {
        if (pid <= 0)
            return;

        kill (pid, SIGTERM);
        for (int i = 0; i < 1000 && isAlive(); ++i)
            juce::Thread::sleep (10);

        if (pid > 0)
        {
            kill (pid, SIGKILL);
            waitpid (pid, nullptr, 0);
            pid = -1;
        }
    }

    juce::File home;
    std::unique_ptr<JackDummyServer> jack;
    int port = 0;
    pid_t pid = -1;
    int exitStatus = 0;
};

/** Waits until the status reports what a test needs (start-up loads racks and opens the device later). */
juce::var waitForStatus (BridgeTestClient& client, const std::function<bool (const juce::var&)>& condition, int timeoutMs)
{
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;
    juce::var status;

    while (juce::Time::getMillisecondCounterHiRes() < deadline)
    {
        status = client.request (R"({"command": "status"})", 2000);
        if (condition (status))
            break;
        juce::Thread::sleep (100);
    }

    return status;
}
}

TEST_F (RunningTavolin, QuorvanePreparesAndActivatesAPresetOnTheSecondRack)
{
    writeSettings (2);
    startTavolin();
    BridgeTestClient client (port, false);

    const auto loaded = waitForStatus (client, [] (const juce::var& s)
    {
        return s["audioReady"] == juce::var (true) && s["targets"].size() == 2
               && (bool) s["targets"][0]["pluginsReady"] && (bool) s["targets"][1]["pluginsReady"];
    }, 30000);
    ASSERT_EQ (loaded["targets"].size(), 2) << juce::JSON::toString (loaded, true);
    ASSERT_TRUE ((bool) loaded["targets"][1]["pluginsReady"]) << juce::JSON::toString (loaded, true);

    const auto prepared = client.request (R"({"command": "prepare", "targetId": "rack-2", "program": 5})", 10000);
    ASSERT_EQ (prepared["prepared"], juce::var (true)) << juce::JSON::toString (prepared, true);
    const auto generation = (juce::int64) prepared["generation"];
    ASSERT_GT (generation, 0);
    const auto preparedSlot = prepared["inactiveSlot"].toString();

    const auto activated = client.request (R"({"command": "activate", "targetId": "rack-2", "generation": )"
                                           + std::to_string (generation) + "}");
    EXPECT_EQ (activated["activated"], juce::var (true));
    EXPECT_EQ (activated["activeSlot"], preparedSlot);
    EXPECT_TRUE ((bool) activated["targets"][1]["active"]);

    const auto status = client.request (R"({"command": "status"})");
    EXPECT_EQ (status["targetId"], "rack-2");
    EXPECT_EQ (status["activeSlot"], preparedSlot);
    EXPECT_EQ (status[juce::Identifier ("program" + preparedSlot)], juce::var (5));
    EXPECT_TRUE ((bool) status["targets"][1]["active"]);
    EXPECT_FALSE ((bool) status["targets"][0]["active"]);
    EXPECT_TRUE (isAlive());
}

TEST_F (RunningTavolin, AJackServerKilledUnderTheHostIsReportedAsNoDevice)
{
    writeSettings (1);
    startTavolin();
    BridgeTestClient client (port, false);

    const auto running = waitForStatus (client, [] (const juce::var& s) { return s["ready"] == juce::var (true); }, 30000);
    ASSERT_EQ (running["audioReady"], juce::var (true)) << juce::JSON::toString (running, true);

    // JUCE's JACK device closes itself when its server dies, but stays the device manager's device.
    const auto killedAt = juce::Time::getMillisecondCounterHiRes();
    // Ended with SIGTERM, which reaches the host the way a crash does (JACK's shut-down callback); a
    // server killed outright would stay in JACK's small registry of servers and keep later ones out.
    jack->stop();

    const auto gone = waitForStatus (client, [] (const juce::var& s) { return s["audioReady"] == juce::var (false); }, 3000);
    const auto noticedAfterMs = juce::Time::getMillisecondCounterHiRes() - killedAt;
    RecordProperty ("noticedAfterMs", (int) noticedAfterMs);

    EXPECT_FALSE ((bool) gone["audioReady"]) << juce::JSON::toString (gone, true);
    EXPECT_FALSE ((bool) gone["ready"]);
    EXPECT_EQ ((double) gone["sampleRate"], 0.0);
    EXPECT_EQ ((int) gone["blockSize"], 0);
    EXPECT_TRUE ((bool) gone["pluginsReady"]) << "the racks stay loaded";

    // The commands that need a device refuse as they do without one.
    const auto prepared = client.request (R"({"command": "prepare", "targetId": "rack-1", "program": 5})", 5000);
    EXPECT_EQ (prepared["error"].toString(), juce::String::fromUTF8 ("Сначала настройте вход гитары и аудиовыход"));
    EXPECT_TRUE (isAlive());
}

TEST_F (RunningTavolin, TenThousandMalformedLinesLeaveTheHostAnswering)
{
    writeSettings (0);
    startTavolin();

    std::mt19937 random (20261216);
    int sent = 0, replies = 0;

    auto checkReplies = [&] (BridgeTestClient& client, int timeoutMs)
    {
        while (auto line = client.readLine (timeoutMs))
        {
            ++replies;
            EXPECT_TRUE (isValidUtf8 (*line));
            EXPECT_TRUE (juce::JSON::parse (juce::String::fromUTF8 (line->data(), (int) line->size())).isObject());
        }
    };

    for (int connection = 0; connection < 8; ++connection)
    {
        BridgeTestClient client (port, false);
        ASSERT_TRUE (client.isOpen());

        for (int i = 0; i < 1250; ++i, ++sent)
        {
            std::string line;
            switch (random() % 5)
            {
                case 0:
                    line.resize (1 + random() % 300);
                    for (auto& c : line)
                        c = (char) (random() % 256);
                    break;
                case 1: line = std::string (100000 + random() % 100000, '['); break;
                case 2: line = std::string (5000, '{') + "\"a\":"; break;
                case 3: line = (random() % 2) ? "[1, 2, 3]" : "{\"command\": 5"; break;
                default: line = R"({"command": "status", "x": ")" + std::string (random() % 64, '\xff') + "\"}"; break;
            }

            ASSERT_TRUE (client.sendLine (line)) << "connection closed after " << sent << " lines";
            checkReplies (client, 0); // read as we go, so the host never waits on a full socket
        }

        // Each connection ends differently: an HTTP request, an oversize line, or the client leaving.
        switch (connection % 3)
        {
            case 0: client.sendLine ("GET / HTTP/1.1"); break;
            case 1: client.sendRaw (std::string (300000, 'x')); break;
            default: break;
        }

        if (connection % 3 != 2)
        {
            EXPECT_TRUE (client.closedByServer (5000, true));
        }

        ASSERT_TRUE (isAlive()) << "Tavolin died after " << sent << " lines";
    }

    EXPECT_EQ (sent, 10000);
    EXPECT_GT (replies, 0);

    BridgeTestClient after (port, false);
    EXPECT_EQ (after.request (R"({"command": "ping"})", 5000)["ok"], juce::var (true));
    EXPECT_TRUE (isAlive());
}
}
