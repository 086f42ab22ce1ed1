/*
 * Checks the bank commands by sending JSON requests to a fake host and comparing the reply, the
 * host's log of calls and the bank state it keeps. Loading or staging a bank takes two steps: the
 * first reply lists the slots to wait for, the test lets those slots report, and a finish request
 * built from that same reply then settles whether the bank is ready. The log is compared as
 * ordered text, so a test clears it when earlier calls would get in the way. The last part calls
 * the staging planner directly, with a hand-made list of slots and no host.
 */
#include <gtest/gtest.h>

#include "FakeBridgeHost.h"
#include "bridge/BankStaging.h"
#include "bridge/BridgeProtocol.h"
#include "bridge/JsonWriter.h"
#include "fixtures/JsonObjects.h"

#include <cmath>

namespace tavolin::bridge
{
namespace
{
// Comparing one line of text checks the order of keys and the way a number is written, which
// comparing values one by one would let through.
juce::String line (const juce::var& v) { return json::toString (v, json::Spacing::singleLine); }

/** The keys a command added after the status reply's last key, "targets". */
juce::StringArray addedKeys (const juce::var& reply)
{
    auto keys = test::keysOf (reply);
    // The keys up to and including "targets" are dropped. If "targets" were missing, indexOf would
    // give -1, the range would be empty and the whole key list would come back, so a comparison
    // with the short expected list fails.
    keys.removeRange (0, keys.indexOf ("targets") + 1);
    return keys;
}

/** Three racks of the same plug-in, rack 1 heard, inactive racks muted and silent. */
struct BankHost : FakeHost
{
    // Rack 2 takes rack 0's identifier because equal identifiers are what lets one rack stand in
    // for another. Muting is switched on because stageBank refuses to work without it. Indexes
    // here count from 0, while target ids count from 1: index 2 is "rack-3".
    BankHost()
    {
        rackCount = 3;
        loaded[2][0] = loaded[2][1] = true;
        identifiers[2] = identifiers[0];
        muted = true;
    }

    /** Lets every slot of a first reply report its program at its generation. */
    void applyAll (const juce::var& firstReply)
    {
        // Needs a reply that has "waitSlots", since getArray gives null for anything that is not
        // an array. The generation travels in JSON as a signed 64-bit number and is cast back to
        // the unsigned type the host uses.
        for (const auto& slot : *firstReply["waitSlots"].getArray())
            apply (slot["rack"], slot["slot"], (uint64_t) (juce::int64) slot["generation"], slot["program"]);
    }

    // Sends the second step for a first reply. The ready flag stands for what the waiter claims;
    // the command checks the slots again itself, so passing true does not make a bank ready.
    juce::var finish (const juce::var& firstReply, const juce::String& kind, bool ready = true)
    {
        return executeBridgeCommand (*this, makeFinishPreparationRequest (firstReply, kind, ready));
    }

    /** A ready loaded bank "song" from these presets. */
    juce::var loadReadyBank (const juce::String& slotsJson)
    {
        // The argument is the JSON text of the whole "slots" array, pasted in as it is. The log is
        // emptied at the end so that a test sees just the calls it makes afterwards.
        const auto first = run (R"({"command": "loadBank", "bankId": "song", "slots": )" + slotsJson + "}");
        applyAll (first);
        finish (first, "loadBank");
        log.clear();
        return first;
    }
};

// Four presets for a rack with two slots, so two of them have to spill over into another rack.
// Just the third carries a controller, which shows in the log whether controllers stay with their
// own preset.
const char* fourPresetsForRack1 = R"([{"slot": 0, "program": 3, "targetId": "rack-1"},
    {"slot": 1, "program": 4, "targetId": "rack-1"}, {"slot": 2, "program": 5, "targetId": "rack-1", "ccs": [{"cc": 7, "value": 100}]},
    {"slot": 3, "program": 6, "targetId": "rack-1"}])";
}

//==============================================================================
TEST (LoadBank, FillsTheTargetRackFirstThenRacksOfTheSamePlugin)
{
    // With rack 2 holding another plug-in, racks 0 and 1 offer exactly four slots for the four
    // presets. The log must show 0/0, 0/1, 1/0 and 1/1 in that order.
    BankHost host;
    host.identifiers[2] = "/vst3/Other.vst3";

    const auto reply = host.run (juce::String (R"({"command": "loadBank", "bankId": "song-2", "slots": )") + fourPresetsForRack1 + "}");
    EXPECT_EQ (reply["ok"], juce::var (true));
    EXPECT_EQ (host.log, juce::StringArray ({ "pc 0 0 3 ccs 0", "pc 0 1 4 ccs 0", "pc 1 0 5 ccs 1 7=100", "pc 1 1 6 ccs 0" }));
    EXPECT_EQ (addedKeys (reply), juce::StringArray ({ "pending", "waitSlots", "waitTimeoutMs", "requestedCount" }));
    // Generations rise by one for each program change across all racks, from 1 to 4 here. They are
    // what a later report is matched against.
    EXPECT_EQ (line (reply["waitSlots"]), R"([{"rack": 0, "slot": 0, "program": 3, "generation": 1}, )"
                                          R"({"rack": 0, "slot": 1, "program": 4, "generation": 2}, )"
                                          R"({"rack": 1, "slot": 0, "program": 5, "generation": 3}, )"
                                          R"({"rack": 1, "slot": 1, "program": 6, "generation": 4}])");
    EXPECT_EQ (line (reply["waitTimeoutMs"]), "800");
    EXPECT_EQ (reply["requestedCount"], juce::var (4));
    EXPECT_EQ (reply["bankId"], "song-2");
    EXPECT_EQ (reply["bankRevision"], juce::var ((juce::int64) 1));
    // The preset keeps the target it asked for, "rack-1", although it was placed elsewhere. The
    // same place is written in two ways: rack 1, slot 0 in "waitSlots" and rack 2, slot "A" here,
    // where racks count from 1.
    EXPECT_EQ (line (reply["bankSlots"][2]), R"({"slot": 2, "ready": true, "targetId": "rack-1", "program": 5, "rack": 2, "physicalSlot": "A"})");
    // A slot entry can say "ready" at once, but the bank as a whole is not ready until the finish
    // request has found the slots' reports.
    EXPECT_EQ (reply["bankReady"], juce::var (false));
}

