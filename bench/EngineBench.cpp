// Prints what the audio engine costs on top of the plug-ins it runs, and what the same routing
// costs hosted in JUCE's AudioProcessorGraph. Not a test: run by hand, in a Release build.
#include <juce_audio_processors/juce_audio_processors.h>
#include <juce_events/juce_events.h>

#include "engine/DuomereAudioProcessor.h"
#include "engine/SampleLoops.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <vector>

namespace
{
constexpr double sampleRate = 48000.0;
constexpr double fadeMs = 20.0;
constexpr int numSlots = tavolin::DuomereAudioProcessor::numSlots;
constexpr int rounds = 31;

double median (std::vector<double> values)
{
    std::sort (values.begin(), values.end());
    return values.empty() ? 0.0 : values[values.size() / 2];
}

/** Microseconds per block of running fn over blocks 0 .. count − 1. */
template <typename Fn>
double microsecondsPerBlock (int count, Fn&& fn)
{
    const juce::ScopedNoDenormals noDenormals; // as a device callback runs
    const auto start = std::chrono::steady_clock::now();

    for (int b = 0; b < count; ++b)
        fn (b);

    return std::chrono::duration<double, std::micro> (std::chrono::steady_clock::now() - start).count() / count;
}

/** A stereo sine cut into blocks, made before any timing starts. */
std::vector<juce::AudioBuffer<float>> makeSignal (int blockSize, int count)
{
    std::vector<juce::AudioBuffer<float>> blocks ((size_t) count, juce::AudioBuffer<float> (2, blockSize));
    double phase = 0.0;

    for (auto& block : blocks)
    {
        for (int i = 0; i < blockSize; ++i)
        {
            const auto v = 0.3f * (float) std::sin (phase);
            phase += juce::MathConstants<double>::twoPi * 220.0 / sampleRate;
            block.setSample (0, i, v);
            block.setSample (1, i, v);
        }
    }

    return blocks;
}

/** The crossfade every run follows: a 20 ms equal-power fade, restarted the other way as soon
    as it has run, so some slot is always fading. Slot gains at the end of each sample. */
struct FadeSchedule
{
    FadeSchedule (int blockSize, int count)
        : fadeBlocks (std::max (1, (int) std::ceil (fadeMs * 0.001 * sampleRate / blockSize))),
          gainA ((size_t) count, std::vector<float> ((size_t) blockSize)),
          gainB ((size_t) count, std::vector<float> ((size_t) blockSize))
    {
        const float step = 1.0f / (float) std::lround (fadeMs * 0.001 * sampleRate);
        float position = 0.0f, target = 0.0f;

        for (int b = 0; b < count; ++b)
        {
            if (b % fadeBlocks == 0)
                target = 1.0f - target;

            for (size_t i = 0; i < (size_t) blockSize; ++i)
            {
                position = target > position ? std::min (target, position + step) : std::max (target, position - step);
                gainA[(size_t) b][i] = std::cos (position * juce::MathConstants<float>::halfPi);
                gainB[(size_t) b][i] = std::sin (position * juce::MathConstants<float>::halfPi);
            }
        }
    }

    bool startsFade (int block) const { return block % fadeBlocks == 0; }

    const int fadeBlocks;
    std::vector<std::vector<float>> gainA, gainB;
};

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

//==============================================================================
/** The slot gain a JUCE developer would put in front of each plug-in of a graph: a target set
    from outside, ramped linearly over the block. */
class SlotGain final : public juce::AudioProcessor
{
public:
    SlotGain()
        : juce::AudioProcessor (BusesProperties().withInput ("In", juce::AudioChannelSet::stereo(), true)
                                                 .withOutput ("Out", juce::AudioChannelSet::stereo(), true))
    {
    }

    void prepareToPlay (double, int maximumBlockSize) override
    {
        gain.reset (maximumBlockSize);
        gain.setCurrentAndTargetValue (target.load());
    }

