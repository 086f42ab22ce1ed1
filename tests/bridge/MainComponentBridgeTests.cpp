#include <gtest/gtest.h>

#include "BridgeTestClient.h"
#include "fixtures/JackDummyServer.h"
#include "fixtures/JackToneProbe.h"
#include "fixtures/LoopbackPort.h"
#include "fixtures/TestPlugins.h"
#include "bridge/JsonWriter.h"
#include "fixtures/MainComponentTestAccess.h"
#include "fixtures/JsonObjects.h"
#include "fixtures/TemporaryFolder.h"

#include <cmath>
#include <cstdio>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavolin::test
{
namespace
{
juce::String ru (const char* utf8) { return juce::String::fromUTF8 (utf8); }

/** A real MainComponent with its bridge on a port of its own and its settings in a folder of its own;
    a JACK dummy device and TavolinTestGain racks on request. */
class BridgeHostFixture : public testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE (configFolder.getChildFile ("Quorvane/Tavolin").createDirectory());
        setenv ("XDG_CONFIG_HOME", configFolder.getFullPathName().toRawUTF8(), 1);

        port = freeLoopbackPort();
    }

    void TearDown() override
    {
        host.reset();
        jack.reset();
    }

    /** The host as the program starts it, from a settings file that names a JACK dummy device (when
        asked for) and a plug-in cache, so that start-up neither scans nor picks another device. */
    void startHost (bool withDevice)
    {
        auto* settings = new juce::DynamicObject();
        const juce::var settingsOwner (settings);

        if (withDevice)
        {
            jack = std::make_unique<JackDummyServer>();
            ASSERT_TRUE (jack->start());
            jack->becomeDefaultForThisProcess();
            settings->setProperty ("audioState",
                                   R"(<?xml version="1.0" encoding="UTF-8"?>)" "\n"
                                   R"(<DEVICESETUP deviceType="JACK" audioOutputDeviceName="system" audioInputDeviceName="system")"
                                   R"( audioDeviceRate="48000.0" audioDeviceBufferSize="256"/>)");
        }

        const auto folder = configFolder.getChildFile ("Quorvane/Tavolin");
        ASSERT_TRUE (folder.getChildFile ("settings.json").replaceWithText (juce::JSON::toString (settingsOwner)));

        juce::XmlElement cache ("VST3_CACHE");
        cache.setAttribute ("version", 1);
        for (auto* description : describe (testGainBundle()))
            cache.addChildElement (description->createXml().release());
        ASSERT_TRUE (cache.writeTo (folder.getChildFile ("vst3-cache.xml")));

        host = std::make_unique<MainComponent> (port);
        ASSERT_TRUE (pumpUntil ([this] { return testAccess (*host).bridgeServer->isListening(); }));
        ASSERT_EQ (testAccess (*host).bridgeServer->getPort(), port);

        // Start-up has passed its device step and the rack loading, so that its status texts are shown.
        ASSERT_TRUE (pumpUntil ([this] { return testAccess (*host).startupRackLoadingStarted; }, hangGuardMs));

        if (withDevice)
        {
            // Restoring the device is start-up's business, not the bridge's: on a loaded machine all its
            // attempts can fail, and then the test opens the JACK device itself.
            pumpUntil ([this] { return testAccess (*host).deviceManager.getCurrentAudioDevice() != nullptr; }, 5000);

            if (testAccess (*host).deviceManager.getCurrentAudioDevice() == nullptr)
                testAccess (*host).deviceManager.setCurrentAudioDeviceType ("JACK", true);

            ASSERT_TRUE (pumpUntil ([this] { return testAccess (*host).deviceManager.getCurrentAudioDevice() != nullptr; }, hangGuardMs))
                << "no JACK device";
        }
    }

    void loadTestGainRacks (int count)
    {
        testAccess (*host).rackCount = count;
        const auto identifier = testGainBundle().getFullPathName();

        for (int rack = 0; rack < count; ++rack)
            for (int slot = 0; slot < 2; ++slot)
                testAccess (*host).engine.installSlotInstance (rack, slot, instantiate (testGainBundle()), nullptr, {}, identifier, nullptr);
    }

    juce::var ask (const juce::String& json) { return host->handleBridgeRequest (juce::JSON::parse (json)); }

    float parameterValue (int rack, int slot, const juce::String& parameterName)
    {
        float value = -1.0f;
        testAccess (*host).engine.withSlotInstance (rack, slot, [&] (juce::AudioPluginInstance& instance)
        {
            for (auto* p : instance.getParameters())
                if (p->getName (64) == parameterName)
                    value = p->getValue();
        });
        return value;
    }

    /** The program index that TavolinTestGain keeps in its own state (its XML travels inside the
        VST3 host's state, base-64 encoded). -1 when it cannot be found. */
    int pluginProgramIndex (int rack, int slot)
    {
        juce::MemoryBlock state;
        testAccess (*host).engine.withSlotInstance (rack, slot, [&] (juce::AudioPluginInstance& instance) { instance.getStateInformation (state); });

        std::function<int (const juce::XmlElement&)> search = [&] (const juce::XmlElement& element) -> int
        {
            if (element.isTextElement())
            {
                juce::MemoryBlock decoded;
                if (decoded.fromBase64Encoding (element.getText().trim()))
                {
                    const std::string bytes (static_cast<const char*> (decoded.getData()), decoded.getSize());
                    const auto at = bytes.find ("<TAVOLIN_TEST_GAIN");
                    const auto end = bytes.find ('>', at);
                    if (at != std::string::npos && end != std::string::npos)
                        if (auto xml = juce::parseXML (juce::String (bytes.substr (at, end - at + 1))))
                            return xml->getIntAttribute ("program", -1);
                }
                return -1;
            }

            for (auto* child : element.getChildIterator())
                if (const auto found = search (*child); found >= 0)
                    return found;

            return -1;
        };

        const auto xml = juce::AudioProcessor::getXmlFromBinary (state.getData(), (int) state.getSize());
        return xml != nullptr ? search (*xml) : -1;
    }

    TemporaryFolder temporary;
    const juce::File configFolder = temporary.folder;
    int port = 0;
    std::unique_ptr<JackDummyServer> jack;
    std::unique_ptr<MainComponent> host;
};

