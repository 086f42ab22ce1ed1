#include "platform/LocalSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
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

/** Who the probe's socket is handed to; any user other than root would do. */
constexpr uid_t probeOwner = 65534;

int openDiagnosticsSocket()
{
    return ::socket (AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
}

/** What the kernel's socket table says about one end of a TCP connection. */
struct Listing
{
    /** A socket of its own: a closed connection's leftover entry (TIME_WAIT, or FIN_WAIT2 once the
        close was acknowledged) names no owner, and a kernel lists it as root's. */
    bool fullSocket = false;
    /** Its process has closed it (inode 0); the kernel finishes the connection on its own. */
    bool orphaned = false;
    uid_t owner = 0;
};

/** The entry of the TCP socket whose local end is `local` and remote end `remote`, asked through the
    socket-diagnostics socket `fd`; no full socket when there is none or the kernel cannot tell. One
    exact lookup by the address pair, so a machine with many connections costs no more than one with
    few, and no entry can be missed while the table changes. */
Listing lookUp (int fd, std::uint32_t sequence, const sockaddr_in& local, const sockaddr_in& remote)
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
        return {};

    // One reply: the socket's record or an error. The kernel answers before sendto returns; the poll
    // only guards against a kernel that does not. A late answer to an earlier question is passed over.
    for (;;)
    {
        alignas (nlmsghdr) char reply[8192];
        pollfd pfd { fd, POLLIN, 0 };
        const auto got = ::poll (&pfd, 1, 1000) > 0 ? ::recv (fd, reply, sizeof (reply), MSG_DONTWAIT) : -1;
        const auto* header = (const nlmsghdr*) reply;

        if (got <= 0 || ! NLMSG_OK (header, (unsigned) got))
            return {};

        if (header->nlmsg_seq != sequence)
            continue;

        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH (sizeof (inet_diag_msg)))
            return {};

        const auto* found = (const inet_diag_msg*) NLMSG_DATA (header);
        Listing listing;

        // Only a full socket's record carries attributes, its shutdown state always among them.
        const auto* attributes = (const char*) NLMSG_DATA (header) + NLMSG_ALIGN (sizeof (inet_diag_msg));
        const auto attributeBytes = header->nlmsg_len - NLMSG_LENGTH (sizeof (inet_diag_msg));
        auto hasShutdownState = false;

        for (size_t offset = 0; offset + sizeof (rtattr) <= attributeBytes;)
        {
            const auto* attribute = (const rtattr*) (attributes + offset);

            if (attribute->rta_len < sizeof (rtattr) || offset + attribute->rta_len > attributeBytes)
                break;

            hasShutdownState = hasShutdownState || attribute->rta_type == INET_DIAG_SHUTDOWN;
            offset += RTA_ALIGN ((size_t) attribute->rta_len);
        }

        listing.fullSocket = hasShutdownState && found->idiag_state != tcpTimeWait;
        listing.orphaned = found->idiag_inode == 0;
        listing.owner = (uid_t) found->idiag_uid;
        return listing;
    }
}

sockaddr_in addressOf (int socketHandle)
{
    sockaddr_in address {};
    socklen_t length = sizeof (address);

    if (getsockname (socketHandle, (sockaddr*) &address, &length) != 0)
        address.sin_family = AF_UNSPEC;

    return address;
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

    if (diagnostics < 0)
        return false;

    // An owner that cannot be known is refused like another user's.
    const auto peer = lookUp (diagnostics, ++sequence, theirs, ours);

    if (! peer.fullSocket || peer.owner != geteuid())
        return false;

    // A client may write its line and close before we get here. Its socket stays listed until the
    // kernel has finished the connection, with its owner on kernels that keep it; kernels that do not
    // list it as root's whoever opened it, which under root must not pass for the same user.
    return ! peer.orphaned || peer.owner != 0 || kernelKeepsOwnersOfClosedSockets();
}

bool PeerOwnerLookup::kernelKeepsOwnersOfClosedSockets()
{
    // A probe that comes too late to see a full socket settles nothing; another one may.
    for (int attempt = 0; attempt < 3 && closedSocketOwners == ClosedSocketOwners::unknown; ++attempt)
        closedSocketOwners = probeClosedSocketOwners();

    return closedSocketOwners == ClosedSocketOwners::kept;
}

PeerOwnerLookup::ClosedSocketOwners PeerOwnerLookup::probeClosedSocketOwners()
{
    // A connection to ourselves whose client end, handed to another user, writes a byte and is closed
    // at once, as a quick client does: its listing shows whether the kernel still knows whose it was.
    // Our end acknowledges the closing only after a delay, so the client end stays a full socket
    // meanwhile.
    const int listener = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int client = ::socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    auto found = ClosedSocketOwners::unknown;

    if (listener >= 0 && client >= 0 && ::fchown (client, probeOwner, (gid_t) -1) == 0
        && ::bind (listener, (const sockaddr*) &address, sizeof (address)) == 0 && ::listen (listener, 1) == 0)
    {
        const auto listening = addressOf (listener);
        pollfd pfd { client, POLLOUT, 0 };
        int error = -1;
        socklen_t errorLength = sizeof (error);

        if ((::connect (client, (const sockaddr*) &listening, sizeof (listening)) == 0 || errno == EINPROGRESS)
            && ::poll (&pfd, 1, 1000) > 0 && ::getsockopt (client, SOL_SOCKET, SO_ERROR, &error, &errorLength) == 0
            && error == 0 && ::send (client, "x", 1, MSG_NOSIGNAL) == 1)
        {
            const auto clientEnd = addressOf (client);
            ::close (client);
            client = -1;

            const auto probe = lookUp (diagnostics, ++sequence, clientEnd, listening);

            if (probe.fullSocket && probe.orphaned)
                found = probe.owner == probeOwner ? ClosedSocketOwners::kept : ClosedSocketOwners::forgotten;
        }
    }

    if (client >= 0)
        ::close (client);
    if (listener >= 0)
        ::close (listener);

    return found;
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
