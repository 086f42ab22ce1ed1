#include <gtest/gtest.h>

#include "BridgeTestClient.h"
#include "fixtures/CommandOutput.h"
#include "fixtures/JackDummyServer.h"
#include "fixtures/JackToneProbe.h"
#include "fixtures/LoopbackPort.h"
#include "fixtures/SpawnedProgram.h"
#include "fixtures/TestPlugins.h"
#include "fixtures/JsonObjects.h"
#include "fixtures/TemporaryFolder.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <netinet/in.h>
#include <random>
#include <tuple>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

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
        ASSERT_TRUE (home.getChildFile ("config/Quorvane/Tavolin").createDirectory());
        jack = std::make_unique<JackDummyServer>();
        ASSERT_TRUE (jack->start());
        port = freeLoopbackPort();
    }

    void TearDown() override
    {
        stopTavolin();
        jack.reset();
    }

    juce::File settingsFolder() const { return home.getChildFile ("config/Quorvane/Tavolin"); }

    /** settings.json naming the JACK device and, when asked, two racks of TavolinTestGain; the plug-in
        cache beside it so that no scan runs. */
    void writeSettings (int testGainRacks) { writeSettings (testGainRacks, testGainBundle(), true); }

    /** The same with racks of another plug-in, and with or without the audio device. */
    void writeSettings (int testGainRacks, const juce::File& bundle, bool withDevice)
    {
        const auto identifier = bundle.getFullPathName();
        juce::Array<juce::var> racks;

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
        for (auto* description : describe (bundle))
            cache.addChildElement (description->createXml().release());
        ASSERT_TRUE (cache.writeTo (settingsFolder().getChildFile ("vst3-cache.xml")));
    }

    void startTavolin()
    {
        const auto program = juce::File (TAVOLIN_BINARY_DIR).getChildFile ("TavolinOnTestPort").getFullPathName().toStdString();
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

        pid = spawnProgram (program, environment, home.getChildFile ("tavolin-output.txt").getFullPathName().toStdString());
        ASSERT_GT (pid, 0);

        // Up once it answers "ping".
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + hangGuardMs;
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

    TemporaryFolder temporary;
    const juce::File home = temporary.folder;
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

        // A reply that comes late would otherwise answer the next request.
        if (status.isVoid())
            status = client.readReply (hangGuardMs);

        if (condition (status))
            break;
        juce::Thread::sleep (100);
    }

    return status;
}

