#include "platform/LocalSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <unistd.h>

namespace tavolin::platform
{
namespace
{
constexpr int tcpTimeWait = 6;

int openDiagnosticsSocket()
{
    return ::socket (AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
}

/** The uid owning the TCP socket whose local end is `local` and remote end `remote`, asked through
    the socket-diagnostics socket `fd`, or -1 when no process owns it or the kernel cannot tell. One
    exact lookup by the address pair, so a machine with many connections costs no more than one with
    few, and no entry can be missed while the table changes. */
long long ownerOf (int fd, std::uint32_t sequence, const sockaddr_in& local, const sockaddr_in& remote)
{
    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 body;
    } request {};

    request.header.nlmsg_len = sizeof (request);
    request.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    request.header.nlmsg_flags = NLM_F_REQUEST;
    request.header.nlmsg_seq = sequence;
    request.body.sdiag_family = AF_INET;
    request.body.sdiag_protocol = IPPROTO_TCP;
    request.body.idiag_states = ~0u;
    request.body.id.idiag_sport = local.sin_port;
    request.body.id.idiag_dport = remote.sin_port;
    request.body.id.idiag_src[0] = local.sin_addr.s_addr;
    request.body.id.idiag_dst[0] = remote.sin_addr.s_addr;
    request.body.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    request.body.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel {};
    kernel.nl_family = AF_NETLINK;

    if (::sendto (fd, &request, sizeof (request), 0, (const sockaddr*) &kernel, sizeof (kernel)) != (ssize_t) sizeof (request))
        return -1;

    // One reply: the socket's record or an error. The kernel answers before sendto returns; the poll
    // only guards against a kernel that does not. A late answer to an earlier question is passed over.
    for (;;)
    {
        alignas (nlmsghdr) char reply[8192];
        pollfd pfd { fd, POLLIN, 0 };
        const auto got = ::poll (&pfd, 1, 1000) > 0 ? ::recv (fd, reply, sizeof (reply), MSG_DONTWAIT) : -1;
        const auto* header = (const nlmsghdr*) reply;

        if (got <= 0 || ! NLMSG_OK (header, (unsigned) got))
            return -1;

        if (header->nlmsg_seq != sequence)
            continue;

        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH (sizeof (inet_diag_msg)))
            return -1;

        const auto* found = (const inet_diag_msg*) NLMSG_DATA (header);

        // A TIME_WAIT entry no longer belongs to a process, and a socket its process has already
        // closed (inode 0) reports uid 0 whoever opened it: either would pass for root.
        if (found->idiag_state == tcpTimeWait || found->idiag_inode == 0)
            return -1;

        return found->idiag_uid;
    }
}
}

PeerOwnerLookup::PeerOwnerLookup() : diagnostics (openDiagnosticsSocket()) {}

PeerOwnerLookup::~PeerOwnerLookup()
{
    if (diagnostics >= 0)
        ::close (diagnostics);
}

bool PeerOwnerLookup::isSameUser (int socketHandle)
{
    // SO_PEERCRED only knows Unix-domain peers; for TCP the kernel's socket table names the owner of
    // the client's end of this connection. Both ends live on this machine (loopback only). An IPv6
    // client talking to our IPv4 address is found by the same lookup.
    sockaddr_in ours {}, theirs {};
    socklen_t oursLength = sizeof (ours), theirsLength = sizeof (theirs);

    if (getsockname (socketHandle, (sockaddr*) &ours, &oursLength) != 0 || ours.sin_family != AF_INET
        || getpeername (socketHandle, (sockaddr*) &theirs, &theirsLength) != 0 || theirs.sin_family != AF_INET)
        return false;

    if (diagnostics < 0)
        diagnostics = openDiagnosticsSocket();

    const auto owner = diagnostics >= 0 ? ownerOf (diagnostics, ++sequence, theirs, ours) : -1;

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