/** A synchronous "prepare" of the first rack, which must come back prepared; its generation. */
juce::int64 prepareOnRack1 (BridgeTestClient& client, int program)
{
    const auto reply = client.request (R"({"command": "prepare", "targetId": "rack-1", "program": )" + std::to_string (program) + "}");
    EXPECT_EQ (reply["prepared"], juce::var (true)) << json::toString (reply, json::Spacing::singleLine);
    return (juce::int64) reply["generation"];
}

juce::var activateOnRack1 (BridgeTestClient& client, juce::int64 generation)
{
    return client.request (R"({"command": "activate", "targetId": "rack-1", "generation": )" + std::to_string (generation) + "}");
}

const juce::StringArray statusKeys {
    "ok", "protocolVersion", "hostVersion", "capabilities", "instanceId", "ready", "pluginsReady",
    "settingsSaveError", "fullStatePending", "parameterRecoveryRejected", "audioReady", "sampleRate", "blockSize",
    "audioBridgeActive", "audioBridgePlaying", "audioBridgeFill", "audioBridgeUnderruns", "activeSlot",
    "inactiveSlot", "programA", "programB", "targetId", "muteInactiveRacks", "preserveTails", "maximumTailSeconds",
    "crossfadeMs", "bankCrossfadeMs", "bankReady", "bankId", "bankLease", "bankRevision", "stagedBankId",
    "stagedBankLease", "stagedBankRevision", "stagedBankReady", "residentBankLimit", "physicalSlotLimit",
    "activeBankSlot", "bankSlots", "targets"
};
}

TEST_F (BridgeHostFixture, PingOnAFreshHostReportsEveryKeyInOrder)
{
    startHost (false);
    BridgeTestClient client (port);
    const auto line = client.request (R"({"command": "ping"})");
    ASSERT_TRUE (line.isObject());
    EXPECT_EQ (keysOf (line), statusKeys);

    const auto text = json::toString (line, json::Spacing::singleLine);
    EXPECT_TRUE (text.contains (R"("ok": true, "protocolVersion": 3, "hostVersion": "0.2.19")"));
    EXPECT_TRUE (text.contains (R"("audioReady": false, "sampleRate": 0.0, "blockSize": 0)"));
    EXPECT_TRUE (text.contains (R"("programA": 0, "programB": 0, "targetId": "rack-1")"));
    EXPECT_TRUE (text.contains (R"("crossfadeMs": 60.0, "bankCrossfadeMs": 6.0)"));
    EXPECT_EQ (line["instanceId"], host->getInstanceId());
    EXPECT_EQ (line["activeBankSlot"], juce::var (-1));
    EXPECT_EQ (line["bankSlots"].size(), 4);
    EXPECT_EQ (line["targets"].size(), testAccess (*host).rackCount);
    EXPECT_EQ (line["targets"][0]["name"], ru ("Не загружен"));

    const auto refused = client.request (R"({"command": "prepare", "targetId": "rack-9"})");
    auto withError = statusKeys;
    withError.insert (5, "error");
    EXPECT_EQ (keysOf (refused), withError);
    EXPECT_EQ (refused["error"], ru ("Стойка Tavolin не найдена: rack-9"));
}