/** Waits until the host says it is ready (racks loaded, device open). */
juce::var waitUntilReady (BridgeTestClient& client)
{
    return waitForStatus (client, [] (const juce::var& s) { return s["ready"] == juce::var (true); }, hangGuardMs);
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

    const auto prepared = client.request (R"({"command": "prepare", "targetId": "rack-2", "program": 5})", hangGuardMs);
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

/** Ports of the server as jack_lsp lists them, each followed by what it is connected to. */
juce::String jackPortListing (const juce::String& server)
{
    return test::commandOutput ({ "jack_lsp", "-c", "-s", server });
}

TEST_F (RunningTavolin, AJackServerKilledUnderTheHostIsNoDeviceUntilItComesBackAndIsPickedUpByItself)
{
    writeSettings (1);
    startTavolin();
    BridgeTestClient client (port, false);

    const auto running = waitUntilReady (client);
    ASSERT_EQ (running["audioReady"], juce::var (true)) << juce::JSON::toString (running, true);

    // In every patchbay under its own name.
    const auto before = jackPortListing (jack->getName());
    for (const auto* name : { "Tavolin:in_1", "Tavolin:in_2", "Tavolin:out_1", "Tavolin:out_2" })
        EXPECT_TRUE (before.contains (name)) << name << " missing:\n" << before;
    EXPECT_FALSE (before.containsIgnoreCase ("juce")) << before;

    const auto killedAt = juce::Time::getMillisecondCounterHiRes();
    // Ended with SIGTERM, which reaches the host the way a crash does (JACK's shut-down callback); a
    // server killed outright would stay in JACK's small registry of servers and keep later ones out.
    jack->stop();

    const auto gone = waitForStatus (client, [] (const juce::var& s) { return s["audioReady"] == juce::var (false); }, hangGuardMs);
    const auto noticedAfterMs = juce::Time::getMillisecondCounterHiRes() - killedAt;
    RecordProperty ("noticedAfterMs", (int) noticedAfterMs);

    EXPECT_FALSE ((bool) gone["audioReady"]) << juce::JSON::toString (gone, true);
    EXPECT_FALSE ((bool) gone["ready"]);
    EXPECT_EQ ((double) gone["sampleRate"], 0.0);
    EXPECT_EQ ((int) gone["blockSize"], 0);
    EXPECT_TRUE ((bool) gone["pluginsReady"]) << "the racks stay loaded";

    // The commands that need a device refuse as they do without one.
    const auto refused = client.request (R"({"command": "prepare", "targetId": "rack-1", "program": 5})", hangGuardMs);
    EXPECT_EQ (refused["error"].toString(), juce::String::fromUTF8 ("Сначала настройте вход гитары и аудиовыход"))
        << juce::JSON::toString (refused, true);
    EXPECT_TRUE (isAlive());

    // Past the five quick attempts, so that the quiet ones have to find it.
    juce::Thread::sleep (4000);
    ASSERT_TRUE (jack->start()) << "jackd did not come up again";
    const auto startedAt = juce::Time::getMillisecondCounterHiRes();

    const auto back = waitForStatus (client, [] (const juce::var& s) { return s["audioReady"] == juce::var (true); }, hangGuardMs);
    RecordProperty ("backAfterMs", (int) (juce::Time::getMillisecondCounterHiRes() - startedAt));
    ASSERT_EQ (back["audioReady"], juce::var (true)) << "the device did not come back\n" << juce::JSON::toString (back, true);
    EXPECT_TRUE ((bool) back["ready"]) << juce::JSON::toString (back, true);
    EXPECT_EQ ((double) back["sampleRate"], 48000.0);

    const auto listing = jackPortListing (jack->getName());
    EXPECT_TRUE (listing.contains ("system:capture_1\n   Tavolin:in_1")) << listing;
    EXPECT_TRUE (listing.contains ("Tavolin:out_1\n   system:playback_1")) << listing;

    // Full level: TavolinTestGain's gain is its program over 128.
    const auto prepared = client.request (R"({"command": "prepare", "targetId": "rack-1", "program": 128})", hangGuardMs);
    ASSERT_EQ (prepared["prepared"], juce::var (true)) << juce::JSON::toString (prepared, true);
    const auto activated = client.request (R"({"command": "activate", "targetId": "rack-1", "generation": )"
                                           + std::to_string ((juce::int64) prepared["generation"]) + "}");
    ASSERT_EQ (activated["activated"], juce::var (true)) << juce::JSON::toString (activated, true);

    // A tone into the guitar input comes out of the rack.
    JackToneProbe probe (jack->getName());
    ASSERT_TRUE (probe.isRunning());
    ASSERT_TRUE (probe.connect ("Tavolin:out_1", probe.meterName()));
    juce::Thread::sleep (300);
    const auto silence = probe.takePeak();

    ASSERT_TRUE (probe.connect (probe.toneName(), "Tavolin:in_1"));
    ASSERT_TRUE (probe.connect (probe.toneName(), "Tavolin:in_2"));
    float heard = 0.0f;
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + hangGuardMs;
    while (heard < 0.25f && juce::Time::getMillisecondCounterHiRes() < deadline)
    {
        juce::Thread::sleep (50);
        heard = std::max (heard, probe.takePeak());
    }

    EXPECT_LT (silence, 0.001f);
    EXPECT_GT (heard, 0.25f) << "the tone did not pass through the rack";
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

            ASSERT_TRUE (client.sendLine (line)) << "connection closed after " << sent << " lines: "
                                                 << std::strerror (client.sendError()) << "\nTavolin's output:\n"
                                                 << home.getChildFile ("tavolin-output.txt").loadFileAsString();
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
            EXPECT_TRUE (client.closedByServer (hangGuardMs, true));
        }

        ASSERT_TRUE (isAlive()) << "Tavolin died after " << sent << " lines";
    }

    EXPECT_EQ (sent, 10000);
    EXPECT_GT (replies, 0);

    BridgeTestClient after (port, false);
    EXPECT_EQ (after.request (R"({"command": "ping"})", hangGuardMs)["ok"], juce::var (true));
    EXPECT_TRUE (isAlive());
}