// Presets are placed and sent one after another, so a refusal can come after some program changes
// have already gone out. Those are not taken back; the bank record is emptied instead.
TEST (LoadBank, RefusalsClearTheBankAndShowTheReason)
{
    struct Case
    {
        const char* name;
        std::function<void (BankHost&)> setUp;
        const char* slots;
        const char* error;
        // How many presets were sent before the one that failed. When rack 1 offers just slot A,
        // the places 0/0, 0/1 and 1/0 are filled and the fourth preset fails, which gives 3.
        int programChangesQueued;
    };

    // The letter in the "not loaded" texts comes from the preset's bank slot, not from its rack:
    // bank slot 2 aimed at "rack-3" gives C, and bank slot 3 aimed at "rack-9" gives D.
    const Case cases[] = {
        { "OtherPluginIsNoSpare", [] (BankHost& h) { h.identifiers[1] = h.identifiers[2] = "/vst3/Other.vst3"; },
          fourPresetsForRack1, "Не хватает загруженных экземпляров Gain1 для четырёх пресетов банка", 2 },
        // Two racks without an identifier do not hold "the same" plug-in.
        { "EmptyIdentifiersAreNoMatch", [] (BankHost& h) { h.identifiers[0] = h.identifiers[1] = h.identifiers[2] = ""; },
          fourPresetsForRack1, "Не хватает загруженных экземпляров Gain1 для четырёх пресетов банка", 2 },
        { "RackWithOnlySlotAOffersOnlyThat", [] (BankHost& h) { h.loaded[1][1] = false; h.rackCount = 2; },
          fourPresetsForRack1, "Не хватает загруженных экземпляров Gain1 для четырёх пресетов банка", 3 },
        { "EmptyTargetRackNamesItsBankSlot", [] (BankHost& h) { h.loaded[2][0] = false; },
          R"([{"slot": 0, "program": 1, "targetId": "rack-1"}, {"slot": 2, "program": 1, "targetId": "rack-3"}])",
          "Плагин для слота C не загружен", 1 },
        { "UnknownRack", [] (BankHost&) {},
          R"([{"slot": 3, "program": 1, "targetId": "rack-9"}])", "Плагин для слота D не загружен", 0 },
    };

    for (const auto& c : cases)
    {
        BankHost host;
        c.setUp (host);
        const auto reply = host.run (juce::String (R"({"command": "loadBank", "bankId": "b", "slots": )") + c.slots + "}");
        const auto error = ru (c.error);

        EXPECT_EQ (reply["ok"], juce::var (false)) << c.name;
        EXPECT_EQ (reply["error"], error) << c.name;
        // The one added entry is the status text, which must come last, after the program changes.
        EXPECT_EQ (host.log.size(), c.programChangesQueued + 1) << c.name;
        EXPECT_EQ (host.log[host.log.size() - 1], "status " + error + " error") << c.name;
        EXPECT_EQ (host.loadedBank.bankRevision, 2) << c.name; // cleared at the start and again
        EXPECT_EQ (host.loadedBank.bankId, "") << c.name;
        // Bank slot A held a placed preset in several of these cases, so finding it unassigned
        // shows that the refusal emptied the presets as well as the id.
        EXPECT_FALSE (host.loadedBank.bankSlots[0].isAssigned()) << c.name;
    }
}

TEST (LoadBank, InvalidPresetsAreSkippedAndRepeatedSlotsCountTwice)
{
    // Each element breaks one rule: not an object, an array, a slot with a fraction, a slot as
    // text, a slot past 3, program 0, a program past 32 bits, an empty target. The large program
    // is 2^32 + 1, which would turn into the valid program 1 if it were cut to 32 bits before the
    // check.
    BankHost host;

    // Nothing valid: no status text, and the bank keeps its new id with no presets.
    const auto empty = host.run (R"({"command": "loadBank", "bankId": "x", "slots": [5, [0, 1], {"slot": 1.0, "program": 1, "targetId": "rack-1"},)"
                                 R"( {"slot": "1", "program": 1, "targetId": "rack-1"}, {"slot": 4, "program": 1, "targetId": "rack-1"},)"
                                 R"( {"slot": 0, "program": 0, "targetId": "rack-1"}, {"slot": 0, "program": 4294967297, "targetId": "rack-1"},)"
                                 R"( {"slot": 0, "program": 1, "targetId": ""}]})");
    EXPECT_EQ (empty["error"], ru ("Банк не содержит пресетов"));
    EXPECT_EQ (empty["bankId"], "x");
    EXPECT_TRUE (host.log.isEmpty());
    // An object in place of the array is treated like an empty list, with the same text.
    EXPECT_EQ (host.run (R"({"command": "loadBank", "slots": {}})")["error"], ru ("Банк не содержит пресетов"));

    // The second element for bank slot A replaces the first, whose physical slot stays taken.
    const auto reply = host.run (R"({"command": "loadBank", "bankId": "y", "slots": [{"slot": 0, "program": 1, "targetId": "rack-1"},)"
                                 R"( {"slot": 0, "program": 2, "targetId": "rack-1"}, {"slot": 1, "program": 3, "targetId": "rack-1"}]})");
    // The count covers the accepted elements, not the bank slots filled. Three program changes
    // took generations 1 to 3, but generation 1 belongs to the replaced preset and is left out of
    // the wait list. Its place 0/0 stays taken, which is why the third preset lands in rack 1.
    EXPECT_EQ (reply["requestedCount"], juce::var (3));
    EXPECT_EQ (line (reply["waitSlots"]), R"([{"rack": 0, "slot": 1, "program": 2, "generation": 2}, )"
                                          R"({"rack": 1, "slot": 0, "program": 3, "generation": 3}])");
}

