/*
 * Plans which rack slot will hold each preset of the next bank, working from the candidates and
 * the resolver it is given. planBankStaging passes the request's elements in order to one Planner,
 * which checks an element, finds the plug-in of its target rack and claims the first free
 * candidate holding that plug-in. The Planner remembers the bank slots and candidates already
 * taken, so one instance serves one plan. The first refusal ends the planning and drops the
 * presets planned before it.
 */
#include "bridge/BankStaging.h"
#include "bridge/BridgeStatus.h"

#include <array>

namespace tavolin::bridge
{
namespace
{
/** The strictly checked "ccs" of one preset: missing, null or an array of at most 128 controller objects
    with "cc" and "value" JSON integers in 0..127. Returns an error text, empty when the list is fine. */
juce::String readStrictControllers (const juce::var& element, ControllerList& pairs)
{
    const auto ccs = element["ccs"];

    if (ccs.isVoid() || ccs.isUndefined())
        return {};

    const auto* list = ccs.getArray();

    if (list == nullptr)
        return ru ("Некорректные контроллеры банка");

    if (list->size() > 128)
        return ru ("Слишком много контроллеров банка");

    for (const auto& controller : *list)
    {
        // The default -1 lies outside 0..127, so a missing number is refused by the same check as
        // one out of range.
        const auto cc = jsonIntegerIn (controller.getProperty ("cc", -1), 0, 127);
        const auto value = jsonIntegerIn (controller.getProperty ("value", -1), 0, 127);

        if (! cc.has_value() || ! value.has_value())
            return ru ("Некорректный контроллер банка");

        pairs.emplace_back (*cc, *value);
    }

    return {};
}

class Planner
{
public:
    Planner (const std::vector<SlotCandidate>& c, const TargetResolver& r)
        : candidates (c), resolveTarget (r), usedCandidates (c.size(), false) {}

    /** Plans one element; returns an error text, empty on success. */
    juce::String add (const juce::var& element, std::vector<StagedBankPreset>& presets)
    {
        if (! isJsonObject (element))
            return ru ("Некорректный пресет банка");

        const auto targetValue = element["targetId"];
        const auto targetId = targetValue.toString();
        const auto slot = jsonIntegerIn (element["slot"], 0, 3);
        const auto program = jsonIntegerIn (element["program"], 1, 128);

        // The slot must be known to hold a value before it indexes usedBankSlots, whose four
        // entries fit its range 0..3. The isString test refuses a number, whose toString would not
        // be empty.
        if (targetId.isEmpty() || ! targetValue.isString() || ! slot.has_value() || ! program.has_value()
            || usedBankSlots[(size_t) *slot])
            return ru ("Некорректный номер слота или программы банка");

        usedBankSlots[(size_t) *slot] = true;

        const auto rack = resolveTarget (targetId);
        const auto* target = rack >= 0 ? targetCandidate (rack) : nullptr;

        if (target == nullptr)
            return ru ("Плагин банка не загружен");

        StagedBankPreset preset;
        preset.bankSlot = *slot;
        preset.program = *program;
        preset.targetId = targetId;

        if (const auto error = readStrictControllers (element, preset.ccs); error.isNotEmpty())
            return error;

        // The target rack's own slots first, then other racks holding the same plug-in.
        for (const bool ownRack : { true, false })
        {
            for (size_t i = 0; i < candidates.size(); ++i)
            {
                const auto& candidate = candidates[i];

                // With target rack 0 busy and the same plug-in free in rack 2 slot 1, the first
                // pass takes nothing and the second claims that slot.
                if ((candidate.rack == rack) == ownRack && candidate.available && ! usedCandidates[i]
                    && candidate.pluginIdentifier == target->pluginIdentifier)
                {
                    usedCandidates[i] = true;
                    preset.rack = candidate.rack;
                    preset.rackSlot = candidate.slot;
                    presets.push_back (std::move (preset));
                    return {};
                }
            }
        }

        return ru ("Не хватает свободных слотов для подготовки следующего банка.");
    }

private:
    /** The first candidate of the rack that holds a plug-in: it names the plug-in the preset needs. */
    const SlotCandidate* targetCandidate (int rack) const
    {
        // Availability is ignored here: a rack whose slots are both busy still names its plug-in,
        // and the preset can then go to another rack.
        for (const auto& candidate : candidates)
            if (candidate.rack == rack && candidate.pluginIdentifier.isNotEmpty())
                return &candidate;

        return nullptr;
    }

    // Held by reference, so the list and the resolver must outlive the Planner.
    const std::vector<SlotCandidate>& candidates;
    const TargetResolver& resolveTarget;
    std::array<bool, 4> usedBankSlots {};
    std::vector<bool> usedCandidates;
};
}

BankStagingPlan planBankStaging (const juce::var& slots, const std::vector<SlotCandidate>& candidates,
                                 const TargetResolver& resolveTarget, juce::String& error)
{
    const auto* elements = slots.getArray();

    if (elements == nullptr || elements->isEmpty() || elements->size() > 4)
    {
        error = ru ("Банк должен содержать от одного до четырёх пресетов");
        return {};
    }

    Planner planner (candidates, resolveTarget);
    BankStagingPlan plan;

    for (const auto& element : *elements)
    {
        if (const auto refusal = planner.add (element, plan.presets); refusal.isNotEmpty())
        {
            error = refusal;
            return {};
        }
    }

    // Set only once each element has its slot, so ok never comes with a partial plan.
    plan.ok = true;
    return plan;
}
}