TEST_F (BridgeHostFixture, RoadOfOnePrepareOverTheSocket)
{
    startHost (true);
    loadTestGainRacks (2);
    BridgeTestClient client (port);

    const auto prepared = client.request (R"({"command": "prepare", "targetId": "rack-2", "program": 5})");
    ASSERT_EQ (prepared["prepared"], juce::var (true)) << json::toString (prepared, json::Spacing::singleLine);
    EXPECT_EQ (prepared["ok"], juce::var (true));
    EXPECT_FALSE (prepared.hasProperty ("pending"));
    const auto generation = (juce::int64) prepared["generation"];
    EXPECT_GT (generation, 0);
    EXPECT_EQ (prepared["targetId"], "rack-2");
    EXPECT_EQ (prepared["programB"], juce::var (5)); // the slot reported it, so the plug-in took it
    EXPECT_EQ (testAccess (*host).engine.getSlotProgram (1, 1), 5);
    EXPECT_EQ (pluginProgramIndex (1, 1), 4); // the plug-in's own state, which counts programs from 0

    const auto activated = client.request (R"({"command": "activate", "targetId": "rack-2", "generation": )"
                                           + std::to_string (generation) + "}");
    EXPECT_EQ (activated["activated"], juce::var (true));
    EXPECT_EQ (activated["activeSlot"], "B");
    EXPECT_TRUE ((bool) activated["targets"][1]["active"]);
    EXPECT_EQ (testAccess (*host).engine.getActiveRack(), 1);

    const auto status = client.request (R"({"command": "status"})");
    EXPECT_EQ (status["targetId"], "rack-2");
    EXPECT_EQ (status["activeSlot"], "B");
    EXPECT_EQ (status["programB"], juce::var (5));
    EXPECT_TRUE ((bool) status["ready"]);

    // Two prepares on the now inactive slot A: the first generation is superseded.
    const auto first = (juce::int64) client.request (R"({"command": "prepare", "targetId": "rack-2", "program": 6})")["generation"];
    const auto second = (juce::int64) client.request (R"({"command": "prepare", "targetId": "rack-2", "program": 7})")["generation"];
    EXPECT_GT (second, first);
    EXPECT_EQ (client.request (R"({"command": "activate", "targetId": "rack-2", "generation": )" + std::to_string (first) + "}")["error"],
               ru ("Подготовленный пресет устарел или отсутствует"));
    EXPECT_EQ (client.request (R"({"command": "activate", "targetId": "rack-2", "generation": 999999})")["error"],
               ru ("Подготовленный пресет устарел или отсутствует"));
    EXPECT_EQ (client.request (R"({"command": "activate", "targetId": "rack-2", "generation": )" + std::to_string (second) + "}")["activeSlot"],
               "A");
}

// A crossfade turned back to the slot it is leaving while a change waits for that slot to fall
// silent: the change never lands on the heard slot, and the preparation says what became of it.
// The audio is held (the player skips a suspended processor) while the bridge and the test act, so
// what they see does not depend on how fast the machine answers within a crossfade.
TEST_F (BridgeHostFixture, AReversedCrossfadeNeverPlaysTheChangeQueuedForTheSlotItReturnsTo)
{
    startHost (true);
    auto internals = testAccess (*host);
    loadTestGainRacks (1);
    internals.crossfadeMs = 100.0; // short, so a change that waits for it lands well within the prepare's time limit
    auto& engine = internals.engine;
    engine.setPreserveTails (false); // the slot being left stays audible, and its change waits, for the whole crossfade
    BridgeTestClient client (port);

    const auto prepare = [&client] (int program) { return prepareOnRack1 (client, program); };
    const auto activate = [&client] (juce::int64 generation) { return activateOnRack1 (client, generation); };
    const auto prepareInTheBackground = [&client] (int program)
    {
        return client.request (R"({"command": "prepare", "async": true, "targetId": "rack-1", "program": )" + std::to_string (program) + "}");
    };
    const auto finalReplyOf = [&client] (const juce::var& first)
    {
        juce::var final;
        pumpUntil ([&]
        {
            final = client.request (R"({"command": "preparationStatus", "requestId": )" + juce::JSON::toString (first["requestId"]).toStdString() + "}");
            return final["pending"] == juce::var (false);
        });
        return final;
    };
    const auto holdAudio = [&engine] { engine.suspendProcessing (true); };
    const auto releaseAudio = [&engine] { engine.suspendProcessing (false); };
    const auto waitForTheAudioToTakeWhatWasSet = [&engine]
    {
        const auto seen = engine.getCallbackCount();
        return pumpUntil ([&] { return engine.getCallbackCount() > seen + 1; });
    };

    // B plays program 128; then the crossfade to A with program 64 starts.
    const auto g128 = prepare (128);
    ASSERT_EQ (activate (g128)["activeSlot"], "B");
    const auto g64 = prepare (64); // waits for A to fall silent
    holdAudio();
    ASSERT_EQ (activate (g64)["activeSlot"], "A");

    // A change for B, which is fading out, waits; B cannot be made heard as if it still carried 128.
    const auto g16 = prepareInTheBackground (16);
    ASSERT_EQ (g16["pending"], juce::var (true));
    EXPECT_EQ (engine.getSlotProgram (0, 1), 128);
    const auto refused = activate (g128);
    EXPECT_EQ (refused["ok"], juce::var (false));
    EXPECT_EQ (refused["error"], ru ("Подготовленный пресет устарел или отсутствует"));
    EXPECT_TRUE (engine.isSlotASelected (0));
    releaseAudio();

    // So the change lands once B is silent, and that preparation is honestly prepared.
    const auto landed = finalReplyOf (g16);
    EXPECT_EQ (landed["prepared"], juce::var (true)) << json::toString (landed, json::Spacing::singleLine);
    EXPECT_EQ (engine.getSlotProgram (0, 1), 16);
    EXPECT_EQ (engine.getSlotProgram (0, 0), 64);
    EXPECT_TRUE (engine.isSlotASelected (0));

    // The rack row's crossfade button turns a crossfade back without asking the bridge: the change
    // queued for the slot it returns to is let go, and its preparation fails.
    ASSERT_EQ (activate ((juce::int64) landed["generation"])["activeSlot"], "B");
    ASSERT_TRUE (waitForTheAudioToTakeWhatWasSet());
    holdAudio();
    const auto g8 = prepareInTheBackground (8);
    ASSERT_EQ (g8["pending"], juce::var (true));
    engine.selectSlot (0, 0, 500.0);
    releaseAudio();

    const auto letGo = finalReplyOf (g8);
    EXPECT_EQ (letGo["prepared"], juce::var (false)) << json::toString (letGo, json::Spacing::singleLine);
    EXPECT_EQ (letGo["error"], ru ("Пресет не успел загрузиться"));
    EXPECT_EQ (engine.getSlotProgram (0, 0), 64);
    EXPECT_EQ (engine.getSlotGeneration (0, 0), (std::uint64_t) g64);
    EXPECT_EQ (engine.getSlotRequestedGeneration (0, 0), (std::uint64_t) g64) << "a slot that let its change go takes new ones";
    EXPECT_EQ (pluginProgramIndex (0, 0), 63);
}