TEST (LoadBank, IntegersBeyondSixtyFourBitsAreNoSlotOrProgram)
{
    // Read as the server reads a line: 2^64 and 2^64 + 1 once wrapped into bank slot A, program 1.
    BankHost host;
    // The target "rack-3" is loaded in this host, so the refusal can come from the numbers alone.
    const auto classified = classifyLine (R"({"command":"loadBank","bankId":"x","slots":[{"slot":18446744073709551616,)"
                                            R"("program":18446744073709551617,"targetId":"rack-3"}]})");
    // The line must still pass as a request: it is the command that turns the numbers down, not
    // the reading of the line. Without a request the checks below would mean nothing, hence
    // ASSERT.
    ASSERT_EQ (classified.action, LineAction::request);

    EXPECT_EQ (executeBridgeCommand (host, classified.request)["error"], ru ("Банк не содержит пресетов"));
    EXPECT_FALSE (host.loadedBank.bankSlots[0].isAssigned());
}

// Follows one first reply through three finishes: too early, in time, and after the bank has been
// replaced. The same reply may be finished again after a failure, because a failed finish leaves
// the bank's presets in place.
TEST (LoadBank, FinishRecordsReadinessOnlyForItsOwnBank)
{
    BankHost host;
    // The two presets go to different racks, so rack 0, slot 0 gets generation 1 and can report on
    // its own below.
    const auto first = host.run (R"({"command": "loadBank", "bankId": "song", "slots": [{"slot": 0, "program": 3, "targetId": "rack-1"},)"
                                 R"( {"slot": 1, "program": 4, "targetId": "rack-2"}]})");
    host.log.clear();

    // The second slot has not reported: the re-check makes it not ready whatever the waiter said.
    host.apply (0, 0, 1, 3);
    const auto late = host.finish (first, "loadBank", true);
    EXPECT_EQ (late["error"], ru ("Банк не успел загрузиться"));
    EXPECT_FALSE (host.loadedBank.bankReady);

    host.applyAll (first);
    const auto ready = host.finish (first, "loadBank", true);
    EXPECT_EQ (ready["ok"], juce::var (true));
    EXPECT_FALSE (ready.hasProperty ("error"));
    EXPECT_EQ (ready["bankReady"], juce::var (true));
    // Both finishes left a status text. The first one differs from the error in its reply: the
    // reply says the bank did not load in time, the status that it could not be fully prepared.
    EXPECT_EQ (host.log, juce::StringArray ("status " + ru ("Не удалось полностью подготовить загруженный банк") + " error",
                                            "status " + ru ("Загруженный банк готов: 2 пресета") + " ready"));

    // A "prepare" cleared the bank while it was awaited: nothing changes, no status text.
    host.run (R"({"command": "prepare", "program": 9})");
    // Drops what "prepare" itself logged, so that an empty log afterwards proves the stale finish
    // silent.
    host.log.clear();
    const auto stale = host.finish (first, "loadBank", true);
    EXPECT_EQ (stale["error"], ru ("Пресеты банка изменились. Подготовьте банк заново."));
    EXPECT_FALSE (host.loadedBank.bankReady);
    EXPECT_TRUE (host.log.isEmpty());
}

//==============================================================================
TEST (ActivateBankSlot, RefusalsInOrderChangeNothing)
{
    // Bank slots 0 and 2 are filled and 1 is left empty, so the table can tell an empty slot from
    // a badly written number of a filled one.
    BankHost host;
    host.loadReadyBank (R"([{"slot": 0, "program": 3, "targetId": "rack-1"}, {"slot": 2, "program": 5, "targetId": "rack-2"}])");
    const auto revision = juce::String (host.loadedBank.bankRevision);

    struct Case { juce::String request; const char* error; };
    // The order of the checks shows in requests with more than one fault: the first has a wrong
    // bank, a lease and slot 7, and the bank text wins. A revision that is present but null is
    // refused, unlike a missing one. Slot 2 is filled, yet 2.0 and "2" are turned down, so the
    // number has to be a JSON integer. Empty bank and lease ids pass their checks and the request
    // fails at the slot.
    const Case cases[] = {
        { R"("bankId": "other", "leaseId": "l", "slot": 7)", "Загруженный банк изменился до переключения" },
        { R"("bankId": "song", "expectedBankRevision": null, "slot": 0)", "Текущий банк изменился. Подготовьте его заново." },
        { R"("expectedBankRevision": )" + juce::String (host.loadedBank.bankRevision - 1) + R"(, "slot": 0)",
          "Текущий банк изменился. Подготовьте его заново." },
        { R"("expectedBankRevision": )" + revision + R"(, "leaseId": "lease", "slot": 0)",
          "Не удалось включить подготовленные пресеты. Подготовьте банк заново." },
        { R"("slot": 1)", "Слот загруженного банка не готов" },
        { R"("slot": 4)", "Слот загруженного банка не готов" },
        { R"("slot": 2.0)", "Слот загруженного банка не готов" },
        { R"("slot": "2")", "Слот загруженного банка не готов" },
        { R"("bankId": "", "leaseId": "")", "Слот загруженного банка не готов" } // "slot" missing is not slot A
    };

    for (const auto& c : cases)
    {
        const auto reply = host.run (R"({"command": "activateBankSlot", )" + c.request + "}");
        EXPECT_EQ (reply["error"], ru (c.error)) << c.request;
        // The refused reply still names the rack that was heard before, so the client can see that
        // nothing was switched.
        EXPECT_EQ (reply["targetId"], "rack-1") << c.request;
    }

    EXPECT_TRUE (host.log.isEmpty());
    EXPECT_EQ (host.loadedBank.activeBankSlot, -1);

    // A bank that did not come out ready offers no slot at all.
    host.loadedBank.bankReady = false;
    EXPECT_EQ (host.run (R"({"command": "activateBankSlot", "slot": 0})")["error"], ru ("Слот загруженного банка не готов"));
}

