#pragma once

#include "bridge/SlotWaiter.h"
#include "engine/DuomereAudioProcessor.h"

namespace tavolin
{
/** What the bridge's slot waiter reads of the engine: only its per-slot atomics, so that it may run
    on a bridge thread, off the message thread. Reads the engine for as long as the reader is used. */
bridge::SlotReader engineSlotReader (const DuomereAudioProcessor& engine);
}
