#pragma once

#include <juce_core/juce_core.h>

#include <array>

/** One prepared preset of a bank slot (A..D). */
struct BankSlotRecord
{
    int rack = -1;      // rack index 0..2, -1 none
    int rackSlot = -1;  // 0 = A, 1 = B, -1 none
    int program = 0;    // 1..128, 0 none
    juce::String targetId; // exactly as the client gave it

    bool isAssigned() const noexcept { return rack >= 0 && rackSlot >= 0 && program > 0; }
};

/** The current song's bank. Touched only on the message thread. */
struct LoadedBankState
{
    std::array<BankSlotRecord, 4> bankSlots;
    juce::String bankId;
    juce::int64 bankRevision = 0;
    int activeBankSlot = -1;
    bool bankReady = false;
    juce::String bankLease;
};

/** The next song's bank, prepared while the current one plays. Same threading as LoadedBankState. */
struct StagedBankState
{
    std::array<BankSlotRecord, 4> stagedBankSlots;
    std::array<juce::int64, 4> stagedGenerations {};
    juce::String stagedBankId;
    juce::String stagedBankLease;
    juce::int64 stagedBankRevision = 0;
    bool stagedBankReady = false;
};

namespace tavolin::bridge
{
/** Forgets the staged bank; its revision grows by one. */
void resetStagedBank (StagedBankState& staged);

/** Forgets the loaded bank and, first, the staged one; both revisions grow by one. */
void clearLoadedBank (LoadedBankState& loaded, StagedBankState& staged);
}
