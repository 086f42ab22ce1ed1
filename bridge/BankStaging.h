#pragma once

#include "bridge/RequestValues.h"

#include <functional>
#include <vector>

namespace tavolin::bridge
{
/** One physical slot offered to the staging planner. */
struct SlotCandidate
{
    int rack = -1;
    int slot = -1;                  // 0 = A, 1 = B
    juce::String pluginIdentifier;  // the rack's plug-in when the slot holds an instance, else empty
    bool available = false;         // may take a staged preset now
};

/** One planned preset of the next bank. */
struct StagedBankPreset
{
    int bankSlot = -1;  // 0..3
    int rack = -1;
    int rackSlot = -1;  // 0 = A, 1 = B
    int program = 0;    // 1..128
    juce::String targetId;
    ControllerList ccs; // each number 0..127
};

struct BankStagingPlan
{
    std::vector<StagedBankPreset> presets; // in the order of the request's elements; empty unless ok
    bool ok = false;
};

/** Rack index of a target id, -1 for none. */
using TargetResolver = std::function<int (const juce::String& targetId)>;

/** Checks the requested presets strictly and gives each an available candidate slot that holds the same
    plug-in as its target rack, the target rack's own slots first. On failure writes the Russian reason to
    error and returns an empty plan; on success leaves error alone. */
BankStagingPlan planBankStaging (const juce::var& slots, const std::vector<SlotCandidate>& candidates,
                                 const TargetResolver& resolveTarget, juce::String& error);
}
