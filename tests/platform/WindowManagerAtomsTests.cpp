#include <gtest/gtest.h>

#include "fixtures/Patience.h"
#include "platform/WindowManagerAtoms.h"

#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <iterator>
#include <string>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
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

        char logPath[] = "/tmp/tavolin-bare-xvfb-XXXXXX";
        const auto logFd = ::mkstemp (logPath);
        log = logPath;

        pid = ::fork();

        if (pid == 0)
        {
            ::prctl (PR_SET_PDEATHSIG, SIGTERM);
            ::close (fds[0]);
            ::dup2 (logFd, 1);
            ::dup2 (logFd, 2);
            const auto fd = std::to_string (fds[1]);
            ::execlp ("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp",
                      (char*) nullptr);
            ::_exit (127);
        }

        ::close (logFd);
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

        ::unlink (log.c_str());
    }

    /** False once the server has ended; its output then says why. */
    bool isRunning()
    {
        if (pid <= 0)
            return false;

        int status = 0;
        if (::waitpid (pid, &status, WNOHANG) != pid)
            return true;

        pid = -1;
        return false;
    }

    std::string output() const
    {
        std::ifstream in (log);
        return { std::istreambuf_iterator<char> (in), std::istreambuf_iterator<char>() };
    }

    std::string display;

private:
    pid_t pid = -1;
    std::string log;
};

/** Connects to the server as a client does, waits at most a second for its answer, and leaves. Not
    through Xlib: Xlib holds a lock of its own while it connects, with no time limit, and a connection
    that meets a reset can go unanswered for good, which would hold the names' own connection too.
    Through the abstract socket, as X clients on Linux try first: it belongs to this network's server
    of that number, where the socket file may be another network's (display numbers are per network). */
void visit (const std::string& display)
{
    const auto fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return;

    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const auto name = "/tmp/.X11-unix/X" + display.substr (1);
    const auto nameLength = std::min (name.size(), sizeof (address.sun_path) - 1);
    std::memcpy (address.sun_path + 1, name.data(), nameLength);
    const auto length = (socklen_t) (offsetof (sockaddr_un, sun_path) + 1 + nameLength);

    if (::connect (fd, reinterpret_cast<const sockaddr*> (&address), length) == 0)
    {
        // The connection setup: little-endian, protocol 11.0, no authorisation.
        const unsigned char setup[12] = { 'l', 0, 11, 0, 0, 0, 0, 0, 0, 0, 0, 0 };

        if (::send (fd, setup, sizeof (setup), MSG_NOSIGNAL) == (ssize_t) sizeof (setup))
        {
            pollfd answer { fd, POLLIN, 0 };
            char reply[8];

            if (::poll (&answer, 1, 1000) == 1)
                [[maybe_unused]] auto received = ::recv (fd, reply, sizeof (reply), 0);
        }
    }

    ::close (fd);
}
}

// A script waiting for the window keeps connecting and leaving; each time it leaves last, the bare
// server resets and refuses connections for a moment. The names must be made all the same.
TEST (WindowManagerAtoms, AreMadeOnABareServerThatResetsAsOtherClientsComeAndGo)
{
    BareServer server;
    ASSERT_FALSE (server.display.empty()) << "Xvfb did not start";
    ::setenv ("DISPLAY", server.display.c_str(), 1);

    std::atomic<bool> stop { false };
    std::thread visitor ([&stop, display = server.display]
    {
        while (! stop)
            visit (display);
    });

    int missed = 0;
    bool serverEnded = false;

    for (int round = 0; round < 300 && ! serverEnded; ++round)
    {
        // A reset can keep a server on a busy machine away for longer than the program's five seconds
        // (it compiles its keymap again); here only a server that never comes back counts.
        const tavolin::platform::WindowManagerAtoms atoms (tavolin::test::hangGuardMs);

        if (! atoms.holdsDisplay())
        {
            ++missed;
            serverEnded = ! server.isRunning();
        }
    }

    stop = true;
    visitor.join();
    ::unsetenv ("DISPLAY");

    ASSERT_FALSE (serverEnded) << "the X server ended; its output:\n" << server.output();
    EXPECT_EQ (missed, 0) << "rounds in which the names were not made";
}
