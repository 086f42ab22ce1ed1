// What finding a bridge client's owner costs when the kernel's socket table is large (another user's
// flood of connections leaves thousands of closed ones listed for a minute), as a ratio with one plain
// read of the whole table at the same moment. A lookup that read the table would cost about 1.0; the
// exact query the host sends should stay far below it (0.25 or less).
//
//   peer_lookup_bench            8,000 closed connections listed beside the one looked up
//   peer_lookup_bench 20000      that many

#include "platform/LocalSocket.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <vector>

namespace
{
/** Both ends of one loopback TCP connection. */
struct LoopbackPair
{
    int client = -1, server = -1;

    LoopbackPair()
    {
        const int listener = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        socklen_t length = sizeof (address);

        if (listener >= 0 && bind (listener, (sockaddr*) &address, sizeof (address)) == 0
            && getsockname (listener, (sockaddr*) &address, &length) == 0 && listen (listener, 1) == 0)
        {
            client = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);

            if (connect (client, (sockaddr*) &address, sizeof (address)) == 0)
                server = accept4 (listener, nullptr, nullptr, SOCK_CLOEXEC);
        }

        if (listener >= 0)
            close (listener);
    }

    ~LoopbackPair()
    {
        if (client >= 0) close (client);
        if (server >= 0) close (server);
    }
};

double medianMs (const std::function<void()>& work)
{
    std::vector<double> times;

    for (int i = 0; i < 15; ++i)
    {
        const auto start = std::chrono::steady_clock::now();
        work();
        times.push_back (std::chrono::duration<double, std::milli> (std::chrono::steady_clock::now() - start).count());
    }

    std::sort (times.begin(), times.end());
    return times[times.size() / 2];
}
}

int main (int argc, char** argv)
{
    const int closedConnections = argc > 1 ? std::max (0, std::atoi (argv[1])) : 8000;
    LoopbackPair pair;

    if (pair.server < 0)
    {
        std::fprintf (stderr, "no loopback connection could be made\n");
        return 1;
    }

    // Closed connections stay listed for a minute without holding a descriptor; made in batches so
    // that the process's descriptor limit is never reached.
    for (int made = 0; made < closedConnections;)
    {
        std::vector<std::unique_ptr<LoopbackPair>> batch;

        for (int k = 0; k < 100 && made < closedConnections; ++k, ++made)
            batch.push_back (std::make_unique<LoopbackPair>());
    }

    size_t tableBytes = 0;
    const auto readTableMs = medianMs ([&tableBytes]
    {
        const int fd = ::open ("/proc/net/tcp", O_RDONLY | O_CLOEXEC);
        char buffer[65536];
        tableBytes = 0;

        for (ssize_t got; fd >= 0 && (got = ::read (fd, buffer, sizeof (buffer))) > 0;)
            tableBytes += (size_t) got;

        if (fd >= 0)
            ::close (fd);
    });

    tavolin::platform::PeerOwnerLookup lookup;
    bool recognised = true;
    const auto lookupMs = medianMs ([&] { recognised = lookup.isSameUser (pair.server) && recognised; });

    std::printf ("peer lookup %.3f ms, one read of the %zu-byte socket table %.3f ms: ratio %.3f%s\n", lookupMs,
                 tableBytes, readTableMs, lookupMs / readTableMs, recognised ? "" : " (the peer was NOT recognised)");
    return recognised ? 0 : 1;
}
