/*
 * Runs the Linux power calls against private message buses with fake desktop services, and against
 * the real timer slack of the thread. The bus tests point the bus address variables at their own
 * buses, make a request and then compare its result with what the fakes recorded. A state request
 * returns the state held before it, or 0 on failure with the cause in getLastError, so expected
 * values depend on the preceding call. A test that takes a state therefore drops it again. The
 * last two tests make the request on a second thread, so that the test thread can time it and stop
 * it.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <future>
#include <optional>
#include <string>
#include <sys/prctl.h>
#include <thread>
#include <unistd.h>

#include "fixtures/FakeDesktopBus.h"
#include "fixtures/StderrCapture.h"
#include "platform/PowerManagement.h"

namespace pm = tavolin::platform;
using namespace tavolin::test;

namespace
{
constexpr std::uint32_t continuous = 0x80000000u;
// The continuous bit plus the two low bits. A request with the continuous bit alone drops what is
// held.
constexpr std::uint32_t systemAndDisplay = 0x80000003u;
constexpr const char* reason = "Quorvane Tavolin: live audio";

// The lock ends when its descriptor is closed, which the fake may notice slightly after the call
// has returned, so the list is polled instead of read once.
bool lockIsGone (const FakeLoginManager& loginManager)
{
    return waitFor ([&] { return loginManager.heldLocks().empty(); });
}

unsigned long currentTimerSlack()
{
    return (unsigned long) ::prctl (PR_GET_TIMERSLACK, 0, 0, 0, 0);
}
}

TEST (LinuxPowerManagement, ALastingRequestHoldsTheLoginManagersLockAndTheScreensaverUntilItIsDropped)
{
    PrivateDesktopBuses buses;
    const auto& api = pm::systemPowerManagement();

    ASSERT_EQ (api.setThreadExecutionState (systemAndDisplay, reason), continuous);

    const auto locks = buses.loginManager.locks();
    ASSERT_EQ (locks.size(), 1u);
    EXPECT_EQ (locks[0].what, "sleep:idle");
    EXPECT_EQ (locks[0].who, "Quorvane Tavolin");
    EXPECT_EQ (locks[0].why, reason);
    EXPECT_EQ (locks[0].mode, "block");
    EXPECT_EQ (locks[0].pid, ::getpid());
    EXPECT_TRUE (locks[0].held) << "the lock's descriptor must stay open while the state is held";

    auto inhibits = buses.screenSaver.inhibits();
    ASSERT_EQ (inhibits.size(), 1u);
    EXPECT_EQ (inhibits[0].application, "Quorvane Tavolin");
    EXPECT_EQ (inhibits[0].reason, reason);
    EXPECT_FALSE (inhibits[0].released);

    // Asking again for what is held takes nothing new.
    EXPECT_EQ (api.setThreadExecutionState (systemAndDisplay, reason), systemAndDisplay);
    EXPECT_EQ (buses.loginManager.requestCount(), 1);
    EXPECT_EQ (buses.screenSaver.inhibits().size(), 1u);
    // Gives a descriptor closed by mistake time to reach the fake; checked at once, the lock could
    // still look held.
    juce::Thread::sleep (100);
    EXPECT_TRUE (buses.loginManager.locks()[0].held);

    EXPECT_EQ (api.setThreadExecutionState (continuous, nullptr), systemAndDisplay);
    EXPECT_TRUE (lockIsGone (buses.loginManager)) << "the lock's descriptor was not closed";
    // Fetched again because the earlier copy was taken before the release.
    inhibits = buses.screenSaver.inhibits();
    ASSERT_EQ (inhibits.size(), 1u);
    EXPECT_TRUE (inhibits[0].released) << "UnInhibit was not called with the cookie";
}

TEST (LinuxPowerManagement, WithoutTheLoginManagersLockTheRequestFailsAndTakesNothing)
{
    enum class System { noBusAtAll, noLoginManager, refusing };
    const System cases[] = { System::noBusAtAll, System::noLoginManager, System::refusing };

    for (const auto situation : cases)
    {
        SCOPED_TRACE ((int) situation);
        PrivateBus systemBus, sessionBus;
        ASSERT_TRUE (systemBus.start() && sessionBus.start());
        FakeLoginManager loginManager;
        FakeScreenSaver screenSaver;
        // The screensaver is running in all three situations, so an empty inhibit list cannot be
        // explained by a missing service.
        ASSERT_TRUE (screenSaver.start (sessionBus.getAddress()));

        if (situation == System::refusing)
        {
            // Set before the fake starts, so the first request already meets the refusal.
            loginManager.refuse();
            ASSERT_TRUE (loginManager.start (systemBus.getAddress()));
        }

        ScopedEnvironment systemAddress ("DBUS_SYSTEM_BUS_ADDRESS", situation == System::noBusAtAll ? systemBus.unreachableAddress()
                                                                                                   : systemBus.getAddress());
        ScopedEnvironment sessionAddress ("DBUS_SESSION_BUS_ADDRESS", sessionBus.getAddress());
        const auto& api = pm::systemPowerManagement();

        EXPECT_EQ (api.setThreadExecutionState (systemAndDisplay, reason), 0u);
        EXPECT_NE (api.getLastError(), 0u);
        // Only the refusing login manager is on the bus to be asked; in the other two situations
        // it was never started and counts 0.
        EXPECT_EQ (loginManager.requestCount(), situation == System::refusing ? 1 : 0);
        EXPECT_TRUE (loginManager.heldLocks().empty());
        EXPECT_TRUE (screenSaver.inhibits().empty()) << "a failed request must leave the display alone too";

        // Nothing was taken, so the thread's state is still the one it had.
        EXPECT_EQ (api.setThreadExecutionState (continuous, nullptr), continuous);
    }
}

TEST (LinuxPowerManagement, WithoutADesktopScreensaverTheSleepLockAloneIsHeldAndOneLineSaysWhy)
{
    enum class Session { runsWithoutScreensaver, unreachable, unnamed };
    struct Case
    {
        Session session;
        const char* why;
    };
    const Case cases[] = {
        { Session::runsWithoutScreensaver, "org.freedesktop.DBus.Error.ServiceUnknown: " },
        { Session::unreachable, "cannot connect to the session bus: " },
        // As under sudo, which drops both.
        { Session::unnamed, "no session bus (neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set)" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.why);
        PrivateBus systemBus, sessionBus;
        ASSERT_TRUE (systemBus.start() && sessionBus.start());
        FakeLoginManager loginManager;
        ASSERT_TRUE (loginManager.start (systemBus.getAddress()));
        ScopedEnvironment systemAddress ("DBUS_SYSTEM_BUS_ADDRESS", systemBus.getAddress());
        ScopedEnvironment sessionAddress ("DBUS_SESSION_BUS_ADDRESS",
                                          c.session == Session::runsWithoutScreensaver ? std::optional (sessionBus.getAddress())
                                          : c.session == Session::unreachable ? std::optional (sessionBus.unreachableAddress())
                                                                              : std::nullopt);
        // Unset in all cases: it is the other way to find a session bus, and would lead the
        // unnamed case to the real one of whoever runs the test.
        ScopedEnvironment runtimeFolder ("XDG_RUNTIME_DIR", std::nullopt);
        const auto& api = pm::systemPowerManagement();

        // Covers both taking and dropping the state, so a second line written at the release would
        // raise the count to 2.
        StderrCapture capture;
        EXPECT_EQ (api.setThreadExecutionState (systemAndDisplay, reason), continuous);
        EXPECT_EQ (loginManager.heldLocks().size(), 1u);
        EXPECT_EQ (api.setThreadExecutionState (continuous, nullptr), systemAndDisplay);
        const auto written = capture.text();

        // Searching backwards from position 0 can match only at the start, so this is a prefix
        // test; the rest of the line may vary.
        EXPECT_EQ (written.rfind (std::string ("Stage display sleep inhibit unavailable: ") + c.why, 0), 0u) << written;
        EXPECT_EQ (std::count (written.begin(), written.end(), '\n'), 1) << written;
        EXPECT_TRUE (lockIsGone (loginManager));
    }
}

TEST (LinuxPowerManagement, HonouredTimerResolutionIsTheSmallestTimerSlackAndTheReadValueGoesBack)
{
    const auto& api = pm::systemPowerManagement();
    // A value unlikely to be a default, so that finding it again shows it was read and put back.
    ASSERT_EQ (::prctl (PR_SET_TIMERSLACK, 77777ul, 0, 0, 0), 0);

    pm::PowerThrottlingState saved;
    saved.version = 1;
    ASSERT_TRUE (api.getProcessPowerThrottling (saved));
    EXPECT_EQ (saved.timerSlackNs, 77777u);

    // Bit 0x4 decides: set in controlMask and clear in stateMask, it asks for slack 1. With
    // 0x5/0x4 it is set in both, and with 0x1/0x0 it is not controlled, so both give back the
    // 77777 that was read.
    struct Case { std::uint32_t controlMask, stateMask; unsigned long slack; };
    const Case cases[] = {
        { 0x5u, 0x0u, 1ul },      // full speed and honoured timers: the smallest slack
        { 0x4u, 0x0u, 1ul },
        { 0x5u, 0x4u, 77777ul },  // timers may be throttled: the slack that was read
        { 0x1u, 0x0u, 77777ul },
        { 0x0u, 0x0u, 77777ul },
    };

    for (const auto& c : cases)
    {
        // Moves the slack off both expected values before the call. Otherwise the fourth case
        // would pass on the 77777 left by the third even if the call did nothing.
        ASSERT_EQ (::prctl (PR_SET_TIMERSLACK, 5000ul, 0, 0, 0), 0);
        // The copy carries timerSlackNs from the read, which is the value a later call puts back.
        auto state = saved;
        state.controlMask = c.controlMask;
        state.stateMask = c.stateMask;
        EXPECT_TRUE (api.setProcessPowerThrottling (state));
        EXPECT_EQ (currentTimerSlack(), c.slack) << c.controlMask << "/" << c.stateMask;
    }
}

TEST (LinuxPowerManagement, ABusThatTakesTheConnectionButNeverAnswersFailsTheRequestAndAStoppedThreadAsksNoMore)
{
    PrivateBus systemBus;
    ASSERT_TRUE (systemBus.start());
    ScopedEnvironment systemAddress ("DBUS_SYSTEM_BUS_ADDRESS", systemBus.getAddress());
    ScopedEnvironment sessionAddress ("DBUS_SESSION_BUS_ADDRESS", systemBus.unreachableAddress());
    const auto& api = pm::systemPowerManagement();

    // A stopped daemon: the system takes the connection for it, and no word ever comes back.
    systemBus.freeze (true);
    pm::PowerCallsStop stop;
    std::promise<void> stopped;
    std::promise<std::pair<std::uint32_t, std::uint32_t>> first, second;

    std::thread caller ([&]
    {
        // Has to run on the thread that makes the requests, and before the first of them, so that
        // stop() called from the test thread applies to it.
        stop.listenOnThisThread();
        const auto firstState = api.setThreadExecutionState (systemAndDisplay, reason);
        first.set_value ({ firstState, api.getLastError() });
        // Holds the second request back until stop() has returned; started earlier, it could
        // connect like the first.
        stopped.get_future().wait();
        const auto secondState = api.setThreadExecutionState (systemAndDisplay, reason);
        second.set_value ({ secondState, api.getLastError() });
    });

    // The bus library alone would wait 90 s for the daemon's first words, and a quit with it.
    auto firstAnswer = first.get_future();
    // 45 s is half of the library's own 90 s wait, so an answer within it shows that the request
    // has a shorter limit of its own.
    const bool firstEnded = firstAnswer.wait_for (std::chrono::seconds (45)) == std::future_status::ready;
    EXPECT_TRUE (firstEnded) << "the request waited for the stopped bus";
    // The first request's connection, still waiting at the frozen daemon. The count must stay 1
    // after the second request, which shows that no new connection was tried.
    EXPECT_EQ (systemBus.waitingConnections(), 1);

    stop.stop();
    stopped.set_value();
    auto secondAnswer = second.get_future();
    const bool secondEnded = secondAnswer.wait_for (std::chrono::milliseconds (hangGuardMs)) == std::future_status::ready;
    EXPECT_EQ (systemBus.waitingConnections(), 1) << "a stopped thread connected again";
    // Thawed before the join, so that a caller still waiting for the daemon can get its answer and
    // finish.
    systemBus.freeze (false);
    caller.join();

    // Asserted only after the join: returning early with a joinable thread would end the process
    // through std::terminate.
    ASSERT_TRUE (firstEnded && secondEnded);
    EXPECT_EQ (firstAnswer.get().first, 0u);
    const auto [secondState, secondError] = secondAnswer.get();
    EXPECT_EQ (secondState, 0u);
    EXPECT_EQ (secondError, (std::uint32_t) ECANCELED);
}

// A time limit restarted by each arriving message would never run out here, so the deadline has to
// cover the call as a whole.
TEST (LinuxPowerManagement, ABusThatKeepsSendingSignalsButNeverAnswersEndsTheCallAtItsDeadlineOrAtTheStop)
{
    enum class Ending { deadline, stop };

    for (const auto ending : { Ending::deadline, Ending::stop })
    {
        SCOPED_TRACE (ending == Ending::stop ? "stopped" : "left to its deadline");
        ChatteringBus systemBus;
        ASSERT_TRUE (systemBus.start());
        ScopedEnvironment systemAddress ("DBUS_SYSTEM_BUS_ADDRESS", systemBus.getAddress());
        const auto& api = pm::systemPowerManagement();

        pm::PowerCallsStop stop;
        std::promise<std::pair<std::uint32_t, std::uint32_t>> answer;

        std::thread caller ([&]
        {
            stop.listenOnThisThread();
            const auto state = api.setThreadExecutionState (systemAndDisplay, reason);
            answer.set_value ({ state, api.getLastError() });
        });

        auto result = answer.get_future();

        // Stopped while the signals pour in (or once the call has ended without them, which fails below).
        if (ending == Ending::stop)
        {
            // 1 << 20 bytes is 1 MiB, so the stop arrives in the middle of the flood and not
            // before the call has connected.
            waitFor ([&] { return systemBus.bytesSent() > (1 << 20) || result.wait_for (std::chrono::seconds (0)) == std::future_status::ready; });
            stop.stop();
        }

        const bool ended = result.wait_for (std::chrono::milliseconds (hangGuardMs)) == std::future_status::ready;

        // Frees a caller that outlived its deadline, so that the join can return and the failure
        // is reported instead of hanging the run.
        if (! ended)
            stop.stop();

        caller.join();
        ASSERT_TRUE (ended) << "the call waited for an answer that never came";
        const auto [state, error] = result.get();
        EXPECT_TRUE (systemBus.greeted());
        EXPECT_EQ (state, 0u);
        // The error tells the two endings apart, since the returned state is 0 in both.
        EXPECT_EQ (error, (std::uint32_t) (ending == Ending::stop ? ECANCELED : ETIMEDOUT));
    }
}
