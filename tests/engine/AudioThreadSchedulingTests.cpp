/*
 * Checks that an audio thread is registered for scheduling once, when it renders its first chunk,
 * and unregistered when the thread itself ends. A recording implementation, shared by test and
 * engine, notes thread ids and tokens under a mutex, and the test reads the rest after joining
 * each thread. A second test runs the system's own implementation on a real thread and compares
 * its policy and priority before and after.
 */
#include <gtest/gtest.h>

#include "FakePlugins.h"

#include <thread>

namespace tavolin::test
{
namespace
{
/** Records which threads registered and unregistered, and with which token. */
class RecordingScheduling final : public platform::AudioThreadScheduling
{
public:
    // Tokens follow the count after the insert, so the first registration gets 1001 and the second
    // 1002, which ties each undo to its registration.
    std::uint64_t registerCurrentThread() noexcept override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        registered.push_back (std::this_thread::get_id());
        return 1000 + registered.size();
    }

    void unregisterCurrentThread (std::uint64_t token) noexcept override
    {
        const std::lock_guard<std::mutex> lock (mutex);
        unregistered.emplace_back (std::this_thread::get_id(), token);
    }

    std::mutex mutex;
    std::vector<std::thread::id> registered;
    std::vector<std::pair<std::thread::id, std::uint64_t>> unregistered;
};
}

TEST (AudioThreadScheduling, TheFirstChunkOfAThreadRegistersItAndTheThreadsEndUndoesIt)
{
    auto scheduling = std::make_shared<RecordingScheduling>();
    auto engine = std::make_unique<DuomereAudioProcessor> (scheduling);
    engine->prepareToPlay (48000.0, 64);

    std::thread::id first, second;

    std::thread audio ([&]
    {
        first = std::this_thread::get_id();
        for (int i = 0; i < 10; ++i)
            runBlock (*engine, 64);

        // Released when this lambda returns, before the thread's end calls
        // unregisterCurrentThread, which takes the same mutex.
        const std::lock_guard<std::mutex> lock (scheduling->mutex);
        EXPECT_EQ (scheduling->registered.size(), 1u) << "registered once, on the first chunk";
        EXPECT_TRUE (scheduling->unregistered.empty());
    });
    audio.join();

    ASSERT_EQ (scheduling->unregistered.size(), 1u);
    EXPECT_EQ (scheduling->unregistered[0].first, first) << "undone on the thread that registered";
    EXPECT_EQ (scheduling->unregistered[0].second, 1001u);

    // A device restart brings a new audio thread, which registers again; the engine may be gone
    // by the time that thread ends.
    std::thread restarted ([&]
    {
        second = std::this_thread::get_id();
        engine->setTestToneEnabled (true);
        runBlock (*engine, 64);
        // Destroyed while its audio thread still runs, so the undo at thread end has to work
        // without the engine.
        engine.reset();
    });
    restarted.join();

    ASSERT_EQ (scheduling->registered.size(), 2u);
    EXPECT_EQ (scheduling->registered[1], second);
    ASSERT_EQ (scheduling->unregistered.size(), 2u);
    EXPECT_EQ (scheduling->unregistered[1].second, 1002u);
}

TEST (AudioThreadScheduling, TheSystemRequestFailsQuietlyOrIsUndone)
{
    auto scheduling = platform::systemAudioThreadScheduling();

    std::thread audio ([&]
    {
        int policyBefore = 0;
        sched_param before {};
        pthread_getschedparam (pthread_self(), &policyBefore, &before);

        const auto token = scheduling->registerCurrentThread();
        // The token is handed back even if the request was refused; either way the thread must end
        // up as it started.
        scheduling->unregisterCurrentThread (token);

        int policyAfter = 0;
        sched_param after {};
        pthread_getschedparam (pthread_self(), &policyAfter, &after);
        EXPECT_EQ (policyAfter, policyBefore);
        EXPECT_EQ (after.sched_priority, before.sched_priority);
    });
    audio.join();
}
}