TEST (ActivateBankSlot, SendsControllersThenSwitchesSlotAndRackWithTheBankCrossfade)
{
    BankHost host;
    host.loadReadyBank (R"([{"slot": 0, "program": 3, "targetId": "rack-1"}, {"slot": 2, "program": 5, "targetId": "rack-2"}])");

    // The revision is read after the bank is ready, because loading raises it. Activating a slot
    // does not: the same request, with the same expected revision, is accepted a second time
    // below.
    const auto request = R"({"command": "activateBankSlot", "bankId": "song", "expectedBankRevision": )"
                         + juce::String (host.loadedBank.bankRevision) + R"(, "slot": 2, "ccs": [{"cc": 1, "value": 2}]})";
    const auto reply = host.run (request);
    // The order is the point. The controllers reach rack 1, slot 0 first, then that slot is
    // selected, then its rack, so the sound is set before it is switched in.
    const juce::StringArray expected ("cc 1 0 1=2", "select 1 0 6", "rack 1 6",
                                      "status " + ru ("Загруженный банк: включён слот C") + " ready");
    EXPECT_EQ (host.log, expected);
    EXPECT_EQ (reply["activated"], juce::var (true));
    EXPECT_EQ (reply["targetId"], "rack-2");
    // This is the bank slot (2, shown as C), not the place in the rack, which is slot 0.
    EXPECT_EQ (reply["activeBankSlot"], juce::var (2));

    // The same slot again does it all again.
    host.log.clear();
    host.run (request);
    EXPECT_EQ (host.log, expected);

    // "control" for the target id of the heard bank slot reaches that slot.
    host.log.clear();
    host.run (R"({"command": "control", "targetId": "rack-2", "ccs": [{"cc": 4, "value": 5}]})");
    // The log holds just the controller change: "control" selects no slot and switches no rack.
    EXPECT_EQ (host.log, juce::StringArray ({ "cc 1 0 4=5" }));
}

//==============================================================================
TEST (StageBank, EntryConditionsShareOneText)
{
    // One text serves for all the refusals, so a client cannot tell from the reply which condition
    // failed.
    const auto text = ru ("Для подготовки следующего банка настройте аудиовыход и включите заглушение неактивных стоек.");
    const auto request = [] (const juce::String& bankId, const juce::String& leaseId)
    {
        // JSON::toString adds the quotes and any escapes, so an empty or very long id still makes
        // a valid request.
        return R"({"command": "stageBank", "bankId": )" + juce::JSON::toString (bankId) + R"(, "leaseId": )"
               + juce::JSON::toString (leaseId) + R"(, "slots": [{"slot": 0, "program": 1, "targetId": "rack-2"}]})";
    };
    // This text has 4096 characters but 8192 bytes in UTF-8, so a limit counted in bytes would
    // refuse it. One more character is too many; for the lease the edge lies between 128 and 129.
    const auto longest = juce::String::repeatedString (ru ("я"), 4096); // characters, not bytes

    struct Case { const char* name; std::function<void (BankHost&)> setUp; juce::String bankId, leaseId; bool accepted; };
    const Case cases[] = {
        { "Accepted", [] (BankHost&) {}, "b", "l", true },
        { "LongestTexts", [] (BankHost&) {}, longest, juce::String::repeatedString ("l", 128), true },
        { "MutingOff", [] (BankHost& h) { h.muted = false; }, "b", "l", false },
        { "NoDevice", [] (BankHost& h) { h.device = false; }, "b", "l", false },
        { "EmptyBankId", [] (BankHost&) {}, "", "l", false },
        { "BankIdTooLong", [] (BankHost&) {}, longest + "x", "l", false },
        { "EmptyLease", [] (BankHost&) {}, "b", "", false },
        { "LeaseTooLong", [] (BankHost&) {}, "b", juce::String::repeatedString ("l", 129), false },
    };

    for (const auto& c : cases)
    {
        BankHost host;
        c.setUp (host);
        const auto reply = host.run (request (c.bankId, c.leaseId));

        EXPECT_EQ (reply["ok"], juce::var (c.accepted)) << c.name;
        // A missing key reads as an empty var, so comparing with juce::var() checks that a refused
        // reply has no "pending". The error check below works the same way round.
        EXPECT_EQ (reply["pending"], juce::var (c.accepted ? juce::var (true) : juce::var())) << c.name;
        EXPECT_EQ (reply["error"], c.accepted ? juce::var() : juce::var (text)) << c.name;
        // The key is absent in both outcomes: a refusal at the door does not say whether a retry
        // helps. That answer is kept for plans that fail later.
        EXPECT_FALSE (reply.hasProperty ("retryable")) << c.name;
        // An accepted request logs its one program change. A refused one logs nothing, not even a
        // status text.
        EXPECT_EQ (host.log.size(), c.accepted ? 1 : 0) << c.name;
    }
}

