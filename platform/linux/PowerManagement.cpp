#include "platform/PowerManagement.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <poll.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <systemd/sd-bus.h>
#include <time.h>
#include <unistd.h>

namespace tavolin::platform
{
namespace
{
constexpr const char* applicationName = "Quorvane Tavolin";

// A bus that does not answer must not hold its caller for the library's default 25 s, nor for the
// 90 s it allows a new connection's first words. The time counts from the start of a call, the
// connection's set-up included.
constexpr std::uint64_t busCallTimeoutUs = 2'000'000;

/** The stop this thread's calls listen to (its descriptor), or none. */
thread_local int stopDescriptor = -1;

bool isStopped (int descriptor) noexcept
{
    pollfd stop { descriptor, POLLIN, 0 };
    return descriptor >= 0 && ::poll (&stop, 1, 0) > 0;
}

std::uint64_t monotonicNowUs() noexcept
{
    timespec now {};
    ::clock_gettime (CLOCK_MONOTONIC, &now);
    return (std::uint64_t) now.tv_sec * 1'000'000u + (std::uint64_t) now.tv_nsec / 1000u;
}

struct BusClose
{
    // Not flushed: a flush waits, without a time-out, for a connection to come up that may never.
    // What a call sent has been answered or given up on by then.
    void operator() (sd_bus* bus) const noexcept { sd_bus_close_unref (bus); }
};

struct MessageUnref
{
    void operator() (sd_bus_message* message) const noexcept { sd_bus_message_unref (message); }
};

struct SlotUnref
{
    void operator() (sd_bus_slot* slot) const noexcept { sd_bus_slot_unref (slot); }
};

using BusPtr = std::unique_ptr<sd_bus, BusClose>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;
using SlotPtr = std::unique_ptr<sd_bus_slot, SlotUnref>;

/** A connection made by the given opener, or none with a negative errno code in result. The opener
    only starts the connection; its set-up is waited for with the first call. */
BusPtr openBus (int (*open) (sd_bus**), int& result)
{
    if (isStopped (stopDescriptor))
    {
        result = -ECANCELED;
        return {};
    }

    sd_bus* opened = nullptr;
    result = open (&opened);

    if (result >= 0)
        sd_bus_set_method_call_timeout (opened, busCallTimeoutUs);

    return BusPtr (result < 0 ? nullptr : opened);
}

/** The answer to one call, as its reply handler hears it. */
struct Answer
{
    bool came = false;
    int result = 0;
    std::string errorText;
    MessagePtr reply;