    void processBlock (juce::AudioBuffer<float>& buffer, juce::MidiBuffer&) override
    {
        gain.setTargetValue (target.load());
        gain.applyGain (buffer, buffer.getNumSamples());
    }

    using juce::AudioProcessor::processBlock;
    const juce::String getName() const override { return "Slot gain"; }
    void releaseResources() override {}
    double getTailLengthSeconds() const override { return 0.0; }
    bool acceptsMidi() const override { return false; }
    bool producesMidi() const override { return false; }
    juce::AudioProcessorEditor* createEditor() override { return nullptr; }
    bool hasEditor() const override { return false; }
    int getNumPrograms() override { return 1; }
    int getCurrentProgram() override { return 0; }
    void setCurrentProgram (int) override {}
    const juce::String getProgramName (int) override { return {}; }
    void changeProgramName (int, const juce::String&) override {}
    void getStateInformation (juce::MemoryBlock&) override {}
    void setStateInformation (const void*, int) override {}

    std::atomic<float> target { 0.0f };

private:
    juce::LinearSmoothedValue<float> gain;
};

/** The peer: six instances in an AudioProcessorGraph, each behind its slot gain, two slots per
    rack with equal-power gains, the three racks summed at the output; a mono plug-in feeds both
    output channels. Like the engine with tails kept, the gains act on what enters the plug-ins.
    A graph runs every node in every block. */
struct GraphPeer
{
    bool build (const juce::File& bundle, int blockSize)
    {
        using IO = juce::AudioProcessorGraph::AudioGraphIOProcessor;
        graph.setPlayConfigDetails (2, 2, sampleRate, blockSize);
        const auto input = graph.addNode (std::make_unique<IO> (IO::audioInputNode))->nodeID;
        const auto output = graph.addNode (std::make_unique<IO> (IO::audioOutputNode))->nodeID;

        for (int s = 0; s < numSlots; ++s)
        {
            auto instance = instantiate (bundle, blockSize);

            if (instance == nullptr)
                return false;

            // Prepared once before the graph takes it, as the engine prepares its own: ZamHeadX2,
            // released before its first activation (as the graph does), never loads its filters.
            instance->setRateAndBufferSizeDetails (sampleRate, blockSize);
            instance->prepareToPlay (sampleRate, blockSize);

            const int mainInputs = instance->getMainBusNumInputChannels();
            const int mainOutputs = instance->getMainBusNumOutputChannels();
            auto gain = std::make_unique<SlotGain>();
            gains[(size_t) s] = gain.get();
            gains[(size_t) s]->target = s % 2 == 0 ? 1.0f : 0.0f;
            const auto gainNode = graph.addNode (std::move (gain))->nodeID;
            const auto pluginNode = graph.addNode (std::move (instance))->nodeID;

            for (int c = 0; c < 2; ++c)
            {
                graph.addConnection ({ { input, c }, { gainNode, c } });

                if (c < mainInputs)
                    graph.addConnection ({ { gainNode, c }, { pluginNode, c } });

                if (mainOutputs > 0)
                    graph.addConnection ({ { pluginNode, std::min (c, mainOutputs - 1) }, { output, c } });
            }
        }

        graph.prepareToPlay (sampleRate, blockSize);
        return true;
    }