TEST_F (BridgeHostFixture, ActivatingTheHeardGenerationAlsoMakesItsRackActive)
{
    startHost (true);
    auto internals = testAccess (*host);
    loadTestGainRacks (2);
    internals.engine.setInactiveRacksMuted (true);
    BridgeTestClient client (port);

    const auto generation = (juce::int64) client.request (R"({"command": "prepare", "targetId": "rack-2", "program": 9})")["generation"];
    EXPECT_EQ (client.request (R"({"command": "activate", "targetId": "rack-2", "generation": )" + std::to_string (generation) + "}")["activated"],
               juce::var (true));
    internals.engine.selectRack (0, 10.0); // something else made rack 1 the heard one

    const auto again = client.request (R"({"command": "activate", "targetId": "rack-2", "generation": )" + std::to_string (generation) + "}");
    EXPECT_EQ (again["activated"], juce::var (true));
    EXPECT_EQ (internals.engine.getActiveRack(), 1);
    EXPECT_EQ (internals.engine.isSlotBSelected (1), true);
}

TEST_F (BridgeHostFixture, PrepareChecksTargetsProgramsAndControllers)
{
    startHost (true);
    loadTestGainRacks (2);

    struct Case { const char* targetId; int rack; };
    for (const auto& c : { Case { "", 0 }, Case { "default", 0 }, Case { "rack-1", 0 }, Case { "rack-01", 0 },
                           Case { "rack-2x", 1 }, Case { "Rack-1", -1 }, Case { "rack-", -1 } })
    {
        const auto reply = ask (juce::String (R"({"command": "prepare", "program": 3, "targetId": ")") + c.targetId + "\"}");
        if (c.rack < 0)
            EXPECT_EQ (reply["error"], ru ("Стойка Tavolin не найдена: ") + c.targetId);
        else
            EXPECT_EQ (reply["waitRack"], juce::var (c.rack)) << c.targetId;
    }

    for (auto* program : { "0", "129" })
        EXPECT_EQ (ask (juce::String (R"({"command": "prepare", "program": )") + program + "}")["error"],
                   ru ("Номер программы должен быть от 1 до 128"));

    EXPECT_EQ (ask (R"({"command": "prepare", "program": 3})")["waitSettleMs"], juce::var (250));

    // A controller drops the settle time and reaches the plug-in with the program change.
    const auto pending = ask (R"({"command": "prepare", "program": 3, "ccs": [{"cc": 7, "value": 0}]})");
    EXPECT_EQ (pending["waitSettleMs"], juce::var (0));
    EXPECT_TRUE (host->waitForSlots (pending, [] { return false; }));
    EXPECT_NEAR (parameterValue (0, 1, "Level"), 0.0f, 1e-3f);
}

/** An empty channel file of the version, active and playing. */
bool writeChannelFile (const juce::File& file, juce::uint32 version)
{
    const juce::uint32 capacity = 4800;
    juce::MemoryBlock bytes (128 + 8 * capacity, true);
    auto* header = static_cast<juce::uint8*> (bytes.getData());
    std::memcpy (header, "QDCH", 4);
    const juce::uint32 fields[] = { version, 128, 48000, 2, capacity, 0, 1 | 2 };
    std::memcpy (header + 4, fields, sizeof (fields));
    return file.getParentDirectory().createDirectory() && file.replaceWithData (bytes.getData(), bytes.getSize());
}

TEST_F (BridgeHostFixture, AudioChannelStartsAndStopsWithAChannelFileOfEitherVersion)
{
    startHost (true);

    EXPECT_EQ (ask (R"({"command": "startAudioBridge", "path": " "})")["error"], ru ("Не указан аудиоканал Quorvane"));
    EXPECT_EQ (ask (R"({"command": "startAudioBridge", "path": "/dev/zero"})")["error"], ru ("Аудиоканал Quorvane не найден"));

    for (const juce::uint32 version : { 1u, 2u, 3u })
    {
        const auto file = configFolder.getChildFile ("channel-" + juce::String ((int) version));
        ASSERT_TRUE (writeChannelFile (file, version));

        const auto reply = ask (R"({"command": "startAudioBridge", "path": )" + juce::JSON::toString (file.getFullPathName()) + "}");

        if (version == 3)
        {
            EXPECT_EQ (reply["error"], ru ("Версия аудиоканала Quorvane не поддерживается"));
            continue;
        }

        EXPECT_EQ (reply["ok"], juce::var (true)) << reply["error"].toString();
        EXPECT_TRUE ((bool) reply["audioBridgeActive"]);

        const auto stopped = ask (R"({"command": "stopAudioBridge"})");
        EXPECT_EQ (stopped["ok"], juce::var (true));
        EXPECT_FALSE ((bool) stopped["audioBridgeActive"]);
    }
}

