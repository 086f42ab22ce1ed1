#pragma once

#include <juce_core/juce_core.h>

#include <initializer_list>
#include <string_view>

namespace tavolin::platform
{
/** How a child process ended: a normal exit with its code, or a signal that terminated it. */
struct ChildExitStatus
{
    bool endedBySignal = false;
    int exitCode = 0;   // valid when endedBySignal is false
    int signal = 0;     // valid when endedBySignal is true
};

/** The name of a signal that means the child crashed ("SIGSEGV", "SIGBUS", "SIGILL", "SIGFPE",
    "SIGABRT"); null for any other. */
const char* crashSignalName (int signal);

/** One child process started from an argument list and always reaped.

    JUCE's ChildProcess cannot tell a signal death from exit code 0 on Linux, so the scan runner uses
    this instead. The child is started without copying the parent's memory map (a large host pays
    nothing extra per child), keeps none of the parent's descriptors beyond its standard ones, gets
    stdin from /dev/null and default signal handling, and is killed by the kernel if the thread that
    started it goes away. Destroying a ChildProcess whose child still runs kills and reaps it. One
    thread at a time.
*/
class ChildProcess
{
public:
    enum class Output
    {
        inherit,  // stdout and stderr go where the parent's go
        discard   // stdout and stderr go to /dev/null
    };

    ChildProcess() = default;
    ~ChildProcess();

    /** Starts arguments[0] with the given arguments (no shell). False when the program could not be
        executed; a process is then not running. */
    bool start (const juce::StringArray& arguments, Output output = Output::discard);

    bool isRunning();

    /** Blocks until the child has ended or timeoutMs have passed; true when it ended. */
    bool waitForExit (int timeoutMs);

    /** Kills the child with SIGKILL and reaps it. True when a running child was killed. */
    bool kill();

    /** How the child ended; only meaningful after isRunning() or waitForExit() reported the end. */
    ChildExitStatus getExitStatus() const noexcept { return status; }

    int getProcessId() const noexcept { return pid; }

private:
    bool reap (bool block);
    bool waitBySleeping (int timeoutMs);
    void closeExitDescriptor();

    int pid = -1;
    int exitDescriptor = -1;  // becomes readable when the child ends
    bool ended = false;
    ChildExitStatus status;

    JUCE_DECLARE_NON_COPYABLE (ChildProcess)
};
}

namespace tavolin::platform
{
/** Reaps this process's ended children whose program has one of `programNames` (as the kernel keeps
    them, at most 15 bytes) and returns how many. For children that JUCE starts and forgets: it gives a
    settings query ("gsettings") a fifth of a second, and one that ends later stays a zombie for the
    rest of the run. Children of other names (the scanners, whose owners wait for them) are left alone. */
int reapEndedChildrenNamed (std::initializer_list<std::string_view> programNames);
}
