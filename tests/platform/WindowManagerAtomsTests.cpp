#include <gtest/gtest.h>

#include "platform/WindowManagerAtoms.h"

#include <X11/Xlib.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <string>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace
{
/** An Xvfb of the test's own with no other client, so that it resets whenever its last client leaves. */
class BareServer
{
public:
    BareServer()
    {
        int fds[2];
        if (::pipe (fds) != 0)
            return;

        pid = ::fork();

        if (pid == 0)
        {
            ::prctl (PR_SET_PDEATHSIG, SIGTERM);
            ::close (fds[0]);
            const auto devNull = ::open ("/dev/null", O_RDWR);
            ::dup2 (devNull, 1);
            ::dup2 (devNull, 2);
            const auto fd = std::to_string (fds[1]);
            ::execlp ("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp",
                      (char*) nullptr);
            ::_exit (127);
        }

        ::close (fds[1]);
        std::string number;
        char c = 0;

        // Xvfb writes its display number once it accepts clients.
        while (::read (fds[0], &c, 1) == 1 && c != '\n')
            number += c;

        ::close (fds[0]);

        if (! number.empty())
            display = ":" + number;
    }

    ~BareServer()
    {
        if (pid > 0)
        {
            ::kill (pid, SIGTERM);
            ::waitpid (pid, nullptr, 0);
        }
    }

    std::string display;

private:
    pid_t pid = -1;
};
}

// A script waiting for the window keeps connecting and leaving; each time it leaves last, the bare
// server resets and refuses connections for a moment. The names must be made all the same.
TEST (WindowManagerAtoms, AreMadeOnABareServerThatResetsAsOtherClientsComeAndGo)
{
    // Two threads use Xlib here, as in the program once JUCE has started.
    ASSERT_NE (::XInitThreads(), 0);

    BareServer server;
    ASSERT_FALSE (server.display.empty()) << "Xvfb did not start";
    ::setenv ("DISPLAY", server.display.c_str(), 1);

    // The visitor's own connections may be cut in their handshake as the server resets.
    const auto previousPipe = ::signal (SIGPIPE, SIG_IGN);
    std::atomic<bool> stop { false };
    std::thread visitor ([&stop]
    {
        while (! stop)
            if (auto* connection = ::XOpenDisplay (nullptr))
                ::XCloseDisplay (connection);
    });

    int missed = 0;

    for (int round = 0; round < 300; ++round)
    {
        const tavolin::platform::WindowManagerAtoms atoms;

        if (! atoms.holdsDisplay())
            ++missed;
    }

    stop = true;
    visitor.join();
    ::unsetenv ("DISPLAY");
    ::signal (SIGPIPE, previousPipe);

    EXPECT_EQ (missed, 0) << "rounds in which the names were not made";
}
