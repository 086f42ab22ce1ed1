/*
 * Lets the process live through a SIGBUS inside a registered memory range, such as the one a
 * mapped file raises once it has been shortened. A guard enters its range in a fixed table, and
 * the first guard also installs the process-wide handler. On a fault in a listed range the handler
 * puts a zero-filled page under the address and marks the entry, which the guard's owner can then
 * ask about; other bus errors go to the action that was set before. Guards change the table under
 * a mutex, while the handler reads it through atomics alone.
 */
#include "platform/MappedFileGuard.h"

#include <array>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <mutex>

#include <sys/mman.h>
#include <unistd.h>

namespace tavolin::platform
{
namespace
{
struct Region
{
    std::atomic<std::uintptr_t> start { 0 }; // 0: a free entry
    std::atomic<std::uintptr_t> end { 0 };
    std::atomic<bool> cut { false };
};

std::array<Region, 8> regions;
std::mutex registration; // taken by guards, never by the handler
bool handlerInstalled = false;
struct sigaction previousAction {};
std::uintptr_t pageSize = 4096;

void passOn (int signal, siginfo_t* info, void* context)
{
    // SA_SIGINFO tells which of the two handler fields is valid.
    if ((previousAction.sa_flags & SA_SIGINFO) != 0 && previousAction.sa_sigaction != nullptr)
    {
        previousAction.sa_sigaction (signal, info, context);
        return;
    }

    // SIG_DFL and SIG_IGN are markers, not functions to call; both go on to the default action
    // below.
    if (previousAction.sa_handler != SIG_DFL && previousAction.sa_handler != SIG_IGN)
    {
        previousAction.sa_handler (signal);
        return;
    }

    // The default action: a faulting access runs again and ends the process by this signal; a
    // signal somebody sent is raised again, to be taken once this handler returns.
    struct sigaction fallback {};
    fallback.sa_handler = SIG_DFL;
    sigemptyset (&fallback.sa_mask);
    sigaction (signal, &fallback, nullptr);

    if (info == nullptr || info->si_code <= 0)
        raise (signal);
}

void onBusError (int signal, siginfo_t* info, void* context)
{
    const int savedErrno = errno;

    // Only a fault the kernel reports (not a signal somebody sent) inside a guarded region.
    if (info != nullptr && info->si_code > 0)
    {
        const auto address = reinterpret_cast<std::uintptr_t> (info->si_addr);

        for (auto& region : regions)
        {
            const auto start = region.start.load (std::memory_order_acquire);

            if (start == 0 || address < start || address >= region.end.load (std::memory_order_acquire))
                continue;

            // Rounds down to the page start, as MAP_FIXED needs: with 4096-byte pages 0x5234
            // becomes 0x5000.
            auto* page = reinterpret_cast<void*> (address & ~(pageSize - 1));

            // Once the handler returns, the access runs again and finds zeros. What is written to
            // this page never reaches the file.
            if (mmap (page, (std::size_t) pageSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) != MAP_FAILED)
            {
                region.cut.store (true, std::memory_order_release);
                errno = savedErrno;
                return;
            }
        }
    }

    passOn (signal, info, context);
    errno = savedErrno;
}

bool installHandler()
{
    if (handlerInstalled)
        return true;

    // Read before the handler goes in, since its page mask depends on it.
    const long size = sysconf (_SC_PAGESIZE);

    if (size > 0)
        pageSize = (std::uintptr_t) size;

    struct sigaction action {};
    action.sa_sigaction = &onBusError;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset (&action.sa_mask);
    handlerInstalled = sigaction (SIGBUS, &action, &previousAction) == 0;
    return handlerInstalled;
}
}

MappedFileGuard::MappedFileGuard (const void* start, std::size_t bytes) noexcept
{
    if (start == nullptr || bytes == 0)
        return;

    const std::lock_guard<std::mutex> lock (registration);

    if (! installHandler())
        return;

    for (int i = 0; i < (int) regions.size(); ++i)
    {
        auto& region = regions[(size_t) i];

        if (region.start.load (std::memory_order_relaxed) != 0)
            continue;

        // The end first: the handler trusts an entry once it sees its start.
        region.cut.store (false, std::memory_order_relaxed);
        // The end is exclusive: start 0x1000 with 0x2000 bytes gives 0x3000, which is itself
        // outside.
        region.end.store (reinterpret_cast<std::uintptr_t> (start) + bytes, std::memory_order_release);
        region.start.store (reinterpret_cast<std::uintptr_t> (start), std::memory_order_release);
        index = i;
        return;
    }
}

MappedFileGuard::~MappedFileGuard()
{
    if (index < 0)
        return;

    const std::lock_guard<std::mutex> lock (registration);
    auto& region = regions[(size_t) index];
    // A zero start makes the handler skip the entry and frees it for the next guard.
    region.start.store (0, std::memory_order_release);
    region.end.store (0, std::memory_order_release);
}

// Ask after the last read of the range: a fault during reading may already have put zeros into the
// data.
bool MappedFileGuard::wasCut() const noexcept
{
    return index >= 0 && regions[(size_t) index].cut.load (std::memory_order_acquire);
}
}
