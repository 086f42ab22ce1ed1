/*
 * Pins down the values of a new loaded bank and a new staged bank, and what clearing and resetting
 * do to them. The helpers fill both banks with values unlike the defaults, so a field that was
 * wiped can be told from one that was left alone. Clearing empties both banks, resetting empties
 * the staged one, and a revision goes up by one instead of returning to zero.
 */
#include <gtest/gtest.h>

#include "bridge/BankState.h"

namespace
{
LoadedBankState filledLoadedBank()
{
    LoadedBankState loaded;
    // The values are rack, rackSlot, program and targetId. Racks count from 0 but the ids here
    // from 1, so rack 1 goes with "rack-2".
    loaded.bankSlots[2] = { 1, 0, 7, "rack-2" };
    loaded.bankId = "song-1";
    loaded.bankRevision = 5;
    loaded.activeBankSlot = 2;
    loaded.bankReady = true;
    loaded.bankLease = "lease-1";
    return loaded;
}

StagedBankState filledStagedBank()
{
    StagedBankState staged;
    staged.stagedBankSlots[0] = { 2, 1, 128, "rack-3" };
    staged.stagedGenerations[0] = 42;
    staged.stagedBankId = "song-2";
    staged.stagedBankLease = "lease-2";
    staged.stagedBankRevision = 9;
    staged.stagedBankReady = true;
    return staged;
}

// Rack and slot use -1 for unset because 0 is a valid index; program uses 0.
void expectDefaultRecord (const BankSlotRecord& record)
{
    EXPECT_EQ (record.rack, -1);
    EXPECT_EQ (record.rackSlot, -1);
    EXPECT_EQ (record.program, 0);
    EXPECT_TRUE (record.targetId.isEmpty());
}
}

TEST (BankState, InitialValuesDescribeNoBank)
{
    LoadedBankState loaded;
    StagedBankState staged;

    for (auto& record : loaded.bankSlots)
        expectDefaultRecord (record);
    for (auto& record : staged.stagedBankSlots)
        expectDefaultRecord (record);

    EXPECT_EQ (loaded.bankRevision, 0);
    EXPECT_EQ (loaded.activeBankSlot, -1);
    EXPECT_FALSE (loaded.bankReady);
    EXPECT_EQ (staged.stagedBankRevision, 0);
    EXPECT_FALSE (staged.stagedBankReady);
    for (auto generation : staged.stagedGenerations)
        EXPECT_EQ (generation, 0);
}

TEST (BankState, RecordIsAssignedOnlyWithRackSlotAndProgram)
{
    struct Case { int rack, rackSlot, program; const char* targetId; bool assigned; };
    // Each unassigned row breaks one condition: program 0, rack -1 or slot -1. The two assigned
    // rows differ only in targetId, which has no say, even when empty.
    const Case cases[] = {
        { 0, 1, 0, "rack-1", false },
        { 0, 0, 1, "", true },
        { 0, 0, 1, "anything at all", true },
        { -1, 0, 5, "rack-1", false },
        { 2, -1, 5, "rack-3", false },
    };

    // The parentheses around the record keep the macro from splitting its braces at the commas.
    for (const auto& c : cases)
        EXPECT_EQ ((BankSlotRecord { c.rack, c.rackSlot, c.program, c.targetId }).isAssigned(), c.assigned)
            << c.rack << "/" << c.rackSlot << "/" << c.program;
}

TEST (BankState, ClearingForgetsBothBanksAndRaisesBothRevisions)
{
    auto loaded = filledLoadedBank();
    auto staged = filledStagedBank();

    tavolin::bridge::clearLoadedBank (loaded, staged);

    for (auto& record : loaded.bankSlots)
        expectDefaultRecord (record);
    EXPECT_TRUE (loaded.bankId.isEmpty());
    EXPECT_TRUE (loaded.bankLease.isEmpty());
    EXPECT_EQ (loaded.activeBankSlot, -1);
    EXPECT_FALSE (loaded.bankReady);
    // Filled with 5, so one clear gives 6; the staged revision below goes from 9 to 10, raised
    // once and not twice.
    EXPECT_EQ (loaded.bankRevision, 6);

    for (auto& record : staged.stagedBankSlots)
        expectDefaultRecord (record);
    EXPECT_EQ (staged.stagedGenerations[0], 0);
    EXPECT_TRUE (staged.stagedBankId.isEmpty());
    EXPECT_TRUE (staged.stagedBankLease.isEmpty());
    EXPECT_FALSE (staged.stagedBankReady);
    EXPECT_EQ (staged.stagedBankRevision, 10);
}

// The revision counts clears, not changes of content: 0, 1, 2 although there was nothing to
// forget.
TEST (BankState, EveryClearOfAnEmptyBankStillRaisesTheRevisions)
{
    LoadedBankState loaded;
    StagedBankState staged;

    tavolin::bridge::clearLoadedBank (loaded, staged);
    EXPECT_EQ (loaded.bankRevision, 1);
    EXPECT_EQ (staged.stagedBankRevision, 1);

    tavolin::bridge::clearLoadedBank (loaded, staged);
    EXPECT_EQ (loaded.bankRevision, 2);
    EXPECT_EQ (staged.stagedBankRevision, 2);
}

TEST (BankState, ResettingTheStagedBankLeavesTheLoadedBankAlone)
{
    auto loaded = filledLoadedBank();
    auto staged = filledStagedBank();

    tavolin::bridge::resetStagedBank (staged);

    EXPECT_EQ (staged.stagedBankRevision, 10);
    EXPECT_TRUE (staged.stagedBankId.isEmpty());
    // These are still the values filledLoadedBank set, including program 7 in slot 2.
    EXPECT_EQ (loaded.bankRevision, 5);
    EXPECT_TRUE (loaded.bankReady);
    EXPECT_EQ (loaded.bankSlots[2].program, 7);
}
