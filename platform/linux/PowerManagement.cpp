#include "platform/PowerManagement.h"

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <sys/prctl.h>
#include <systemd/sd-bus.h>
#include <unistd.h>

namespace tavolin::platform
{
namespace
{
constexpr const char* applicationName = "Quorvane Tavolin";

// The calls run on the message thread; a bus that does not answer must not freeze the window for
// the library's default 25 s.
constexpr std::uint64_t busCallTimeoutUs = 2'000'000;

struct BusClose
{
    void operator() (sd_bus* bus) const noexcept { sd_bus_flush_close_unref (bus); }
};

struct MessageUnref
{
    void operator() (sd_bus_message* message) const noexcept { sd_bus_message_unref (message); }
};

using BusPtr = std::unique_ptr<sd_bus, BusClose>;
using MessagePtr = std::unique_ptr<sd_bus_message, MessageUnref>;

/** A connection made by the given opener, or none with a negative errno code in result. */
BusPtr openBus (int (*open) (sd_bus**), int& result)
{
    sd_bus* opened = nullptr;
    result = open (&opened);

    // Bounds the first call's wait for the connection too, not only the call itself.
    if (result >= 0)
        sd_bus_set_method_call_timeout (opened, busCallTimeoutUs);

    return BusPtr (result < 0 ? nullptr : opened);
}

/** One method call with the time-out above; the reply, or none with a negative errno code in
    result and, when given, the bus's own words for the failure in errorText. Without a bus nothing is
    called and result is left as it is. */
MessagePtr callMethod (sd_bus* bus, const char* destination, const char* path, const char* interface,
                       const char* member, int& result, std::string* errorText, const char* signature, ...)
{
    if (bus == nullptr)
        return {};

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

    sd_bus_error error = SD_BUS_ERROR_NULL;
    sd_bus_message* reply = nullptr;
    result = sd_bus_call (bus, call, busCallTimeoutUs, &error, &reply);

    if (result < 0 && errorText != nullptr)
        *errorText = sd_bus_error_is_set (&error) ? std::string (error.name) + ": " + (error.message != nullptr ? error.message : "")
                                                  : std::strerror (-result);

    sd_bus_error_free (&error);
    return MessagePtr (result < 0 ? nullptr : reply);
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
