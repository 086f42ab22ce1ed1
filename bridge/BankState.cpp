/*
 * Empties the staged and the loaded bank in place but raises their revisions instead of zeroing
 * them, so a revision noted before the reset no longer equals the current one.
 */
#include "bridge/BankState.h"

namespace tavolin::bridge
{
void resetStagedBank (StagedBankState& staged)
{
    ++staged.stagedBankRevision;
    staged.stagedBankSlots.fill (BankSlotRecord {});
    staged.stagedGenerations.fill (0);
    staged.stagedBankId = {};
    staged.stagedBankLease = {};
    staged.stagedBankReady = false;
}

void clearLoadedBank (LoadedBankState& loaded, StagedBankState& staged)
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
