// Prints how quickly the bridge answers its owner while processes of another user open and close
// connections to it in a loop: the percentiles of "status" round trips, each on a new connection.
// Not a test: run by hand, as root (the flooding processes become user 65534).
//   bridge_flood_bench [requests (default 300)] [flooding processes (default 4)]
#include "bridge/DuomereServer.h"

#include <juce_events/juce_events.h>

#include <algorithm>
#include <arpa/inet.h>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <netinet/in.h>
#include <poll.h>
#include <string>
#include <sys/socket.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace
{
// One deadline for the whole exchange, counted from before the connect, so a reply arriving in
// small pieces cannot extend it.
constexpr int replyLimitMs = 5000;

double nowMs()
{
    return juce::Time::getMillisecondCounterHiRes();
}

// Returns a connected descriptor that the caller must close, or -1. A socket whose connect fails
// is closed here, so a loop of failing attempts does not use up descriptors.
int connectTo (int port)
{
    const int fd = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons ((uint16_t) port);
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);

    if (fd >= 0 && ::connect (fd, (sockaddr*) &address, sizeof (address)) == 0)
        return fd;

    if (fd >= 0)
        ::close (fd);

    return -1;
}

/** One "status" on a new connection: the milliseconds to the reply line, or -1 without one. */
double statusRoundTrip (int port)
{
    const auto start = nowMs();
    const int fd = connectTo (port);

    if (fd < 0)
        return -1.0;

    // The array also holds a terminating zero, so sizeof is 22 and the 21 bytes up to the newline
    // are sent.
    const char line[] = "{\"command\":\"status\"}\n";
    std::string received;

    // Without MSG_NOSIGNAL, sending on a connection the server has already closed would raise
    // SIGPIPE and end the benchmark; this way it counts as a missing reply.
    if (::send (fd, line, sizeof (line) - 1, MSG_NOSIGNAL) == (ssize_t) sizeof (line) - 1)
    {
        while (received.find ('\n') == std::string::npos)
        {
            // Recomputed on each pass: if the first piece arrives after 1200 ms, the next poll may
            // wait 3800 ms.
            const auto left = start + replyLimitMs - nowMs();
            pollfd pfd { fd, POLLIN, 0 };

            if (left <= 0 || ::poll (&pfd, 1, (int) left) <= 0)
                break;

            char chunk[256];
            const auto got = ::recv (fd, chunk, sizeof (chunk), 0);

            // Zero means the server closed the connection, a negative value an error. Either way,
            // whether a newline arrived decides the result below.
            if (got <= 0)
                break;

            received.append (chunk, (size_t) got);
        }
    }

    ::close (fd);
    return received.find ('\n') != std::string::npos ? nowMs() - start : -1.0;
}

/** A process of user 65534 that connects and closes in a loop until killed. */
pid_t startFlooder (int port)
{
    const auto child = ::fork();

    if (child != 0)
        return child;

    // The group is changed first: once setuid has given up root, setgid would no longer be
    // permitted.
    if (::setgid (65534) != 0 || ::setuid (65534) != 0)
        ::_exit (1);

    for (;;)
    {
        const int fd = connectTo (port);

        if (fd >= 0)
            ::close (fd);
    }
}

std::size_t socketTableLines()
{
    // The table has a heading line and then one line per IPv4 TCP socket, so the count is one
    // above the number of sockets.
    std::ifstream table ("/proc/net/tcp");
    std::size_t lines = 0;

    for (std::string line; std::getline (table, line);)
        ++lines;

    return lines;
}

// Sorts its own copy, so the caller's list keeps its order. With 300 values, 0.5 picks index 150;
// 1.0 would give index 300 and is held at 299, the maximum.
double percentile (std::vector<double> values, double fraction)
{
    if (values.empty())
        return 0.0;

    std::sort (values.begin(), values.end());
    return values[std::min (values.size() - 1, (std::size_t) (fraction * (double) values.size()))];
}
}

int main (int argc, char** argv)
{
    // atoi gives 0 for text that is not a number, which becomes 1 request here. Zero flooding
    // processes are allowed and give the figures without a flood.
    const int requests = argc > 1 ? std::max (1, std::atoi (argv[1])) : 300;
    const int flooders = argc > 2 ? std::max (0, std::atoi (argv[2])) : 4;

    if (::geteuid() != 0)
    {
        std::fprintf (stderr, "run as root: the flooding processes become another user\n");
        return 1;
    }

    juce::ScopedJuceInitialiser_GUI juce;
    auto* messages = juce::MessageManager::getInstance();

    DuomereServer::Options options;
    options.port = 0;
    // The handler answers at once with a fixed object, so the times show the server and its
    // connections rather than any engine work.
    DuomereServer server ([] (const juce::var&)
                          {
                              auto* reply = new juce::DynamicObject();
                              reply->setProperty ("ok", true);
                              return juce::var (reply);
                          },
                          {}, options);

    while (! server.isListening())
        messages->runDispatchLoopUntil (5);

    const int port = server.getPort();
    std::vector<pid_t> children;

    // Started once the port is known and before the owner thread exists.
    for (int i = 0; i < flooders; ++i)
        children.push_back (startFlooder (port));

    // Let the flood fill the socket table with its closed connections first.
    messages->runDispatchLoopUntil (3000);

    std::vector<double> times;
    int failures = 0;
    std::atomic<bool> done { false };

    // The round trips block, so they have their own thread while this one keeps dispatching
    // messages. Only that thread touches times and failures until the join; done is atomic because
    // both threads use it meanwhile.
    std::thread owner ([&]
    {
        for (int i = 0; i < requests; ++i)
        {
            const auto ms = statusRoundTrip (port);

            if (ms < 0)
                ++failures;
            else
                times.push_back (ms);
        }

        done = true;
    });

    while (! done)
        messages->runDispatchLoopUntil (5);

    owner.join();
    // Counted while the flooding processes still run, so the figure describes the table the
    // requests met.
    const auto tableLines = socketTableLines();

    for (const auto child : children)
    {
        ::kill (child, SIGKILL);
        ::waitpid (child, nullptr, 0);
    }

    std::printf ("owner status on new connections, %d flooding processes of another user, /proc/net/tcp %zu lines\n",
                 flooders, tableLines);
    std::printf ("  replies %zu, without reply in %d ms: %d\n", times.size(), replyLimitMs, failures);
    // If no request got a reply, these all print 0.00, so read them together with the failure
    // count above.
    std::printf ("  p50 %.2f ms  p90 %.2f ms  p99 %.2f ms  max %.2f ms\n", percentile (times, 0.5),
                 percentile (times, 0.9), percentile (times, 0.99), percentile (times, 1.0));
    return 0;
}
