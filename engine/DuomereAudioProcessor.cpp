/*
 * Builds the engine's initial state, prepares and releases its buffers and plug-ins, and takes in
 * settings and selections. prepareToPlay stores the rate and block size first, because preparing
 * the plug-ins and laying out their channels read both back. Preparing, releasing and destruction
 * hold the process lock and take slot gates inside it. The setters instead bring their values into
 * range and leave them in atomics, from which the audio thread picks them up.
 */
#include "engine/DuomereAudioProcessor.h"
#include "engine/QueuedMidi.h"

namespace tavolin
{
namespace
{
float decibelsToGain (float dB) noexcept
{
    // 0 dB gives 1, -6 dB about 0.5 and +6 dB about 2.
    return std::pow (10.0f, dB / 20.0f);
}
}

DuomereAudioProcessor::DuomereAudioProcessor()
    : DuomereAudioProcessor (platform::systemAudioThreadScheduling())
{
}

DuomereAudioProcessor::DuomereAudioProcessor (std::shared_ptr<platform::AudioThreadScheduling> schedulingToUse)
    : juce::AudioProcessor (BusesProperties().withInput ("Guitar input", juce::AudioChannelSet::stereo(), true)
                                             .withOutput ("Main output", juce::AudioChannelSet::stereo(), true)),
      scheduling (std::move (schedulingToUse))
{
    for (int s = 0; s < numSlots; ++s)
    {
        slotGates[(size_t) s].row = &gateRow;
        slotGates[(size_t) s].bit = 1u << s;
    }

    // The index is 6, so this gate gets bit value 64, just above the slots' mask of 63.
    bridgeGate.row = &gateRow;
    bridgeGate.bit = 1u << bridgeGateIndex;

    for (int s = 0; s < numSlots; ++s)
    {
        slotPresetGains[(size_t) s].setCurrentAndTargetValue (1.0f);
        // Even indices are the A slots. They start at full gain because the crossfade targets
        // start at 0, which selects A in each rack.
        const bool isSlotA = (s % 2) == 0;
        slotGains[(size_t) s].setImmediate (isSlotA ? 1.0f : 0.0f);
        slotSoundStates[(size_t) s] = isSlotA ? Active : Idle;
    }

    // Rack 0 alone starts audible, in step with activeRack 0 and inactive racks muted. Ramp
    // lengths start at one sample, the same minimum samplesForMs keeps.
    for (int r = 0; r < numRacks; ++r)
    {
        crossfadeSamples[(size_t) r].store (1);
        rackInputGains[(size_t) r].setImmediate (r == 0 ? 1.0f : 0.0f);
        rackOutputGains[(size_t) r].setImmediate (r == 0 ? 1.0f : 0.0f);
        rackSoundStates[(size_t) r] = r == 0 ? Active : Idle;

        for (auto& gain : rackPresetGains[(size_t) r])
            gain.store (1.0f);
    }

    // Sized for the default block until prepareToPlay sizes them for the device.
    for (auto& buffer : slotBuffers)
        buffer.setSize (2, currentBlockSize.load());

    for (auto& buffer : rackBuffers)
        buffer.setSize (2, currentBlockSize.load());

    crossfadeGains.setSize (numSlots, currentBlockSize.load());
    rampGains.setSize (numSlots + numRacks, currentBlockSize.load());
    guitarBuffer.setSize (1, currentBlockSize.load());
    trigPositions.fill (std::numeric_limits<float>::quiet_NaN()); // computed on first use

    // Must follow the sizing of the slot buffers, whose channel pointers it takes.
    for (int s = 0; s < numSlots; ++s)
        configureSlotChannels (s);
    watchHoldSamples = watchSamplesLeft = 2 * 44100;
}

DuomereAudioProcessor::~DuomereAudioProcessor()
{
    // Releases the plug-ins while they still sit in their slots; the loop below empties those.
    releaseResources();
    disconnectAudioBridge();

    // A journal may outlive the engine in another holder's copy; it must stop listening before
    // its plug-in goes, or the plug-in's last notifications would reach a dangling listener list.
    const juce::ScopedLock process (processLock);

    for (int s = 0; s < numSlots; ++s)
    {
        auto taken = takeSlot (s, false);
        taken.journal.reset();
        taken.instance.reset();
    }
}

//==============================================================================
const juce::String DuomereAudioProcessor::getName() const
{
    return "Tavolin audio engine";
}

double DuomereAudioProcessor::getTailLengthSeconds() const
{
    // Reports the configured limit rather than a measured tail length.
    return preserveTails.load() ? maximumTailSeconds.load() : 0.0;
}

bool DuomereAudioProcessor::isBusesLayoutSupported (const BusesLayout& layouts) const
{
    const auto input = layouts.getMainInputChannelSet();
    return (input == juce::AudioChannelSet::mono() || input == juce::AudioChannelSet::stereo())
        && layouts.getMainOutputChannelSet() == juce::AudioChannelSet::stereo();
}

int DuomereAudioProcessor::slotIndexFor (int rack, int slot) noexcept
{
    // Both parts are checked before the sum: rack 1 with slot 2 would otherwise give 4, which is
    // slot A of rack 2. Rack 2 with slot 1 gives 5, the last index.
    if (rack < 0 || rack >= numRacks || slot < 0 || slot > 1)
        return -1;

    return rack * 2 + slot;
}

//==============================================================================
void DuomereAudioProcessor::prepareToPlay (double sampleRate, int maximumBlockSize)
{
    const juce::ScopedLock process (processLock);

    closeAudioBridgeIfRateDiffers (sampleRate);

    currentSampleRate.store (sampleRate);

    // 20 ms of smoothing: 960 samples at 48 kHz.
    const int smoothingLength = (int) std::floor (sampleRate * 0.02);
    guitarGain.reset (smoothingLength);
    const float dB = guitarGainDb.load();
    // Current and target are set together, so playback starts at the chosen gain without a ramp.
    guitarGain.setCurrentAndTargetValue (dB > -100.0f ? decibelsToGain (dB) : 0.0f);

    for (auto& gain : slotPresetGains)
    {
        gain.reset (smoothingLength);
        gain.setCurrentAndTargetValue (gain.getTargetValue());
    }

    // At least one sample, so that no buffer ends up empty when a host announces zero.
    const int block = juce::jmax (1, maximumBlockSize);
    currentBlockSize.store (block);
    enginePrepared.store (true);

    for (auto& buffer : slotBuffers)
    {
        // The last argument keeps the existing storage when it is large enough, so old samples may
        // remain in it; the clear removes them.
        buffer.setSize (2, block, false, false, true);
        buffer.clear();
    }

    for (auto& buffer : rackBuffers)
    {
        buffer.setSize (2, block, false, false, true);
        buffer.clear();
    }

    crossfadeGains.setSize (numSlots, block, false, false, true);
    rampGains.setSize (numSlots + numRacks, block, false, false, true);
    guitarBuffer.setSize (1, block, false, false, true);
    // 480 samples at 48 kHz last 10 ms.
    blockDurationMs = block * 1000.0 / sampleRate;

    // Peaks and timings are measured for the first two seconds, then as long as they are read.
    watchHoldSamples = watchSamplesLeft = (std::int64_t) std::llround (2.0 * sampleRate);

    // A piece of a long controller list and the device's MIDI beside it. The chunks keep their
    // storage: what the queues hand on is copied in.
    for (auto& midi : chunkMidi)
        midi.ensureSize (queuedmidi::chunkBytes);

    for (auto& midi : deferredMidi)
        midi.ensureSize (4096);

    // The swaps on the audio thread move these reserves between the queues, so every queue
    // gets one: otherwise a swapped-in empty buffer would allocate on its first event.
    for (int s = 0; s < numSlots; ++s)
    {
        const ScopedSlotLock gate (slotGates[(size_t) s]);
        // The spin lock covers only the queues and is let go before the plug-in is prepared, which
        // may take long while a sender would be spinning.
        lockMidi (s);
        queuedMidi[(size_t) s].ensureSize (queuedmidi::reservedBytes);
        queuedControllers[(size_t) s].ensureSize (queuedmidi::reservedBytes);
        heldControllers[(size_t) s].ensureSize (queuedmidi::reservedBytes);
        outgoingMidi[(size_t) s].ensureSize (queuedmidi::reservedBytes);
        unlockMidi (s);

        if (auto* instance = instances[(size_t) s].get())
            preparePluginForEngine (*instance);

        // Comes after the plug-in's preparation, which settles its bus layout, and is needed even
        // for an unchanged layout: resizing the slot buffers may have moved the samples that the
        // handed buffer points to.
        configureSlotChannels (s);
    }

    blockSliceMidi.ensureSize (4096);
}

void DuomereAudioProcessor::releaseResources()
{
    const juce::ScopedLock process (processLock);

    // A repeated call, such as the destructor's after the host's own, ends here, so the plug-ins
    // are not released twice.
    if (! enginePrepared.load())
        return;

    for (auto& gate : slotGates)
    {
        const ScopedSlotLock lock (gate);

        // The slot index is the gate's distance from the start of the array.
        if (auto* instance = instances[(size_t) (&gate - slotGates.data())].get())
            instance->releaseResources();
    }

    enginePrepared.store (false);
}

void DuomereAudioProcessor::preparePluginForEngine (juce::AudioPluginInstance& instance)
{
    instance.enableAllBuses();

    // Stereo main buses and every other bus (side-chains, extra outputs) switched off. The
    // layout keeps the instance's bus count, which the framework requires. A mono plug-in
    // refuses stereo: it keeps its own main buses and loses the others, so a side-chain never
    // hears the guitar.
    const auto withMainBuses = [&instance] (bool keepOwnMain)
    {
        auto layout = instance.getBusesLayout();

        // An instance with a stereo main input and a mono side-chain is asked for stereo and
        // disabled. With keepOwnMain, bus 0 stays as it is and only the later buses are switched
        // off.
        for (auto* buses : { &layout.inputBuses, &layout.outputBuses })
            for (int bus = 0; bus < buses->size(); ++bus)
                if (bus > 0 || ! keepOwnMain)
                    buses->getReference (bus) = bus == 0 ? juce::AudioChannelSet::stereo() : juce::AudioChannelSet::disabled();

        return layout;
    };

    // The second result is not checked: configureSlotChannels later reads whatever layout the
    // instance ended up with.
    if (! instance.setBusesLayout (withMainBuses (false)))
        instance.setBusesLayout (withMainBuses (true)); // an instance that refuses keeps its own layout

    const double rate = currentSampleRate.load();
    const int block = currentBlockSize.load();
    // prepareToPlay does not record these values in the instance itself, so they are set first for
    // a plug-in that asks for its rate or block size while preparing.
    instance.setRateAndBufferSizeDetails (rate, block);
    instance.prepareToPlay (rate, block);
}

void DuomereAudioProcessor::configureSlotChannels (int s)
{
    // An empty slot keeps the defaults: two channels, none extra.
    SlotChannelLayout layout;
    int extra = 0;

    if (auto* instance = instances[(size_t) s].get())
    {
        const int inputs = instance->getTotalNumInputChannels();
        const int outputs = instance->getTotalNumOutputChannels();
        // JUCE processes in place, so one buffer must hold the larger of the two counts: 3 inputs
        // and 2 outputs give 3 handed channels, one of them extra. The limit of 32 matches the
        // pointer array below.
        layout.handed = juce::jlimit (1, 32, juce::jmax (inputs, outputs));
        layout.mainInputs = instance->getMainBusNumInputChannels();
        layout.mainOutputs = instance->getMainBusNumOutputChannels();
        layout.inputs = inputs;
        extra = juce::jmax (0, layout.handed - 2);
    }

    slotChannelLayouts[(size_t) s] = layout;
    auto& extraChannels = slotExtraChannels[(size_t) s];
    extraChannels.setSize (extra, currentBlockSize.load(), false, false, true);

    // Only the pointers are read here: the audio thread owns the slot buffer's clear flag (it
    // silences slots it does not hold), so nothing here may touch it.
    const auto& slotBuffer = slotBuffers[(size_t) s];
    float* channels[32] = { const_cast<float*> (slotBuffer.getReadPointer (0)), const_cast<float*> (slotBuffer.getReadPointer (1)) };

    for (int channel = 2; channel < layout.handed; ++channel)
        channels[channel] = extraChannels.getWritePointer (channel - 2);

    // The pointer list is copied, the samples are not: the handed buffer owns nothing and must be
    // set again whenever the slot or extra buffers are resized.
    handedBuffers[(size_t) s].setDataToReferTo (channels, layout.handed, slotBuffer.getNumSamples());
}

//==============================================================================
void DuomereAudioProcessor::setGuitarGainDb (float dB) noexcept
{
    // jlimit would let NaN through, as each of its comparisons is false. Infinities also become 0
    // dB instead of a range end.
    if (! std::isfinite (dB))
        dB = 0.0f;

    guitarGainDb.store (juce::jlimit (-60.0f, 6.0f, dB));
}

void DuomereAudioProcessor::setInputMode (int mode) noexcept
{
    inputMode.store (juce::jlimit (0, 2, mode));
}

void DuomereAudioProcessor::setPresetGainDb (int rack, int program, float dB) noexcept
{
    if (rack < 0 || rack >= numRacks || program < 1 || program > numPrograms)
        return;

    if (! std::isfinite (dB))
        dB = 0.0f;

    // Programs count from 1, so program 128 lies at index 127. The gain is stored in linear form,
    // which spares its readers the power function.
    rackPresetGains[(size_t) rack][(size_t) (program - 1)].store (decibelsToGain (juce::jlimit (-18.0f, 6.0f, dB)));
}

float DuomereAudioProcessor::getPresetGain (int rack, int program) const noexcept
{
    if (rack < 0 || rack >= numRacks || program < 1 || program > numPrograms)
        return 1.0f;

    return rackPresetGains[(size_t) rack][(size_t) (program - 1)].load();
}

void DuomereAudioProcessor::setMaxTailSeconds (double seconds) noexcept
{
    if (! std::isfinite (seconds))
        seconds = 3.0;

    maximumTailSeconds.store (juce::jlimit (0.5, 10.0, seconds));
}

double DuomereAudioProcessor::getBlockDurationMs() const noexcept
{
    // Computed from the atomics, because blockDurationMs is a plain double and this may be called
    // from any thread.
    return currentBlockSize.load() * 1000.0 / currentSampleRate.load();
}

std::uint64_t DuomereAudioProcessor::getOverrunCount() const noexcept
{
    // Signals that somebody is reading, which keeps the measurements running; the counter is
    // mutable so that const getters can raise it. Relaxed order suffices, since no other data
    // depends on it.
    readingsTaken.fetch_add (1, std::memory_order_relaxed);
    return overrunCount.load();
}

double DuomereAudioProcessor::getLastCallbackMs() const noexcept
{
    readingsTaken.fetch_add (1, std::memory_order_relaxed);
    return lastCallbackMs.load();
}

double DuomereAudioProcessor::getMaxCallbackMs() const noexcept
{
    readingsTaken.fetch_add (1, std::memory_order_relaxed);
    return maxCallbackMs.load();
}

void DuomereAudioProcessor::resetDiagnostics() noexcept
{
    callbackCountAtReset.store (callbackCount.load());
    overrunCount.store (0);
    lastCallbackMs.store (0.0);
    maxCallbackMs.store (0.0);
}

bool DuomereAudioProcessor::isSlotASelected (int rack) const noexcept
{
    // A rack that does not exist counts as A here and as not B below, so exactly one of the two
    // functions is true for a given target.
    return rack < 0 || rack >= numRacks || crossfadeTargets[(size_t) rack].load() < 0.5f;
}

bool DuomereAudioProcessor::isSlotBSelected (int rack) const noexcept
{
    return rack >= 0 && rack < numRacks && crossfadeTargets[(size_t) rack].load() >= 0.5f;
}

float DuomereAudioProcessor::getRackOutputGain (int rack) const noexcept
{
    return rack >= 0 && rack < numRacks ? publishedRackOutputGains[(size_t) rack].load() : 0.0f;
}

bool DuomereAudioProcessor::isSlotInTail (int rack, int slot) const noexcept
{
    const int s = slotIndexFor (rack, slot);
    // The sign test comes first, so -1 is never used as an index.
    return s >= 0 && slotInTail[(size_t) s].load();
}

//==============================================================================
int DuomereAudioProcessor::samplesForMs (double ms) const noexcept
{
    if (! std::isfinite (ms))
        return 1;

    // 250 ms at 48 kHz make 12000 samples; zero or negative times give one sample, an immediate
    // switch.
    return juce::jmax (1, juce::roundToInt (ms * currentSampleRate.load() / 1000.0));
}

void DuomereAudioProcessor::selectSlot (int rack, int slot, double crossfadeMs) noexcept
{
    if (slotIndexFor (rack, slot) < 0)
        return;

    const int samples = samplesForMs (crossfadeMs);
    // The length is stored before the target, so a thread that sees the new target and then reads
    // the length does not get the previous one.
    crossfadeSamples[(size_t) rack].store (samples);
    const float target = slot == 1 ? 1.0f : 0.0f;

    // Only a real turn moves the mark; selecting the same slot again leaves it alone. If
    // nextGeneration is 8, changes up to 7 count as sent before the turn. The mark is stored ahead
    // of the target for the same reason as the length.
    if (crossfadeTargets[(size_t) rack].load() != target)
        targetedSinceGenerations[(size_t) (rack * 2 + slot)].store (nextGeneration.load());

    crossfadeTargets[(size_t) rack].store (target);
    // Choosing a slot also makes its rack the active one, with the same ramp length for both
    // moves.
    rackSwitchRampSamples.store (samples);
    activeRack.store (rack);
}

void DuomereAudioProcessor::selectRack (int rack, double rampMs) noexcept
{
    if (rack < 0 || rack >= numRacks)
        return;

    // The crossfade target is left alone, so the rack comes back on the slot it last had selected.
    // The length again goes in before the rack number.
    rackSwitchRampSamples.store (samplesForMs (rampMs));
    activeRack.store (rack);
}
}
