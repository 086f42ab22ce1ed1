#include <gtest/gtest.h>

#include "fixtures/Patience.h"
#include "platform/LocalSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

namespace tavolin::platform
{
namespace
{
bool isPeerSameUser (int socketHandle)
{
    return PeerOwnerLookup().isSameUser (socketHandle);
}

/** When the client of a LoopbackPair closes its end. */
enum class ClientLeaves
{
    never,
    /** It sends a byte and closes before the server accepts, which then accepts at once. */
    beforeAccept,
    /** As beforeAccept, but the server accepts only once the kernel has the closing acknowledged and
        keeps no more than a leftover entry of the client's end. */
    andIsFinished
};

/** True once the kernel lists the end of a loopback TCP connection from port `local` to port `remote`
    as a leftover entry of a closed connection (/proc/net/tcp's timer kind 3), no longer as a socket. */
bool isListedAsLeftover (in_port_t local, in_port_t remote)
{
    const auto address = [] (in_port_t port)
    {
        return "0100007F:" + juce::String::toHexString ((int) ntohs (port)).paddedLeft ('0', 4).toUpperCase();
    };

    std::ifstream table ("/proc/net/tcp");

    for (std::string line; std::getline (table, line);)
    {
        auto fields = juce::StringArray::fromTokens (juce::String (line), " ", "");
        fields.removeEmptyStrings();

        if (fields.size() > 5 && fields[1] == address (local) && fields[2] == address (remote)
            && fields[5].startsWith ("03:"))
            return true;
    }

    return false;
}

/** Both ends of one loopback TCP connection. */
struct LoopbackPair
{
    int client = -1, server = -1;
    bool clientFinished = false;

    /** With ipv6Client the client is an IPv6 socket reaching the IPv4 server through ::ffff:127.0.0.1. */
    explicit LoopbackPair (ClientLeaves clientLeaves = ClientLeaves::never, bool ipv6Client = false)
    {
        const int listener = socket (AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        bind (listener, (sockaddr*) &address, sizeof (address));
        socklen_t length = sizeof (address);
        getsockname (listener, (sockaddr*) &address, &length);
        listen (listener, 1);

        if (ipv6Client)
        {
            sockaddr_in6 mapped {};
            mapped.sin6_family = AF_INET6;
            mapped.sin6_port = address.sin_port;
            inet_pton (AF_INET6, "::ffff:127.0.0.1", &mapped.sin6_addr);
            client = socket (AF_INET6, SOCK_STREAM, 0);
            connect (client, (sockaddr*) &mapped, sizeof (mapped));
        }
        else
        {
            client = socket (AF_INET, SOCK_STREAM, 0);
            connect (client, (sockaddr*) &address, sizeof (address));
        }

        if (clientLeaves != ClientLeaves::never)
        {
            sockaddr_in clientEnd {};
            length = sizeof (clientEnd);
            getsockname (client, (sockaddr*) &clientEnd, &length);
            (void) ! write (client, "x", 1);
            close (client);
            client = -1;

            // The kernel finishes the closing handshake on its own, after a delayed acknowledgement.
            const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) test::hangGuardMs;

            while (clientLeaves == ClientLeaves::andIsFinished && juce::Time::getMillisecondCounter() < end
                   && ! (clientFinished = isListedAsLeftover (clientEnd.sin_port, address.sin_port)))
                juce::Thread::sleep (5);
        }

        server = accept (listener, nullptr, nullptr);
        close (listener);
    }

    ~LoopbackPair()
    {
        if (client >= 0) close (client);
        if (server >= 0) close (server);
    }
};
}

TEST (LocalSocket, PeerOfTheSameUserIsRecognised)
{
    // A client that wrote and closed before being accepted is still its user's: the kernel lists its
    // end, with its owner, until the closing is acknowledged.
    for (const auto clientLeaves : { ClientLeaves::never, ClientLeaves::beforeAccept })
        for (const bool ipv6Client : { false, true })
            for (int round = 0; round < (clientLeaves == ClientLeaves::never ? 1 : 20); ++round)
            {
                SCOPED_TRACE (testing::Message() << "client leaves " << (int) clientLeaves << ", IPv6 "
                                                 << ipv6Client << ", round " << round);
                LoopbackPair pair (clientLeaves, ipv6Client);
                ASSERT_GE (pair.server, 0);
                EXPECT_TRUE (isPeerSameUser (pair.server));
            }

    LoopbackPair pair;
    EXPECT_TRUE (isPeerSameUser (pair.client));
    EXPECT_FALSE (isPeerSameUser (-1));
}

TEST (LocalSocket, AProcessOutOfDescriptorsStillRecognisesItsOwnUser)
{
    // The accepted connection can take the last free descriptor; a lookup that then needs one more
    // refuses the owner, who sees the connection reset.
    PeerOwnerLookup lookup;
    LoopbackPair pair;
    ASSERT_GE (pair.server, 0);

    rlimit before {};
    ASSERT_EQ (::getrlimit (RLIMIT_NOFILE, &before), 0);
    rlimit tight = before;
    tight.rlim_cur = (rlim_t) std::max ({ pair.client, pair.server, 2 }) + 32;
    ASSERT_EQ (::setrlimit (RLIMIT_NOFILE, &tight), 0);

    std::vector<int> filler;
    for (int fd; (fd = ::dup (pair.server)) >= 0;)
        filler.push_back (fd);

    const bool recognised = lookup.isSameUser (pair.server);

    for (auto fd : filler)
        ::close (fd);
    ::setrlimit (RLIMIT_NOFILE, &before);

    EXPECT_TRUE (recognised);
}

TEST (LocalSocket, PeerWhoseClosingIsFinishedHasNoKnownOwner)
{
    // What the kernel keeps of a finished connection is listed as root's whoever opened it: under
    // root that must not pass for the same user.
    LoopbackPair pair (ClientLeaves::andIsFinished);
    ASSERT_GE (pair.server, 0);
    ASSERT_TRUE (pair.clientFinished);
    EXPECT_FALSE (isPeerSameUser (pair.server));
}

TEST (LocalSocket, WritingToAPeerThatLeftFailsWithoutKillingTheProcess)
{
    LoopbackPair pair;
    close (pair.client);
    pair.client = -1;

    // The first write may still be taken; the ones after it meet the closed peer (SIGPIPE by default).
    const std::string data (64 * 1024, 'x');
    auto result = SendResult::sent;

    for (int i = 0; i < 50 && result == SendResult::sent; ++i)
    {
        result = sendAll (pair.server, data.data(), data.size(), 1000);
        juce::Thread::sleep (2);
    }

    EXPECT_EQ (result, SendResult::failed);
}

TEST (LocalSocket, WritingToAPeerThatDoesNotReadTimesOut)
{
    LoopbackPair pair;
    const std::string data (64 * 1024 * 1024, 'x');
    EXPECT_EQ (sendAll (pair.server, data.data(), data.size(), 200), SendResult::timedOut);

    bool stopAsked = false;
    EXPECT_EQ (sendAll (pair.server, data.data(), data.size(), 60000, [&] { return stopAsked = true; }), SendResult::timedOut);
    EXPECT_TRUE (stopAsked);
}
}