// The preset asks for "rack-2", index 1. A reason that concerns one slot moves it to slot B of
// that rack (1/1), while a reason that concerns the whole rack moves it to rack 2 (2/0). Rack 0 is
// heard and so is no way out.
TEST (StageBank, OnlySilentUnusedSlotsOfTheSamePluginTakePresets)
{
    struct Case { const char* name; std::function<void (BankHost&)> setUp; const char* protectedTargets; const char* firstProgramChange; };
    // A gain as small as 0.0001 already counts as audible. A gain that is not a number must count
    // as audible too: comparisons with NaN are false, so a plain "greater than" test would take it
    // for silence. In the last case rack 0 is heard, rack 1 is loading and rack 2 holds another
    // plug-in, so no place is left; the null pointer marks that refusal.
    const Case cases[] = {
        { "SilentRack", [] (BankHost&) {}, "[]", "pc 1 0 7 ccs 0 settle" },
        { "SlotAInTail", [] (BankHost& h) { h.inTail[1][0] = true; }, "[]", "pc 1 1 7 ccs 0 settle" },
        { "SlotAInTheLoadedBank", [] (BankHost& h) { h.loadedBank.bankSlots[0] = { 1, 0, 4, "rack-2" }; }, "[]",
          "pc 1 1 7 ccs 0 settle" },
        { "ProtectedTarget", [] (BankHost&) {}, R"(["rack-2"])", "pc 2 0 7 ccs 0 settle" },
        { "ActiveRack", [] (BankHost& h) { h.activeRack = 1; }, "[]", "pc 2 0 7 ccs 0 settle" },
        { "Audible", [] (BankHost& h) { h.outputGains[1] = 0.0001f; }, "[]", "pc 2 0 7 ccs 0 settle" },
        { "GainNotANumber", [] (BankHost& h) { h.outputGains[1] = std::nanf (""); }, "[]", "pc 2 0 7 ccs 0 settle" },
        { "Loading", [] (BankHost& h) { h.loading[1] = true; }, "[]", "pc 2 0 7 ccs 0 settle" },
        { "OtherPlugin", [] (BankHost& h) { h.loading[1] = true; h.identifiers[2] = "/vst3/Other.vst3"; }, "[]", nullptr },
    };

    for (const auto& c : cases)
    {
        BankHost host;
        c.setUp (host);
        // Bank slot 1 is used on purpose: the preset still goes to slot 0 of a free rack, so the
        // bank slot does not choose the place in the rack.
        const auto reply = host.run (juce::String (R"({"command": "stageBank", "bankId": "next", "leaseId": "l", "protectedTargets": )")
                                     + c.protectedTargets + R"(, "slots": [{"slot": 1, "program": 7, "targetId": "rack-2"}]})");

        if (c.firstProgramChange == nullptr)
        {
            EXPECT_EQ (reply["error"], ru ("Не хватает свободных слотов для подготовки следующего банка.")) << c.name;
            EXPECT_TRUE (host.log.isEmpty()) << c.name;
        }
        else
        {
            EXPECT_EQ (reply["ok"], juce::var (true)) << c.name;
            // The whole log is compared, so this also shows that nothing else was sent. The word
            // "settle" at the end sets staged program changes apart from those of loadBank.
            EXPECT_EQ (host.log, juce::StringArray (c.firstProgramChange)) << c.name;
        }
    }
}

TEST (StageBank, RefusedPlanSaysWhetherARetryCanSucceed)
{
    // With a single rack, and that one heard, no slot is free at the moment. The calls below
    // differ in whether that could change later.
    BankHost host;
    host.rackCount = 1;
    const auto before = host.stagedBank.stagedBankRevision;
    const auto stage = [&] (const char* protectedTargets, const char* slots)
    {
        return host.run (juce::String (R"({"command": "stageBank", "bankId": "next", "leaseId": "l", "protectedTargets": )")
                         + protectedTargets + R"(, "slots": )" + slots + "}");
    };

    // Rack 1 is heard: a retry leaves the active rack and the levels out, so it would fit.
    const auto busy = stage ("null", R"([{"slot": 0, "program": 1, "targetId": "rack-1"}])");
    // "ok" is true although nothing was staged, so a client has to look at "retryable" and "error"
    // to learn that it must ask again. A null list of protected targets is accepted as an empty
    // one.
    EXPECT_EQ (busy["ok"], juce::var (true));
    EXPECT_EQ (busy["retryable"], juce::var (true));
    EXPECT_EQ (busy["error"], ru ("Не хватает свободных слотов для подготовки следующего банка."));
    // The reply has no "pending" and no wait list, so there is nothing to finish. The error is not
    // listed because its key stands before "targets".
    EXPECT_EQ (addedKeys (busy), juce::StringArray ({ "retryable" }));

    // Protected slots stay protected on a retry.
    const auto taken = stage (R"(["rack-1"])", R"([{"slot": 0, "program": 1, "targetId": "rack-1"}])");
    EXPECT_EQ (taken["ok"], juce::var (false));
    EXPECT_EQ (taken["retryable"], juce::var (false));

    // Rack 2 does not exist here and the preset list is empty as well. The text about the unknown
    // rack shows that the protected targets are checked first.
    EXPECT_EQ (stage (R"(["rack-1", "rack-2"])", "[]")["error"], ru ("Неизвестная стойка текущей песни"));
    // An empty preset list is a fault in the request itself, which waiting cannot cure.
    EXPECT_EQ (stage ("[]", "[]")["retryable"], juce::var (false));
    EXPECT_TRUE (host.log.isEmpty());
    // A refused plan leaves the staged bank's revision alone, so a bank staged earlier would not
    // be made stale by it.
    EXPECT_EQ (host.stagedBank.stagedBankRevision, before);
}