    juce::AudioProcessorGraph graph;
    std::array<SlotGain*, numSlots> gains {};
};

//==============================================================================
TAVOLIN_WITH_WIDE_VECTORS
void curveBetween (float* __restrict gainA, float* __restrict gainB, int n, float cos0, float cos1, float sin0, float sin1)
{
    const float step = 1.0f / (float) n;

    for (int i = 0; i < n; ++i)
    {
        const float t = (float) i * step;
        const float x = cos0 + (cos1 - cos0) * t, y = sin0 + (sin1 - sin0) * t;
        const float scale = 1.0f / std::sqrt (x * x + y * y);
        gainA[i] = x * scale;
        gainB[i] = y * scale;
    }
}

TAVOLIN_WITH_WIDE_VECTORS
void scaleInto (float* __restrict destination, const float* __restrict source, const float* __restrict gains, int n)
{
    for (int i = 0; i < n; ++i)
        destination[i] = source[i] * gains[i];
}

TAVOLIN_WITH_WIDE_VECTORS
void sumInto (float* __restrict destination, const float* const* sources, int numSources, int n)
{
    if (numSources == 6)
    {
        const float *a = sources[0], *b = sources[1], *c = sources[2], *d = sources[3], *e = sources[4], *f = sources[5];

        for (int i = 0; i < n; ++i)
            destination[i] = ((a[i] + b[i]) + (c[i] + d[i])) + (e[i] + f[i]);
    }
    else
    {
        const float *a = sources[0], *c = sources[1], *e = sources[2];

        for (int i = 0; i < n; ++i)
            destination[i] = (a[i] + c[i]) + e[i];
    }
}

/** What any host has to add to the direct calls for this routing, done as plainly as it can
    be: steady, the three heard outputs summed into both output channels; crossfading, one
    equal-power curve a chunk (the three racks fade together), each input scaled by its slot's
    gain, and the six outputs summed. No tails, no MIDI, no checks: a floor under the engine's
    figures, not a host. */
struct LeastHost
{
    LeastHost (int blockSize) : gains (2, blockSize), output (2, blockSize), stepPerChunk ((float) blockSize / (float) std::lround (fadeMs * 0.001 * sampleRate)) {}

    void run (const juce::AudioBuffer<float>& input, bool crossfading, bool startsFade,
              std::vector<juce::AudioPluginInstance*>& instances, std::vector<juce::AudioBuffer<float>>& buffers, juce::MidiBuffer& midi)
    {
        const int n = input.getNumSamples();

        if (crossfading)
        {
            if (startsFade)
                target = 1.0f - target;

            position = target > position ? std::min (target, position + stepPerChunk) : std::max (target, position - stepPerChunk);
            const float cos1 = std::cos (position * juce::MathConstants<float>::halfPi);
            const float sin1 = std::sin (position * juce::MathConstants<float>::halfPi);
            curveBetween (gains.getWritePointer (0), gains.getWritePointer (1), n, lastCos, cos1, lastSin, sin1);
            lastCos = cos1;
            lastSin = sin1;
        }

        const float* sources[2][numSlots] {};
        int numSources = 0;
        bool sameSources = true;

        for (size_t s = 0; s < instances.size(); ++s)
        {
            if (! crossfading && s % 2 == 1)
                continue;

            auto& buffer = buffers[s];

            for (int c = 0; c < buffer.getNumChannels(); ++c)
            {
                if (crossfading)
                    scaleInto (buffer.getWritePointer (c), input.getReadPointer (std::min (c, 1)), gains.getReadPointer ((int) s % 2), n);
                else
                    std::memcpy (buffer.getWritePointer (c), input.getReadPointer (std::min (c, 1)), (size_t) n * sizeof (float));
            }

            instances[s]->processBlock (buffer, midi);

            for (int c = 0; c < 2; ++c)
                sources[c][numSources] = buffer.getReadPointer (std::min (c, buffer.getNumChannels() - 1));

            sameSources = sameSources && sources[0][numSources] == sources[1][numSources];
            ++numSources;
        }

        sumInto (output.getWritePointer (0), sources[0], numSources, n);

        if (sameSources)
            std::memcpy (output.getWritePointer (1), output.getReadPointer (0), (size_t) n * sizeof (float));
        else
            sumInto (output.getWritePointer (1), sources[1], numSources, n);
    }