// A channel file in "ch\u{FFFD}": a path that held a byte or a lone surrogate escape in its place must
// not open it, only one that names that character.
TEST_F (BridgeHostFixture, AudioChannelPathThatIsNotUtf8IsRefusedAndOpensNothing)
{
    startHost (true);
    const auto folder = configFolder.getFullPathName().toStdString();
    ASSERT_TRUE (writeChannelFile (configFolder.getChildFile (juce::String::fromUTF8 ("ch\xef\xbf\xbd/channel.qdch")), 2));
    BridgeTestClient client (port);

    struct Case
    {
        const char* pathMiddle;  // as written in the JSON line
        bool opens;
    };

    for (const auto& c : { Case { "ch\x80", false }, Case { "ch\xed\xa0\x80", false }, Case { "ch\\ud800", false },
                           Case { "ch\\udc80", false }, Case { "ch\\ud800\\u0041", false },
                           Case { "ch\xef\xbf\xbd", true }, Case { "ch\\ufffd", true } })
    {
        const auto line = R"({"command": "startAudioBridge", "path": ")" + folder + "/" + c.pathMiddle + R"(/channel.qdch"})";
        const auto reply = client.request (line);

        if (c.opens)
        {
            EXPECT_EQ (reply["ok"], juce::var (true)) << c.pathMiddle << ": " << reply["error"].toString();
            EXPECT_TRUE ((bool) reply["audioBridgeActive"]) << c.pathMiddle;
            EXPECT_EQ (client.request (R"({"command": "stopAudioBridge"})")["ok"], juce::var (true));
        }
        else
        {
            EXPECT_EQ (reply["ok"], juce::var (false)) << c.pathMiddle;
            EXPECT_EQ (reply["error"], ru ("Путь к аудиоканалу Quorvane не в UTF-8")) << c.pathMiddle;
            EXPECT_FALSE ((bool) reply["audioBridgeActive"]) << c.pathMiddle;
        }
    }
}

TEST_F (BridgeHostFixture, AudioChannelNeedsADeviceFirst)
{
    startHost (false);
    EXPECT_EQ (ask (R"({"command": "startAudioBridge", "path": "/dev/zero"})")["error"],
               ru ("Сначала настройте аудиоустройство в Tavolin"));
    EXPECT_EQ (ask (R"({"command": "stopAudioBridge"})")["ok"], juce::var (true));
}

TEST_F (BridgeHostFixture, MuteInactiveRacksChangesTheEngineAtOnceAndTheSavedSettingsLater)
{
    startHost (false);
    const auto settingsFile = configFolder.getChildFile ("Quorvane/Tavolin/settings.json");
    auto savedFlag = [&] { return juce::JSON::parse (settingsFile)["muteInactiveRacks"]; };

    for (const bool enabled : { false, true, false })
    {
        const auto reply = ask (enabled ? R"({"command": "setMuteInactiveRacks", "enabled": true})"
                                        : R"({"command": "setMuteInactiveRacks"})");
        EXPECT_EQ (reply["muteInactiveRacks"], juce::var (enabled));
        EXPECT_EQ (testAccess (*host).engine.areInactiveRacksMuted(), enabled);

        EXPECT_TRUE (pumpUntil ([&] { return savedFlag() == juce::var (enabled); })) << "saved " << savedFlag().toString();
        EXPECT_EQ (testAccess (*host).statusMessageLabel.getText(), enabled ? ru ("Звук только у активного плагина")
                                                               : ru ("Звук всех загруженных плагинов включён"));
    }
}

