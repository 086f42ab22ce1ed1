/*
 * Turns a filled BridgeStatus snapshot into the JSON object a client receives. makeStatusReply
 * writes the top-level keys first, then adds one bankSlotObject per bank slot and one targetObject
 * per rack, so nested entries come from the same snapshot as the rest. targetIdFor names racks
 * both at the top level and in the target list, which lets a client match the two. Nothing here
 * keeps state between calls.
 */
#include "bridge/BridgeStatus.h"

namespace tavolin::bridge
{
namespace
{
juce::var bankSlotObject (int index, const BankSlotRecord& record)
{
    // The object is reference-counted: the var returned at the end takes ownership, and the last
    // var holding it deletes it.
    auto* o = new juce::DynamicObject();
    o->setProperty ("slot", index);
    o->setProperty ("ready", record.isAssigned());
    o->setProperty ("targetId", record.targetId);
    o->setProperty ("program", record.program);
    // Racks are counted from 1 here and 0 means none, so a record with rack 0 is sent as 1 and one
    // with rack -1 as 0.
    o->setProperty ("rack", record.rack >= 0 ? record.rack + 1 : 0);
    // Unlike slotLetter, which gives "A" for anything but 1, this leaves the text empty when
    // rackSlot is neither 0 nor 1.
    o->setProperty ("physicalSlot", record.rackSlot == 0 ? "A" : record.rackSlot == 1 ? "B" : "");
    return juce::var (o);
}

juce::var targetObject (int index, const TargetStatus& target, bool audioReady)
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("id", targetIdFor (index));
    // The fallback text is Cyrillic, so it must go through fromUTF8; juce::String's plain char
    // constructor expects ASCII.
    o->setProperty ("name", target.name.isEmpty() ? juce::String::fromUTF8 ("Не загружен") : target.name);
    o->setProperty ("midiPort", target.midiPort);
    // Audio readiness is shared by all racks, so when audio is down every target reports "ready"
    // false while "pluginsReady" still shows the rack's own condition.
    o->setProperty ("ready", target.pluginsReady && audioReady);
    o->setProperty ("pluginsReady", target.pluginsReady);
    o->setProperty ("active", target.active);
    o->setProperty ("activeSlot", slotLetter (target.activeSlot));
    o->setProperty ("outputGain", (double) target.outputGain);
    return juce::var (o);
}
}

juce::String targetIdFor (int rackIndex) { return "rack-" + juce::String (rackIndex + 1); }

int reportedRackFor (int rack, int rackCount)
{
    // Needs a rackCount of at least 1 to give a usable index. With 3 racks, 5 becomes 2 and -1
    // becomes 0.
    return rack < 0 ? 0 : juce::jmin (rack, rackCount - 1);
}

juce::var makeStatusReply (const BridgeStatus& s)
{
    auto* o = new juce::DynamicObject();

    o->setProperty ("ok", s.ok);
    o->setProperty ("protocolVersion", 3);
    o->setProperty ("hostVersion", "0.2.19");

    juce::Array<juce::var> capabilities;
    for (auto* name : { "prepareActivate", "asyncPreparation", "multiRack", "loadedBanks", "stagedBanks",
                        "tailSpillover", "audioBridge", "audioBridgeTimeline", "parameterCheckpoints",
                        "bridgeAuthentication" })
        capabilities.add (name);

    o->setProperty ("capabilities", capabilities);
    o->setProperty ("instanceId", s.instanceId);

    // The key is left out when there is no error, so a client has to test for its presence.
    if (s.error.isNotEmpty())
        o->setProperty ("error", s.error);

    o->setProperty ("ready", s.rackPluginsReady && s.audioReady);
    o->setProperty ("pluginsReady", s.rackPluginsReady);
    o->setProperty ("settingsSaveError", s.settingsSaveError);
    o->setProperty ("fullStatePending", s.fullStatePending);
    o->setProperty ("parameterRecoveryRejected", s.parameterRecoveryRejected);
    o->setProperty ("audioReady", s.audioReady);
    o->setProperty ("sampleRate", s.sampleRate);
    o->setProperty ("blockSize", s.blockSize);
    o->setProperty ("audioBridgeActive", s.audioBridgeActive);
    o->setProperty ("audioBridgePlaying", s.audioBridgePlaying);
    o->setProperty ("audioBridgeFill", s.audioBridgeFill);
    o->setProperty ("audioBridgeUnderruns", s.audioBridgeUnderruns);
    o->setProperty ("activeSlot", slotLetter (s.rackActiveSlot));
    o->setProperty ("inactiveSlot", slotLetter (s.rackInactiveSlot));
    o->setProperty ("programA", s.programA);
    o->setProperty ("programB", s.programB);
    o->setProperty ("targetId", targetIdFor (s.reportedRack));
    o->setProperty ("muteInactiveRacks", s.muteInactiveRacks);
    o->setProperty ("preserveTails", s.preserveTails);
    o->setProperty ("maximumTailSeconds", s.maximumTailSeconds);
    o->setProperty ("crossfadeMs", s.crossfadeMs);
    o->setProperty ("bankCrossfadeMs", s.bankCrossfadeMs);

    const auto& loaded = s.loadedBank;
    const auto& staged = s.stagedBank;
    o->setProperty ("bankReady", loaded.bankReady);
    o->setProperty ("bankId", loaded.bankId);
    o->setProperty ("bankLease", loaded.bankLease);
    o->setProperty ("bankRevision", loaded.bankRevision);
    o->setProperty ("stagedBankId", staged.stagedBankId);
    o->setProperty ("stagedBankLease", staged.stagedBankLease);
    o->setProperty ("stagedBankRevision", staged.stagedBankRevision);
    o->setProperty ("stagedBankReady", staged.stagedBankReady);
    o->setProperty ("residentBankLimit", 2);
    o->setProperty ("physicalSlotLimit", 6);
    o->setProperty ("activeBankSlot", loaded.activeBankSlot);

    // Unassigned slots are listed too, with "ready" false, so an entry's position always equals
    // its "slot" number, counted from 0.
    juce::Array<juce::var> bankSlots;
    for (int i = 0; i < (int) loaded.bankSlots.size(); ++i)
        bankSlots.add (bankSlotObject (i, loaded.bankSlots[(size_t) i]));
    o->setProperty ("bankSlots", bankSlots);

    juce::Array<juce::var> targets;
    for (int i = 0; i < (int) s.targets.size(); ++i)
        targets.add (targetObject (i, s.targets[(size_t) i], s.audioReady));
    o->setProperty ("targets", targets);

    return juce::var (o);
}
}
