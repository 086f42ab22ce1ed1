/*
 * Puts banks of up to four presets onto the racks' physical slots and switches between them, from
 * JSON requests. loadBank and stageBank send the program changes and reply with a list of slots to
 * wait for; finishLoadBank and finishStageBank then record whether that wait succeeded.
 * adoptStagedBank turns a ready staged bank into the loaded one, and activateBankSlot makes one of
 * the loaded presets current. The loaded and staged banks live in the host and are shared by these
 * calls, so revisions and lease ids are compared to turn away requests about a bank that has since
 * changed.
 */
#include "bridge/BankCommands.h"
#include "bridge/BridgeStatus.h"

#include "bridge/BankStaging.h"
#include "bridge/DuomereServer.h"
#include "bridge/RequestValues.h"

#include <array>

namespace tavolin::bridge
{
namespace
{
// Sizes the flag array below and caps the rack loops: three racks of two slots give six flags.
constexpr int numRacks = 3;

// Callers pass a bank slot already checked to be 0 to 3, so the result is A to D; 2 gives C.
juce::String bankSlotLetter (int bankSlot) { return juce::String::charToString ((juce::juce_wchar) ('A' + bankSlot)); }

// The clamp keeps the rack loops inside the flag array even if the host reports more racks: 5
// becomes 3, and a negative count becomes 0.
int usableRackCount (BridgeHost& host) { return juce::jlimit (0, numRacks, host.getRackCount()); }

juce::var refuseOnActiveRack (BridgeHost& host, const juce::String& error)
{
    return host.buildStatusReply (false, host.getActiveRack(), error);
}

juce::var acceptOnActiveRack (BridgeHost& host)
{
    return host.buildStatusReply (true, host.getActiveRack(), {});
}

/** One flag per physical slot, rack * 2 + slot. */
struct PhysicalSlotFlags
{
    // All flags start false. Rack 2, slot 1 lands on index 5, the last one.
    std::array<bool, numRacks * 2> flags {};

    bool get (int rack, int slot) const { return inRange (rack, slot) && flags[(size_t) (rack * 2 + slot)]; }

    void set (int rack, int slot)
    {
        if (inRange (rack, slot))
            flags[(size_t) (rack * 2 + slot)] = true;
    }

