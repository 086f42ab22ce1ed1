// Built into its own executable: it replaces the global allocation functions with counting ones.
#include <gtest/gtest.h>

#include "ChannelFile.h"
#include "FakePlugins.h"

#include <cerrno>
#include <cstdlib>
#include <new>
#include <thread>

// glibc's own allocator entry points, which the replacements below forward to.
extern "C"
{
void* __libc_malloc (std::size_t);
void* __libc_calloc (std::size_t, std::size_t);
void* __libc_realloc (void*, std::size_t);
void* __libc_memalign (std::size_t, std::size_t);
void __libc_free (void*);
}

namespace
{
thread_local bool countingThisThread = false;
std::atomic<long> allocationsCounted { 0 };
std::atomic<long> releasesCounted { 0 };

void countAllocation() noexcept
{
    if (countingThisThread)
        allocationsCounted.fetch_add (1);
}

void countRelease (void* pointer) noexcept
{
    if (pointer != nullptr && countingThisThread)
        releasesCounted.fetch_add (1);
}

void* allocate (std::size_t size)
{
    countAllocation();

    if (auto* pointer = __libc_malloc (size == 0 ? 1 : size))
        return pointer;

    throw std::bad_alloc();
}

void* allocateAligned (std::size_t size, std::align_val_t alignment)
{
    countAllocation();

    if (auto* pointer = __libc_memalign ((std::size_t) alignment, size == 0 ? 1 : size))
        return pointer;

    throw std::bad_alloc();
}

void release (void* pointer) noexcept
{
    countRelease (pointer);
    __libc_free (pointer);
}
}

// JUCE's buffers (HeapBlock) use malloc and realloc directly, so those are counted too.
extern "C"
{
void* malloc (std::size_t size) { countAllocation(); return __libc_malloc (size); }
void* calloc (std::size_t count, std::size_t size) { countAllocation(); return __libc_calloc (count, size); }
void* realloc (void* pointer, std::size_t size) { countAllocation(); return __libc_realloc (pointer, size); }
void free (void* pointer) { countRelease (pointer); __libc_free (pointer); }
void* memalign (std::size_t alignment, std::size_t size) { countAllocation(); return __libc_memalign (alignment, size); }
void* aligned_alloc (std::size_t alignment, std::size_t size) { countAllocation(); return __libc_memalign (alignment, size); }

int posix_memalign (void** result, std::size_t alignment, std::size_t size)
{
    countAllocation();
    *result = __libc_memalign (alignment, size);
    return *result != nullptr ? 0 : ENOMEM;
}
}

void* operator new (std::size_t size) { return allocate (size); }
void* operator new[] (std::size_t size) { return allocate (size); }
void* operator new (std::size_t size, const std::nothrow_t&) noexcept { try { return allocate (size); } catch (...) { return nullptr; } }
void* operator new[] (std::size_t size, const std::nothrow_t&) noexcept { try { return allocate (size); } catch (...) { return nullptr; } }
void* operator new (std::size_t size, std::align_val_t alignment) { return allocateAligned (size, alignment); }
void* operator new[] (std::size_t size, std::align_val_t alignment) { return allocateAligned (size, alignment); }
void operator delete (void* pointer) noexcept { release (pointer); }
void operator delete[] (void* pointer) noexcept { release (pointer); }
void operator delete (void* pointer, std::size_t) noexcept { release (pointer); }
void operator delete[] (void* pointer, std::size_t) noexcept { release (pointer); }
void operator delete (void* pointer, std::align_val_t) noexcept { release (pointer); }
void operator delete[] (void* pointer, std::align_val_t) noexcept { release (pointer); }
void operator delete (void* pointer, std::size_t, std::align_val_t) noexcept { release (pointer); }
void operator delete[] (void* pointer, std::size_t, std::align_val_t) noexcept { release (pointer); }