    juce::AudioBuffer<float> gains, output;
    const float stepPerChunk;
    float position = 0.0f, target = 0.0f, lastCos = 1.0f, lastSin = 0.0f;
};

//==============================================================================
void printEmptyEngine (int blockSize)
{
    const double budgetUs = blockSize * 1.0e6 / sampleRate;
    constexpr int count = 2000;
    const auto signal = makeSignal (blockSize, count);
    const int blocksPer100Ms = std::max (1, (int) (0.1 * sampleRate / blockSize));
    auto buffers = signal;

    enum class Mode { empty, read, tone };

    for (const auto mode : { Mode::empty, Mode::read, Mode::tone })
    {
        tavolin::DuomereAudioProcessor engine (nullptr);
        engine.prepareToPlay (sampleRate, blockSize);
        engine.setTestToneEnabled (mode == Mode::tone);
        juce::MidiBuffer midi;
        std::vector<double> times;

        // An empty chunk takes a few hundredths of a microsecond: enough rounds that the first
        // ones, while the processor's clock is still rising, fall out of the median.
        for (int r = 0; r < 200; ++r)
        {
            for (int b = 0; b < count; ++b)
                buffers[(size_t) b].makeCopyOf (signal[(size_t) b], true);

            const double us = microsecondsPerBlock (count, [&] (int b)
            {
                // The host's timer reads the meters and timings ten times a second.
                if (mode == Mode::read && b % blocksPer100Ms == 0)
                    engine.takeInputPeak();

                engine.processBlock (buffers[(size_t) b], midi);
            });

            if (r >= 20)
                times.push_back (us);
        }

        const double us = median (times);
        const char* label = mode == Mode::empty ? "all slots empty:" : mode == Mode::read ? "empty, meters read:" : "test tone on:";
        std::printf ("  %4d samples, %-20s %8.4f us per block = %6.3f %% of %.0f us   (goal < 1 %%)\n", blockSize,
                     label, us, 100.0 * us / budgetUs, budgetUs);
    }
}

struct Row
{
    juce::String plugin;
    int blockSize = 0;
    bool crossfading = false;
    double engineUs = 0.0, directUs = 0.0, graphUs = 0.0, toDirect = 0.0, toGraph = 0.0;
    double floorToDirect = 0.0; // the least host's cost over the direct calls
    double steadyShare = 0.0; // of the engine's chunks, those that took the short way
};

/** Both rows (steady, crossfading) of one plug-in at one block size. */
bool measure (const juce::File& bundle, int blockSize, std::vector<Row>& rows)
{
    tavolin::DuomereAudioProcessor engine (nullptr);
    engine.setRateAndBufferSizeDetails (sampleRate, blockSize);
    engine.prepareToPlay (sampleRate, blockSize);
    engine.setInactiveRacksMuted (false); // all three racks are heard and run

    std::vector<juce::AudioPluginInstance*> instances;

    for (int s = 0; s < numSlots; ++s)
    {
        auto instance = instantiate (bundle, blockSize);

        if (instance == nullptr)
            return false;

        instances.push_back (instance.get());
        engine.installSlotInstance (s / 2, s % 2, std::move (instance), nullptr, {}, bundle.getFullPathName(), nullptr);
    }

    GraphPeer peer;

    if (! peer.build (bundle, blockSize))
        return false;

    // Rounds hold whole fade cycles, so every round starts where the last one did.
    const FadeSchedule probe (blockSize, 1);
    const int count = 2 * probe.fadeBlocks * std::max (1, 60 / probe.fadeBlocks);
    const auto signal = makeSignal (blockSize, count);
    const FadeSchedule fade (blockSize, count);

    // The direct calls get exactly what the engine's plug-ins get: the guitar, scaled by the
    // slot's crossfade gain while fading. Each instance is handed as many channels as it has.
    std::vector<juce::AudioBuffer<float>> fadedA = signal, fadedB = signal;

    for (int b = 0; b < count; ++b)
    {
        for (int c = 0; c < 2; ++c)
        {
            juce::FloatVectorOperations::multiply (fadedA[(size_t) b].getWritePointer (c), fade.gainA[(size_t) b].data(), blockSize);
            juce::FloatVectorOperations::multiply (fadedB[(size_t) b].getWritePointer (c), fade.gainB[(size_t) b].data(), blockSize);
        }
    }

    std::vector<juce::AudioBuffer<float>> instanceBuffers;

    for (auto* instance : instances)
        instanceBuffers.emplace_back (juce::jmax (1, instance->getTotalNumInputChannels(), instance->getTotalNumOutputChannels()), blockSize);

    auto engineBuffers = signal, graphBuffers = signal;
    juce::MidiBuffer midi;

    // The engine measures its meters for the first seconds after preparing, as if somebody read
    // them; the rows are about nobody reading, so that time passes before any timing.
    for (int b = 0; b * blockSize < (int) (3.0 * sampleRate); ++b)
    {
        engineBuffers[(size_t) (b % count)].makeCopyOf (signal[(size_t) (b % count)], true);
        engine.processBlock (engineBuffers[(size_t) (b % count)], midi);
    }

    for (const bool crossfading : { false, true })
    {
        const auto runEngine = [&] (int b)
        {
            if (crossfading && fade.startsFade (b))
                for (int rack = 0; rack < 3; ++rack)
                    engine.selectSlot (rack, engine.isSlotASelected (rack) ? 1 : 0, fadeMs);

            engine.processBlock (engineBuffers[(size_t) b], midi);
        };

        const auto runDirect = [&] (int b)
        {
            for (size_t s = 0; s < instances.size(); ++s)
            {
                if (! crossfading && s % 2 == 1)
                    continue; // steady: slot B is silent and the engine does not run it

                const auto& source = ! crossfading ? signal[(size_t) b] : s % 2 == 0 ? fadedA[(size_t) b] : fadedB[(size_t) b];
                auto& buffer = instanceBuffers[s];

                for (int c = 0; c < buffer.getNumChannels(); ++c)
                    buffer.copyFrom (c, 0, source, std::min (c, 1), 0, blockSize);

                instances[s]->processBlock (buffer, midi);
            }
        };

        LeastHost least (blockSize);
        const auto runLeast = [&] (int b)
        {
            least.run (signal[(size_t) b], crossfading, fade.startsFade (b), instances, instanceBuffers, midi);
        };

        const auto runGraph = [&] (int b)
        {
            if (crossfading)
            {
                for (int s = 0; s < numSlots; ++s)
                    peer.gains[(size_t) s]->target = (s % 2 == 0 ? fade.gainA : fade.gainB)[(size_t) b].back();
            }

            peer.graph.processBlock (graphBuffers[(size_t) b], midi);
        };

        if (! crossfading)
            for (int s = 0; s < numSlots; ++s)
                peer.gains[(size_t) s]->target = s % 2 == 0 ? 1.0f : 0.0f;

        std::vector<double> engineTimes, directTimes, graphTimes, toDirect, toGraph, floorToDirect;
        const auto steadyBefore = engine.getSteadyChunkCount();

        for (int r = 0; r < rounds + 2; ++r)
        {
            for (int b = 0; b < count; ++b)
            {
                engineBuffers[(size_t) b].makeCopyOf (signal[(size_t) b], true);
                graphBuffers[(size_t) b].makeCopyOf (signal[(size_t) b], true);
            }

            const double engineUs = microsecondsPerBlock (count, runEngine);
            const double directUs = microsecondsPerBlock (count, runDirect);
            const double graphUs = microsecondsPerBlock (count, runGraph);
            const double leastUs = microsecondsPerBlock (count, runLeast);

            if (r < 2)
                continue; // warming up

            engineTimes.push_back (engineUs);
            directTimes.push_back (directUs);
            graphTimes.push_back (graphUs);
            toDirect.push_back (engineUs / directUs);
            toGraph.push_back (engineUs / graphUs);
            floorToDirect.push_back (leastUs / directUs);
        }

        Row row;
        row.plugin = bundle.getFileNameWithoutExtension();
        row.blockSize = blockSize;
        row.crossfading = crossfading;
        row.engineUs = median (engineTimes);
        row.directUs = median (directTimes);
        row.graphUs = median (graphTimes);
        row.toDirect = median (toDirect);
        row.toGraph = median (toGraph);
        row.floorToDirect = median (floorToDirect);
        row.steadyShare = (double) (engine.getSteadyChunkCount() - steadyBefore) / ((rounds + 2) * count);
        rows.push_back (row);

        std::printf ("  %-14s %4d  %-10s engine %8.2f us  direct %8.2f us  graph %8.2f us   engine/direct %.3f (goal <= %.2f, floor %.3f)   engine/graph %.3f   short way %3.0f %%\n",
                     row.plugin.toRawUTF8(), blockSize, crossfading ? "crossfade" : "steady", row.engineUs, row.directUs,
                     row.graphUs, row.toDirect, blockSize <= 64 ? 1.10 : 1.05, row.floorToDirect, row.toGraph, 100.0 * row.steadyShare);
        std::fflush (stdout);
    }

    return true;
}
}

