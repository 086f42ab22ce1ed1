/*
 * Queues MIDI for plug-in slots from the sending side and reads back the requested and applied
 * values of each slot. A request is resolved to a slot index, turned into messages outside the
 * lock, and then stored in per-slot buffers under that slot's spin lock, with midiQueued raised as
 * the signal. An epoch per slot ties a request to the instance it was meant for: resetSlotState
 * raises it under the same lock, so a sender that started earlier sees a mismatch and queues
 * nothing. A pending generation of 0 means no program change is waiting.
 */
#include "engine/DuomereAudioProcessor.h"
#include "engine/QueuedMidi.h"

#include <thread>

namespace tavolin
{
namespace
{
int clampToMidiByte (int value) noexcept
{
    return juce::jlimit (0, 127, value);
}

juce::MidiMessage controllerMessage (int controller, int value)
{
    return juce::MidiMessage::controllerEvent (1, clampToMidiByte (controller), clampToMidiByte (value));
}

/** Keeps everything but program changes: controllers queued while no program change was
    pending stay ahead of the new one instead of being lost with the replaced request. */
void removeProgramChanges (juce::MidiBuffer& midi)
{
    queuedmidi::Builder kept;

    for (const auto metadata : midi)
        if ((metadata.data[0] & 0xf0) != 0xc0)
            kept.add (metadata.data, metadata.numBytes);

    // clear() keeps the buffer's storage, which the audio thread relies on after its swaps.
    midi.clear();
    queuedmidi::append (midi, kept.events);
}
}

// Retries at once after each of the first 22 failed attempts and yields after every later one. The
// lock is not recursive: a thread that holds it and calls resetSlotState would wait forever.
void DuomereAudioProcessor::lockMidi (int slotIndex) noexcept
{
    auto& lock = midiSpinLocks[(size_t) slotIndex];

    for (int attempt = 0;; ++attempt)
    {
        // Set again on each pass, because a failed exchange writes the value it saw into expected;
        // left at 1, the next try would succeed on a held lock.
        int expected = 0;

        if (lock.compare_exchange_weak (expected, 1, std::memory_order_acquire))
            return;

        if (attempt >= 22)
            std::this_thread::yield();
    }
}

void DuomereAudioProcessor::unlockMidi (int slotIndex) noexcept
{
    midiSpinLocks[(size_t) slotIndex].store (0, std::memory_order_release);
}

std::uint64_t DuomereAudioProcessor::sendProgramChange (int rack, int slot, int program)
{
    return sendProgramChange (rack, slot, program, {}, false);
}

// Returns the new generation, or 0 when the slot does not exist or its instance changed meanwhile.
// Programs count from 1 here and from 0 in the message: 1 is sent as 0, 128 as 127, and 0 is
// clamped to 0.
std::uint64_t DuomereAudioProcessor::sendProgramChange (int rack, int slot, int program,
                                                        const std::vector<std::pair<int, int>>& controllers,
                                                        bool settle)
{
    const int s = slotIndexFor (rack, slot);

    if (s < 0)
        return 0;

    const auto epoch = instanceEpochs[(size_t) s].load();
    const auto generation = nextGeneration.fetch_add (1);

    // Built before the spin lock so that the audio thread's single attempt rarely fails.
    const juce::MidiBuffer programMidi (juce::MidiMessage::programChange (1, juce::jlimit (0, 127, program - 1)));
    queuedmidi::Builder controllerMidi;

    for (const auto& [controller, value] : controllers)
        controllerMidi.add (controllerMessage (controller, value));

    lockMidi (s);

    if (instanceEpochs[(size_t) s].load() != epoch)
    {
        unlockMidi (s);
        return 0;
    }

    // A newer request replaces one still waiting. With controller 7, program 5, controller 11 and
    // program 9 sent in turn and nothing consumed, queuedMidi ends as controller 7 then program
    // byte 8, while controller 11 goes with the program it followed.
    removeProgramChanges (queuedMidi[(size_t) s]);
    queuedmidi::append (queuedMidi[(size_t) s], programMidi);
    queuedControllers[(size_t) s].clear();
    queuedmidi::append (queuedControllers[(size_t) s], controllerMidi.events);
    pendingGenerations[(size_t) s] = generation;
    settleAfterChange[(size_t) s] = settle;
    pendingPrograms[(size_t) s] = juce::jlimit (1, numPrograms, program);
    requestedGenerations[(size_t) s].store (generation);
    // Relaxed is enough because the flag carries no ordering; releasing the spin lock publishes
    // the buffers.
    midiQueued[(size_t) s].store (true, std::memory_order_relaxed);

    unlockMidi (s);
    return generation;
}

void DuomereAudioProcessor::sendControlChange (int rack, int slot, int controller, int value)
{
    const int s = slotIndexFor (rack, slot);

    if (s < 0)
        return;

    const auto epoch = instanceEpochs[(size_t) s].load();
    const juce::MidiBuffer message (controllerMessage (controller, value));

    lockMidi (s);

    if (instanceEpochs[(size_t) s].load() == epoch)
    {
        // While a program change is pending, controllers collect separately, so they stay apart
        // from those that must precede it.
        auto& queue = pendingGenerations[(size_t) s] != 0 ? queuedControllers[(size_t) s] : queuedMidi[(size_t) s];
        queuedmidi::append (queue, message);
        midiQueued[(size_t) s].store (true, std::memory_order_relaxed);
    }

    unlockMidi (s);
}

std::uint64_t DuomereAudioProcessor::getSlotGeneration (int rack, int slot) const noexcept
{
    const int s = slotIndexFor (rack, slot);
    return s >= 0 ? appliedGenerations[(size_t) s].load() : 0;
}

// Changes as soon as a request is queued, whereas the applied generation is not touched by
// sendProgramChange.
std::uint64_t DuomereAudioProcessor::getSlotRequestedGeneration (int rack, int slot) const noexcept
{
    const int s = slotIndexFor (rack, slot);
    return s >= 0 ? requestedGenerations[(size_t) s].load() : 0;
}

double DuomereAudioProcessor::getSlotCrossfadeHoldMs (int rack, int slot) const noexcept
{
    const int s = slotIndexFor (rack, slot);
    return s >= 0 ? crossfadeHoldMs[(size_t) s].load() : 0.0;
}

int DuomereAudioProcessor::getSlotProgram (int rack, int slot) const noexcept
{
    const int s = slotIndexFor (rack, slot);
    return s >= 0 ? appliedPrograms[(size_t) s].load() : 0;
}

void DuomereAudioProcessor::resetSlotState (int s)
{
    if (s < 0 || s >= numSlots)
        return;

    lockMidi (s);
    // Raised inside the lock, so a sender either queued before this point and is cleared below, or
    // compares afterwards and gives up.
    instanceEpochs[(size_t) s].fetch_add (1);
    queuedMidi[(size_t) s].clear();
    queuedControllers[(size_t) s].clear();
    midiQueued[(size_t) s].store (false, std::memory_order_relaxed);
    heldControllers[(size_t) s].clear();
    outgoingMidi[(size_t) s].clear();
    outgoingReadBytes[(size_t) s] = 0;
    chunkMidi[(size_t) s].clear();
    pendingGenerations[(size_t) s] = 0;
    settleAfterChange[(size_t) s] = false;
    settleCountdowns[(size_t) s] = 0;
    pendingPrograms[(size_t) s] = 0;
    inFlightGenerations[(size_t) s] = 0;
    inFlightPrograms[(size_t) s] = 0;
    appliedPrograms[(size_t) s].store (0);
    appliedGenerations[(size_t) s].store (0);
    requestedGenerations[(size_t) s].store (0);
    slotPresetGains[(size_t) s].setCurrentAndTargetValue (1.0f);
    unlockMidi (s);
}
}