// Walks one staged bank through its whole life: staged, finished too early, finished in time,
// refused for adoption in three ways, adopted, and then used as the loaded bank. The revisions
// noted at the start are the base for the later sums.
TEST (StageBank, StagesFinishesAndIsAdoptedOrRefused)
{
    BankHost host;
    host.loadReadyBank (R"([{"slot": 0, "program": 3, "targetId": "rack-1"}])");
    const auto loadedRevision = host.loadedBank.bankRevision;
    const auto stagedRevision = host.stagedBank.stagedBankRevision;

    // The two bank slots, 0 and 3, both go to rack 1 and take its slots A and B. A null "ccs" is
    // accepted and means no controllers, as "ccs 0" in the log shows.
    const auto stageRequest = R"({"command": "stageBank", "bankId": "next", "leaseId": "lease-1", "slots": [)"
                              R"({"slot": 0, "program": 5, "targetId": "rack-2", "ccs": [{"cc": 7, "value": 9}]},)"
                              R"( {"slot": 3, "program": 6, "targetId": "rack-2", "ccs": null}]})";
    const auto first = host.run (stageRequest);
    EXPECT_EQ (host.log, juce::StringArray ({ "pc 1 0 5 ccs 1 7=9 settle", "pc 1 1 6 ccs 0 settle" }));
    EXPECT_EQ (addedKeys (first), juce::StringArray ({ "pending", "waitSlots", "waitTimeoutMs", "waitSettleMs", "leaseId" }));
    EXPECT_EQ (line (first["waitTimeoutMs"]), "5000");
    EXPECT_EQ (first["waitSettleMs"], juce::var (0));
    // Staging has already raised the revision by one. This new value is the one that an adoption
    // has to name.
    EXPECT_EQ (first["stagedBankRevision"], juce::var ((juce::int64) stagedRevision + 1));
    EXPECT_EQ (first["stagedBankId"], "next");
    EXPECT_EQ (first["stagedBankLease"], "lease-1");
    EXPECT_EQ (first["stagedBankReady"], juce::var (false));

    // Not reported yet: the finish says so without a status text.
    const auto notYet = host.finish (first, "stageBank", true);
    EXPECT_EQ (notYet["ok"], juce::var (false));
    EXPECT_EQ (notYet["error"], ru ("Пресеты следующего банка ещё не готовы. Повторите запуск."));

    host.applyAll (first);
    const auto ready = host.finish (first, "stageBank", true);
    EXPECT_EQ (ready["ok"], juce::var (true));
    EXPECT_EQ (ready["stagedBankReady"], juce::var (true));
    // Still the two program changes from staging: neither finish left a status text, unlike the
    // finishes of loadBank.
    EXPECT_EQ (host.log.size(), 2);

    // Lease and revision are parameters so that each can be wrong while the other is right. The
    // first call below names the revision from before staging, the second a foreign lease.
    const auto adopt = [&] (const juce::String& lease, juce::int64 revision)
    {
        return host.run (R"({"command": "adoptStagedBank", "bankId": "next", "leaseId": )" + juce::JSON::toString (lease)
                         + R"(, "stagedBankRevision": )" + juce::String (revision) + "}");
    };
    const auto changedText = ru ("Следующий банк изменился перед переключением. Подготовьте его заново.");
    EXPECT_EQ (adopt ("lease-1", stagedRevision)["error"], changedText);
    EXPECT_EQ (adopt ("lease-2", stagedRevision + 1)["error"], changedText);

    // A program change that reached a staged slot since makes the staged bank stale, and it stays staged.
    const auto generationB = host.generations[1][1];
    host.apply (1, 1, generationB + 10, 6);
    EXPECT_EQ (adopt ("lease-1", stagedRevision + 1)["error"], ru ("Пресет следующего банка изменился. Подготовьте банк заново."));
    EXPECT_TRUE (host.stagedBank.stagedBankReady);
    // Restoring the report is enough for the adoption to succeed, since the refusal did not throw
    // the staged bank away.
    host.apply (1, 1, generationB, 6);

    const auto adopted = adopt ("lease-1", stagedRevision + 1);
    EXPECT_EQ (adopted["ok"], juce::var (true));
    EXPECT_EQ (adopted["bankRevision"], juce::var (loadedRevision + 1));
    // The staged revision has gone up twice, once for staging and once for adoption, while the
    // loaded one went up once. Old requests against either bank therefore no longer match.
    EXPECT_EQ (adopted["stagedBankRevision"], juce::var (stagedRevision + 2));
    EXPECT_EQ (adopted["bankId"], "next");
    EXPECT_EQ (adopted["bankLease"], "lease-1");
    EXPECT_EQ (adopted["bankReady"], juce::var (true));
    // Adoption makes the bank the loaded one but switches nothing in; a slot has to be activated
    // separately.
    EXPECT_EQ (adopted["activeBankSlot"], juce::var (-1));
    EXPECT_EQ (adopted["stagedBankId"], "");
    EXPECT_EQ (line (adopted["bankSlots"][3]), R"({"slot": 3, "ready": true, "targetId": "rack-2", "program": 6, "rack": 2, "physicalSlot": "B"})");
    // Bank slots that were not staged are empty after the adoption: the new bank replaces the old
    // one whole.
    EXPECT_FALSE (host.loadedBank.bankSlots[1].isAssigned());
    // The revision named here is the current one, so the refusal comes from there being no staged
    // bank left with that id and lease.
    EXPECT_EQ (adopt ("lease-1", stagedRevision + 2)["error"], changedText);

    // The adopted bank answers to its lease.
    EXPECT_EQ (host.run (R"({"command": "activateBankSlot", "leaseId": "lease-2", "slot": 3})")["error"],
               ru ("Не удалось включить подготовленные пресеты. Подготовьте банк заново."));
    EXPECT_EQ (host.run (R"({"command": "activateBankSlot", "leaseId": "lease-1", "slot": 3})")["activated"], juce::var (true));
}