// JUCE's VST3 host passes a plug-in at most 2048 events a block: lists far longer, through every
// command that carries one, reach TavolinTestGain whole and in order and end on their last values,
// and a preparation is reported only once its whole list is through.
TEST_F (BridgeHostFixture, LongControllerListsReachThePlugInWholeAndInOrderThroughEveryCommand)
{
    startHost (true);
    loadTestGainRacks (1);
    auto& engine = testAccess (*host).engine;
    BridgeTestClient client (port);

    enum class Command { control, prepare, prepareInTheBackground, loadBank };
    const std::pair<Command, const char*> commands[] { { Command::control, "control" }, { Command::prepare, "prepare" },
                                                       { Command::prepareInTheBackground, "prepare, async" },
                                                       { Command::loadBank, "loadBank" } };
    int program = 1;

    for (const auto& [command, commandName] : commands)
    {
        for (const auto shape : { ControllerListShape::ramps, ControllerListShape::zeros })
        {
            for (const int length : { 1500, 3000, 6000, 12000 })
            {
                SCOPED_TRACE (testing::Message() << commandName << ", " << (shape == ControllerListShape::ramps ? "ramps" : "zeros")
                                                 << ", " << length);
                const auto list = testGainControllerList (length, shape);
                program = program % 128 + 1;

                // Both slots are listened to: the list must reach the one the command chose, and only it.
                std::vector<std::unique_ptr<ControllerValueRecorder>> levels, tones;

                for (int slot = 0; slot < 2; ++slot)
                {
                    engine.withSlotInstance (0, slot, [&] (juce::AudioPluginInstance& instance)
                    {
                        levels.push_back (std::make_unique<ControllerValueRecorder> (*parameterNamed (instance, "Level"), true));
                        tones.push_back (std::make_unique<ControllerValueRecorder> (*parameterNamed (instance, "Tone"), true));
                    });
                }

                ASSERT_EQ (levels.size(), 2u);

                std::string ccs = "[";

                for (const auto& [controller, value] : list)
                    ccs += (ccs.size() > 1 ? "," : "") + ("{\"cc\":" + std::to_string (controller) + ",\"value\":" + std::to_string (value) + "}");

                ccs += "]";
                const auto programText = std::to_string (program);
                int slot = engine.isSlotBSelected (0) ? 1 : 0;
                const auto sent = juce::Time::getMillisecondCounterHiRes();
                juce::var reply;

                switch (command)
                {
                    case Command::control:
                        reply = client.request (R"({"command":"control","targetId":"rack-1","ccs":)" + ccs + "}");
                        ASSERT_EQ (reply["ok"], juce::var (true)) << json::toString (reply, json::Spacing::singleLine);
                        break;

                    case Command::prepare:
                        slot = 1 - slot;
                        reply = client.request (R"({"command":"prepare","targetId":"rack-1","program":)" + programText + R"(,"ccs":)" + ccs + "}");
                        ASSERT_EQ (reply["prepared"], juce::var (true)) << json::toString (reply, json::Spacing::singleLine);
                        break;

                    case Command::prepareInTheBackground:
                    {
                        slot = 1 - slot;
                        const auto first = client.request (R"({"command":"prepare","async":true,"targetId":"rack-1","program":)" + programText
                                                           + R"(,"ccs":)" + ccs + "}");
                        ASSERT_EQ (first["pending"], juce::var (true)) << json::toString (first, json::Spacing::singleLine);
                        ASSERT_TRUE (pumpUntil ([&]
                        {
                            reply = client.request (R"({"command":"preparationStatus","requestId":)"
                                                    + juce::JSON::toString (first["requestId"]).toStdString() + "}");
                            return reply["pending"] == juce::var (false);
                        }, hangGuardMs));
                        ASSERT_EQ (reply["prepared"], juce::var (true)) << json::toString (reply, json::Spacing::singleLine);
                        break;
                    }

                    case Command::loadBank:
                        reply = client.request (R"({"command":"loadBank","bankId":"long","slots":[{"slot":0,"program":)" + programText
                                                + R"(,"targetId":"rack-1","ccs":)" + ccs + "}]}");
                        ASSERT_EQ (reply["bankReady"], juce::var (true)) << json::toString (reply, json::Spacing::singleLine);
                        slot = reply["bankSlots"][0]["physicalSlot"] == juce::var ("B") ? 1 : 0;
                        break;
                }

                const auto replyMs = juce::Time::getMillisecondCounterHiRes() - sent;
                const auto whole = [&] { return levels[(size_t) slot]->count() + tones[(size_t) slot]->count() >= length; };

                if (command == Command::control)
                {
                    EXPECT_TRUE (pumpUntil (whole, hangGuardMs));
                }
                else
                {
                    EXPECT_TRUE (whole()) << "prepared before the whole list reached the plug-in";
                }

                EXPECT_EQ (levels[(size_t) slot]->values(), valuesOf (list, testGainLevelController));
                EXPECT_EQ (tones[(size_t) slot]->values(), valuesOf (list, testGainToneController));
                EXPECT_EQ (levels[(size_t) (1 - slot)]->count() + tones[(size_t) (1 - slot)]->count(), 0);

                engine.withSlotInstance (0, slot, [&] (juce::AudioPluginInstance& instance)
                {
                    const auto own = testGainOwnState (instance);
                    ASSERT_NE (own, nullptr);
                    EXPECT_FLOAT_EQ ((float) own->getDoubleAttribute ("level", -1.0), 100.0f / 127.0f);
                    EXPECT_FLOAT_EQ ((float) own->getDoubleAttribute ("tone", -1.0), 20.0f / 127.0f);

                    if (command != Command::control)
                    {
                        EXPECT_EQ (own->getIntAttribute ("program", -1), program - 1);
                    }
                });

                // For the report, not a limit: how long the reply took.
                std::printf ("%s, %s, %d controllers: reply after %.0f ms\n", commandName,
                             shape == ControllerListShape::ramps ? "ramps" : "zeros", length, replyMs);
            }
        }
    }
}

namespace
{
struct BrokenTailCase
{
    const char* name;
    float output; // the normalised value of TavolinTestTail's "Output" choice in slot A: echo, NaN, +inf, -inf
};

void PrintTo (const BrokenTailCase& c, std::ostream* os) { *os << c.name; }

class BrokenTailRecording : public BridgeHostFixture, public testing::WithParamInterface<BrokenTailCase> {};

/** What a stretch of a recording holds: samples that are exactly zero, samples that are not finite,
    the peak and the mean power of the finite ones. */
struct Stretch
{
    Stretch (const float* samples, int n) : length (n)
    {
        for (int i = 0; i < n; ++i)
        {
            const auto x = samples[i];

            if (! std::isfinite (x))
            {
                ++nonFinite;
                continue;
            }

            zeros += x == 0.0f ? 1 : 0;
            peak = std::max (peak, std::abs (x));
            power += (double) x * x / n;
        }
    }

    double zeroShare() const { return (double) zeros / length; }
    double levelDb() const { return 10.0 * std::log10 (power + 1e-30); }

    int length, zeros = 0, nonFinite = 0;
    float peak = 0.0f;
    double power = 0.0;
};
}

