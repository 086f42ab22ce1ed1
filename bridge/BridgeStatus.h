#pragma once

#include "bridge/BankState.h"

#include <vector>

namespace tavolin::bridge
{
/** One rack as the status reply's "targets" shows it. */
struct TargetStatus
{
    juce::String name;      // plug-in name of slot A, empty when none
    juce::String midiPort;  // text of the rack's MIDI input chooser
    bool pluginsReady = false;
    bool active = false;
    int activeSlot = 0;     // the heard slot, 0 = A, 1 = B
    float outputGain = 0.0f;
};

/** Everything the status reply reports, gathered by the host on the message thread. */
struct BridgeStatus
{
    bool ok = true;
    juce::String error;
    juce::String instanceId;

    int reportedRack = 0;         // the rack keys "ready" to "targetId" describe
    bool rackPluginsReady = false;
    int rackActiveSlot = 0;       // the heard and the silent slot of that rack, 0 = A, 1 = B
    int rackInactiveSlot = 1;
    int programA = 0;
    int programB = 0;

    bool audioReady = false;
    double sampleRate = 0.0;
    int blockSize = 0;

    juce::String settingsSaveError;
    bool fullStatePending = false;
    bool parameterRecoveryRejected = false;

    bool audioBridgeActive = false;
    bool audioBridgePlaying = false;
    double audioBridgeFill = 0.0;
    juce::int64 audioBridgeUnderruns = 0;

    bool muteInactiveRacks = false;
    bool preserveTails = false;
    double maximumTailSeconds = 0.0;
    double crossfadeMs = 0.0;
    double bankCrossfadeMs = 0.0;

    LoadedBankState loadedBank;
    StagedBankState stagedBank;

    std::vector<TargetStatus> targets;
};

/** The rack a reply about `rack` reports: 0 for a negative rack, else at most rackCount - 1. */
int reportedRackFor (int rack, int rackCount);

/** The status reply object, keys in the protocol's fixed order. */
juce::var makeStatusReply (const BridgeStatus& status);

/** "rack-" followed by the rack number counted from 1. */
juce::String targetIdFor (int rackIndex);

/** "A" for slot 0, "B" for slot 1, as replies name slots. */
inline juce::String slotLetter (int slot) { return slot == 1 ? "B" : "A"; }

/** A Russian text for a reply or the status line, from its UTF-8 literal. */
inline juce::String ru (const char* utf8) { return juce::String::fromUTF8 (utf8); }
}
