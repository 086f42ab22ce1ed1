/*
 * Test double for the host side of the bridge: run parses a JSON command and passes it with this
 * object to the executor, which reads rack state from plain fields and acts through the overrides.
 * Slot and rack switches, program and controller changes, channel calls and status texts are
 * appended to log in call order. A program change is only recorded as requested; the slot keeps
 * its old generation and program until apply is called.
 */
#pragma once

#include "bridge/BridgeCommands.h"
#include "bridge/BridgeStatus.h"

namespace tavolin::bridge
{
/** A host with racks of two slots whose program changes apply at once; records what the executor did. */
struct FakeHost : BridgeHost
{
    /* Keep this at 3 or less: the per-rack arrays have three rows, and several getters index them
       directly. */
    int rackCount = 2;
    bool device = true;
    bool loaded[3][2] { { true, true }, { true, true }, { false, false } };
    /* True when slot 1 is the rack's active one; both slot getters derive from this, so they never
       name the same slot. */
    bool slotB[3] {};
    int activeRack = 0;
    uint64_t generations[3][2] {};
    uint64_t requested[3][2] {};
    int programs[3][2] {};
    /* Starts at 1 because 0 is what a slot without any change, or one out of range, reports. */
    uint64_t nextGeneration = 1;
    bool muted = false;
    juce::String identifiers[3] { "/vst3/Gain.vst3", "/vst3/Gain.vst3", "" };
    bool loading[3] {};
    float outputGains[3] { 1.0f, 0.0f, 0.0f };
    bool inTail[3][2] {};
    juce::StringArray log;
    LoadedBankState loadedBank;
    StagedBankState stagedBank;

    int getRackCount() override { return rackCount; }
    bool hasAudioDevice() override { return device; }
    double getCrossfadeMs() override { return 60.0; }
    double getBankCrossfadeMs() override { return 6.0; }
    juce::String getRackPluginIdentifier (int r) override { return identifiers[r]; }
    bool isRackLoading (int r) override { return loading[r]; }
    bool isSlotLoaded (int r, int s) override { return loaded[r][s]; }
    int getActiveSlot (int r) override { return slotB[r] ? 1 : 0; }
    int getInactiveSlot (int r) override { return slotB[r] ? 0 : 1; }
    int getSlotSettleMs() override { return 250; }
    int getActiveRack() override { return activeRack; }
    uint64_t getSlotGeneration (int r, int s) override { return r >= 0 && r < 3 && s >= 0 && s < 2 ? generations[r][s] : 0; }
    int getSlotProgram (int r, int s) override { return r >= 0 && r < 3 && s >= 0 && s < 2 ? programs[r][s] : 0; }

    /* The larger of the two, so the request never lags behind what was applied: after sending
       generation 1 it gives 1 while getSlotGeneration still gives 0, and after a direct apply of
       generation 7 it gives 7. */
    uint64_t getSlotRequestedGeneration (int r, int s) override
    {
        return r >= 0 && r < 3 && s >= 0 && s < 2 ? std::max (requested[r][s], generations[r][s]) : 0;
    }

    /* Program 5 for rack 0, slot 1 with controller 7 at 0 and settling is logged as "pc 0 1 5 ccs
       1 7=0 settle". An out-of-range slot is logged and uses up a generation too, but no request
       is stored for it. */
    uint64_t sendProgramChange (int r, int s, int program, const ControllerList& ccs, bool settle) override
    {
        juce::String controllers;
        for (const auto& [cc, value] : ccs)
            controllers << " " << cc << "=" << value;

        log.add ("pc " + juce::String (r) + " " + juce::String (s) + " " + juce::String (program) + " ccs "
                 + juce::String ((int) ccs.size()) + controllers + (settle ? " settle" : ""));

        if (r >= 0 && r < 3 && s >= 0 && s < 2)
            requested[r][s] = nextGeneration;

        return nextGeneration++;
    }

    /* Completes a change by hand, with whatever generation is passed, so the time between request
       and arrival can be held open. */
    void apply (int r, int s, uint64_t g, int program) { generations[r][s] = g; programs[r][s] = program; }

    void sendControlChange (int r, int s, int cc, int v) override
    {
        log.add ("cc " + juce::String (r) + " " + juce::String (s) + " " + juce::String (cc) + "=" + juce::String (v));
    }

    /* Selecting a slot also makes its rack the active one, while selectRack leaves the slots as
       they are. */
    void selectSlot (int r, int s, double ms) override
    {
        log.add ("select " + juce::String (r) + " " + juce::String (s) + " " + juce::String (ms));
        slotB[r] = s == 1;
        activeRack = r;
    }

    void selectRack (int r, double ms) override
    {
        log.add ("rack " + juce::String (r) + " " + juce::String (ms));
        activeRack = r;
    }

    void setInactiveRacksMuted (bool m) override { muted = m; }
    bool areInactiveRacksMuted() override { return muted; }
    /* Judged by slot 0 alone and numbered from 1: rack 0 is "Gain1", and the unloaded third rack
       has an empty name. */
    juce::String getRackPluginName (int r) override { return loaded[r][0] ? "Gain" + juce::String (r + 1) : juce::String(); }
    float getRackOutputGain (int r) override { return outputGains[r]; }
    bool isSlotInTail (int r, int s) override { return inTail[r][s]; }
    /* Refuses each connection with a fixed error, so callers take their failure path after the
       attempt is logged. */
    bool connectAudioBridge (const juce::File& f, juce::String& error) override
    {
        log.add ("connect " + f.getFullPathName());
        error = "engine refused";
        return false;
    }
    void disconnectAudioBridge() override { log.add ("disconnect"); }
    LoadedBankState& getLoadedBank() override { return loadedBank; }
    StagedBankState& getStagedBank() override { return stagedBank; }
    /* The bridge:: prefix is needed because this member hides the free function of the same name. */
    void clearLoadedBank() override { bridge::clearLoadedBank (loadedBank, stagedBank); }
    void resetStagedBank() override { bridge::resetStagedBank (stagedBank); }
    void postStatus (const juce::String& text, StatusMeaning meaning) override
    {
        log.add ("status " + text + " " + (meaning == StatusMeaning::ready ? "ready" : meaning == StatusMeaning::error ? "error" : "neutral"));
    }
    /* Only logged; muted stays unchanged, which keeps the deferred step distinguishable from
       setInactiveRacksMuted. */
    void applyMuteInactiveRacksLater (bool enabled) override { log.add (enabled ? "later on" : "later off"); }

    /* Fills in just the result, the rack and the two banks; other status fields keep their
       BridgeStatus defaults, whatever the fields here say. */
    juce::var buildStatusReply (bool ok, int rack, const juce::String& error) override
    {
        BridgeStatus s;
        s.ok = ok;
        s.error = error;
        s.reportedRack = reportedRackFor (rack, rackCount);
        s.loadedBank = loadedBank;
        s.stagedBank = stagedBank;
        return makeStatusReply (s);
    }

    juce::var run (const juce::String& json) { return executeBridgeCommand (*this, juce::JSON::parse (json)); }
};
}