// Both stagings use the same bank id and lease, so the revision is what tells them apart. The
// older one has even had its slots reported and still must not mark the newer one ready.
TEST (StageBank, NewerStagingOrDiscardLeavesTheOldFinishNothingToMark)
{
    BankHost host;
    const auto stage = [&] (const char* lease)
    {
        return host.run (juce::String (R"({"command": "stageBank", "bankId": "next", "leaseId": ")") + lease
                         + R"(", "slots": [{"slot": 0, "program": 5, "targetId": "rack-2"}]})");
    };

    const auto older = stage ("a");
    host.applyAll (older);
    const auto newer = stage ("a");
    // Both requests were accepted on a fresh host, and each raised the revision by one.
    EXPECT_EQ (newer["stagedBankRevision"], juce::var ((juce::int64) 2));
    EXPECT_EQ (host.finish (older, "stageBank")["error"], ru ("Следующий банк изменился. Подготовьте его заново."));
    EXPECT_FALSE (host.stagedBank.stagedBankReady);

    // A lease that does not match discards nothing; the matching one does.
    EXPECT_EQ (host.run (R"({"command": "discardStagedBank", "leaseId": "b"})")["ok"], juce::var (true));
    EXPECT_EQ (host.stagedBank.stagedBankLease, "a");
    host.run (R"({"command": "discardStagedBank", "leaseId": "a"})");
    EXPECT_EQ (host.stagedBank.stagedBankLease, "");
    // The matching discard raised the revision from 2 to 3; the one with the wrong lease did not
    // count.
    EXPECT_EQ (host.stagedBank.stagedBankRevision, 3);

    // With nothing staged the empty lease matches and the revision still grows.
    host.run (R"({"command": "discardStagedBank"})");
    EXPECT_EQ (host.stagedBank.stagedBankRevision, 4);
    EXPECT_EQ (host.finish (newer, "stageBank")["error"], ru ("Следующий банк изменился. Подготовьте его заново."));
}

//==============================================================================
namespace
{
/** Racks 0 and 1 hold plug-in P, rack 2 plug-in Q; every loaded slot is free unless a case says otherwise. */
std::vector<SlotCandidate> candidatesFor (std::initializer_list<int> unavailable = {})
{
    std::vector<SlotCandidate> list;

    // The entries run rack by rack, so the index is rack * 2 + slot: index 1 is rack 0, slot B,
    // and indexes 2 and 3 are the whole of rack 1. The unavailable list uses these indexes.
    for (int rack = 0; rack < 3; ++rack)
        for (int slot = 0; slot < 2; ++slot)
            list.push_back ({ rack, slot, rack < 2 ? "P" : "Q", true });

    for (const auto index : unavailable)
        list[(size_t) index].available = false;

    return list;
}

// Takes the place of the host's lookup, with three racks: "rack-1" to "rack-3" resolve, and
// "rack-4" is the first unknown one.
int resolveRack (const juce::String& targetId) { return parseTargetId (targetId, 3); }
}