int main (int argc, char** argv)
{
    juce::ScopedJuceInitialiser_GUI juce;
    const juce::File folder ("/usr/lib/vst3");
    juce::Array<juce::File> bundles;

    for (int a = 1; a < argc; ++a)
        bundles.add (folder.getChildFile (juce::String (argv[a]) + ".vst3"));

    if (bundles.isEmpty())
    {
        bundles = folder.findChildFiles (juce::File::findDirectories, false, "Za*.vst3");
        bundles.sort();
    }

    std::printf ("Tavolin engine benchmark at %.0f Hz (medians of %d rounds)\n\n", sampleRate, rounds);
    std::printf ("1) The engine's own cost per block:\n");
    for (const int blockSize : { 64, 256 })
        printEmptyEngine (blockSize);

    std::printf ("   (Peaks and chunk timings are measured only while somebody reads them, as the host's timer\n"
                 "   does; in the rows below nobody does.)\n");

    std::printf ("\n2) Three racks of two instances, all racks heard. engine: Tavolin's engine; direct: the same\n"
                 "   instances called one after another with the same input (steady: the three slot A\n"
                 "   instances; crossfade: all six, fed the guitar scaled by their crossfade gains); graph: six\n"
                 "   other instances with the same routing in juce::AudioProcessorGraph (every node runs); floor:\n"
                 "   the least any host adds to the direct calls (the equal-power curve, the inputs scaled by it,\n"
                 "   the outputs summed; no tails, MIDI or checks), over the direct calls; short way: the engine's\n"
                 "   chunks that only ran the heard slots and summed them.\n");

    std::vector<Row> rows;

    for (const auto& bundle : bundles)
    {
        for (const int blockSize : { 64, 256 })
        {
            if (! measure (bundle, blockSize, rows))
            {
                std::printf ("  cannot load %s\n", bundle.getFullPathName().toRawUTF8());
                break;
            }
        }
    }

    std::printf ("\n3) Worst rows:\n");
    for (const int blockSize : { 64, 256 })
    {
        const Row* worstDirect = nullptr;
        const Row* worstGraph = nullptr;

        for (const auto& row : rows)
        {
            if (row.blockSize != blockSize)
                continue;

            if (worstDirect == nullptr || row.toDirect > worstDirect->toDirect)
                worstDirect = &row;

            if (worstGraph == nullptr || row.toGraph > worstGraph->toGraph)
                worstGraph = &row;
        }

        if (worstDirect != nullptr)
            std::printf ("  %4d samples: engine/direct at most %.3f (%s, %s; goal <= %.2f), engine/graph at most %.3f (%s, %s; goal < 1)\n",
                         blockSize, worstDirect->toDirect, worstDirect->plugin.toRawUTF8(),
                         worstDirect->crossfading ? "crossfade" : "steady", blockSize <= 64 ? 1.10 : 1.05,
                         worstGraph->toGraph, worstGraph->plugin.toRawUTF8(), worstGraph->crossfading ? "crossfade" : "steady");
    }

    return 0;
}
