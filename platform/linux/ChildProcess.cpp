#include "platform/ChildProcess.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <dirent.h>
#include <string>
#include <cmath>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tavolin::platform
{
namespace
{
void closeRange (int first, int last)
{
    if (first > last)
        return;

    if (::close_range ((unsigned) first, (unsigned) last, 0) != 0)
        for (int fd = first; fd <= last; ++fd)
            ::close (fd);
}

/** Runs in the vfork child, on the parent's memory and stack while the parent waits: system calls
    only, nothing that allocates, locks or touches the parent's data other than execError. */
[[noreturn]] __attribute__ ((noinline)) void runChild (const char* path, char* const* argv, pid_t parent, bool discardOutput, int maxFd,
                            volatile int& execError)
{
    // A scanner must not outlive the host. The signal is tied to the thread that started the child,
    // so the caller keeps that thread until the child is reaped.
    ::prctl (PR_SET_PDEATHSIG, SIGKILL);

    if (::getppid() != parent)
        ::_exit (127);

    // The parent blocked every signal around vfork, so none of its handlers runs here. Give the
    // program defaults: blocked or ignored signals would survive exec.
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            ::signal (sig, SIG_DFL);

    sigset_t none;
    sigemptyset (&none);
    ::sigprocmask (SIG_SETMASK, &none, nullptr);

    const int devNull = ::open ("/dev/null", O_RDWR);

    if (devNull >= 0)
    {
        ::dup2 (devNull, STDIN_FILENO);

        if (discardOutput)
        {
            ::dup2 (devNull, STDOUT_FILENO);
            ::dup2 (devNull, STDERR_FILENO);
        }
    }

    // Keep none of the host's sockets, files or pipes open in the child.
    closeRange (STDERR_FILENO + 1, maxFd);

    ::execv (path, argv);

    execError = errno;
    ::_exit (127);
}
}

ChildProcess::~ChildProcess()
{
    kill();
}

bool ChildProcess::start (const juce::StringArray& arguments, Output output)
{
    kill();

    if (arguments.isEmpty())
        return false;

    // Everything the child needs is prepared here: after vfork it may not allocate.
    std::vector<std::string> storage;
    storage.reserve ((size_t) arguments.size());

    for (auto& argument : arguments)
        storage.push_back (argument.toStdString());

    std::vector<char*> argv;

    for (auto& argument : storage)
        argv.push_back (argument.data());

    argv.push_back (nullptr);

    const auto openMax = ::sysconf (_SC_OPEN_MAX);
    const int maxFd = openMax > 0 ? (int) juce::jmin (openMax, (long) 1 << 20) - 1 : 65535;
    const auto parent = ::getpid();
    const bool discardOutput = output == Output::discard;
    volatile int execError = 0;

    // vfork, not fork: a host holding a large heap would otherwise copy its whole memory map for
    // every scanner. This thread is suspended until the child has called exec or exited.
    sigset_t all, previous;
    sigfillset (&all);
    ::pthread_sigmask (SIG_SETMASK, &all, &previous);

    const auto child = ::vfork();

    if (child == 0)
        runChild (argv[0], argv.data(), parent, discardOutput, maxFd, execError);

    ::pthread_sigmask (SIG_SETMASK, &previous, nullptr);

    if (child < 0)
        return false;

    pid = child;
    ended = false;
    status = {};

    if (execError != 0)
    {
        reap (true);
        pid = -1;
        return false;
    }

    // A descriptor that becomes readable when the child ends, for a blocking wait with a time limit.
    // The child cannot be reaped behind our back, so the process id still names it.
    // (Called directly: Debian 12's glibc header for it lacks C linkage for C++. The descriptor is
    // close-on-exec.)
    exitDescriptor = (int) ::syscall (SYS_pidfd_open, child, 0);
    return true;
}

bool ChildProcess::reap (bool block)
{
    if (pid <= 0 || ended)
        return ended;

    int waitStatus = 0;
    pid_t result;

    do
        result = ::waitpid (pid, &waitStatus, block ? 0 : WNOHANG);
    while (result < 0 && errno == EINTR);

    if (result == 0)
        return false;

    ended = true;
    closeExitDescriptor();

    if (result < 0)
        return true;  // not our child any more (e.g. reaped elsewhere): nothing left to wait for

    if (WIFSIGNALED (waitStatus))
    {
        status.endedBySignal = true;
        status.signal = WTERMSIG (waitStatus);
    }
    else if (WIFEXITED (waitStatus))
    {
        status.exitCode = WEXITSTATUS (waitStatus);
    }

    return true;
}

bool ChildProcess::isRunning()
{
    return pid > 0 && ! reap (false);
}

bool ChildProcess::waitForExit (int timeoutMs)
{
    if (pid <= 0)
        return true;

    if (exitDescriptor < 0)
        return waitBySleeping (timeoutMs);

    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

    while (! reap (false))
    {
        const auto left = deadline - juce::Time::getMillisecondCounterHiRes();

        if (left <= 0.0)
            return false;

        pollfd exit { exitDescriptor, POLLIN, 0 };

        if (::poll (&exit, 1, (int) std::ceil (left)) < 0 && errno != EINTR)
            return waitBySleeping ((int) std::ceil (left));
    }

    return true;
}

// Only where no process descriptor could be had (out of descriptors, or a kernel before 5.3).
bool ChildProcess::waitBySleeping (int timeoutMs)
{
    const auto start = juce::Time::getMillisecondCounter();

    while (! reap (false))
    {
        if (juce::Time::getMillisecondCounter() - start >= (juce::uint32) timeoutMs)
            return false;

        juce::Thread::sleep (2);
    }

    return true;
}

void ChildProcess::closeExitDescriptor()
{
    if (exitDescriptor >= 0)
        ::close (exitDescriptor);

    exitDescriptor = -1;
}

bool ChildProcess::kill()
{
    if (pid <= 0 || reap (false))
        return false;

    ::kill (pid, SIGKILL);
    reap (true);
    return true;
}
const char* crashSignalName (int signal)
{
    switch (signal)
    {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS:  return "SIGBUS";
        case SIGILL:  return "SIGILL";
        case SIGFPE:  return "SIGFPE";
        case SIGABRT: return "SIGABRT";
        default:      return nullptr;
    }
}
}

