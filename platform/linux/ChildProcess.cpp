#include "platform/ChildProcess.h"

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace tavolin::platform
{
namespace
{
// Only async-signal-safe calls are allowed between fork and exec in a threaded process.
void closeRange (int first, int last)
{
    if (first > last)
        return;

    if (::close_range ((unsigned) first, (unsigned) last, 0) != 0)
        for (int fd = first; fd <= last; ++fd)
            ::close (fd);
}

[[noreturn]] void runChild (const char* path, char* const* argv, int errorPipe, pid_t parent, bool discardOutput,
                            int maxFd)
{
    // A scanner must not outlive the host. The signal is tied to the thread that forked, so the
    // caller keeps that thread until the child is reaped.
    ::prctl (PR_SET_PDEATHSIG, SIGKILL);

    if (::getppid() != parent)
        ::_exit (127);

    // Blocked or ignored signals survive exec; give the child the defaults.
    sigset_t none;
    sigemptyset (&none);
    ::sigprocmask (SIG_SETMASK, &none, nullptr);

    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            ::signal (sig, SIG_DFL);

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

    // Keep none of the host's sockets, files or pipes open in the child; only the error pipe
    // survives until exec closes it.
    closeRange (STDERR_FILENO + 1, errorPipe - 1);
    closeRange (errorPipe + 1, maxFd);

    ::execv (path, argv);

    const int error = errno;
    [[maybe_unused]] auto written = ::write (errorPipe, &error, sizeof (error));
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

    std::vector<std::string> storage;
    storage.reserve ((size_t) arguments.size());

    for (auto& argument : arguments)
        storage.push_back (argument.toStdString());

    std::vector<char*> argv;

    for (auto& argument : storage)
        argv.push_back (argument.data());

    argv.push_back (nullptr);

    int pipeFds[2];

    if (::pipe2 (pipeFds, O_CLOEXEC) != 0)
        return false;

    const auto openMax = ::sysconf (_SC_OPEN_MAX);
    const int maxFd = openMax > 0 ? (int) juce::jmin (openMax, (long) 1 << 20) - 1 : 65535;
    const auto parent = ::getpid();
    const auto child = ::fork();

    if (child < 0)
    {
        ::close (pipeFds[0]);
        ::close (pipeFds[1]);
        return false;
    }

    if (child == 0)
    {
        ::close (pipeFds[0]);
        runChild (argv[0], argv.data(), pipeFds[1], parent, output == Output::discard, maxFd);
    }

    ::close (pipeFds[1]);
    pid = child;
    ended = false;
    status = {};

    // The pipe closes on a successful exec; an errno arrives when exec failed.
    int execError = 0;
    ssize_t got;

    do
        got = ::read (pipeFds[0], &execError, sizeof (execError));
    while (got < 0 && errno == EINTR);

    ::close (pipeFds[0]);

    if (got > 0)
    {
        reap (true);
        pid = -1;
        return false;
    }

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

    const auto start = juce::Time::getMillisecondCounter();

    while (! reap (false))
    {
        if (juce::Time::getMillisecondCounter() - start >= (juce::uint32) timeoutMs)
            return false;

        juce::Thread::sleep (2);
    }

    return true;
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
