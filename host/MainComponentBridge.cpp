/*
 * Connects bridge requests to the running host. A request is executed against a short-lived
 * adapter that exposes the engine and MainComponent's fields, and the status reply is put together
 * by copying the same state into a plain struct that the bridge code turns into a reply. Both
 * paths read controls and ordinary fields, so they belong on the message thread. Waiting for slots
 * is the exception: it runs on a bridge thread and sees the engine alone. The loaded and staged
 * bank records stay in MainComponent and are handed out by reference, so commands edit them in
 * place.
 */
#include "host/MainComponent.h"
#include "host/EngineSlotReader.h"

#include "bridge/BridgeCommands.h"
#include "bridge/BridgeStatus.h"
#include "bridge/SlotWaiter.h"

// Bridge commands, status reply, slot waiter and bank state.

namespace tavolin
{
/** The command executor's view of the host: MainComponent's engine, device, banks and status line.
    Used on the message thread only, where the bridge server hands its requests. */
class MainComponent::BridgeCommandHost final : public bridge::BridgeHost
{
public:
    explicit BridgeCommandHost (MainComponent& ownerIn) : owner (ownerIn) {}

    int getRackCount() override { return owner.rackCount; }
    bool hasAudioDevice() override { return owner.isAudioReady(); }
    double getCrossfadeMs() override { return owner.crossfadeMs.load(); }
    double getBankCrossfadeMs() override { return owner.bankCrossfadeMs.load(); }

    juce::String getRackPluginIdentifier (int rack) override
    {
        // Bounded by numRacks, not rackCount, so a rack below numRacks that is not in use still
        // gives its stored identifier. An index outside the array gives an empty string.
        return rack >= 0 && rack < MainComponent::numRacks ? owner.rackPluginIdentifiers[rack] : juce::String();
    }

    // The range test has to come first: && then stops before the array is indexed, and an invalid
    // rack counts as not loading.
    bool isRackLoading (int rack) override { return rack >= 0 && rack < MainComponent::numRacks && owner.rackLoading[rack]; }

    bool isSlotLoaded (int rack, int slot) override { return owner.engine.isSlotLoaded (rack, slot); }
    int getActiveSlot (int rack) override { return owner.engine.getActiveSlot (rack); }
    int getInactiveSlot (int rack) override { return owner.engine.getInactiveSlot (rack); }
    // Rounded to the nearest whole millisecond, as the interface takes an int: 20.4 would be given
    // as 20.
    int getSlotSettleMs() override { return juce::roundToInt (DuomereAudioProcessor::slotSettleMs); }
    int getActiveRack() override { return owner.engine.getActiveRack(); }
    uint64_t getSlotGeneration (int rack, int slot) override { return owner.engine.getSlotGeneration (rack, slot); }
    int getSlotProgram (int rack, int slot) override { return owner.engine.getSlotProgram (rack, slot); }
    uint64_t getSlotRequestedGeneration (int rack, int slot) override { return owner.engine.getSlotRequestedGeneration (rack, slot); }

    uint64_t sendProgramChange (int rack, int slot, int program, const bridge::ControllerList& controllers,
                                bool settle) override
    {
        return owner.engine.sendProgramChange (rack, slot, program, controllers, settle);
    }

    void sendControlChange (int rack, int slot, int controller, int value) override
    {
        owner.engine.sendControlChange (rack, slot, controller, value);
    }

    // The fade length is the caller's. The stored crossfadeMs is not applied here, so a command
    // that wants it must ask getCrossfadeMs and pass it in.
    void selectSlot (int rack, int slot, double ms) override { owner.engine.selectSlot (rack, slot, ms); }
    void selectRack (int rack, double ms) override { owner.engine.selectRack (rack, ms); }
    void setInactiveRacksMuted (bool muted) override { owner.engine.setInactiveRacksMuted (muted); }
    bool areInactiveRacksMuted() override { return owner.engine.areInactiveRacksMuted(); }
    juce::String getRackPluginName (int rack) override { return owner.engine.getRackPluginName (rack); }
    float getRackOutputGain (int rack) override { return owner.engine.getRackOutputGain (rack); }
    bool isSlotInTail (int rack, int slot) override { return owner.engine.isSlotInTail (rack, slot); }

    bool connectAudioBridge (const juce::File& file, juce::String& error) override
    {
        return owner.engine.connectAudioBridge (file, error);
    }

    void disconnectAudioBridge() override { owner.engine.disconnectAudioBridge(); }

    // A reference to the owner's record and not a copy: what the executor writes here shows up in
    // the next status reply.
    LoadedBankState& getLoadedBank() override { return owner.loadedBank; }
    StagedBankState& getStagedBank() override { return owner.stagedBank; }
    void clearLoadedBank() override { owner.clearLoadedBank(); }
    void resetStagedBank() override { owner.resetStagedBank(); }

    void postStatus (const juce::String& text, bridge::StatusMeaning meaning) override
    {
        // The two enums are separate types, so each value is mapped by hand. Whatever is neither
        // ready nor error becomes neutral, including a value added to the bridge's enum later.
        owner.postStatus (text, meaning == bridge::StatusMeaning::ready   ? StatusMeaning::ready
                                : meaning == bridge::StatusMeaning::error ? StatusMeaning::error
                                                                          : StatusMeaning::neutral);
    }