    static int take (sd_bus_message* message, void* userdata, sd_bus_error*)
    {
        auto& answer = *static_cast<Answer*> (userdata);
        answer.came = true;

        if (const auto* error = sd_bus_message_get_error (message))
        {
            answer.result = -sd_bus_error_get_errno (error);
            answer.errorText = std::string (error->name != nullptr ? error->name : "") + ": "
                             + (error->message != nullptr ? error->message : "");
        }
        else
        {
            answer.reply.reset (sd_bus_message_ref (message));
        }

        return 0;
    }
};

/** Waits until the bus has something to do, its own time-out or the deadline comes, or this thread's
    calls are stopped; 0, or a negative errno code when the call must give up. */
int waitForBus (sd_bus* bus, std::uint64_t deadlineUs)
{
    const int fd = sd_bus_get_fd (bus);
    const int events = sd_bus_get_events (bus);

    if (fd < 0 || events < 0)
        return fd < 0 ? fd : events;

    std::uint64_t untilUs = deadlineUs, busTimeoutUs = 0;

    if (sd_bus_get_timeout (bus, &busTimeoutUs) > 0 && busTimeoutUs < untilUs)
        untilUs = busTimeoutUs;

    const auto nowUs = monotonicNowUs();

    if (nowUs >= deadlineUs)
        return -ETIMEDOUT;

    const int timeoutMs = untilUs <= nowUs ? 0 : (int) ((untilUs - nowUs + 999) / 1000);
    pollfd waits[] = { { fd, (short) events, 0 }, { stopDescriptor, POLLIN, 0 } };

    if (::poll (waits, stopDescriptor >= 0 ? 2 : 1, timeoutMs) < 0 && errno != EINTR)
        return -errno;

    return (waits[1].revents & POLLIN) != 0 ? -ECANCELED : 0;
}

/** One method call with the time-out above; the reply, or none with a negative errno code in
    result and, when given, the bus's own words for the failure in errorText. Without a bus nothing is
    called and result is left as it is. A stop of this thread's calls ends the wait at once. */
MessagePtr callMethod (sd_bus* bus, const char* destination, const char* path, const char* interface,
                       const char* member, int& result, std::string* errorText, const char* signature, ...)
{
    if (bus == nullptr)
        return {};

    const auto deadlineUs = monotonicNowUs() + busCallTimeoutUs;
    const auto fail = [&] (int code)
    {
        result = code;

        if (errorText != nullptr)
            *errorText = std::strerror (-code);

        return MessagePtr();
    };

    if (isStopped (stopDescriptor))
        return fail (-ECANCELED);

    sd_bus_message* call = nullptr;
    result = sd_bus_message_new_method_call (bus, &call, destination, path, interface, member);

    if (result < 0)
        return {};

    MessagePtr callOwner (call);

    va_list arguments;
    va_start (arguments, signature);
    result = sd_bus_message_appendv (call, signature, arguments);
    va_end (arguments);

    if (result < 0)
        return {};

    // The library's own blocking call waits for a new connection's set-up without a time-out; this
    // loop bounds the whole and hears the stop.
    Answer answer;
    sd_bus_slot* pending = nullptr;

    if (const int sent = sd_bus_call_async (bus, &pending, call, Answer::take, &answer, busCallTimeoutUs); sent < 0)
        return fail (sent);

    const SlotPtr pendingOwner (pending);

    while (! answer.came)
    {
        const int processed = sd_bus_process (bus, nullptr);

        if (processed < 0)
            return fail (processed);

        if (answer.came)
            break;

        // A bus that always has something else to hand over never lets the loop wait, so the deadline
        // and the stop are heard here too.
        if (processed > 0)
        {
            if (monotonicNowUs() >= deadlineUs)
                return fail (-ETIMEDOUT);

            if (isStopped (stopDescriptor))
                return fail (-ECANCELED);

            continue;
        }

        if (const int waited = waitForBus (bus, deadlineUs); waited < 0)
            return fail (waited);
    }

    result = answer.result < 0 ? answer.result : 1;

    if (answer.result < 0 && errorText != nullptr)
        *errorText = answer.errorText;

    return std::move (answer.reply);
}

/** Asks the login manager for a lock that blocks idle and sleep; the lock's descriptor, or a
    negative errno code. The lock lives as long as the descriptor, not the bus connection. */
int takeSleepLock (const char* reason)
{
    int result = 0;
    const auto bus = openBus (sd_bus_open_system, result);
    const auto reply = callMethod (bus.get(), "org.freedesktop.login1", "/org/freedesktop/login1",
                                   "org.freedesktop.login1.Manager", "Inhibit", result, nullptr,
                                   "ssss", "sleep:idle", applicationName, reason != nullptr ? reason : "", "block");
    int lock = -1;

    if (reply != nullptr)
        result = sd_bus_message_read (reply.get(), "h", &lock);

    if (result < 0)
        return result;

    // The reply owns the received descriptor; ours must not leak into the scanner processes.
    const int kept = ::fcntl (lock, F_DUPFD_CLOEXEC, 3);
    return kept >= 0 ? kept : -errno;
}

/** The desktop's screensaver inhibit. Desktops drop an inhibit when its caller leaves the bus, so
    the session connection is kept open while the cookie is held. */
struct DisplayInhibit
{
    BusPtr bus;
    std::uint32_t cookie = 0;

    /** True when held; otherwise why not, in words, in failure. */
    bool take (const char* reason, std::string& failure)
    {
        int result = 0;
        auto session = openBus (sd_bus_open_user, result);

        if (session == nullptr)
        {
            // The library's code for this (ENOMEDIUM) says nothing to a reader; sudo is the usual cause.
            failure = std::getenv ("DBUS_SESSION_BUS_ADDRESS") == nullptr && std::getenv ("XDG_RUNTIME_DIR") == nullptr
                          ? "no session bus (neither DBUS_SESSION_BUS_ADDRESS nor XDG_RUNTIME_DIR is set)"
                          : std::string ("cannot connect to the session bus: ") + std::strerror (-result);
            return false;
        }

        const auto reply = callMethod (session.get(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                                       "org.freedesktop.ScreenSaver", "Inhibit", result, &failure,
                                       "ss", applicationName, reason != nullptr ? reason : "");
        std::uint32_t received = 0;

        if (reply != nullptr && (result = sd_bus_message_read (reply.get(), "u", &received)) < 0)
            failure = std::string ("unreadable reply: ") + std::strerror (-result);

        if (reply == nullptr || result < 0)
            return false;

        bus = std::move (session);
        cookie = received;
        return true;
    }

    bool isHeld() const noexcept { return bus != nullptr; }

    void release()
    {
        if (bus == nullptr)
            return;

        // Closing the connection ends the inhibit as well, so a refused UnInhibit changes nothing.
        int result = 0;
        callMethod (bus.get(), "org.freedesktop.ScreenSaver", "/org/freedesktop/ScreenSaver",
                    "org.freedesktop.ScreenSaver", "UnInhibit", result, nullptr, "u", cookie);
        bus.reset();
        cookie = 0;
    }
};

/** What this thread has asked for, and what holds it. Given back when the thread ends. */
struct ThreadPowerRequests
{
    std::uint32_t flags = executionStateContinuous;
    int sleepLock = -1;
    DisplayInhibit display;