//==============================================================================
namespace
{
juce::String ru (const char* utf8) { return juce::String::fromUTF8 (utf8); }

juce::var parseLine (const std::optional<std::string>& line)
{
    return line.has_value() ? juce::JSON::parse (juce::String::fromUTF8 (line->data(), (int) line->size())) : juce::var();
}

/** Every configured rack holds its plug-in in both slots, and the audio device is open when wanted. */
std::function<bool (const juce::var&)> racksReady (int racks, bool withDevice)
{
    return [racks, withDevice] (const juce::var& s)
    {
        if (s["targets"].size() != racks || (bool) s["audioReady"] != withDevice)
            return false;

        for (int r = 0; r < racks; ++r)
            if (! (bool) s["targets"][r]["pluginsReady"])
                return false;

        return true;
    };
}

/** Sends a "stageBank" until the planner finds its slots silent: a refusal marked retryable (the racks
    are still fading out) is tried again, any other answer returned. */
juce::var stageWhenSilent (BridgeTestClient& client, const std::string& request)
{
    juce::var reply;

    for (int attempt = 0; attempt < 50; ++attempt)
    {
        reply = client.request (request, hangGuardMs);

        if (! reply.hasProperty ("retryable") || ! (bool) reply["retryable"])
            break;

        juce::Thread::sleep (50);
    }

    return reply;
}

std::string preparationStatus (const juce::String& requestId, const char* command = "preparationStatus")
{
    return std::string (R"({"command": ")") + command + R"(", "requestId": )" + juce::JSON::toString (requestId).toStdString() + "}";
}

juce::String bankSlotLine (const juce::var& element) { return juce::JSON::toString (element, true); }

juce::String expectedBankSlot (int slot, const char* targetId, int program, int rack, const char* physicalSlot)
{
    return juce::JSON::toString (object ({ { "slot", slot }, { "ready", true }, { "targetId", targetId }, { "program", program },
                                           { "rack", rack }, { "physicalSlot", physicalSlot } }), true);
}

class RunningTavolinWithPlugin : public RunningTavolin, public testing::WithParamInterface<const char*>
{
protected:
    juce::File bundle() const
    {
        return juce::String (GetParam()) == "TavolinTestGain" ? testGainBundle() : zamBundle (GetParam());
    }
};
}

TEST_P (RunningTavolinWithPlugin, NextSongIsStagedInSilentRacksWhileRackOnePlaysThenAdoptedAndSwitched)
{
    writeSettings (3, bundle(), true);
    startTavolin();
    BridgeTestClient client (port, false);
    const auto ready = waitForStatus (client, racksReady (3, true), hangGuardMs);
    ASSERT_TRUE (racksReady (3, true) (ready)) << juce::JSON::toString (ready, true);

    // Rack 1 plays the current song's preset.
    const auto prepared = client.request (R"({"command": "prepare", "targetId": "rack-1", "program": 5})", hangGuardMs);
    ASSERT_EQ (prepared["prepared"], juce::var (true)) << juce::JSON::toString (prepared, true);
    const auto heard = client.request (R"({"command": "activate", "targetId": "rack-1", "generation": )"
                                       + std::to_string ((juce::int64) prepared["generation"]) + "}");
    ASSERT_EQ (heard["activated"], juce::var (true));
    const auto rack1Slot = heard["activeSlot"].toString();

    // The next song's two presets go to racks 2 and 3, in the background.
    const auto first = stageWhenSilent (client, R"({"command": "stageBank", "async": true, "bankId": "song-2", "leaseId": "lease-2",)"
                                                R"( "protectedTargets": ["rack-1"], "slots": [{"slot": 0, "program": 10, "targetId": "rack-2"},)"
                                                R"( {"slot": 1, "program": 20, "targetId": "rack-3", "ccs": [{"cc": 7, "value": 100}]}]})");
    ASSERT_EQ (first["pending"], juce::var (true)) << juce::JSON::toString (first, true);
    EXPECT_EQ (juce::JSON::toString (first["waitSlots"], true).removeCharacters (" "),
               R"([{"rack":1,"slot":0,"program":10,"generation":)" + first["waitSlots"][0]["generation"].toString()
                   + R"(},{"rack":2,"slot":0,"program":20,"generation":)" + first["waitSlots"][1]["generation"].toString() + "}]");
    EXPECT_EQ (first["stagedBankId"], "song-2");
    EXPECT_EQ (first["stagedBankLease"], "lease-2");
    EXPECT_EQ (first["stagedBankReady"], juce::var (false));
    const auto stagedRevision = (juce::int64) first["stagedBankRevision"];
    const auto requestId = first["requestId"].toString();

    // While the staging runs, rack 1 stays the heard rack at full level: in the reply that started
    // it (a status taken while it surely runs, however quickly it ends) and in every status after.
    const auto lookAtRack1 = [&rack1Slot] (const juce::var& status)
    {
        EXPECT_TRUE ((bool) status["targets"][0]["active"]);
        EXPECT_GT ((double) status["targets"][0]["outputGain"], 0.99);
        EXPECT_EQ (status["targets"][0]["activeSlot"], rack1Slot);
    };

    juce::var final;
    lookAtRack1 (first);
    int looks = 1;

    for (int i = 0; i < 200 && ! final.isObject(); ++i)
    {
        lookAtRack1 (client.request (R"({"command": "status"})"));
        ++looks;

        const auto answer = client.request (preparationStatus (requestId));
        if (answer["pending"] == juce::var (false))
            final = answer;
        else
            juce::Thread::sleep (20);
    }

    ASSERT_TRUE (final.isObject());
    EXPECT_GE (looks, 2);
    EXPECT_EQ (final["ok"], juce::var (true)) << juce::JSON::toString (final, true);
    EXPECT_EQ (final["stagedBankReady"], juce::var (true));
    EXPECT_EQ (final["requestId"], requestId);

    // Adopted: the staged bank becomes the loaded one; nothing is switched yet.
    const auto adopt = R"({"command": "adoptStagedBank", "leaseId": "lease-2", "bankId": "song-2", "stagedBankRevision": )"
                       + std::to_string (stagedRevision) + "}";
    const auto adopted = client.request (adopt);
    ASSERT_EQ (adopted["ok"], juce::var (true)) << juce::JSON::toString (adopted, true);
    EXPECT_EQ (adopted["bankId"], "song-2");
    EXPECT_EQ (adopted["bankLease"], "lease-2");
    EXPECT_EQ (adopted["bankReady"], juce::var (true));
    EXPECT_EQ (adopted["activeBankSlot"], juce::var (-1));
    EXPECT_EQ (adopted["stagedBankId"], "");
    EXPECT_EQ (adopted["stagedBankReady"], juce::var (false));
    EXPECT_EQ ((juce::int64) adopted["stagedBankRevision"], stagedRevision + 1);
    EXPECT_EQ (bankSlotLine (adopted["bankSlots"][0]), expectedBankSlot (0, "rack-2", 10, 2, "A"));
    EXPECT_EQ (bankSlotLine (adopted["bankSlots"][1]), expectedBankSlot (1, "rack-3", 20, 3, "A"));
    EXPECT_TRUE ((bool) adopted["targets"][0]["active"]);
    const auto bankRevision = std::to_string ((juce::int64) adopted["bankRevision"]);

    // Stale handles are refused.
    EXPECT_EQ (client.request (adopt)["error"], ru ("Следующий банк изменился перед переключением. Подготовьте его заново."));
    EXPECT_EQ (client.request (R"({"command": "activateBankSlot", "leaseId": "lease-1", "slot": 0})")["error"],
               ru ("Не удалось включить подготовленные пресеты. Подготовьте банк заново."));
    EXPECT_EQ (client.request (R"({"command": "activateBankSlot", "expectedBankRevision": 1, "slot": 0})")["error"],
               ru ("Текущий банк изменился. Подготовьте его заново."));

    // Switching between the bank's slots.
    const auto switchTo = [&] (int slot)
    {
        return client.request (R"({"command": "activateBankSlot", "bankId": "song-2", "leaseId": "lease-2", "expectedBankRevision": )"
                               + bankRevision + R"(, "slot": )" + std::to_string (slot) + "}");
    };

    for (const auto& [slot, rack, program] : { std::tuple { 0, 1, 10 }, std::tuple { 1, 2, 20 }, std::tuple { 0, 1, 10 } })
    {
        const auto switched = switchTo (slot);
        ASSERT_EQ (switched["activated"], juce::var (true)) << juce::JSON::toString (switched, true);
        EXPECT_EQ (switched["activeBankSlot"], juce::var (slot));
        EXPECT_EQ (switched["targetId"], "rack-" + juce::String (rack + 1));
        EXPECT_EQ (switched["activeSlot"], "A");
        EXPECT_EQ (switched["programA"], juce::var (program));
        EXPECT_TRUE ((bool) switched["targets"][rack]["active"]);
        EXPECT_FALSE ((bool) switched["targets"][0]["active"]);
    }

    // A new staging into what is silent now (rack 1), then discarded by its lease.
    const auto next = stageWhenSilent (client, R"({"command": "stageBank", "bankId": "song-3", "leaseId": "lease-3",)"
                                               R"( "slots": [{"slot": 2, "program": 30, "targetId": "rack-1"}]})");
    ASSERT_EQ (next["ok"], juce::var (true)) << juce::JSON::toString (next, true);
    EXPECT_EQ (next["stagedBankReady"], juce::var (true));
    EXPECT_EQ (next["stagedBankId"], "song-3");
    const auto discarded = client.request (R"({"command": "discardStagedBank", "leaseId": "lease-3"})");
    EXPECT_EQ (discarded["stagedBankId"], "");
    EXPECT_EQ ((juce::int64) discarded["stagedBankRevision"], (juce::int64) next["stagedBankRevision"] + 1);
    EXPECT_EQ (discarded["bankId"], "song-2");
    EXPECT_TRUE (isAlive());
}

INSTANTIATE_TEST_SUITE_P (Plugins, RunningTavolinWithPlugin, testing::Values ("TavolinTestGain", "ZamCompX2"),
                          [] (const testing::TestParamInfo<const char*>& paramInfo) { return std::string (paramInfo.param); });

TEST_F (RunningTavolin, LoadedBankSpreadsOverRacksOfThePluginAndSwitchesWithTheBankCrossfade)
{
    writeSettings (3);
    startTavolin();
    BridgeTestClient client (port, false);
    ASSERT_TRUE (racksReady (3, true) (waitForStatus (client, racksReady (3, true), hangGuardMs)));

    // Refusals first: nothing valid, then a bank slot whose rack does not exist.
    EXPECT_EQ (client.request (R"({"command": "loadBank", "bankId": "x", "slots": [{"slot": 0, "program": 0, "targetId": "rack-1"}]})")["error"],
               ru ("Банк не содержит пресетов"));
    const auto missing = client.request (R"({"command": "loadBank", "bankId": "x", "slots": [{"slot": 0, "program": 1, "targetId": "rack-1"},)"
                                         R"( {"slot": 2, "program": 1, "targetId": "rack-4"}]})");
    EXPECT_EQ (missing["error"], ru ("Плагин для слота C не загружен"));
    EXPECT_EQ (missing["bankId"], "");

    // Four presets for rack 1: its two slots, then rack 2's.
    const auto loaded = client.request (R"({"command": "loadBank", "bankId": "song-1", "slots": [)"
                                        R"({"slot": 0, "program": 11, "targetId": "rack-1"}, {"slot": 1, "program": 12, "targetId": "rack-1"},)"
                                        R"( {"slot": 2, "program": 13, "targetId": "rack-1"}, {"slot": 3, "program": 14, "targetId": "rack-1"}]})", 10000);
    ASSERT_EQ (loaded["ok"], juce::var (true)) << juce::JSON::toString (loaded, true);
    EXPECT_EQ (loaded["bankReady"], juce::var (true));
    EXPECT_EQ (loaded["bankId"], "song-1");
    EXPECT_EQ (bankSlotLine (loaded["bankSlots"][0]), expectedBankSlot (0, "rack-1", 11, 1, "A"));
    EXPECT_EQ (bankSlotLine (loaded["bankSlots"][1]), expectedBankSlot (1, "rack-1", 12, 1, "B"));
    EXPECT_EQ (bankSlotLine (loaded["bankSlots"][2]), expectedBankSlot (2, "rack-1", 13, 2, "A"));
    EXPECT_EQ (bankSlotLine (loaded["bankSlots"][3]), expectedBankSlot (3, "rack-1", 14, 2, "B"));
    EXPECT_EQ (juce::JSON::toString (loaded["bankCrossfadeMs"]), "6.0");

    // Slot D: rack 2's slot B is crossfaded in and rack 2 becomes the heard rack, both within a few ms.
    const auto d = client.request (R"({"command": "activateBankSlot", "slot": 3})");
    ASSERT_EQ (d["activated"], juce::var (true));
    EXPECT_EQ (d["targetId"], "rack-2");
    EXPECT_EQ (d["activeSlot"], "B");
    EXPECT_EQ (d["programB"], juce::var (14));
    const auto settled = waitForStatus (client, [] (const juce::var& s)
    {
        return (double) s["targets"][1]["outputGain"] > 0.99 && (double) s["targets"][0]["outputGain"] < 0.00001;
    }, 2000);
    EXPECT_GT ((double) settled["targets"][1]["outputGain"], 0.99);
    EXPECT_LT ((double) settled["targets"][0]["outputGain"], 0.00001);

    // "control" for rack 1's target id reaches the heard bank slot; a "prepare" forgets the bank.
    EXPECT_EQ (client.request (R"({"command": "control", "targetId": "rack-1", "ccs": [{"cc": 7, "value": 64}]})")["targetId"], "rack-2");
    EXPECT_EQ (client.request (R"({"command": "prepare", "targetId": "rack-3", "program": 2})", hangGuardMs)["prepared"], juce::var (true));
    EXPECT_EQ (client.request (R"({"command": "activateBankSlot", "slot": 0})")["error"], ru ("Слот загруженного банка не готов"));
    EXPECT_TRUE (isAlive());
}

TEST_F (RunningTavolin, AsynchronousPreparationsArePolledCancelledAndDieWithTheirConnection)
{
    writeSettings (2);
    startTavolin();
    juce::String firstId;

    {
        BridgeTestClient client (port, false);
        ASSERT_TRUE (racksReady (2, true) (waitForStatus (client, racksReady (2, true), hangGuardMs)));

        // Answered at once, with the id as the last key.
        ASSERT_TRUE (client.sendLine (R"({"command": "prepare", "async": true, "targetId": "rack-2", "program": 7})"));
        const auto firstLine = client.readLine();
        const auto first = parseLine (firstLine);
        ASSERT_EQ (first["pending"], juce::var (true)) << (firstLine ? *firstLine : std::string());
        firstId = first["requestId"].toString();
        EXPECT_EQ (keysOf (first).strings.getLast(), "requestId");
        EXPECT_TRUE (firstId.fromFirstOccurrenceOf (":", false, false).containsOnly ("0123456789"));

        // While it waits (the settle time alone is 250 ms): the first reply, byte for byte.
        ASSERT_TRUE (client.sendLine (preparationStatus (firstId)));
        EXPECT_EQ (client.readLine(), firstLine);

        juce::var final;
        std::optional<std::string> finalLine;
        for (int i = 0; i < 200 && ! final.isObject(); ++i)
        {
            client.sendLine (preparationStatus (firstId));
            const auto line = client.readLine();
            if (parseLine (line)["pending"] == juce::var (false))
            {
                final = parseLine (line);
                finalLine = line;
            }
            else
            {
                juce::Thread::sleep (20);
            }
        }

        ASSERT_TRUE (final.isObject());
        EXPECT_EQ (final["prepared"], juce::var (true)) << *finalLine;
        EXPECT_EQ (final["generation"], first["generation"]);
        EXPECT_EQ (final["requestId"], firstId);

        // Stored: the same answer even after a later "prepare" moved the slot on.
        EXPECT_EQ (client.request (R"({"command": "prepare", "targetId": "rack-2", "program": 9})", hangGuardMs)["prepared"], juce::var (true));
        ASSERT_TRUE (client.sendLine (preparationStatus (firstId)));
        EXPECT_EQ (client.readLine(), finalLine);

        // A bank load in the background, cancelled.
        const auto bank = client.request (R"({"command": "loadBank", "async": true, "bankId": "b", "slots": [{"slot": 0, "program": 3, "targetId": "rack-1"}]})");
        const auto bankId = bank["requestId"].toString();
        ASSERT_TRUE (bankId.isNotEmpty()) << juce::JSON::toString (bank, true);
        const auto cancelled = client.request (preparationStatus (bankId, "cancelPreparation"));
        EXPECT_EQ (keysOf (cancelled), juce::StringArray ({ "ok", "requestId", "cancelled" }));
        EXPECT_EQ (client.request (preparationStatus (bankId))["error"], "preparation cancelled");
    }

    BridgeTestClient later (port, false);
    EXPECT_EQ (later.request (preparationStatus (firstId))["error"], "preparation expired or connection changed");
    EXPECT_TRUE (isAlive());
}

TEST_F (RunningTavolin, ShutdownWithEightPreparationsWaitingIsQuickAndSaves)
{
    // Without an audio device no program change is ever applied, so bank loads wait for their slots.
    writeSettings (2, testGainBundle(), false);
    startTavolin();
    BridgeTestClient client (port, false);
    ASSERT_TRUE (racksReady (2, false) (waitForStatus (client, racksReady (2, false), hangGuardMs)));

    // Nine lines at once: a preparation ends by its own time limit (800 ms), which nine round trips on
    // a busy machine can outlast.
    const std::string loadBank = R"({"command": "loadBank", "async": true, "bankId": "b", "slots": [{"slot": 0, "program": 3, "targetId": "rack-1"}]})";
    std::string nineLines;
    for (int i = 0; i < 9; ++i)
        nineLines += loadBank + "\n";
    ASSERT_TRUE (client.sendRaw (nineLines));

    juce::StringArray ids;

    for (int i = 0; i < 8; ++i)
    {
        const auto reply = client.readReply();
        ASSERT_TRUE (reply.hasProperty ("requestId")) << juce::JSON::toString (reply, true);
        ids.add (reply["requestId"].toString());
    }

    // The ninth is refused while eight wait. A machine slower than the preparations' own time limit
    // lets the first end before the ninth line is read: the ninth is then taken, and the first must
    // indeed be over.
    const auto ninth = client.readReply();

    if (ninth.hasProperty ("requestId"))
        EXPECT_NE (client.request (preparationStatus (ids[0]))["pending"], juce::var (true))
            << "a ninth preparation was taken while the first still waited";
    else
        EXPECT_EQ (ninth["error"], "too many pending preparations") << juce::JSON::toString (ninth, true);

    const auto settings = settingsFolder().getChildFile ("settings.json");
    ASSERT_TRUE (settings.deleteFile());
    const auto start = juce::Time::getMillisecondCounterHiRes();
    ASSERT_EQ (kill (pid, SIGTERM), 0);

    // The waiting preparations must not hold the shutdown up; how long it takes is the machine's
    // business (a busy one needed 1.5 s), so it is recorded, and only a hang fails.
    while (isAlive() && juce::Time::getMillisecondCounterHiRes() - start < hangGuardMs)
        juce::Thread::sleep (5);

    RecordProperty ("shutdownMs", (int) (juce::Time::getMillisecondCounterHiRes() - start));
    ASSERT_FALSE (isAlive());
    EXPECT_TRUE (WIFEXITED (exitStatus) && WEXITSTATUS (exitStatus) == 0) << "status " << exitStatus;
    EXPECT_EQ (juce::JSON::parse (settings)["racks"].size(), 3);
}

// Quorvane re-creating its channel file while the host plays it: the file is cut short under the
// host's mapping, and the host keeps running and answering.
TEST_F (RunningTavolin, AChannelFileCutShortWhileTheHostPlaysItLeavesTheHostRunning)
{
    writeSettings (1);
    startTavolin();
    BridgeTestClient client (port, false);
    const auto running = waitUntilReady (client);
    ASSERT_EQ (running["audioReady"], juce::var (true)) << juce::JSON::toString (running, true);

    // Version 2, active and playing: its read position moves with every chunk the host plays.
    const auto channel = home.getChildFile ("channel.bin");
    const juce::uint32 capacity = 48000;
    juce::MemoryBlock bytes (128 + 8 * capacity, true);
    auto* header = static_cast<juce::uint8*> (bytes.getData());
    std::memcpy (header, "QDCH", 4);
    const juce::uint32 fields[] = { 2, 128, 48000, 2, capacity, 0, 1 | 2 };
    std::memcpy (header + 4, fields, sizeof (fields));
    ASSERT_TRUE (channel.replaceWithData (bytes.getData(), bytes.getSize()));

    const auto started = client.request (R"({"command": "startAudioBridge", "path": )" + juce::JSON::toString (channel.getFullPathName()).toStdString() + "}");
    ASSERT_EQ (started["ok"], juce::var (true)) << juce::JSON::toString (started, true);

    const auto readPosition = [&channel]
    {
        juce::MemoryBlock now;
        juce::uint64 position = 0;
        if (channel.loadFileAsData (now) && now.getSize() >= 48)
            std::memcpy (&position, static_cast<const char*> (now.getData()) + 40, sizeof (position));
        return position;
    };

    for (int i = 0; i < 300 && readPosition() == 0; ++i)
        juce::Thread::sleep (10);
    ASSERT_GT (readPosition(), 0u) << "the host plays the channel";

    ASSERT_EQ (truncate (channel.getFullPathName().toRawUTF8(), 0), 0);
    juce::Thread::sleep (300); // some 50 chunks

    ASSERT_TRUE (isAlive()) << "exit status " << exitStatus;
    const auto status = client.request (R"({"command": "status"})", hangGuardMs);
    EXPECT_EQ (status["audioReady"], juce::var (true)) << juce::JSON::toString (status, true);
    EXPECT_EQ (client.request (R"({"command": "stopAudioBridge"})")["ok"], juce::var (true));
    EXPECT_TRUE (isAlive());
}
}

