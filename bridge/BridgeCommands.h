#pragma once

#include "bridge/BankState.h"
#include "bridge/RequestValues.h"
#include "bridge/SlotWaiter.h"

namespace tavolin::bridge
{
/** Rack index named by a target id: "" and "default" are rack 0, "rack-" n is rack n - 1 while it exists;
    anything else -1. */
int parseTargetId (const juce::String& targetId, int rackCount);

/** The file "startAudioBridge"'s path names, checked as it will be opened: an absolute path (JUCE's
    "~" forms included) to an existing regular file; File() otherwise. The channel is mapped
    read-write, so a device node, a FIFO or a folder must never reach the engine. */
juce::File usableAudioChannelFile (const juce::String& path);

/** What a status text the commands post means; the host decides how it looks. */
enum class StatusMeaning
{
    ready,
    error,
    neutral
};

/** What the command executor needs of the host. MainComponent implements it over its engine; every call
    is made on the message thread, where the bridge server hands its requests. */
class BridgeHost
{
public:
    virtual ~BridgeHost() = default;

    virtual int getRackCount() = 0;
    virtual bool hasAudioDevice() = 0;
    virtual double getCrossfadeMs() = 0;
    virtual double getBankCrossfadeMs() = 0;
    /** The rack's plug-in identifier as chosen for it (exact text), empty for none. */
    virtual juce::String getRackPluginIdentifier (int rack) = 0;
    /** The rack's plug-in is being loaded. */
    virtual bool isRackLoading (int rack) = 0;

    virtual bool isSlotLoaded (int rack, int slot) = 0;
    /** The heard slot of a rack, and the silent one where the next program is prepared. */
    virtual int getActiveSlot (int rack) = 0;
    virtual int getInactiveSlot (int rack) = 0;
    /** How long a prepared slot settles before it may be heard, in ms. */
    virtual int getSlotSettleMs() = 0;
    virtual int getActiveRack() = 0;
    virtual uint64_t getSlotGeneration (int rack, int slot) = 0;
    virtual int getSlotProgram (int rack, int slot) = 0;
    /** The newest program change the slot has accepted, applied or still on its way. */
    virtual uint64_t getSlotRequestedGeneration (int rack, int slot) = 0;
    /** settle: the slot reports the generation only after the engine's settle time of audio has run. */
    virtual uint64_t sendProgramChange (int rack, int slot, int program, const ControllerList& controllers,
                                        bool settle) = 0;
    virtual void sendControlChange (int rack, int slot, int controller, int value) = 0;
    virtual void selectSlot (int rack, int slot, double crossfadeMs) = 0;
    virtual void selectRack (int rack, double rampMs) = 0;
    virtual void setInactiveRacksMuted (bool muted) = 0;
    virtual bool areInactiveRacksMuted() = 0;
    virtual juce::String getRackPluginName (int rack) = 0;
    /** The rack's output gain as the audio thread last published it. */
    virtual float getRackOutputGain (int rack) = 0;
    virtual bool isSlotInTail (int rack, int slot) = 0;
    virtual bool connectAudioBridge (const juce::File& file, juce::String& error) = 0;
    virtual void disconnectAudioBridge() = 0;

    virtual LoadedBankState& getLoadedBank() = 0;
    virtual StagedBankState& getStagedBank() = 0;
    /** Forgets the loaded bank and the staged one. */
    virtual void clearLoadedBank() = 0;
    virtual void resetStagedBank() = 0;

    /** Posts a status text to the message thread. */
    virtual void postStatus (const juce::String& text, StatusMeaning meaning) = 0;
    /** Later, on the message thread and only while the host exists: the muting status text and a save. */
    virtual void applyMuteInactiveRacksLater (bool enabled) = 0;

    /** The status reply every reply starts with. */
    virtual juce::var buildStatusReply (bool ok, int rack, const juce::String& error) = 0;
};

/** The bridge's command executor: one request in, one reply out. Refusals are replies with "ok" false and
    a Russian "error"; nothing is thrown of its own. */
juce::var executeBridgeCommand (BridgeHost& host, const juce::var& request);

/** Reads the engine's slot generation and program through the host, for the slot waiter. */
SlotReader slotReaderFor (BridgeHost& host);
}