// Recorded through the JACK device: slot A's TavolinTestTail gives NaN or an infinity on every other
// sample, slot B's is healthy, tails are kept, a sine comes in; B is prepared and activated. From the
// switch on B is heard whole, as beside a healthy slot A: no sample out is non-finite, and none is
// zeroed where B's sine sounds, in every quarter second for 3.5 s. With slot A healthy the same run
// shows what a whole B looks like on a free-running device.
TEST_P (BrokenTailRecording, SwitchingAwayFromABrokenSlotLeavesTheNewPresetWhole)
{
    constexpr int rate = 48000, window = rate / 4, windows = 14;
    // The switch reaches the recording within a few periods of the activation's reply; the first window
    // starts later than that, still inside the 60 ms crossfade.
    constexpr int margin = 2048;
    const bool broken = GetParam().output > 0.0f;

    startHost (true);
    auto internals = testAccess (*host);
    auto& engine = internals.engine;
    ASSERT_EQ (internals.deviceManager.getCurrentAudioDevice()->getCurrentSampleRate(), (double) rate);
    internals.rackCount = 1;

    for (int slot = 0; slot < 2; ++slot)
        engine.installSlotInstance (0, slot, instantiate (testTailBundle()), nullptr, {}, testTailBundle().getFullPathName(), nullptr);

    engine.setPreserveTails (true);
    internals.crossfadeMs = 60.0;
    engine.withSlotInstance (0, 0, [&] (juce::AudioPluginInstance& instance)
    {
        auto* output = parameterNamed (instance, "Output");
        ASSERT_NE (output, nullptr);
        output->setValueNotifyingHost (GetParam().output);
    });

    JackToneProbe probe (jack->getName(), 0.5f, 440.0, 30 * rate);
    ASSERT_TRUE (probe.isRunning());
    ASSERT_TRUE (probe.connect (probe.toneName(), "Tavolin:in_1"));
    ASSERT_TRUE (probe.connect (probe.toneName(), "Tavolin:in_2"));
    ASSERT_TRUE (probe.connect ("Tavolin:out_1", probe.meterName()));

    BridgeTestClient client (port);
    const auto prepared = client.request (R"({"command": "prepare", "targetId": "rack-1", "program": 1})");
    ASSERT_EQ (prepared["prepared"], juce::var (true)) << json::toString (prepared, json::Spacing::singleLine);

    // Before the switch slot A is heard as it was set: the sine, with a broken plug-in's samples silenced.
    probe.startRecording();
    ASSERT_TRUE (pumpUntil ([&]
    {
        const auto end = probe.recordedLength();

        if (end < window)
            return false;

        const Stretch last (probe.recordedSamples() + end - window, window);
        return last.peak > 0.1f && (broken ? last.zeroShare() > 0.45 : last.zeros == 0);
    })) << "slot A is not heard as it was set";

    const auto activated = client.request (R"({"command": "activate", "targetId": "rack-1", "generation": )"
                                           + std::to_string ((juce::int64) prepared["generation"]) + "}");
    ASSERT_EQ (activated["activeSlot"], "B") << json::toString (activated, json::Spacing::singleLine);
    const auto start = probe.recordedLength() + margin;
    const auto end = start + windows * window;
    ASSERT_LE (end, probe.recordingCapacity()) << "the recording is too short";
    ASSERT_TRUE (pumpUntil ([&] { return probe.recordedLength() >= end; }));

    const auto* samples = probe.recordedSamples();
    EXPECT_EQ (Stretch (samples, end).nonFinite, 0) << "non-finite samples came out";

    for (int w = 0; w < windows; ++w)
    {
        const Stretch heard (samples + start + w * window, window);
        const auto fromMs = (margin + w * window) * 1000 / rate;
        EXPECT_EQ (heard.zeros, 0) << "zeroed samples from " << fromMs << " ms after the switch: " << heard.zeroShare() * 100.0 << " %";

        // The level is only reported: a period the free-running device drops or repeats on a loaded
        // machine makes B's echo ring up, by up to twice its level, so B is measured as heard above.
        EXPECT_GT (heard.peak, 0.1f) << "B's sine is not heard from " << fromMs << " ms after the switch";

        std::printf ("%s: from %d ms, zeroed %.1f %%, level %.2f dB\n", GetParam().name, fromMs, heard.zeroShare() * 100.0,
                     heard.levelDb());
    }
}

INSTANTIATE_TEST_SUITE_P (SlotA, BrokenTailRecording,
                          testing::Values (BrokenTailCase { "Healthy", 0.0f }, BrokenTailCase { "NaN", 1.0f / 3.0f },
                                           BrokenTailCase { "PlusInfinity", 2.0f / 3.0f }, BrokenTailCase { "MinusInfinity", 1.0f }),
                          [] (const auto& testInfo) { return std::string (testInfo.param.name); });

namespace
{
class CrossfadeRecording : public BridgeHostFixture, public testing::WithParamInterface<double> {};
}