    // Defers only the status text and the saving of settings. The engine's mute flag is not
    // touched here; that is the job of setInactiveRacksMuted.
    void applyMuteInactiveRacksLater (bool enabled) override
    {
        // The callback runs after the request has returned, when this adapter is gone, so it
        // captures a safe pointer to the component and never the adapter itself.
        juce::Component::SafePointer<MainComponent> safeOwner (&owner);

        juce::MessageManager::callAsync ([safeOwner, enabled]
        {
            // Null when the window was destroyed before the message arrived; then nothing is shown
            // or saved.
            if (auto* host = safeOwner.getComponent())
            {
                if (enabled)
                    host->showStatus (juce::String::fromUTF8 ("Звук только у активного плагина"),
                                      StatusMeaning::ready);
                else
                    host->showStatus (juce::String::fromUTF8 ("Звук всех загруженных плагинов включён"),
                                      StatusMeaning::warning);

                host->saveSettings (false);
            }
        });
    }

    juce::var buildStatusReply (bool ok, int rack, const juce::String& error) override
    {
        return owner.buildStatusReply (ok, rack, error);
    }

private:
    // Not owned. The adapter lives on the stack of handleBridgeRequest, a member of the same
    // component, so the reference outlasts it.
    MainComponent& owner;
};

juce::var MainComponent::handleBridgeRequest (const juce::var& request)
{
    BridgeCommandHost host (*this);
    return bridge::executeBridgeCommand (host, request);
}

// Takes an earlier reply instead of a request and makes no BridgeCommandHost, because that adapter
// reaches arrays and controls that only the message thread may use.
bool MainComponent::waitForSlots (const juce::var& firstReply, const std::function<bool()>& shouldStop)
{
    // Only the engine's per-slot atomics are read here: this runs on a bridge thread.
    return bridge::waitForSlots (firstReply, shouldStop, engineSlotReader (engine));
}

// The getters are asked one after another with no lock held here, so the reply is a series of
// readings and not one frozen moment.
juce::var MainComponent::buildStatusReply (bool ok, int rack, const juce::String& error)
{
    bridge::BridgeStatus s;
    s.ok = ok;
    s.error = error;
    s.instanceId = instanceId;

    const auto r = bridge::reportedRackFor (rack, rackCount);
    s.reportedRack = r;

    // Without a valid rack, the rack fields keep the defaults of BridgeStatus.
    if (r >= 0 && r < numRacks)
    {
        // A rack is ready only when both of its slots are loaded; one of two is not enough.
        s.rackPluginsReady = engine.isSlotLoaded (r, 0) && engine.isSlotLoaded (r, 1);
        s.rackActiveSlot = engine.getActiveSlot (r);
        s.rackInactiveSlot = engine.getInactiveSlot (r);
        s.programA = engine.getSlotProgram (r, 0);
        s.programB = engine.getSlotProgram (r, 1);
    }

    // With no open device, the readiness, sample rate and block size keep their defaults.
    if (auto* device = getOpenAudioDevice())
    {
        s.audioReady = isAudioReady();
        s.sampleRate = device->getCurrentSampleRate();
        s.blockSize = device->getCurrentBufferSizeSamples();
    }

    s.settingsSaveError = settingsSaveError;

    // Goes through all numRacks places, not just the rackCount in use, so a journal held by any
    // rack counts.
    for (int rackIndex = 0; rackIndex < numRacks; ++rackIndex)
    {
        for (int slot = 0; slot < 2; ++slot)
        {
            if (const auto journal = engine.getSlotJournal (rackIndex, slot))
            {
                // Each flag is ORed with its earlier value: one slot is enough to set it for the
                // whole reply, and later slots cannot clear it.
                s.fullStatePending = s.fullStatePending || journal->isFullStatePending();
                s.parameterRecoveryRejected = s.parameterRecoveryRejected || journal->isParameterRecoveryRejected();
            }
        }
    }

    s.audioBridgeActive = engine.isAudioBridgeActive();
    s.audioBridgePlaying = engine.isAudioBridgePlaying();
    s.audioBridgeFill = engine.getAudioBridgeFill();
    // juce::var has a signed 64-bit integer type but no unsigned one.
    s.audioBridgeUnderruns = (juce::int64) engine.getAudioBridgeUnderruns();

    s.muteInactiveRacks = engine.areInactiveRacksMuted();
    s.preserveTails = engine.getPreserveTails();
    s.maximumTailSeconds = engine.getMaxTailSeconds();
    s.crossfadeMs = crossfadeMs.load();
    s.bankCrossfadeMs = bankCrossfadeMs.load();
    s.loadedBank = loadedBank;
    s.stagedBank = stagedBank;

    // No rack is skipped, even one without a row, so a target's position in the list is its rack
    // index.
    for (int rackIndex = 0; rackIndex < juce::jmin (rackCount, (int) numRacks); ++rackIndex)
    {
        bridge::TargetStatus target;
        target.name = engine.getRackPluginName (rackIndex);
        // The text shown in the box, not the stored device identifier. Reading a control is one
        // reason this method must stay on the message thread.
        target.midiPort = rackRows[(size_t) rackIndex] != nullptr ? rackRows[(size_t) rackIndex]->midiInputBox.getText()
                                                                  : juce::String();
        target.pluginsReady = engine.isSlotLoaded (rackIndex, 0) && engine.isSlotLoaded (rackIndex, 1);
        target.active = rackIndex == engine.getActiveRack();
        target.activeSlot = engine.getActiveSlot (rackIndex);
        target.outputGain = engine.getRackOutputGain (rackIndex);
        s.targets.push_back (target);
    }

    return bridge::makeStatusReply (s);
}

void MainComponent::clearLoadedBank()
{
    // The namespace is required: inside this method the bare name would find the member itself.
    bridge::clearLoadedBank (loadedBank, stagedBank);
}

void MainComponent::resetStagedBank()
{
    bridge::resetStagedBank (stagedBank);
}
}