    ~ThreadPowerRequests()
    {
        releaseSleepLock();
        display.release();
    }

    void releaseSleepLock() noexcept
    {
        if (sleepLock >= 0)
            ::close (sleepLock);

        sleepLock = -1;
    }
};

thread_local ThreadPowerRequests requests;
thread_local std::uint32_t lastError = 0;

std::uint32_t setThreadExecutionState (std::uint32_t flags, const char* reason)
{
    // Only lasting requests have a counterpart here; a one-off reset of the idle timers has none.
    if ((flags & executionStateContinuous) == 0)
    {
        lastError = EINVAL;
        return 0;
    }

    const bool wantsSystem = (flags & executionStateSystemRequired) != 0;
    const bool wantsDisplay = (flags & executionStateDisplayRequired) != 0;

    if (wantsSystem && requests.sleepLock < 0)
    {
        const int lock = takeSleepLock (reason);

        if (lock < 0)
        {
            lastError = (std::uint32_t) -lock;
            return 0;
        }

        requests.sleepLock = lock;
    }

    if (! wantsSystem)
        requests.releaseSleepLock();

    if (wantsDisplay && ! requests.display.isHeld())
    {
        // A machine without a desktop session still stays awake: the display part is reported only.
        if (std::string failure; ! requests.display.take (reason, failure))
            std::fprintf (stderr, "Stage display sleep inhibit unavailable: %s\n", failure.c_str());
    }

    if (! wantsDisplay)
        requests.display.release();

    const auto previous = requests.flags;
    requests.flags = flags;
    return previous;
}

bool getProcessPowerThrottling (PowerThrottlingState& state)
{
    const int slack = ::prctl (PR_GET_TIMERSLACK, 0, 0, 0, 0);

    if (slack < 0)
    {
        lastError = (std::uint32_t) errno;
        return false;
    }

    // Nothing is controlled until asked: the masks stay clear and the slack is kept for the way back.
    state.controlMask = 0;
    state.stateMask = 0;
    state.timerSlackNs = (std::uint64_t) slack;
    return true;
}

bool setProcessPowerThrottling (const PowerThrottlingState& state)
{
    // Honoured timer resolution means waking exactly on time: the smallest slack there is (0 would
    // mean the default again).
    const bool honourTimers = (state.controlMask & powerThrottlingIgnoreTimerResolution) != 0
                           && (state.stateMask & powerThrottlingIgnoreTimerResolution) == 0;
    const unsigned long slack = honourTimers ? 1ul : (unsigned long) state.timerSlackNs;

    if (::prctl (PR_SET_TIMERSLACK, slack, 0, 0, 0) != 0)
    {
        lastError = (std::uint32_t) errno;
        return false;
    }

    return true;
}
}

PowerCallsStop::PowerCallsStop() : descriptor (::eventfd (0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

PowerCallsStop::~PowerCallsStop()
{
    if (descriptor >= 0)
        ::close (descriptor);
}

void PowerCallsStop::listenOnThisThread() const noexcept
{
    stopDescriptor = descriptor;
}

void PowerCallsStop::stop() noexcept
{
    // Never read back: the descriptor stays readable, so every later wait ends at once too.
    const std::uint64_t one = 1;

    if (descriptor >= 0)
    {
        [[maybe_unused]] const auto written = ::write (descriptor, &one, sizeof (one));
    }
}

const PowerManagementApi& systemPowerManagement()
{
    static const PowerManagementApi api {
        setThreadExecutionState,
        getProcessPowerThrottling,
        setProcessPowerThrottling,
        [] { return lastError; }
    };
    return api;
}
}
