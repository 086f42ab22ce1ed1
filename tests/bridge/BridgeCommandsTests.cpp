/*
 * Feeds bridge commands as JSON text to a fake host, then compares the JSON reply and the calls
 * the fake recorded in its log. Steps inside a test build on one another, because log indexes and
 * bank revisions count what ran before, so an inserted step shifts later expectations. Error texts
 * are matched word for word in Russian. Rack id parsing, integer reading and the status reply are
 * called directly, without a host.
 */
#include <gtest/gtest.h>

#include "FakeBridgeHost.h"
#include "bridge/BridgeStatus.h"
#include "bridge/JsonWriter.h"
#include "bridge/RequestValues.h"

#include <cmath>
#include <limits>

namespace tavolin::bridge
{
// The result is a zero-based rack index, or -1 for a refusal. The prefix is case sensitive but the
// number is read leniently: "rack-2x" reads as 2, giving index 1 with two racks and -1 with one.
// The twenty-digit number must be refused, not wrap into a valid index.
TEST (BridgeCommands, TargetIdTable)
{
    struct Case { const char* id; int racks; int expected; };
    for (const auto& c : { Case { "", 2, 0 }, Case { "default", 2, 0 }, Case { "rack-1", 2, 0 }, Case { "rack-01", 2, 0 },
                           Case { "rack- 1", 2, 0 }, Case { "rack-2x", 2, 1 }, Case { "rack-2x", 1, -1 },
                           Case { "Rack-1", 2, -1 }, Case { "rack-", 2, -1 }, Case { "rack-0", 2, -1 },
                           Case { "rack-3", 2, -1 }, Case { "rack-3", 3, 2 }, Case { "rack--1", 3, -1 },
                           Case { "rack-+2", 3, 1 }, Case { "rack-99999999999999999999", 3, -1 }, Case { "DEFAULT", 3, -1 } })
        EXPECT_EQ (parseTargetId (c.id, c.racks), c.expected) << c.id << " with " << c.racks << " racks";
}

// Requests here carry several faults at once, so the error that comes back shows which check runs
// first: target, loaded plugin, audio device, then command name.
TEST (BridgeCommands, RackCommandChecksComeInOrder)
{
    FakeHost host;
    EXPECT_EQ (host.run (R"({"command": "prepare", "targetId": "rack-7", "program": 1})")["error"],
               ru ("Стойка Tavolin не найдена: rack-7"));

    // One unloaded slot is enough to refuse the whole rack, and the message counts racks from 1,
    // so index 1 becomes "плагин 2".
    host.loaded[1][1] = false;
    host.device = false;
    const auto notLoaded = host.run (R"({"command": "whatever", "targetId": "rack-2"})");
    EXPECT_EQ (notLoaded["error"], ru ("Сначала загрузите плагин 2"));
    EXPECT_EQ (notLoaded["targetId"], "rack-2");

    // Without a targetId the first rack is meant. Its plugins are loaded, so the device check is
    // reached, ahead of the missing program number.
    EXPECT_EQ (host.run (R"({"command": "prepare"})")["error"], ru ("Сначала настройте вход гитары и аудиовыход"));

    host.device = true;
    // A missing command reads as empty text, which is why the message ends after the colon.
    EXPECT_EQ (host.run (R"({"targetId": "default"})")["error"], ru ("Неизвестная команда: "));
    EXPECT_EQ (host.run (R"({"command": "loadbank"})")["error"], ru ("Неизвестная команда: loadbank"));
    EXPECT_EQ (executeBridgeCommand (host, juce::var (5))["error"], ru ("Некорректная команда"));
    // A valid command wrapped in an array is refused too; the request itself must be an object.
    EXPECT_EQ (executeBridgeCommand (host, juce::JSON::parse (R"([{"command": "ping"}])"))["error"], ru ("Некорректная команда"));
    EXPECT_TRUE (host.log.isEmpty());
}

TEST (BridgeCommands, PrepareQueuesOnTheInactiveSlotAndDropsTheBanks)
{
    FakeHost host;
    // Slot A of the second rack is the heard one, so the program has to go to slot 1, which is B.
    host.slotB[1] = false;
    host.loadedBank.bankId = "song";

    const auto reply = host.run (R"({"command": "prepare", "targetId": "rack-2", "program": 5})");
    // The log entry reads rack, slot, program, then the number of controllers. Rack and slot count
    // from zero, as they do in waitSlots.
    EXPECT_EQ (host.log, juce::StringArray ({ "pc 1 1 5 ccs 0" }));
    EXPECT_EQ (json::toString (reply["waitSlots"], json::Spacing::singleLine),
               R"([{"rack": 1, "slot": 1, "program": 5, "generation": 1}])");
    EXPECT_EQ (reply["pending"], juce::var (true));
    // Compared as text because juce::var treats 2000 and 2000.0 as equal; the text proves the
    // value goes out as a double.
    EXPECT_EQ (json::toString (reply["waitTimeoutMs"], json::Spacing::singleLine), "2000.0");
    EXPECT_EQ (reply["waitSettleMs"], juce::var (250));
    EXPECT_EQ (reply["waitRack"], juce::var (1));
    EXPECT_EQ (reply["generation"], juce::var ((juce::int64) 1));
    // The "song" bank set above is gone from the reply: preparing a single program invalidates the
    // loaded bank.
    EXPECT_EQ (reply["bankId"], "");
    EXPECT_EQ (reply["bankRevision"], juce::var ((juce::int64) 1));

    // Controllers: only objects count, and any controller drops the settle time.
    EXPECT_EQ (host.run (R"({"command": "prepare", "program": 1, "ccs": [5, [7, 90]]})")["waitSettleMs"], juce::var (250));
    EXPECT_EQ (host.run (R"({"command": "prepare", "program": 1, "ccs": [{"cc": 7, "value": 90}, 3]})")["waitSettleMs"],
               juce::var (0));
    EXPECT_EQ (host.log[2], "pc 0 1 1 ccs 1 7=90");

    // Refused programs still drop the banks.
    // Only JSON integers count: a fraction, a text or a number past 32 bits is no program.
    for (auto* program : { "0", "129", "\"x\"", "5.0", "\"5\"", "4294967301", "true" })
    {
        // The programs are pasted in as raw JSON, quotes included. 4294967301 is 2^32 + 5, so
        // cutting it to 32 bits would turn it into the valid program 5.
        const auto before = host.loadedBank.bankRevision;
        const auto refused = host.run (juce::String (R"({"command": "prepare", "program": )") + program + "}");
        EXPECT_EQ (refused["error"], ru ("Номер программы должен быть от 1 до 128"));
        EXPECT_EQ (host.loadedBank.bankRevision, before + 1);
    }
    // Three accepted prepares have logged one entry each; the refused ones reached the host with
    // nothing.
    EXPECT_EQ (host.log.size(), 3);

    // Controllers whose numbers are not JSON integers are skipped like elements that are not objects.
    host.run (R"({"command": "prepare", "program": 2, "ccs": [{"cc": 7.5, "value": 1}, {"cc": "7", "value": 1},)"
              R"( {"cc": 7}, {"cc": 7, "value": 2.0}, {"cc": 4294967303, "value": -1}]})");
    // One of the five controllers survives. 4294967303 is 2^32 + 7 and is clamped to 2147483647
    // instead of wrapping to controller 7; the value -1 is passed on unchanged.
    EXPECT_EQ (host.log[3], "pc 0 1 2 ccs 1 2147483647=-1");
}

TEST (BridgeCommands, ActivateByGeneration)
{
    FakeHost host;
    host.apply (1, 1, 4, 5); // prepared in rack 2's inactive slot B

    // A missing generation and one that no longer matches get different errors, and neither
    // selects anything.
    EXPECT_EQ (host.run (R"({"command": "activate", "targetId": "rack-2"})")["error"],
               ru ("Не указано поколение подготовленного пресета"));
    EXPECT_EQ (host.run (R"({"command": "activate", "targetId": "rack-2", "generation": 3})")["error"],
               ru ("Подготовленный пресет устарел или отсутствует"));

    // Generation 4 is found in slot 1 of rack 1, so that slot is selected.
    const auto reply = host.run (R"({"command": "activate", "targetId": "rack-2", "generation": 4})");
    EXPECT_EQ (reply["activated"], juce::var (true));
    EXPECT_EQ (host.log, juce::StringArray (juce::String ("select 1 1 60"), "status " + ru ("Плагин 2: включён слот B") + " ready"));

    // Again: already heard, nothing happens.
    EXPECT_EQ (host.run (R"({"command": "activate", "targetId": "rack-2", "generation": 4})")["activated"], juce::var (true));
    EXPECT_EQ (host.log.size(), 2);

    // Already heard in its slot but another rack became active: the rack is made active again, so the
    // preset is really heard with muted inactive racks.
    host.activeRack = 0;
    EXPECT_EQ (host.run (R"({"command": "activate", "targetId": "rack-2", "generation": 4})")["activated"], juce::var (true));
    EXPECT_EQ (host.log[2], "select 1 1 60");
    EXPECT_EQ (host.activeRack, 1);
}

TEST (BridgeCommands, GenerationsAndRevisionsReadAsIntegersWithoutUndefinedConversions)
{
    struct Case { juce::var value; juce::int64 expected; };
    const auto max = std::numeric_limits<juce::int64>::max(), min = std::numeric_limits<juce::int64>::min();

    // Fractions are cut toward zero, values out of range stop at the nearest limit and NaN becomes
    // 0. 9223372036854775808.0 is 2^63, one past the largest int64. That largest value itself
    // rounds to 2^63 as a double, so a "greater than" test against it would miss this case and
    // leave an undefined cast.
    const Case cases[] = {
        { juce::var ((juce::int64) 1 << 62), (juce::int64) 1 << 62 }, { 4.9, 4 }, { -4.9, -4 }, { "12", 12 },
        { juce::var(), 0 }, { true, 1 }, { 1e300, max }, { 9223372036854775808.0, max }, { -9223372036854775808.0, min },
        { -1e300, min }, { std::numeric_limits<double>::infinity(), max }, { std::nan (""), 0 },
    };

    for (const auto& c : cases)
        EXPECT_EQ (bridge::integerOf (c.value), c.expected) << c.value.toString();
}

TEST (BridgeCommands, FinishPreparationRechecksTheSlot)
{
    FakeHost host;
    host.apply (0, 1, 9, 12);
    // Sends back the fields a prepare reply hands out. Both calls below claim ready, so the
    // differing results come from the generation alone.
    const auto finish = [&] (bool ready, uint64_t generation)
    {
        return host.run (R"({"command": "finishPreparation", "kind": "prepare", "ready": )" + juce::String (ready ? "true" : "false")
                         + R"(, "waitSlots": [{"rack": 0, "slot": 1, "program": 12, "generation": )" + juce::String ((juce::int64) generation)
                         + R"(}], "generation": )" + juce::String ((juce::int64) generation) + R"(, "rack": 0})");
    };

    const auto prepared = finish (true, 9);
    EXPECT_EQ (prepared["ok"], juce::var (true));
    EXPECT_EQ (prepared["prepared"], juce::var (true));
    EXPECT_FALSE (prepared.hasProperty ("error"));

    // The slot holds generation 9, so a wait begun for 8 has been overtaken; the client's ready
    // flag does not override that.
    const auto superseded = finish (true, 8);
    EXPECT_EQ (superseded["prepared"], juce::var (false));
    EXPECT_EQ (superseded["error"], ru ("Пресет не успел загрузиться"));
    EXPECT_EQ (host.log.joinIntoString ("|"), "status " + ru ("Пресет подготовлен") + " ready|status "
                                                  + ru ("Пресет не успел загрузиться") + " error");
    EXPECT_EQ (host.run (R"({"command": "finishPreparation", "kind": "other"})")["error"], ru ("Неизвестный тип подготовки"));
}

TEST (BridgeCommands, ControlGoesToTheHeardSlot)
{
    FakeHost host;
    host.slotB[0] = true;
    host.run (R"({"command": "control", "ccs": [{"cc": 74, "value": 3}]})");
    EXPECT_EQ (host.log, juce::StringArray ({ "cc 0 1 74=3" }));

    // The heard loaded bank slot wins when its target id text matches exactly.
    host.loadedBank.bankReady = true;
    host.loadedBank.activeBankSlot = 2;
    // The slot lives in rack index 1 but carries the id "rack-1", which normally means index 0.
    // The mismatch makes a redirect visible in the log.
    host.loadedBank.bankSlots[2] = { 1, 0, 9, "rack-1" };
    // An empty id also means the first rack, yet its text differs from "rack-1", so this goes to
    // rack 0 and is not redirected.
    host.run (R"({"command": "control", "targetId": "", "ccs": [{"cc": 1, "value": 2}]})");
    const auto redirected = host.run (R"({"command": "control", "targetId": "rack-1", "ccs": [{"cc": 1, "value": 2}]})");
    EXPECT_EQ (host.log, juce::StringArray ({ "cc 0 1 74=3", "cc 0 1 1=2", "cc 1 0 1=2" }));
    // The reply names the rack that received the controllers, not the one asked for.
    EXPECT_EQ (redirected["targetId"], "rack-2");
}

TEST (BridgeCommands, AudioChannelRefusalsInOrder)
{
    FakeHost host;
    const auto channel = juce::File::createTempFile ("channel");
    // createTempFile just picks an unused name; writing the text is what creates the file.
    channel.replaceWithText ("QDCH");

    host.device = false;
    EXPECT_EQ (host.run (R"({"command": "startAudioBridge", "path": "  "})")["error"], ru ("Сначала настройте аудиоустройство в Tavolin"));
    host.device = true;
    // A path of spaces counts as missing. The same request got the device error before, so the
    // device is checked first.
    EXPECT_EQ (host.run (R"({"command": "startAudioBridge", "path": "  "})")["error"], ru ("Не указан аудиоканал Quorvane"));

    // /dev/zero and /tmp both exist, so existence is not enough: a device node and a folder get
    // the same error as a missing file.
    for (const auto& path : { juce::String ("relative/channel"), juce::String ("/dev/zero"), juce::String ("/tmp"),
                              channel.getFullPathName() + ".missing" })
        EXPECT_EQ (host.run (R"({"command": "startAudioBridge", "path": )" + juce::JSON::toString (path) + "}")["error"],
                   ru ("Аудиоканал Quorvane не найден")) << path;

    EXPECT_TRUE (host.log.isEmpty());
    // The fake engine turns the connection down. Its text in the reply shows that the path checks
    // passed and that engine errors are handed to the client.
    EXPECT_EQ (host.run (R"({"command": "startAudioBridge", "path": )" + juce::JSON::toString (channel.getFullPathName()) + "}")["error"],
               "engine refused");
    EXPECT_EQ (host.log, juce::StringArray ({ "connect " + channel.getFullPathName() }));
    channel.deleteFile();

    EXPECT_EQ (host.run (R"({"command": "stopAudioBridge"})")["ok"], juce::var (true));
    // Index 2, because stopping logs an entry of its own before the status message.
    EXPECT_EQ (host.log[2], "status " + ru ("Аудиоканал Quorvane отключён") + " neutral");
}

TEST (BridgeCommands, AudioChannelPathIsCheckedAsTheEngineWillOpenIt)
{
    // JUCE expands "~" to the home folder and reads "~someone" as that user's home; a "~someone" the
    // system does not know stays relative to the working folder, which the engine would open then.
    const auto folder = juce::File::createTempFile ("home");
    const juce::File unknownUsersFolder (folder.getFullPathName() + "/~tavolin-nobody"); // getChildFile would expand it
    ASSERT_TRUE (unknownUsersFolder.createDirectory());
    ASSERT_TRUE (folder.getChildFile ("chan").replaceWithText ("QDCH"));
    ASSERT_TRUE (unknownUsersFolder.getChildFile ("chan").replaceWithText ("QDCH"));

    // HOME and the working folder belong to the whole process, so they are saved for restoring at
    // the end. The ASSERT lines come before the change and the loop uses EXPECT, so a failed check
    // cannot skip the restore.
    const auto previousHome = juce::String (std::getenv ("HOME"));
    const auto previousFolder = juce::File::getCurrentWorkingDirectory();
    ::setenv ("HOME", folder.getFullPathName().toRawUTF8(), 1);
    folder.setAsCurrentWorkingDirectory();

    struct Case { const char* path; juce::String opened; };
    // An empty second field means refusal. Spaces are trimmed before "~" is expanded, and the last
    // path is refused although a file lies at that place under the working folder.
    const Case cases[] = { { "~/chan", folder.getChildFile ("chan").getFullPathName() },
                           { " ~/chan ", folder.getChildFile ("chan").getFullPathName() },
                           { "~/missing", {} },
                           { "~tavolin-nobody/chan", {} } };

    for (const auto& c : cases)
    {
        FakeHost host;
        const auto reply = host.run (R"({"command": "startAudioBridge", "path": )" + juce::JSON::toString (c.path) + "}");

        if (c.opened.isEmpty())
        {
            EXPECT_EQ (reply["error"].toString(), ru ("Аудиоканал Quorvane не найден")) << c.path;
            EXPECT_EQ (host.log.joinIntoString ("|"), "") << c.path;
        }
        else
        {
            EXPECT_EQ (reply["error"].toString(), "engine refused") << c.path;
            // The engine must get the expanded absolute path, the same file that was checked, not
            // the "~" text.
            EXPECT_EQ (host.log.joinIntoString ("|"), "connect " + c.opened) << c.path;
        }
    }

    // Step out of the temporary folder before deleting it.
    previousFolder.setAsCurrentWorkingDirectory();
    ::setenv ("HOME", previousHome.toRawUTF8(), 1);
    folder.deleteRecursively();
}

TEST (BridgeCommands, MuteInactiveRacksSetsAtOnceAndSavesLater)
{
    FakeHost host;
    host.run (R"({"command": "setMuteInactiveRacks", "enabled": true})");
    EXPECT_TRUE (host.muted);
    // Without "enabled" the command switches muting off; it neither toggles nor fails.
    host.run (R"({"command": "setMuteInactiveRacks"})");
    EXPECT_FALSE (host.muted);
    EXPECT_EQ (host.log, juce::StringArray ({ "later on", "later off" }));
}

TEST (BridgeStatus, KeysInOrderWithTheirTypes)
{
    BridgeStatus s;
    s.instanceId = "0123456789abcdef0123456789abcdef";
    s.crossfadeMs = 60.0;
    s.maximumTailSeconds = 8.0;
    s.targets.resize (2);
    s.targets[1].active = true;
    // Rack 1, slot 1 is reported as rack 2, slot "B". Empty slots report rack 0 and no letter, so
    // counting from 1 keeps them apart from the first rack.
    s.loadedBank.bankSlots[1] = { 1, 1, 12, "rack-2" };

    // Comparing the whole line pins key order and number types as well as values: 0.0 and 0 differ
    // here.
    const auto line = json::toString (makeStatusReply (s), json::Spacing::singleLine);
    EXPECT_EQ (line, juce::String::fromUTF8 (
        R"({"ok": true, "protocolVersion": 3, "hostVersion": "0.2.19", "capabilities": ["prepareActivate", )"
        R"("asyncPreparation", "multiRack", "loadedBanks", "stagedBanks", "tailSpillover", "audioBridge", )"
        R"("audioBridgeTimeline", "parameterCheckpoints", "bridgeAuthentication"], )"
        R"("instanceId": "0123456789abcdef0123456789abcdef", "ready": false, "pluginsReady": false, )"
        R"("settingsSaveError": "", "fullStatePending": false, "parameterRecoveryRejected": false, "audioReady": false, )"
        R"("sampleRate": 0.0, "blockSize": 0, "audioBridgeActive": false, "audioBridgePlaying": false, )"
        R"("audioBridgeFill": 0.0, "audioBridgeUnderruns": 0, "activeSlot": "A", "inactiveSlot": "B", "programA": 0, )"
        R"("programB": 0, "targetId": "rack-1", "muteInactiveRacks": false, "preserveTails": false, )"
        R"("maximumTailSeconds": 8.0, "crossfadeMs": 60.0, "bankCrossfadeMs": 0.0, "bankReady": false, "bankId": "", )"
        R"("bankLease": "", "bankRevision": 0, "stagedBankId": "", "stagedBankLease": "", "stagedBankRevision": 0, )"
        R"("stagedBankReady": false, "residentBankLimit": 2, "physicalSlotLimit": 6, "activeBankSlot": -1, )"
        R"("bankSlots": [{"slot": 0, "ready": false, "targetId": "", "program": 0, "rack": 0, "physicalSlot": ""}, )"
        R"({"slot": 1, "ready": true, "targetId": "rack-2", "program": 12, "rack": 2, "physicalSlot": "B"}, )"
        R"({"slot": 2, "ready": false, "targetId": "", "program": 0, "rack": 0, "physicalSlot": ""}, )"
        R"({"slot": 3, "ready": false, "targetId": "", "program": 0, "rack": 0, "physicalSlot": ""}], )"
        R"("targets": [{"id": "rack-1", "name": "Не загружен", "midiPort": "", "ready": false, "pluginsReady": false, )"
        R"("active": false, "activeSlot": "A", "outputGain": 0.0}, {"id": "rack-2", "name": "Не загружен", )"
        R"("midiPort": "", "ready": false, "pluginsReady": false, "active": true, "activeSlot": "A", "outputGain": 0.0}]})"));

    s.ok = false;
    s.error = ru ("нет");
    const auto refused = makeStatusReply (s);
    const auto& props = refused.getDynamicObject()->getProperties();
    // The error key exists just for failed replies and goes in after instanceId, pushing ready
    // from index 5 to 6.
    EXPECT_EQ (props.getName (5).toString(), "error");
    EXPECT_EQ (props.getName (6).toString(), "ready");

    // Racks outside the range are clamped to the nearest valid index: 7 of 2 gives 1, and -1 gives
    // 0.
    EXPECT_EQ (reportedRackFor (7, 2), 1);
    EXPECT_EQ (reportedRackFor (-1, 2), 0);
}
}