// The planner either accepts the whole list or none of it. One bad element refuses everything,
// where loadBank skips invalid presets, and a repeated bank slot is refused where loadBank lets
// the later one win.
TEST (BankStagingPlanner, RefusalTable)
{
    struct Case { const char* name; juce::String slots; const char* error; };
    // Makes one valid preset with the wanted number of controllers, so that the limit can be tried
    // on both sides: 128 passes and 129 is refused.
    const auto controllers = [] (int count)
    {
        juce::StringArray list;
        for (int i = 0; i < count; ++i)
            list.add (R"({"cc": 1, "value": 2})");
        return R"([{"slot": 0, "program": 1, "targetId": "rack-1", "ccs": [)" + list.joinIntoString (", ") + "]}]";
    };
    const auto preset = [] (const char* fields) { return juce::String ("[") + fields + "]"; };

    // "Five" holds bare numbers but gets the text about the count, so the length is checked before
    // the elements. The value 1e1 equals ten and is still refused, because a program has to be
    // written as an integer.
    const Case cases[] = {
        { "NotAnArray", "{}", "Банк должен содержать от одного до четырёх пресетов" },
        { "Empty", "[]", "Банк должен содержать от одного до четырёх пресетов" },
        { "Five", "[1, 2, 3, 4, 5]", "Банк должен содержать от одного до четырёх пресетов" },
        { "NotAnObject", "[5]", "Некорректный пресет банка" },
        { "ArrayAsPreset", "[[0, 1]]", "Некорректный пресет банка" },
        { "ArrayAfterAPreset", preset (R"({"slot": 0, "program": 1, "targetId": "rack-1"}, [1, 2])"), "Некорректный пресет банка" },
        { "SlotWithFraction", preset (R"({"slot": 1.0, "program": 1, "targetId": "rack-1"})"), "Некорректный номер слота или программы банка" },
        { "SlotAsText", preset (R"({"slot": "1", "program": 1, "targetId": "rack-1"})"), "Некорректный номер слота или программы банка" },
        { "SlotFour", preset (R"({"slot": 4, "program": 1, "targetId": "rack-1"})"), "Некорректный номер слота или программы банка" },
        { "ProgramZero", preset (R"({"slot": 0, "program": 0, "targetId": "rack-1"})"), "Некорректный номер слота или программы банка" },
        { "ProgramPast32Bits", preset (R"({"slot": 0, "program": 4294967297, "targetId": "rack-1"})"), "Некорректный номер слота или программы банка" },
        { "ProgramWithExponent", preset (R"({"slot": 0, "program": 1e1, "targetId": "rack-1"})"), "Некорректный номер слота или программы банка" },
        { "TargetAsNumber", preset (R"({"slot": 0, "program": 1, "targetId": 1})"), "Некорректный номер слота или программы банка" },
        { "EmptyTarget", preset (R"({"slot": 0, "program": 1, "targetId": ""})"), "Некорректный номер слота или программы банка" },
        { "RepeatedSlot", preset (R"({"slot": 2, "program": 1, "targetId": "rack-1"}, {"slot": 2, "program": 2, "targetId": "rack-1"})"),
          "Некорректный номер слота или программы банка" },
        { "UnknownRack", preset (R"({"slot": 0, "program": 1, "targetId": "rack-4"})"), "Плагин банка не загружен" },
        { "ControllersAsObject", preset (R"({"slot": 0, "program": 1, "targetId": "rack-1", "ccs": {}})"), "Некорректные контроллеры банка" },
        { "ControllersAsNumber", preset (R"({"slot": 0, "program": 1, "targetId": "rack-1", "ccs": 3})"), "Некорректные контроллеры банка" },
        { "ControllerWithoutValue", preset (R"({"slot": 0, "program": 1, "targetId": "rack-1", "ccs": [{"cc": 7}]})"), "Некорректный контроллер банка" },
        { "Controller128", preset (R"({"slot": 0, "program": 1, "targetId": "rack-1", "ccs": [{"cc": 128, "value": 0}]})"), "Некорректный контроллер банка" },
        { "ControllerFraction", preset (R"({"slot": 0, "program": 1, "targetId": "rack-1", "ccs": [{"cc": 7, "value": 0.5}]})"), "Некорректный контроллер банка" },
        { "ControllerNotObject", preset (R"({"slot": 0, "program": 1, "targetId": "rack-1", "ccs": [7]})"), "Некорректный контроллер банка" },
        { "ControllerAsArray", preset (R"({"slot": 0, "program": 1, "targetId": "rack-1", "ccs": [[7, 1]]})"), "Некорректный контроллер банка" },
        { "Controllers129", controllers (129), "Слишком много контроллеров банка" },
        { "ThirdForTwoSlotsOfP", preset (R"({"slot": 0, "program": 1, "targetId": "rack-1"}, {"slot": 1, "program": 1, "targetId": "rack-1"},)"
                                         R"( {"slot": 2, "program": 1, "targetId": "rack-1"})"),
          "Не хватает свободных слотов для подготовки следующего банка." },
    };

    for (const auto& c : cases)
    {
        juce::String error = "untouched";
        // Taking out indexes 2 and 3 leaves plug-in P with just rack 0's two slots. The last case
        // therefore has no place for its third preset, although Q's two slots are free.
        const auto plan = planBankStaging (juce::JSON::parse (c.slots), candidatesFor ({ 2, 3 }), resolveRack, error);
        EXPECT_FALSE (plan.ok) << c.name;
        // Presets that were valid before the faulty one must not come back, as in the case with an
        // array after a good preset.
        EXPECT_TRUE (plan.presets.empty()) << c.name;
        EXPECT_EQ (error, ru (c.error)) << c.name;
    }

    juce::String error = "untouched";
    EXPECT_TRUE (planBankStaging (juce::JSON::parse (controllers (128)), candidatesFor(), resolveRack, error).ok);
    // On success the planner leaves the error text alone, so the caller has to go by the ok flag
    // and not by the text.
    EXPECT_EQ (error, "untouched");
}

TEST (BankStagingPlanner, AssignsOwnRackFirstThenSamePluginElsewhere)
{
    juce::String error;
    // Three presets want rack 1 (by index), which has two slots, and the bank slots come in the
    // order 3, 0, 1, 2. This shows that places are given in the order of the list and not by bank
    // slot.
    const auto plan = planBankStaging (juce::JSON::parse (R"([{"slot": 3, "program": 9, "targetId": "rack-2", "ccs": [{"cc": 0, "value": 127}]},)"
                                                          R"( {"slot": 0, "program": 8, "targetId": "rack-2"},)"
                                                          R"( {"slot": 1, "program": 7, "targetId": "rack-2"},)"
                                                          R"( {"slot": 2, "program": 6, "targetId": "rack-3"}])"),
                                       candidatesFor ({ 1 }), resolveRack, error);
    ASSERT_TRUE (plan.ok) << error;

    // Each entry reads bank slot, rack/rack slot, program, target id and number of controllers.
    // "1:0/0 7 rack-2 0" is bank slot 1 placed in rack 0, slot A, which still carries the target
    // it asked for.
    juce::StringArray placed;
    for (const auto& p : plan.presets)
        placed.add (juce::String (p.bankSlot) + ":" + juce::String (p.rack) + "/" + juce::String (p.rackSlot) + " "
                    + juce::String (p.program) + " " + p.targetId + " " + juce::String ((int) p.ccs.size()));

    // Rack 2's two slots, then rack 1's free slot A (slot B is not available); rack 3 holds another plug-in.
    EXPECT_EQ (placed, juce::StringArray ({ "3:1/0 9 rack-2 1", "0:1/1 8 rack-2 0", "1:0/0 7 rack-2 0", "2:2/0 6 rack-3 0" }));
}
}
