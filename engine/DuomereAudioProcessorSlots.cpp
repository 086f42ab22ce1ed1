/*
 * Moves plug-in instances into and out of slots and keeps each slot's name, loaded flag and
 * parameter journal in step with them. A new instance is prepared and restored before the slot
 * gate is taken, so the gate covers little more than the exchange and the reset of MIDI state.
 * Locks nest in one order: processLock, then the slot gate, then stateLock or the MIDI spin lock.
 * An outgoing journal is detached while its instance still exists, since getSlotJournal hands out
 * shared ownership and a journal may outlive its slot.
 */
#include "engine/DuomereAudioProcessor.h"

namespace tavolin
{
// A null instance empties the slot through the same path, leaving an empty name and no journal.
// Restoring goes from coarse to fine: the saved state first, then the parameter snapshot, which
// would otherwise be overwritten by the state.
void DuomereAudioProcessor::installSlotInstance (int rack, int slot, std::unique_ptr<juce::AudioPluginInstance> instance,
                                                 const juce::MemoryBlock* savedState, const juce::var& parameterSnapshot,
                                                 const juce::String& pluginIdentifier, juce::MemoryBlock* restoredStateOut)
{
    const int s = slotIndexFor (rack, slot);

    if (s < 0)
        return; // the instance is deleted on the way out

    const juce::ScopedLock process (processLock);
    const bool prepared = enginePrepared.load();
    std::shared_ptr<PluginParameterJournal> journal;
    juce::String name;

    if (instance != nullptr)
    {
        if (prepared)
            preparePluginForEngine (*instance);

        if (savedState != nullptr && savedState->getSize() > 0)
            instance->setStateInformation (savedState->getData(), (int) savedState->getSize());

        bool rejected = false;

        if (! parameterSnapshot.isVoid())
            rejected = ! PluginParameterJournal::applySnapshot (*instance, parameterSnapshot, pluginIdentifier);

        // Read back after both restore steps, so the caller receives a state that already includes
        // the snapshot's values.
        if (restoredStateOut != nullptr)
            instance->getStateInformation (*restoredStateOut);

        // The snapshot's pending mark is carried over only when the caller did not just receive
        // the complete state.
        const bool fullStatePending = restoredStateOut == nullptr
                                   && parameterSnapshot.isObject()
                                   && (bool) parameterSnapshot.getProperty ("fullStatePending", false);

        // Built after the restore, so it starts from the restored values and does not count the
        // restore's own notifications as changes. A rejected snapshot is passed on and keeps the
        // journal from producing snapshots until it is resynchronised.
        journal = std::make_shared<PluginParameterJournal> (*instance, pluginIdentifier, fullStatePending, rejected);
        name = instance->getName();
    }

    // Declared outside the gate's scope so that the old plug-in is released and destroyed after
    // the gate has opened.
    std::unique_ptr<juce::AudioPluginInstance> oldInstance;

    {
        const ScopedSlotLock gate (slotGates[(size_t) s]);
        oldInstance = std::move (instances[(size_t) s]);
        instances[(size_t) s] = std::move (instance);
        slotLoaded[(size_t) s].store (instances[(size_t) s] != nullptr);
        configureSlotChannels (s);

        {
            const juce::ScopedLock state (stateLock);
            slotNames[(size_t) s] = name;
            std::swap (journals[(size_t) s], journal); // the old journal is now in `journal`
        }

        // Done before the gate opens, so MIDI queued for the old instance is gone by the time the
        // new one can be reached through it.
        resetSlotState (s);
    }

    if (journal != nullptr)
        journal->detach();

    if (oldInstance != nullptr && prepared)
        oldInstance->releaseResources();

    journal.reset();
    oldInstance.reset();
}

// Returns true only if the plug-in wrote a non-empty state. For an empty slot stateOut keeps its
// previous contents.
bool DuomereAudioProcessor::unloadSlot (int rack, int slot, juce::MemoryBlock& stateOut)
{
    const int s = slotIndexFor (rack, slot);

    if (s < 0)
        return false;

    const juce::ScopedLock process (processLock);
    // The instance leaves the slot first, so its state is read without holding the gate.
    auto [instance, journal] = takeSlot (s, true);

    bool wroteState = false;

    if (instance != nullptr)
    {
        stateOut.reset();
        instance->getStateInformation (stateOut);

        if (enginePrepared.load())
            instance->releaseResources();

        wroteState = stateOut.getSize() > 0;
    }

    journal.reset();
    instance.reset();
    return wroteState;
}

// The gate stays held while the callback runs, which keeps the instance from being swapped out
// under it. An empty slot skips the callback without telling the caller.
void DuomereAudioProcessor::withSlotInstance (int rack, int slot, const std::function<void (juce::AudioPluginInstance&)>& fn)
{
    const int s = slotIndexFor (rack, slot);

    if (s < 0)
        return;

    const ScopedSlotLock gate (slotGates[(size_t) s]);

    if (auto* instance = instances[(size_t) s].get())
        fn (*instance);
}

bool DuomereAudioProcessor::captureSlotState (int rack, int slot, juce::MemoryBlock& stateOut)
{
    const int s = slotIndexFor (rack, slot);

    if (s < 0)
        return false;

    const ScopedSlotLock gate (slotGates[(size_t) s]);
    auto* instance = instances[(size_t) s].get();

    if (instance == nullptr)
        return false;

    stateOut.reset();
    instance->getStateInformation (stateOut);

    if (stateOut.getSize() == 0)
        return false;

    std::shared_ptr<PluginParameterJournal> journal;

    {
        const juce::ScopedLock state (stateLock);
        journal = journals[(size_t) s];
    }

    // The complete state has just been captured, so the journal can drop its pending mark. If the
    // parameter list no longer matches, for example after a count change from 10 to 12, a fresh
    // journal under the same identifier takes over.
    if (journal != nullptr && ! journal->resynchronise (*instance))
    {
        auto fresh = std::make_shared<PluginParameterJournal> (*instance, journal->getPluginIdentifier(), false, false);

        {
            const juce::ScopedLock state (stateLock);
            journals[(size_t) s] = std::move (fresh);
        }

        journal->detach();
    }

    return true;
}

// Slot 0 gives the rack its name; an invalid rack or an empty name falls back to the label for
// "not loaded".
juce::String DuomereAudioProcessor::getRackPluginName (int rack) const
{
    const int s = slotIndexFor (rack, 0);

    if (s >= 0)
    {
        const juce::ScopedLock state (stateLock);

        if (slotNames[(size_t) s].isNotEmpty())
            return slotNames[(size_t) s];
    }

    return juce::String::fromUTF8 ("Не загружен");
}

bool DuomereAudioProcessor::isSlotLoaded (int rack, int slot) const noexcept
{
    const int s = slotIndexFor (rack, slot);
    return s >= 0 && slotLoaded[(size_t) s].load();
}

std::shared_ptr<PluginParameterJournal> DuomereAudioProcessor::getSlotJournal (int rack, int slot) const
{
    const int s = slotIndexFor (rack, slot);

    if (s < 0)
        return {};

    const juce::ScopedLock state (stateLock);
    return journals[(size_t) s];
}

SlotGate* DuomereAudioProcessor::getSlotGate (int rack, int slot) noexcept
{
    const int s = slotIndexFor (rack, slot);
    return s >= 0 ? &slotGates[(size_t) s] : nullptr;
}

// Transfers ownership of the instance and its detached journal to the caller, who must still call
// releaseResources if the engine is prepared. The index is not checked here.
DuomereAudioProcessor::TakenSlot DuomereAudioProcessor::takeSlot (int s, bool resetState)
{
    TakenSlot taken;

    {
        const ScopedSlotLock gate (slotGates[(size_t) s]);
        taken.instance = std::move (instances[(size_t) s]);
        slotLoaded[(size_t) s].store (false);

        {
            const juce::ScopedLock state (stateLock);
            slotNames[(size_t) s] = {};
            taken.journal = std::move (journals[(size_t) s]);
        }

        if (resetState)
            resetSlotState (s);
    }

    if (taken.journal != nullptr)
        taken.journal->detach();

    return taken;
}
}
