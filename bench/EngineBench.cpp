// Prints what the audio engine costs on top of the plug-ins it runs. Not a test: run by hand.
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include "engine/DuomereAudioProcessor.h"

#include <algorithm>
#include <cstdio>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;

double nowMs()
{
    return juce::Time::highResolutionTicksToSeconds (juce::Time::getHighResolutionTicks()) * 1000.0;
}

double median (std::vector<double> values)
{
    std::sort (values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

/** A stereo sine the engine and the direct runs both read, block after block. */
struct Input
{
    explicit Input (int blockSize) : block (2, blockSize) {}

    const juce::AudioBuffer<float>& next()
    {
        for (int i = 0; i < block.getNumSamples(); ++i)
        {
            const auto v = 0.3f * (float) std::sin (phase);
            phase += juce::MathConstants<double>::twoPi * 220.0 / sampleRate;
            block.setSample (0, i, v);
            block.setSample (1, i, v);
        }

        return block;
    }

    juce::AudioBuffer<float> block;
    double phase = 0.0;
};

double engineBlockMs (tavolin::DuomereAudioProcessor& engine, Input& input, int blocks,
                      const std::function<void (int)>& beforeBlock = {})
{
    juce::AudioBuffer<float> buffer (2, input.block.getNumSamples());
    juce::MidiBuffer midi;
    double total = 0.0;

    for (int b = 0; b < blocks; ++b)
    {
        if (beforeBlock)
            beforeBlock (b);

        buffer.makeCopyOf (input.next(), true);
        const double start = nowMs();
        engine.processBlock (buffer, midi);
        total += nowMs() - start;
    }

    return total / blocks;
}

double directBlockMs (const std::vector<juce::AudioPluginInstance*>& running, Input& input, int blocks)
{
    std::vector<juce::AudioBuffer<float>> buffers (running.size(), juce::AudioBuffer<float> (2, input.block.getNumSamples()));
    juce::MidiBuffer midi;
    double total = 0.0;

    for (int b = 0; b < blocks; ++b)
    {
        const auto& source = input.next();
        const double start = nowMs();

        for (size_t i = 0; i < running.size(); ++i)
        {
            buffers[i].makeCopyOf (source, true);
            running[i]->processBlock (buffers[i], midi);
        }

        total += nowMs() - start;
    }

    return total / blocks;
}

std::unique_ptr<juce::AudioPluginInstance> instantiate (const juce::File& bundle, int blockSize)
{
    juce::VST3PluginFormat format;
    juce::OwnedArray<juce::PluginDescription> found;
    format.findAllTypesForFile (found, bundle.getFullPathName());

    if (found.isEmpty())
        return {};

    juce::String error;
    return format.createInstanceFromDescription (*found[0], sampleRate, blockSize, error);
}

void printEmptyEngine (int blockSize)
{
    const double budgetMs = blockSize * 1000.0 / sampleRate;

    for (const bool tone : { false, true })
    {
        tavolin::DuomereAudioProcessor engine (nullptr);
        engine.prepareToPlay (sampleRate, blockSize);
        engine.setTestToneEnabled (tone);
        Input input (blockSize);
        engineBlockMs (engine, input, 2000);

        std::vector<double> rounds;
        for (int r = 0; r < 15; ++r)
            rounds.push_back (engineBlockMs (engine, input, 2000));

        const double ms = median (rounds);
        std::printf ("  %4d samples, %-22s %8.4f us per block = %6.3f %% of %.3f ms   (goal < 1 %%)\n", blockSize,
                     tone ? "test tone on:" : "all slots empty:", ms * 1000.0, 100.0 * ms / budgetMs, budgetMs);
    }
}

bool printPluginRatio (const juce::File& bundle, int blockSize, bool crossfading)
{
    tavolin::DuomereAudioProcessor engine (nullptr);
    engine.setRateAndBufferSizeDetails (sampleRate, blockSize);
    engine.prepareToPlay (sampleRate, blockSize);
    engine.setInactiveRacksMuted (false); // all three racks are heard and run

    std::vector<juce::AudioPluginInstance*> slotA, all;

    for (int s = 0; s < tavolin::DuomereAudioProcessor::numSlots; ++s)
    {
        auto instance = instantiate (bundle, blockSize);

        if (instance == nullptr)
        {
            std::printf ("  cannot load %s\n", bundle.getFullPathName().toRawUTF8());
            return false;
        }

        all.push_back (instance.get());
        if (s % 2 == 0)
            slotA.push_back (instance.get());

        engine.installSlotInstance (s / 2, s % 2, std::move (instance), nullptr, {}, bundle.getFullPathName(), nullptr);
    }

    // A crossfade of 20 ms, restarted the other way each time it has run: always fading.
    const int fadeBlocks = std::max (1, (int) std::ceil (0.02 * sampleRate / blockSize));
    int selected = 0;
    const auto keepFading = [&] (int block)
    {
        if (crossfading && block % fadeBlocks == 0)
        {
            selected = 1 - selected;
            for (int rack = 0; rack < 3; ++rack)
                engine.selectSlot (rack, selected, 20.0);
        }
    };

    const auto& running = crossfading ? all : slotA;
    Input input (blockSize);
    engineBlockMs (engine, input, 500, keepFading);
    directBlockMs (running, input, 500);

    std::vector<double> ratios, engineTimes, directTimes;

    for (int r = 0; r < 21; ++r)
    {
        const double engineMs = engineBlockMs (engine, input, 300, keepFading);
        const double directMs = directBlockMs (running, input, 300);
        engineTimes.push_back (engineMs);
        directTimes.push_back (directMs);
        ratios.push_back (engineMs / directMs);
    }

    std::printf ("  %4d samples, %-28s engine %8.2f us, plug-ins alone %8.2f us, ratio %.3f   (goal <= 1.05)\n",
                 blockSize, crossfading ? "continuous A/B crossfade:" : "three racks, slot A each:",
                 median (engineTimes) * 1000.0, median (directTimes) * 1000.0, median (ratios));
    return true;
}
}

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    const juce::String name = argc > 1 ? juce::String (argv[1]) : juce::String ("ZamComp");
    const auto bundle = juce::File ("/usr/lib/vst3").getChildFile (name + ".vst3");

    std::printf ("Tavolin engine benchmark at %.0f Hz (medians of repeated runs)\n\n", sampleRate);
    std::printf ("1) Engine's own cost per block:\n");
    for (const int blockSize : { 64, 256 })
        printEmptyEngine (blockSize);

    std::printf ("\n2) Three racks of two %s instances, engine vs. the same instances called directly:\n",
                 name.toRawUTF8());
    for (const int blockSize : { 64, 256 })
        if (! printPluginRatio (bundle, blockSize, false))
            return 1;

    std::printf ("\n3) The same during a continuous A/B crossfade (all six instances run):\n");
    for (const int blockSize : { 64, 256 })
        printPluginRatio (bundle, blockSize, true);

    return 0;
}