namespace tavolin::test
{
namespace
{
/** What follows a start on a JACK server that was stopped (SIGSTOP) before Tavolin started. */
enum class AfterAStoppedStart { quitWhileStopped, serverGoesOn };

class RunningTavolinOnAStoppedServer : public RunningTavolin, public testing::WithParamInterface<AfterAStoppedStart>
{
protected:
    void TearDown() override
    {
        jack->holdClock (false);
        RunningTavolin::TearDown();
    }
};

/** A hang guard for a reply or a quit while the server stays stopped: a host that waits for it never
    answers, so the bound only decides how long such a host is given. */
constexpr int stoppedServerGuardMs = 45000;
}

TEST_P (RunningTavolinOnAStoppedServer, AnswersTheBridgeQuitsWithTheSettingsSavedAndPicksTheDeviceUpAsTavolinWhenItGoesOn)
{
    writeSettings (1);
    jack->holdClock (true);
    startTavolin();
    BridgeTestClient client (port, false);

    // Past the first look at the device types (one bounded wait), and again while the restore goes on.
    for (int request = 0; request < 3; ++request)
    {
        const auto askedAt = juce::Time::getMillisecondCounterHiRes();
        const auto status = client.request (R"({"command": "status"})", stoppedServerGuardMs);
        std::printf ("status %d answered after %.0f ms\n", request, juce::Time::getMillisecondCounterHiRes() - askedAt);
        ASSERT_FALSE (status.isVoid()) << "status " << request << " was not answered";
        EXPECT_FALSE ((bool) status["audioReady"]) << juce::JSON::toString (status, true);
        juce::Thread::sleep (1000);
    }

    if (GetParam() == AfterAStoppedStart::quitWhileStopped)
    {
        ASSERT_TRUE (settingsFolder().getChildFile ("settings.json").deleteFile());
        const auto quitStart = juce::Time::getMillisecondCounterHiRes();
        kill (pid, SIGTERM);
        const auto deadline = quitStart + stoppedServerGuardMs;

        while (isAlive() && juce::Time::getMillisecondCounterHiRes() < deadline)
            juce::Thread::sleep (20);

        std::printf ("quit took %.0f ms\n", juce::Time::getMillisecondCounterHiRes() - quitStart);

        ASSERT_FALSE (isAlive()) << "Tavolin did not end after SIGTERM while the JACK server was stopped";
        EXPECT_TRUE (WIFEXITED (exitStatus) && WEXITSTATUS (exitStatus) == 0) << "wait status " << exitStatus;

        const auto settings = juce::JSON::parse (settingsFolder().getChildFile ("settings.json"));
        EXPECT_EQ (juce::parseXML (settings["audioState"].toString())->getStringAttribute ("deviceType"), "JACK");
        EXPECT_TRUE ((bool) settings["racks"][0]["loaded"]) << "the settings were not saved on the way out";
        return;
    }

    jack->holdClock (false);
    const auto back = waitForStatus (client, [] (const juce::var& s) { return s["audioReady"] == juce::var (true); }, hangGuardMs);
    ASSERT_EQ (back["audioReady"], juce::var (true)) << "the device did not come back\n" << juce::JSON::toString (back, true);

    const auto listing = jackPortListing (jack->getName());
    EXPECT_TRUE (listing.contains ("system:capture_1\n   Tavolin:in_1")) << listing;
    EXPECT_TRUE (listing.contains ("Tavolin:out_1\n   system:playback_1")) << listing;
    EXPECT_FALSE (listing.contains ("Tavolin-")) << listing;
}

INSTANTIATE_TEST_SUITE_P (Bridge, RunningTavolinOnAStoppedServer,
                          testing::Values (AfterAStoppedStart::quitWhileStopped, AfterAStoppedStart::serverGoesOn),
                          [] (const testing::TestParamInfo<AfterAStoppedStart>& after)
                          { return after.param == AfterAStoppedStart::quitWhileStopped ? "QuitWhileStopped" : "ServerGoesOn"; });
}