namespace tavolin::platform
{
int reapEndedChildrenNamed (std::initializer_list<std::string_view> programNames)
{
    // Most calls find no ended child at all: looked at without reaping it, whoever's it is.
    siginfo_t ended {};

    if (::waitid (P_ALL, 0, &ended, WEXITED | WNOHANG | WNOWAIT) != 0 || ended.si_pid == 0)
        return 0;

    auto* processes = ::opendir ("/proc");

    if (processes == nullptr)
        return 0;

    const auto self = ::getpid();
    int reaped = 0;

    while (const auto* entry = ::readdir (processes))
    {
        char* end = nullptr;
        const auto pid = (pid_t) std::strtol (entry->d_name, &end, 10);

        if (pid <= 0 || *end != '\0')
            continue;

        // "pid (name) state ppid ...": the name may itself hold ") ", so it ends at the last one.
        char stat[512] {};
        const int fd = ::open (("/proc/" + std::string (entry->d_name) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);

        if (fd < 0)
            continue;

        const auto length = ::read (fd, stat, sizeof (stat) - 1);
        ::close (fd);

        const char* open = std::strchr (stat, '(');
        const char* close = std::strrchr (stat, ')');
        char state = 0;
        long parent = 0;

        if (length <= 0 || open == nullptr || close == nullptr || close < open
            || std::sscanf (close + 1, " %c %ld", &state, &parent) != 2)
            continue;

        const std::string_view name (open + 1, (size_t) (close - open - 1));

        if (state == 'Z' && parent == self && std::find (programNames.begin(), programNames.end(), name) != programNames.end()
            && ::waitpid (pid, nullptr, WNOHANG) == pid)
            ++reaped;
    }

    ::closedir (processes);
    return reaped;
}
}
