/*
 * Carries out bridge requests: executeBridgeCommand picks a handler by the "command" text, and the
 * handler works the host and returns a status reply. Names it does not know itself go to
 * rackCommand, which needs an existing rack with both slots loaded and an audio device. A single
 * preset takes three steps: prepare sends the program to the silent slot and returns a pending
 * reply naming the slot to wait for, finishPreparation reports how the wait ended, and activate
 * makes the preset heard. The generation number ties these steps together.
 */
#include "bridge/BridgeCommands.h"

#include "bridge/BankCommands.h"
#include "bridge/BridgeStatus.h"
#include "bridge/DuomereServer.h"
#include "bridge/RequestValues.h"

#include <filesystem>

namespace tavolin::bridge
{
namespace
{

juce::var refuse (BridgeHost& host, int rack, const juce::String& error)
{
    return host.buildStatusReply (false, rack, error);
}

juce::var prepare (BridgeHost& host, const juce::var& request, int rack)
{
    // The program sent below overwrites a slot that a bank record may point to, so both banks are
    // forgotten first. A request refused for its program number has cleared them too.
    host.clearLoadedBank();

    const auto program = jsonIntegerIn (request["program"], 1, 128);

    if (! program.has_value())
        return refuse (host, rack, ru ("Номер программы должен быть от 1 до 128"));

    const auto controllers = readControllerList (request);
    const auto slot = host.getInactiveSlot (rack);
    const auto generation = host.sendProgramChange (rack, slot, *program, controllers, false);

    auto reply = host.buildStatusReply (true, rack, {});
    // The pointer is used unchecked, here and in the other handlers, so buildStatusReply has to
    // return an object.
    auto* o = reply.getDynamicObject();
    o->setProperty ("pending", true);
    // juce::var has no unsigned 64-bit integer, so the generation travels as a signed one and
    // activate casts it back.
    o->setProperty ("waitSlots", juce::Array<juce::var> { WaitSlot { rack, slot, *program, (juce::int64) generation }.toVar() });
    o->setProperty ("waitTimeoutMs", 2000.0);
    o->setProperty ("waitSettleMs", controllers.empty() ? host.getSlotSettleMs() : 0);
    o->setProperty ("waitRack", rack);
    o->setProperty ("generation", (juce::int64) generation);
    return reply;
}

// Finds the prepared preset by its generation, first in the heard slot and then in the silent one.
// If generation 7 sits in the silent slot, the first request crossfades to it; once that slot is
// the heard one, a repeated request for 7 takes the first branch and still answers true.
juce::var activate (BridgeHost& host, const juce::var& request, int rack)
{
    const auto generation = (uint64_t) integerOf (request["generation"]);

    // Zero means that no generation was given, so it is refused before it can be compared with a
    // slot's.
    if (generation == 0)
        return refuse (host, rack, ru ("Не указано поколение подготовленного пресета"));

    const auto activeSlot = host.getActiveSlot (rack);

    if (host.getSlotGeneration (rack, activeSlot) == generation)
    {
        // The preset is already in the heard slot; with muted inactive racks it is only heard once its
        // rack is the active one, so a "true" answer must make sure of that too. Selecting the slot that
        // is already selected starts no crossfade.
        if (host.getActiveRack() != rack)
            host.selectSlot (rack, activeSlot, host.getCrossfadeMs());

        auto reply = host.buildStatusReply (true, rack, {});
        reply.getDynamicObject()->setProperty ("activated", true);
        return reply;
    }

    // If this slot reports generation 7 but has already accepted 8, a request for 7 is refused.
    const auto inactiveSlot = host.getInactiveSlot (rack);

    // A newer change on its way to the slot (queued, or taken and still settling) means the slot no
    // longer carries this preset: crossfading to it would play the newer one, or change it while heard.
    if (host.getSlotGeneration (rack, inactiveSlot) == generation && host.getSlotProgram (rack, inactiveSlot) != 0
        && host.getSlotRequestedGeneration (rack, inactiveSlot) == generation)
    {
        host.selectSlot (rack, inactiveSlot, host.getCrossfadeMs());
        host.postStatus (ru ("Плагин ") + juce::String (rack + 1) + ru (": включён слот ") + slotLetter (inactiveSlot),
                         StatusMeaning::ready);

        auto reply = host.buildStatusReply (true, rack, {});
        reply.getDynamicObject()->setProperty ("activated", true);
        return reply;
    }

    return refuse (host, rack, ru ("Подготовленный пресет устарел или отсутствует"));
}

juce::var control (BridgeHost& host, const juce::var& request, int rack)
{
    // The heard slot of the named rack is only the default. Staging may have placed a preset for
    // "rack-1" in another rack with the same plug-in, so the active bank record decides where its
    // controllers go. Ids are compared as text here: "" and "default" name the same rack but do
    // not match each other.
    int targetRack = rack;
    int targetSlot = host.getActiveSlot (rack);

    const auto& bank = host.getLoadedBank();

    if (bank.bankReady && bank.activeBankSlot >= 0 && bank.activeBankSlot < 4)
    {
        const auto& record = bank.bankSlots[(size_t) bank.activeBankSlot];

        if (record.isAssigned() && record.targetId == request["targetId"].toString())
        {
            targetRack = record.rack;
            targetSlot = record.rackSlot;
        }
    }

    for (const auto& [controller, value] : readControllerList (request))
        host.sendControlChange (targetRack, targetSlot, controller, value);

    return host.buildStatusReply (true, targetRack, {});
}

juce::var rackCommand (BridgeHost& host, const juce::var& request, const juce::String& command)
{
    const auto targetId = request["targetId"].toString();
    const auto rack = parseTargetId (targetId, host.getRackCount());

    if (rack < 0)
        return refuse (host, 0, ru ("Стойка Tavolin не найдена: ") + targetId);

    // Both slots are needed, because one stays heard while the other takes the next program.
    if (! host.isSlotLoaded (rack, 0) || ! host.isSlotLoaded (rack, 1))
        return refuse (host, rack, ru ("Сначала загрузите плагин ") + juce::String (rack + 1));

    if (! host.hasAudioDevice())
        return refuse (host, rack, ru ("Сначала настройте вход гитары и аудиовыход"));

    if (command == "prepare")
        return prepare (host, request, rack);

    if (command == "activate")
        return activate (host, request, rack);

    if (command == "control")
        return control (host, request, rack);

    // Reached only after the checks above, so an unknown command without a valid rack gets the
    // rack's refusal instead.
    return refuse (host, rack, ru ("Неизвестная команда: ") + command);
}

juce::var startAudioBridge (BridgeHost& host, const juce::var& request)
{
    const auto activeRack = host.getActiveRack();

    if (! host.hasAudioDevice())
        return refuse (host, activeRack, ru ("Сначала настройте аудиоустройство в Tavolin"));

    // Read with U+FFFD in place of what is not text, the name would be another file's.
    if (request["path"].isBinaryData())
        return refuse (host, activeRack, ru ("Путь к аудиоканалу Quorvane не в UTF-8"));

    const auto path = request["path"].toString().trim();

    if (path.isEmpty())
        return refuse (host, activeRack, ru ("Не указан аудиоканал Quorvane"));

    const auto file = usableAudioChannelFile (path);

    if (file == juce::File())
        return refuse (host, activeRack, ru ("Аудиоканал Quorvane не найден"));

    juce::String error;

    if (! host.connectAudioBridge (file, error))
        return refuse (host, activeRack, error);

    host.postStatus (ru ("Фонограмма поступает из Quorvane"), StatusMeaning::ready);
    return host.buildStatusReply (true, activeRack, {});
}

juce::var finishPreparation (BridgeHost& host, const juce::var& request)
{
    // The verdict of the wait is passed on with a reader of the slots' present state, since a slot
    // may have changed after the wait ended.
    const auto ready = slotsStillReady (request["waitSlots"], (bool) request["ready"], slotReaderFor (host));
    const auto kind = request["kind"].toString();

    if (kind == "loadBank")
        return finishLoadBank (host, request, ready);

    if (kind == "stageBank")
        return finishStageBank (host, request, ready);

    if (kind != "prepare")
        return refuse (host, 0, ru ("Неизвестный тип подготовки"));

    // makeFinishPreparationRequest fills this from "waitRack" in the first reply, or with 0 when
    // that is missing.
    const int rack = request["rack"];
    const auto generation = integerOf (request["generation"]);
    const auto text = ready ? ru ("Пресет подготовлен") : ru ("Пресет не успел загрузиться");
    host.postStatus (text, ready ? StatusMeaning::ready : StatusMeaning::error);

    auto reply = host.buildStatusReply (ready, rack, ready ? juce::String() : text);
    auto* o = reply.getDynamicObject();
    o->setProperty ("prepared", ready);
    // Handed back so that the client can name this preset in "activate".
    o->setProperty ("generation", generation);
    return reply;
}
}

int parseTargetId (const juce::String& targetId, int rackCount)
{
    if (targetId.isEmpty() || targetId == "default")
        return 0;

    if (! targetId.startsWith ("rack-"))
        return -1;

    // Leading blanks, one sign, then digits up to the first other character; no digits reads as 0.
    // p points into numberText, which must outlive it.
    const auto numberText = targetId.substring (5);
    auto p = numberText.getCharPointer();

    while (juce::CharacterFunctions::isWhitespace (*p))
        ++p;

    bool negative = false;

    if (*p == '-' || *p == '+')
        negative = (p.getAndAdvance() == '-');

    juce::int64 number = 0;

    // The limit keeps a long number from overflowing: "rack-12345" stops at 1234, which gives
    // index 1233 and so -1 with three racks. The text's closing zero is no digit and ends the loop
    // as well.
    while (juce::CharacterFunctions::isDigit (*p) && number < 1000)
        number = number * 10 + (p.getAndAdvance() - '0');

    if (negative)
        number = -number;

    // "rack-2" gives index 1, while "rack-" reads as 0 and gives -1, which the range check refuses
    // like a negative number.
    const auto index = number - 1;
    return index >= 0 && index < rackCount ? (int) index : -1;
}

juce::File usableAudioChannelFile (const juce::String& path)
{
    if (! juce::File::isAbsolutePath (path))
        return {};

    // The very File the engine will open, "~" already expanded, is what is checked. A "~user" whom
    // the system does not know stays a relative path.
    const juce::File file (path);
    const auto fullPath = file.getFullPathName();
    std::error_code error;
    // The overload with an error code returns false for a missing file instead of throwing. It
    // follows symbolic links, so a link to a regular file passes.
    return fullPath.startsWithChar ('/')
                   && std::filesystem::is_regular_file (std::filesystem::path (fullPath.toStdString()), error)
               ? file
               : juce::File();
}

SlotReader slotReaderFor (BridgeHost& host)
{
    // The lambdas keep a reference to the host, so the reader must not outlive it. The settle time
    // is read once, here.
    return { [&host] (int rack, int slot) { return host.getSlotGeneration (rack, slot); },
             [&host] (int rack, int slot) { return host.getSlotProgram (rack, slot); },
             (double) host.getSlotSettleMs() };
}

juce::var executeBridgeCommand (BridgeHost& host, const juce::var& request)
{
    // Refused before any property is read, so the handlers below can rely on having an object.
    if (! isJsonObject (request))
        return refuse (host, 0, ru ("Некорректная команда"));

    const auto command = request["command"].toString();

    if (command == "finishPreparation")
        return finishPreparation (host, request);

    if (command == "ping" || command == "status")
        return host.buildStatusReply (true, host.getActiveRack(), {});

    if (command == "startAudioBridge")
        return startAudioBridge (host, request);

    if (command == "stopAudioBridge")
    {
        host.disconnectAudioBridge();
        host.postStatus (ru ("Аудиоканал Quorvane отключён"), StatusMeaning::neutral);
        return host.buildStatusReply (true, host.getActiveRack(), {});
    }

    if (command == "discardStagedBank")
        return discardStagedBank (host, request);

    if (command == "adoptStagedBank")
        return adoptStagedBank (host, request);

    if (command == "stageBank")
        return stageBank (host, request);

    if (command == "loadBank")
        return loadBank (host, request);

    if (command == "activateBankSlot")
        return activateBankSlot (host, request);

    if (command == "setMuteInactiveRacks")
    {
        const auto enabled = (bool) request["enabled"];
        // Set before the reply is built, while the status text and the save are left for later.
        host.setInactiveRacksMuted (enabled);
        host.applyMuteInactiveRacksLater (enabled);
        return host.buildStatusReply (true, host.getActiveRack(), {});
    }

    return rackCommand (host, request, command);
}
}
