#include <gtest/gtest.h>

#include "platform/LocalSocket.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace tavolin::platform
{
namespace
{
/** Both ends of one loopback TCP connection. */
struct LoopbackPair
{
    int client = -1, server = -1;

    /** With clientLeavesFirst the client sends a byte and closes before the server accepts it. */
    explicit LoopbackPair (bool clientLeavesFirst = false)
    {
        const int listener = socket (AF_INET, SOCK_STREAM, 0);
        sockaddr_in address {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
        bind (listener, (sockaddr*) &address, sizeof (address));
        socklen_t length = sizeof (address);
        getsockname (listener, (sockaddr*) &address, &length);
        listen (listener, 1);
        client = socket (AF_INET, SOCK_STREAM, 0);
        connect (client, (sockaddr*) &address, sizeof (address));

        if (clientLeavesFirst)
        {
            (void) ! write (client, "x", 1);
            close (client);
            client = -1;
            juce::Thread::sleep (20); // the closing handshake runs in the kernel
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
    LoopbackPair pair;
    ASSERT_GE (pair.server, 0);
    EXPECT_TRUE (isPeerSameUser (pair.server));
    EXPECT_TRUE (isPeerSameUser (pair.client));
    EXPECT_FALSE (isPeerSameUser (-1));
}

TEST (LocalSocket, PeerThatClosedBeforeBeingAcceptedHasNoKnownOwner)
{
    // Its socket lingers without a process, listed as root's whoever opened it: under root that
    // must not pass for the same user.
    LoopbackPair pair (true);
    ASSERT_GE (pair.server, 0);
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