// Recorded through the JACK device, tails kept: slot B plays program 128 and A holds 64; A is activated
// and the next preset (100) is prepared at once, which goes to B, the slot being left. The audio is held
// between the two (the server's clock stands still, so nothing is lost from the recording), so that the
// prepare always reaches the engine within the crossfade. What is heard is the crossfade from 128 to 64,
// whose lowest point is 64; the preparation is answered prepared, with B on 100.
TEST_P (CrossfadeRecording, PreparingTheSlotBeingLeftLeavesTheCrossfadeWhole)
{
    constexpr int rate = 48000, window = rate / 200; // 5 ms: two periods of the 440 Hz sine
    constexpr float amplitude = 0.5f;
    const double crossfadeMs = GetParam();

    startHost (true);
    auto internals = testAccess (*host);
    auto& engine = internals.engine;
    ASSERT_EQ (internals.deviceManager.getCurrentAudioDevice()->getCurrentSampleRate(), (double) rate);
    loadTestGainRacks (1);
    engine.setPreserveTails (true);
    internals.crossfadeMs = crossfadeMs;

    JackToneProbe probe (jack->getName(), amplitude, 440.0, 20 * rate);
    ASSERT_TRUE (probe.isRunning());
    ASSERT_TRUE (probe.connect (probe.toneName(), "Tavolin:in_1"));
    ASSERT_TRUE (probe.connect (probe.toneName(), "Tavolin:in_2"));
    ASSERT_TRUE (probe.connect ("Tavolin:out_1", probe.meterName()));

    BridgeTestClient client (port);
    const auto prepare = [&client] (int program) { return prepareOnRack1 (client, program); };
    const auto activate = [&client] (juce::int64 generation) { return activateOnRack1 (client, generation); };
    // The level of a stretch of the recording in 128ths of the input, as a program of the test gain gives it.
    const auto levelOf = [&probe] (int from, int length)
    {
        return Stretch (probe.recordedSamples() + from, length).peak / amplitude * 128.0f;
    };

    // B comes in with 128; once the audio has run past that crossfade, A, left, takes 64 (after the
    // fade of its tail).
    ASSERT_EQ (activate (prepare (128))["activeSlot"], "B");
    const auto chunkMs = engine.getBlockDurationMs();
    const auto switched = engine.getCallbackCount();
    ASSERT_TRUE (pumpUntil ([&] { return (double) (engine.getCallbackCount() - switched) * chunkMs > crossfadeMs + 20.0; }));
    const auto g64 = prepare (64);

    probe.startRecording();
    ASSERT_TRUE (pumpUntil ([&]
    {
        const auto end = probe.recordedLength();
        return end >= 4 * window && levelOf (end - window, window) > 127.0f;
    })) << "program 128 is not heard";

    jack->holdClock (true);
    const auto activated = activate (g64);
    const auto background = client.request (R"({"command": "prepare", "async": true, "targetId": "rack-1", "program": 100})");
    const auto released = engine.getCallbackCount();
    jack->holdClock (false);
    ASSERT_EQ (activated["activeSlot"], "A") << json::toString (activated, json::Spacing::singleLine);
    ASSERT_EQ (background["pending"], juce::var (true)) << json::toString (background, json::Spacing::singleLine);

    juce::var answer;
    ASSERT_TRUE (pumpUntil ([&]
    {
        answer = client.request (R"({"command": "preparationStatus", "requestId": )" + juce::JSON::toString (background["requestId"]).toStdString() + "}");
        return answer["pending"] == juce::var (false);
    }));

    // The change lands after the crossfade, the 50 ms fade of the tail it leaves and a chunk or two of
    // audio; the answer waits for it up to the prepare's time limit on the clock, the time the change
    // waited for the crossfade not counted. Only a device that ran far slower than that (a loaded
    // machine) may leave it unprepared.
    const auto audioMs = (double) (engine.getCallbackCount() - released) * chunkMs;

    const bool prepared = answer["prepared"] == juce::var (true);

    if (! prepared)
    {
        EXPECT_LT (audioMs, crossfadeMs + 50.0 + 3.0 * chunkMs) << json::toString (answer, json::Spacing::singleLine);
    }

    ASSERT_TRUE (pumpUntil ([&] { return engine.getSlotGeneration (0, 1) == (std::uint64_t) (juce::int64) background["generation"]; }));
    EXPECT_EQ (engine.getSlotProgram (0, 1), 100);

    // The crossfade, the fade of the tail left behind and the prepare's settle time are over by now;
    // a further half second shows the level A settles at.
    const auto end = probe.recordedLength() + rate / 2;
    ASSERT_LE (end, probe.recordingCapacity()) << "the recording is too short";
    ASSERT_TRUE (pumpUntil ([&] { return probe.recordedLength() >= end; }));

    float lowest = 128.0f;
    int windowsUnder = 0;

    for (int from = 0; from + window <= end; from += window)
    {
        const auto level = levelOf (from, window);
        lowest = std::min (lowest, level);
        windowsUnder += level < 62.0f ? 1 : 0;
    }

    const auto settled = levelOf (end - rate / 4, rate / 4);
    std::printf ("%.0f ms crossfade: lowest level %.1f of 128, %d ms under 62, settled at %.1f; %s after %.0f ms of audio\n",
                 crossfadeMs, lowest, windowsUnder * 5, settled, prepared ? "prepared" : "not prepared", audioMs);
    EXPECT_GE (lowest, 62.0f) << "the heard level dipped under the new preset's 64 of 128";
    EXPECT_NEAR (settled, 64.0f, 1.0f);
}

INSTANTIATE_TEST_SUITE_P (CrossfadeMs, CrossfadeRecording, testing::Values (200.0, 500.0),
                          [] (const auto& testInfo) { return std::to_string ((int) testInfo.param) + "ms"; });
}