    // Tested before each array access, because a negative rack cast to size_t would index far
    // outside the array. Outside the range, get answers false and set does nothing.
    static bool inRange (int rack, int slot) { return rack >= 0 && rack < numRacks && slot >= 0 && slot < 2; }
};

/** A physical slot for a loaded bank's preset: the target rack's own slots first, then those of other racks
    holding the same plug-in. A rack without a plug-in identifier matches no other rack. */
std::pair<int, int> chooseLoadedBankSlot (BridgeHost& host, int targetRack, const PhysicalSlotFlags& used)
{
    const auto identifier = host.getRackPluginIdentifier (targetRack);

    // Gives the lower-numbered slot of the rack that is loaded and not yet taken, or -1 if there
    // is none.
    const auto firstFreeSlotOf = [&] (int rack)
    {
        for (int slot = 0; slot < 2; ++slot)
            if (! used.get (rack, slot) && host.isSlotLoaded (rack, slot))
                return slot;

        return -1;
    };

    // With both slots of rack 0 loaded, two presets aimed at it take slots 0 and 1; a third has to
    // go to another rack with the same plug-in.
    if (const auto slot = firstFreeSlotOf (targetRack); slot >= 0)
        return { targetRack, slot };

    if (identifier.isNotEmpty())
        for (int rack = 0; rack < usableRackCount (host); ++rack)
            if (rack != targetRack && host.getRackPluginIdentifier (rack) == identifier)
                if (const auto slot = firstFreeSlotOf (rack); slot >= 0)
                    return { rack, slot };

    return { -1, -1 };
}
}

//==============================================================================
juce::var loadBank (BridgeHost& host, const juce::var& request)
{
    // The previous bank is cleared before the request is read, so a request that ends up refused
    // does not bring it back.
    host.clearLoadedBank();
    auto& bank = host.getLoadedBank();
    bank.bankId = request["bankId"].toString();

    // Remembers the slots given out during this request, so that chooseLoadedBankSlot passes over
    // them for later presets.
    PhysicalSlotFlags used;
    std::array<uint64_t, 4> generations {};
    int count = 0;
    juce::String error;

    if (const auto* elements = request["slots"].getArray())
    {
        for (const auto& element : *elements)
        {
            if (! isJsonObject (element))
                continue;

            const auto slot = jsonIntegerIn (element["slot"], 0, 3);
            const auto program = jsonIntegerIn (element["program"], 1, 128);
            const auto targetId = element["targetId"].toString();

            // An element without a usable slot, program or target is skipped and not counted; it
            // does not fail the rest of the bank.
            if (! slot.has_value() || ! program.has_value() || targetId.isEmpty())
                continue;

            ++count;
            const auto rack = parseTargetId (targetId, host.getRackCount());

            // A negative rack means the target id was not recognised. The first preset that cannot
            // be placed ends the loop, and the whole bank is then refused below.
            if (rack < 0 || ! host.isSlotLoaded (rack, 0))
            {
                error = ru ("Плагин для слота ") + bankSlotLetter (*slot) + ru (" не загружен");
                break;
            }

            const auto [chosenRack, chosenSlot] = chooseLoadedBankSlot (host, rack, used);

            if (chosenRack < 0)
            {
                error = ru ("Не хватает загруженных экземпляров ") + host.getRackPluginName (rack)
                        + ru (" для четырёх пресетов банка");
                break;
            }

            used.set (chosenRack, chosenSlot);
            bank.bankSlots[(size_t) *slot] = { chosenRack, chosenSlot, *program, targetId };
            // The returned generation identifies this particular program change and is passed on
            // in the wait list.
            generations[(size_t) *slot] = host.sendProgramChange (chosenRack, chosenSlot, *program,
                                                                  readControllerList (element), false);
        }
    }

    if (error.isNotEmpty())
    {
        // Earlier presets may already be recorded when a later one fails, so the bank is cleared
        // again rather than left half filled.
        host.clearLoadedBank();
        host.postStatus (error, StatusMeaning::error);
        return refuseOnActiveRack (host, error);
    }

    // Reached when the request has no slots array or when every element in it was skipped.
    if (count == 0)
        return refuseOnActiveRack (host, ru ("Банк не содержит пресетов"));

    juce::Array<juce::var> waitSlots;

    for (size_t bankSlot = 0; bankSlot < bank.bankSlots.size(); ++bankSlot)
    {
        const auto& record = bank.bankSlots[bankSlot];

        if (record.isAssigned())
            waitSlots.add (WaitSlot { record.rack, record.rackSlot, record.program, (juce::int64) generations[bankSlot] }.toVar());
    }

    auto reply = acceptOnActiveRack (host);
    // This points at the object the reply itself holds, so properties set through it appear in the
    // reply.
    auto* o = reply.getDynamicObject();
    o->setProperty ("pending", true);
    o->setProperty ("waitSlots", waitSlots);
    o->setProperty ("waitTimeoutMs", 800);
    o->setProperty ("requestedCount", count);
    o->setProperty ("bankId", bank.bankId);
    o->setProperty ("bankRevision", bank.bankRevision);
    return reply;
}

juce::var finishLoadBank (BridgeHost& host, const juce::var& request, bool ready)
{
    auto& bank = host.getLoadedBank();

    // finishLoadBank must be given the bank id and revision that loadBank replied with. If another
    // bank was adopted meanwhile, the revision differs and the newer bank's ready flag is left
    // untouched.
    if (integerOf (request["bankRevision"]) != bank.bankRevision || request["bankId"].toString() != bank.bankId)
        return refuseOnActiveRack (host, ru ("Пресеты банка изменились. Подготовьте банк заново."));

    // Stored on failure too, so that activateBankSlot refuses a bank whose presets did not become
    // ready.
    bank.bankReady = ready;

    if (ready)
    {
        const int requested = request["requestedCount"];
        host.postStatus (ru ("Загруженный банк готов: ") + juce::String (requested) + ru (" пресета"), StatusMeaning::ready);
        return acceptOnActiveRack (host);
    }

    host.postStatus (ru ("Не удалось полностью подготовить загруженный банк"), StatusMeaning::error);
    return refuseOnActiveRack (host, ru ("Банк не успел загрузиться"));
}

juce::var activateBankSlot (BridgeHost& host, const juce::var& request)
{
    auto& bank = host.getLoadedBank();
    const auto bankId = request["bankId"].toString();
    const auto leaseId = request["leaseId"].toString();

    // The bank id, revision and lease are each compared only if the request supplies them; an
    // empty id or an absent revision skips that check.
    if (bankId.isNotEmpty() && bankId != bank.bankId)
        return refuseOnActiveRack (host, ru ("Загруженный банк изменился до переключения"));

    if (request.hasProperty ("expectedBankRevision") && integerOf (request["expectedBankRevision"]) != bank.bankRevision)
        return refuseOnActiveRack (host, ru ("Текущий банк изменился. Подготовьте его заново."));

    if (leaseId.isNotEmpty() && leaseId != bank.bankLease)
        return refuseOnActiveRack (host, ru ("Не удалось включить подготовленные пресеты. Подготовьте банк заново."));

    const auto slot = jsonIntegerIn (request["slot"], 0, 3);

    if (! bank.bankReady || ! slot.has_value() || ! bank.bankSlots[(size_t) *slot].isAssigned())
        return refuseOnActiveRack (host, ru ("Слот загруженного банка не готов"));

    // A copy, so the slot being switched to stays the same whatever the host calls below do to the
    // bank.
    const auto record = bank.bankSlots[(size_t) *slot];

    // Controller values go out before the selection, so they are sent before the crossfade to this
    // slot is requested.
    for (const auto& [controller, value] : readControllerList (request))
        host.sendControlChange (record.rack, record.rackSlot, controller, value);

    const auto rampMs = host.getBankCrossfadeMs();
    // The slot is chosen within its rack before the rack itself is selected; the other way round,
    // the rack would be selected with its former slot still current.
    host.selectSlot (record.rack, record.rackSlot, rampMs);
    host.selectRack (record.rack, rampMs);
    bank.activeBankSlot = *slot;
    host.postStatus (ru ("Загруженный банк: включён слот ") + bankSlotLetter (*slot), StatusMeaning::ready);

    auto reply = host.buildStatusReply (true, record.rack, {});
    reply.getDynamicObject()->setProperty ("activated", true);
    return reply;
}

//==============================================================================
juce::var stageBank (BridgeHost& host, const juce::var& request)
{
    const auto bankId = request["bankId"].toString();
    const auto leaseId = request["leaseId"].toString();

    if (bankId.isEmpty() || bankId.length() > 4096 || leaseId.isEmpty() || leaseId.length() > 128
        || ! host.hasAudioDevice() || ! host.areInactiveRacksMuted())
        return refuseOnActiveRack (host, ru ("Для подготовки следующего банка настройте аудиовыход и включите "
                                             "заглушение неактивных стоек."));

    // The current song's slots are never staged into.
    PhysicalSlotFlags protectedSlots;

    for (const auto& record : host.getLoadedBank().bankSlots)
        if (record.isAssigned())
            protectedSlots.set (record.rack, record.rackSlot);

    // The request can protect further racks, both slots of each. An unknown id refuses the whole
    // request, since staging without that protection could change a rack in use.
    if (const auto* targets = request["protectedTargets"].getArray())
    {
        for (const auto& target : *targets)
        {
            const auto rack = parseTargetId (target.toString(), host.getRackCount());

            if (rack < 0)
                return refuseOnActiveRack (host, ru ("Неизвестная стойка текущей песни"));

            protectedSlots.set (rack, 0);
            protectedSlots.set (rack, 1);
        }
    }

    const auto activeRack = host.getActiveRack();
    std::vector<SlotCandidate> candidates;

    for (int rack = 0; rack < usableRackCount (host); ++rack)
    {
        for (int slot = 0; slot < 2; ++slot)
        {
            // Tested in this order; a gain that is not a number is not silence.
            const auto loaded = host.isSlotLoaded (rack, slot);
            // The gain limit of 0.00001 is -100 dB. Being active, audible or loading rules out
            // both slots of a rack, while protection and tails are judged slot by slot.
            const auto available = loaded && ! protectedSlots.get (rack, slot) && rack != activeRack
                                   && host.getRackOutputGain (rack) <= 0.00001f && ! host.isSlotInTail (rack, slot)
                                   && ! host.isRackLoading (rack);
            // An unloaded slot gets an empty identifier, which the second planning pass uses to
            // rule it out.
            candidates.push_back ({ rack, slot, loaded ? host.getRackPluginIdentifier (rack) : juce::String(), available });
        }
    }

    const TargetResolver resolveTarget = [&host] (const juce::String& targetId)
    { return parseTargetId (targetId, host.getRackCount()); };

    juce::String error;
    // Planning comes before any change to the host, so a request that does not fit leaves an
    // already staged bank in place.
    const auto plan = planBankStaging (request["slots"], candidates, resolveTarget, error);

    if (! plan.ok)
    {
        // Would the request fit once the active rack, the output levels and the tails stop standing in
        // the way? The client then retries instead of giving up.
        for (auto& candidate : candidates)
            candidate.available = candidate.pluginIdentifier.isNotEmpty()
                                  && ! protectedSlots.get (candidate.rack, candidate.slot)
                                  && ! host.isRackLoading (candidate.rack);

        juce::String ignored;
        const auto retryable = planBankStaging (request["slots"], candidates, resolveTarget, ignored).ok;

        // The reply's success flag follows retryable, although nothing has been staged; the error
        // text is the one from the first plan.
        auto reply = host.buildStatusReply (retryable, activeRack, error);
        reply.getDynamicObject()->setProperty ("retryable", retryable);
        return reply;
    }

    host.resetStagedBank();
    auto& staged = host.getStagedBank();
    staged.stagedBankId = bankId;
    staged.stagedBankLease = leaseId;
    juce::Array<juce::var> waitSlots;

    for (const auto& preset : plan.presets)
    {
        const auto bankSlot = (size_t) preset.bankSlot;
        staged.stagedBankSlots[bankSlot] = { preset.rack, preset.rackSlot, preset.program, preset.targetId };
        const auto generation = (juce::int64) host.sendProgramChange (preset.rack, preset.rackSlot, preset.program,
                                                                      preset.ccs, true);
        // Kept so that adoptStagedBank can tell whether the slot received another program change
        // after this one.
        staged.stagedGenerations[bankSlot] = generation;
        waitSlots.add (WaitSlot { preset.rack, preset.rackSlot, preset.program, generation }.toVar());
    }

    auto reply = acceptOnActiveRack (host);
    auto* o = reply.getDynamicObject();
    o->setProperty ("pending", true);
    o->setProperty ("waitSlots", waitSlots);
    o->setProperty ("waitTimeoutMs", 5000);
    o->setProperty ("waitSettleMs", 0);
    o->setProperty ("leaseId", leaseId);
    return reply;
}

juce::var finishStageBank (BridgeHost& host, const juce::var& request, bool ready)
{
    auto& staged = host.getStagedBank();

    if (integerOf (request["stagedBankRevision"]) != staged.stagedBankRevision
        || request["leaseId"].toString() != staged.stagedBankLease)
        return refuseOnActiveRack (host, ru ("Следующий банк изменился. Подготовьте его заново."));

    // A false value is stored as well, which makes adoptStagedBank refuse the bank.
    staged.stagedBankReady = ready;
    return host.buildStatusReply (ready, host.getActiveRack(),
                                  ready ? juce::String() : ru ("Пресеты следующего банка ещё не готовы. Повторите запуск."));
}

juce::var adoptStagedBank (BridgeHost& host, const juce::var& request)
{
    auto& staged = host.getStagedBank();
    const auto leaseId = request["leaseId"].toString();
    const auto bankId = request["bankId"].toString();
    const auto revision = integerOf (request["stagedBankRevision"]);

    // Unlike in activateBankSlot, an empty id does not skip its comparison: lease, bank id and
    // revision must all match.
    if (! staged.stagedBankReady || leaseId != staged.stagedBankLease || bankId != staged.stagedBankId
        || revision != staged.stagedBankRevision)
        return refuseOnActiveRack (host, ru ("Следующий банк изменился перед переключением. Подготовьте его заново."));

    // A program change that reached a staged slot since (from MIDI, say) makes the bank stale.
    for (size_t bankSlot = 0; bankSlot < staged.stagedBankSlots.size(); ++bankSlot)
    {
        const auto& record = staged.stagedBankSlots[bankSlot];

        // If generation 12 was stored and the slot now reports 13, the bank is refused even when
        // the program number is the same.
        if (record.isAssigned()
            && (host.getSlotGeneration (record.rack, record.rackSlot) != (uint64_t) staged.stagedGenerations[bankSlot]
                || host.getSlotProgram (record.rack, record.rackSlot) != record.program))
            return refuseOnActiveRack (host, ru ("Пресет следующего банка изменился. Подготовьте банк заново."));
    }

    auto& loaded = host.getLoadedBank();
    // Raising the revision makes requests that still carry the former one fail in finishLoadBank
    // and activateBankSlot.
    ++loaded.bankRevision;
    loaded.bankSlots = staged.stagedBankSlots;
    loaded.bankId = bankId;
    loaded.bankLease = leaseId;
    loaded.bankReady = true;
    // Adoption selects no slot, so none is active until activateBankSlot is called. The staged
    // slots are copied above before the reset below discards them.
    loaded.activeBankSlot = -1;
    host.resetStagedBank();
    return acceptOnActiveRack (host);
}

juce::var discardStagedBank (BridgeHost& host, const juce::var& request)
{
    // A late discard with an older lease leaves a newer staged bank alone, and the reply reports
    // success either way.
    if (request["leaseId"].toString() == host.getStagedBank().stagedBankLease)
        host.resetStagedBank();

    return acceptOnActiveRack (host);
}
}