namespace tavolin::test
{
TEST (AudioThreadAllocation, ProcessBlockNeverAllocatesWhileEverythingElseGoesOn)
{
    // The counters see both C++ allocations and the malloc/realloc that JUCE's buffers use.
    countingThisThread = true;
    delete new int (1);
    juce::HeapBlock<float> block (16);
    block.realloc (4096);
    block.free();
    countingThisThread = false;
    ASSERT_EQ (allocationsCounted.exchange (0), 3);
    ASSERT_EQ (releasesCounted.exchange (0), 2);

    auto engine = makePreparedEngine (48000.0, 256);

    for (int s = 0; s < DuomereAudioProcessor::numSlots; ++s)
        install (*engine, s / 2, s % 2, std::make_unique<FakePlugin> (s % 2 == 0 ? FakePlugin::Output::passThrough
                                                                                 : FakePlugin::Output::constant, 0.1f));

    // A mono plug-in that keeps its side-chain: its output is copied to both sides, the
    // side-chain silenced.
    install (*engine, 2, 1, std::make_unique<MonoSideChainPlugin> (false));

    ChannelFile channel ({});
    channel.writeFrames (0, 1024);
    channel.setFlags (flagActive | flagPlaying);
    juce::String error;
    ASSERT_TRUE (engine->connectAudioBridge (channel.file, error)) << error;

    // Device MIDI and buffers are made before counting starts, as a device would own them.
    juce::MidiBuffer deviceMidi;
    deviceMidi.addEvent (juce::MidiMessage::programChange (1, 3), 5);
    deviceMidi.addEvent (juce::MidiMessage::controllerEvent (1, 7, 80), 17);
    deviceMidi.addEvent (juce::MidiMessage::noteOn (1, 64, (juce::uint8) 90), 300);
    juce::MidiBuffer noMidi;
    noMidi.ensureSize (64);
    juce::AudioBuffer<float> buffers[] = { juce::AudioBuffer<float> (2, 256), juce::AudioBuffer<float> (2, 100),
                                           juce::AudioBuffer<float> (2, 700), juce::AudioBuffer<float> (3, 256) };

    constexpr int blocks = 3000;
    constexpr int quietBlocks = 1200; // then nothing changes: the short way of steady chunks
    std::atomic<int> done { 0 };

    std::thread audio ([&]
    {
        countingThisThread = true;

        for (int i = 0; i < blocks + quietBlocks; ++i)
        {
            auto& buffer = buffers[i % 4];
            for (int ch = 0; ch < buffer.getNumChannels(); ++ch)
                juce::FloatVectorOperations::fill (buffer.getWritePointer (ch), 0.2f, buffer.getNumSamples());

            engine->processBlock (buffer, i % 3 == 0 && i < blocks ? deviceMidi : noMidi);
            done.store (i + 1);
        }

        countingThisThread = false;
    });

    // Meanwhile the other threads do all they may do.
    for (int step = 0; done.load() < blocks; ++step)
    {
        const int rack = step % 3, slot = (step / 3) % 2;

        switch (step % 9)
        {
            case 0: engine->selectSlot (rack, slot, 3.0); break;
            case 1: engine->sendProgramChange (rack, 1 - slot, step % 128 + 1, { { 7, step % 128 }, { 74, 3 } }, step % 2 == 0); break;
            case 2: engine->sendControlChange (rack, slot, 11, step % 128); break;
            case 3: engine->selectRack (rack, 4.0); break;
            case 4: engine->setInactiveRacksMuted (step % 4 == 0); break;
            case 5: engine->setPreserveTails (step % 5 != 0); break;
            case 6: engine->setTestToneEnabled (step % 7 == 0); break;
            case 7: engine->setGuitarGainDb ((float) (step % 12) - 9.0f); engine->setPresetGainDb (rack, step % 128 + 1, -3.0f); break;
            default:
            {
                juce::MemoryBlock state;
                engine->captureSlotState (rack, slot, state); // holds the slot: its device MIDI waits
                channel.writeFrames (channel.get<std::uint64_t> (readPositionOffset), channel.get<std::uint64_t> (readPositionOffset) + 900);
                break;
            }
        }

        std::this_thread::sleep_for (std::chrono::microseconds (200));
    }

    engine->setTestToneEnabled (false);
    audio.join();

    EXPECT_EQ (allocationsCounted.load(), 0);
    EXPECT_EQ (releasesCounted.load(), 0);
    EXPECT_GT (engine->getCallbackCount(), (std::uint64_t) blocks);
    EXPECT_GT (engine->getSteadyChunkCount(), 0u);
    EXPECT_GT (channel.consumed(), 0u);
}

TEST (AudioThreadAllocation, ControllerListsLongerThanTheReserveAreHandedOnWithoutAllocating)
{
    auto engine = makePreparedEngine (48000.0, 256);
    auto* plugin = install (*engine, 0, 1, std::make_unique<FakePlugin>()); // slot B, not heard

    juce::AudioBuffer<float> buffer (2, 256);
    juce::MidiBuffer noMidi;
    noMidi.ensureSize (64);
    const auto process = [&] (int chunks)
    {
        countingThisThread = true;

        for (int i = 0; i < chunks; ++i)
        {
            buffer.clear();
            engine->processBlock (buffer, noMidi);
        }

        countingThisThread = false;
    };

    // A bank preset with thousands of controllers, then more controllers while it settles: they go
    // behind the held ones, far past the storage the queues were given.
    std::vector<std::pair<int, int>> controllers;

    for (int i = 0; i < 3000; ++i)
        controllers.emplace_back (i % 128, i / 128);

    const auto generation = engine->sendProgramChange (0, 1, 9, controllers, false);
    process (1);

    for (int round = 0; round < 4; ++round)
    {
        for (int i = 0; i < 500; ++i)
            engine->sendControlChange (0, 1, 11, i % 128);

        process (1);
    }

    process (60); // past the quarter second of settling at 48 kHz

    EXPECT_EQ (allocationsCounted.exchange (0), 0);
    EXPECT_EQ (releasesCounted.exchange (0), 0);
    EXPECT_EQ (engine->getSlotGeneration (0, 1), generation);

    // Every event reached the plug-in once: the program change, the list, then what followed it.
    int events = 0;

    for (const auto& chunk : plugin->chunks())
        events += chunk.numEvents;

    EXPECT_EQ (events, 1 + 3000 + 4 * 500);

    // Controllers alone, then a change behind more of them than a chunk carries, with a list of its
    // own: all of it goes out in pieces, still without allocating.
    plugin->forgetChunks();

    for (int i = 0; i < 3000; ++i)
        engine->sendControlChange (0, 1, 12, i % 128);

    process (1);

    for (int i = 0; i < 3000; ++i)
        engine->sendControlChange (0, 1, 13, i % 128);

    const auto next = engine->sendProgramChange (0, 1, 10, controllers, false);
    process (80);

    EXPECT_EQ (allocationsCounted.exchange (0), 0);
    EXPECT_EQ (releasesCounted.exchange (0), 0);
    EXPECT_EQ (engine->getSlotGeneration (0, 1), next);
    events = 0;

    for (const auto& chunk : plugin->chunks())
        events += chunk.numEvents;

    EXPECT_EQ (events, 3000 + 3000 + 1 + 3000);
}
}
