#pragma once

#include <array>
#include <cstdint>

#include <juce_core/juce_core.h>

/** The bridge's two banks of up to four prepared presets each: the loaded bank (the current song)
    and the staged bank (the next song). Read and written on the message thread only, or by the
    bridge executor while it holds the message-manager lock; the audio thread never sees them. */

/** One prepared preset of a bank slot (bank slots A to D are indices 0 to 3). */
struct BankSlotRecord
{
    std::int32_t rack = -1;
    std::int32_t rackSlot = -1;
    std::int32_t program = 0;
    juce::String targetId;

    bool isAssigned() const noexcept { return rack >= 0 && rackSlot >= 0 && program > 0; }
};

struct LoadedBankState
{
    std::array<BankSlotRecord, 4> bankSlots {};
    juce::String bankId;
    std::int64_t bankRevision = 0;
    std::int32_t activeBankSlot = -1;
    bool bankReady = false;
    juce::String bankLease;
};

struct StagedBankState
{
    std::array<BankSlotRecord, 4> stagedBankSlots {};
    std::array<std::int64_t, 4> stagedGenerations {};
    juce::String stagedBankId;
    juce::String stagedBankLease;
    std::int64_t stagedBankRevision = 0;
    bool stagedBankReady = false;
};

namespace tavolin::bank
{
/** Forgets the staged bank; its revision grows so that a client's older revision no longer matches. */
inline void resetStagedBank (StagedBankState& staged)
{
    ++staged.stagedBankRevision;
    staged.stagedBankSlots.fill (BankSlotRecord {});
    staged.stagedGenerations.fill (0);
    staged.stagedBankId = {};
    staged.stagedBankLease = {};
    staged.stagedBankReady = false;
}

/** Forgets the loaded bank and, first, the staged one: neither may point at slots whose plug-in changed. */
inline void clearLoadedBank (LoadedBankState& loaded, StagedBankState& staged)
{
    resetStagedBank (staged);
    loaded.bankLease = {};
    ++loaded.bankRevision;
    loaded.bankSlots.fill (BankSlotRecord {});
    loaded.bankId = {};
    loaded.activeBankSlot = -1;
    loaded.bankReady = false;
}
}
