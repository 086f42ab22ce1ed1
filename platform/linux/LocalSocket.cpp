#include "platform/LocalSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <string>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace tavolin::platform
{
namespace
{
// /proc/net/tcp prints an IPv4 address as the raw 32-bit value in host byte order and the port in
// host order; /proc/net/tcp6 prints the four 32-bit words of an IPv6 address the same way.
juce::String procAddress (const sockaddr_in& address)
{
    return juce::String::toHexString ((juce::int64) address.sin_addr.s_addr).paddedLeft ('0', 8).toUpperCase()
         + ":" + juce::String::toHexString ((int) ntohs (address.sin_port)).paddedLeft ('0', 4).toUpperCase();
}

juce::String procAddressMapped (const sockaddr_in& address)
{
    // ::ffff:a.b.c.d as an IPv6 socket of the client would show it.
    in6_addr mapped {};
    mapped.s6_addr[10] = 0xff;
    mapped.s6_addr[11] = 0xff;
    std::memcpy (mapped.s6_addr + 12, &address.sin_addr.s_addr, 4);

    juce::String text;
    for (int word = 0; word < 4; ++word)
    {
        uint32_t value;
        std::memcpy (&value, mapped.s6_addr + word * 4, 4);
        text << juce::String::toHexString ((juce::int64) value).paddedLeft ('0', 8).toUpperCase();
    }

    return text + ":" + juce::String::toHexString ((int) ntohs (address.sin_port)).paddedLeft ('0', 4).toUpperCase();
}

// The uid owning the socket whose local end is `local` and remote end `remote`, or -1 when no process
// owns it.
long long ownerOf (const char* table, const juce::String& local, const juce::String& remote)
{
    // /proc files report a size of 0, so they are read line by line rather than through juce::File.
    std::ifstream in (table);
    std::string line;
    std::getline (in, line); // header

    while (std::getline (in, line))
    {
        auto fields = juce::StringArray::fromTokens (juce::String (line), " ", "");
        fields.removeEmptyStrings();

        // 06 is TIME_WAIT: such entries no longer belong to a process and report uid 0.
        if (fields.size() <= 9 || fields[1] != local || fields[2] != remote || fields[3] == "06")
            continue;

        // So does a socket its process has already closed (orphaned): inode 0 and uid 0, whoever
        // opened it, which would pass for root.
        if (fields[9].getLargeIntValue() == 0)
            return -1;

        return fields[7].getLargeIntValue();
    }

    return -1;
}
}

bool isPeerSameUser (int socketHandle)
{
    // SO_PEERCRED only knows Unix-domain peers; for TCP the kernel's socket table names the owner of
    // the client's end of this connection. Both ends live on this machine (loopback only).
    sockaddr_in ours {}, theirs {};
    socklen_t oursLength = sizeof (ours), theirsLength = sizeof (theirs);

    if (getsockname (socketHandle, (sockaddr*) &ours, &oursLength) != 0 || ours.sin_family != AF_INET
        || getpeername (socketHandle, (sockaddr*) &theirs, &theirsLength) != 0 || theirs.sin_family != AF_INET)
        return false;

    auto owner = ownerOf ("/proc/net/tcp", procAddress (theirs), procAddress (ours));

    if (owner < 0)
        owner = ownerOf ("/proc/net/tcp6", procAddressMapped (theirs), procAddressMapped (ours));

    // An owner that cannot be known is refused like another user's.
    return owner >= 0 && (uid_t) owner == geteuid();
}

SendResult sendAll (int socketHandle, const void* data, size_t size, int timeoutMs,
                    const std::function<bool()>& shouldStop)
{
    const auto* bytes = static_cast<const char*> (data);
    const auto deadline = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

    while (size > 0)
    {
        const auto sent = ::send (socketHandle, bytes, size, MSG_NOSIGNAL | MSG_DONTWAIT);

        if (sent > 0)
        {
            bytes += sent;
            size -= (size_t) sent;
            continue;
        }

        if (sent < 0 && errno == EINTR)
            continue;

        if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK))
            return SendResult::failed;

        // The client is not reading: wait for room, in short steps so that a stop is noticed.
        for (;;)
        {
            const auto remaining = deadline - juce::Time::getMillisecondCounterHiRes();

            if (remaining <= 0 || (shouldStop && shouldStop()))
                return SendResult::timedOut;

            pollfd pfd { socketHandle, POLLOUT, 0 };
            const auto ready = poll (&pfd, 1, (int) juce::jlimit (1.0, 100.0, remaining));

            if (ready < 0 && errno != EINTR)
                return SendResult::failed;

            if (ready > 0)
            {
                if ((pfd.revents & (POLLERR | POLLHUP | POLLNVAL)) != 0)
                    return SendResult::failed;
                break;
            }
        }
    }

    return SendResult::sent;
}
void setCloseOnExec (int socketHandle)
{
    if (socketHandle >= 0)
        ::fcntl (socketHandle, F_SETFD, ::fcntl (socketHandle, F_GETFD) | FD_CLOEXEC);
}
}
