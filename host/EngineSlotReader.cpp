/*
 * Wraps one engine's slot getters as callbacks for the bridge.
 */
#include "host/EngineSlotReader.h"

namespace tavolin
{
bridge::SlotReader engineSlotReader (const DuomereAudioProcessor& engine)
{
    bridge::SlotReader reader;
    // Keeps only a reference, so the engine must outlive every copy of the reader.
    reader.generation = [&engine] (int rack, int slot) { return engine.getSlotGeneration (rack, slot); };
    reader.program = [&engine] (int rack, int slot) { return engine.getSlotProgram (rack, slot); };
    reader.settleMs = DuomereAudioProcessor::slotSettleMs;
    // Asked anew at each call, unlike the settle time copied above.
    reader.crossfadeHoldMs = [&engine] (int rack, int slot) { return engine.getSlotCrossfadeHoldMs (rack, slot); };
    return reader;
}
}
