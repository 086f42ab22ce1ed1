#include <gtest/gtest.h>

#include "BridgeTestClient.h"
#include "bridge/BridgeProtocol.h"
#include "bridge/DuomereServer.h"
#include "fixtures/JsonObjects.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <arpa/inet.h>
#include <unistd.h>

#include <pthread.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <thread>
#include <fstream>

namespace tavolin::test
{
namespace
{
/** A server on a free port whose handlers answer with what they were asked. */
class ServerFixture : public testing::Test
{
protected:
    void startServer (DuomereServer::Options options = {})
    {
        options.port = 0;
        server = std::make_unique<DuomereServer> (
            [this] (const juce::var& request) { return handle (request); },
            [this] (const juce::var& firstReply, const std::function<bool()>& shouldStop)
            { return wait (firstReply, shouldStop); },
            std::move (options));

        ASSERT_TRUE (pumpUntil ([this] { return server->isListening(); }));
        port = server->getPort();
        ASSERT_GT (port, 0);
    }

    void TearDown() override { server.reset(); }

    virtual juce::var handle (const juce::var& request)
    {
        ++handled;
        requests.add (request);
        const auto command = request["command"].toString();

        if (command == "throwStd")
            throw std::runtime_error ("plug-in said no");
        if (command == "throwOther")
            throw 42;
        if (command == "big")
            return object ({ { "ok", true }, { "payload", juce::String::repeatedString ("x", 1 << 20) } });
        if (command == "prepare")
            return object ({ { "ok", true }, { "pending", true }, { "waitSlots", juce::Array<juce::var>() },
                             { "waitRack", 1 }, { "generation", (juce::int64) 77 }, { "bankId", "" } });
        if (command == "finishPreparation")
            return object ({ { "ok", request["ready"] }, { "prepared", request["ready"] },
                             { "generation", request["generation"] } });

        return object ({ { "ok", true }, { "command", command }, { "count", handled.load() } });
    }

    virtual bool wait (const juce::var&, const std::function<bool()>& shouldStop)
    {
        ++waits;

        while (holdWait && ! shouldStop())
            juce::Thread::sleep (1);

        return waitResult;
    }

    std::unique_ptr<DuomereServer> server;
    int port = 0;
    std::atomic<int> handled { 0 };
    std::atomic<int> waits { 0 };
    std::atomic<bool> holdWait { false };
    bool waitResult = true;
    juce::Array<juce::var> requests;
};

std::string pingLine() { return R"({"command": "ping"})"; }

std::string paddedRequest (size_t totalBytes)
{
    const std::string head = R"({"command": "ping", "pad": ")";
    const std::string tail = "\"}";
    return head + std::string (totalBytes - head.size() - tail.size(), 'p') + tail;
}
}

//==============================================================================
TEST_F (ServerFixture, AnswersEachLineOnceInOrderWithSplitPipelinedAndCrLfLines)
{
    startServer();
    BridgeTestClient client (port);
    ASSERT_TRUE (client.isOpen());

    // Split across writes: handled once the line feed arrives.
    ASSERT_TRUE (client.sendRaw (R"({"comm)"));
    pumpMessagesFor (50);
    ASSERT_TRUE (client.sendRaw (R"(and": "a"})" "\n"));
    EXPECT_EQ (client.readReply()["command"], "a");

    // Pipelined, with CR LF, blank lines and a line of spaces in between: two replies, in order.
    ASSERT_TRUE (client.sendRaw ("\n   \r\n" R"({"command": "b"})" "\r\n\n \t \n" R"(  {"command": "c"}  )" "\n"));
    EXPECT_EQ (client.readReply()["command"], "b");
    EXPECT_EQ (client.readReply()["command"], "c");
    EXPECT_FALSE (client.readLine (200).has_value());
    EXPECT_EQ (handled.load(), 3);
}

TEST_F (ServerFixture, RepliesAreSingleLineJsonWithRawUtf8)
{
    startServer();
    BridgeTestClient client (port);
    ASSERT_TRUE (client.sendLine (R"({"command": "Стойка"})"));
    const auto line = client.readLine();
    ASSERT_TRUE (line.has_value());
    EXPECT_EQ (*line, "{\"ok\": true, \"command\": \"Стойка\", \"count\": 1}");
}

struct LineCase
{
    const char* name;
    std::string bytes;
    const char* expectedError; // nullptr: closed without a reply
};

class ServerLineTable : public ServerFixture, public testing::WithParamInterface<LineCase> {};

TEST_P (ServerLineTable, RefusesOrClosesAsTheLineDeserves)
{
    startServer();
    BridgeTestClient client (port);
    ASSERT_TRUE (client.sendRaw (GetParam().bytes));

    if (GetParam().expectedError == nullptr)
    {
        EXPECT_TRUE (client.closedByServer());
    }
    else
    {
        const auto reply = client.readReply();
        EXPECT_EQ (keysOf (reply), juce::StringArray ({ "ok", "error" }));
        EXPECT_EQ (reply["ok"], juce::var (false));
        EXPECT_EQ (reply["error"], GetParam().expectedError);

        // The connection stays and goes on with the next line.
        EXPECT_EQ (client.request (pingLine())["command"], "ping");
    }

    EXPECT_EQ (handled.load(), GetParam().expectedError == nullptr ? 0 : 1);
}

INSTANTIATE_TEST_SUITE_P (
    Table, ServerLineTable,
    testing::Values (
        LineCase { "HttpGet", "GET / HTTP/1.1\r\nHost: x\r\n\r\n", nullptr },
        LineCase { "GetWithoutVersion", "GET /status\n", nullptr },
        LineCase { "Post", "POST /bridge\n", nullptr },
        LineCase { "Options", "OPTIONS *\n", nullptr },
        LineCase { "HttpInsideJsonString", R"({"command": "status", "note": "see hTtP/2"})" "\n", nullptr },
        LineCase { "LowerCaseGetIsJustBadJson", "get /status\n", "invalid JSON request" },
        LineCase { "Array", "[1, 2]\n", "invalid JSON request" },
        LineCase { "Number", "5\n", "invalid JSON request" },
        LineCase { "Null", "null\n", "invalid JSON request" },
        LineCase { "String", "\"ping\"\n", "invalid JSON request" },
        LineCase { "Garbage", "{command: ping\n", "invalid JSON request" },
        LineCase { "DeepArrays", std::string (200000, '[') + "\n", "invalid JSON request" },
        LineCase { "DeepObjects", [] { std::string s; for (int i = 0; i < 50000; ++i) s += "{\"a\":"; return s + "\n"; }(),
                   "invalid JSON request" },
        LineCase { "InternalCommand", R"({"command": "finishPreparation", "kind": "prepare", "ready": true})" "\n",
                   "internal command" }),
    [] (const testing::TestParamInfo<LineCase>& paramInfo) { return paramInfo.param.name; });

TEST_F (ServerFixture, ZeroByteEndsTheRequestText)
{
    startServer();
    BridgeTestClient client (port);
    ASSERT_TRUE (client.sendRaw (std::string ("{\"command\": \"x\"}\0 garbage", 26) + "\n"));
    EXPECT_EQ (client.readReply()["command"], "x");
}

TEST_F (ServerFixture, ModerateNestingIsStillParsed)
{
    startServer();
    BridgeTestClient client (port);
    std::string nested = "1";
    for (int i = 0; i < 60; ++i)
        nested = "[" + nested + "]";

    EXPECT_EQ (client.request (R"({"command": "n", "deep": )" + nested + "}")["command"], "n");
}

TEST_F (ServerFixture, LineOfExactlyTheLimitIsHandled)
{
    startServer();
    BridgeTestClient client (port);
    const auto line = paddedRequest (262144);
    ASSERT_EQ (line.size(), 262144u);
    EXPECT_EQ (client.request (line, hangGuardMs)["command"], "ping");
}

TEST_F (ServerFixture, LineOneByteOverWithItsLineFeedClosesWithoutReply)
{
    startServer();
    BridgeTestClient client (port);
    const auto line = paddedRequest (262145);

    // The first 262,144 bytes sit in the buffer within the limit; the last byte comes with its line feed.
    ASSERT_TRUE (client.sendRaw (line.substr (0, 262144)));
    pumpMessagesFor (300);
    ASSERT_TRUE (client.sendRaw (line.substr (262144) + "\n"));
    EXPECT_TRUE (client.closedByServer());
    EXPECT_EQ (handled.load(), 0);
}

TEST_F (ServerFixture, UnterminatedDataOverTheLimitIsTooLargeThenClosed)
{
    startServer();
    BridgeTestClient client (port);
    ASSERT_TRUE (client.sendRaw (paddedRequest (262145)));

    const auto reply = client.readReply (hangGuardMs);
    EXPECT_EQ (reply["ok"], juce::var (false));
    EXPECT_EQ (reply["error"], "request is too large");
    EXPECT_TRUE (client.closedByServer());
    EXPECT_EQ (handled.load(), 0);
}

TEST_F (ServerFixture, InvalidUtf8NeverReachesAReply)
{
    startServer();
    BridgeTestClient client (port);

    const std::string nasty[] = {
        "{\"command\": \"a\xff\xfe\xc0\xaf\xed\xa0\x80z\"}",      // stray, overlong and surrogate bytes
        "{\"command\": \"\\ud800 lone \\udc00\"}",                // escaped lone surrogates
        "{\"command\": \"\\ud83c\\udfb8 pair\"}",                 // escaped surrogate pair
        "{\"command\": \"cut \xd0\"}",                            // truncated sequence
        "{\"command\": \"\xf4\x90\x80\x80 beyond\"}",             // above U+10FFFF
    };

    for (const auto& line : nasty)
    {
        ASSERT_TRUE (client.sendLine (line));
        const auto reply = client.readLine();
        ASSERT_TRUE (reply.has_value());
        EXPECT_TRUE (isValidUtf8 (*reply)) << *reply;
        EXPECT_TRUE (juce::JSON::parse (juce::String::fromUTF8 (reply->data(), (int) reply->size())).isObject());
    }
}

TEST_F (ServerFixture, ExceptionsBecomeErrorRepliesAndTheConnectionGoesOn)
{
    startServer();
    BridgeTestClient client (port);

    const auto standard = client.request (R"({"command": "throwStd"})");
    EXPECT_EQ (keysOf (standard), juce::StringArray ({ "ok", "error" }));
    EXPECT_EQ (standard["error"], "plug-in said no");
    EXPECT_EQ (client.request (R"({"command": "throwOther"})")["error"], "unknown host error");
    EXPECT_EQ (client.request (pingLine())["command"], "ping");
}

TEST_F (ServerFixture, SynchronousPrepareGetsOnlyTheFinishReply)
{
    startServer();
    BridgeTestClient client (port);

    ASSERT_TRUE (client.sendLine (R"({"command": "prepare", "targetId": "rack-2", "program": 5})"));
    const auto reply = client.readReply();
    EXPECT_EQ (reply["prepared"], juce::var (true));
    EXPECT_EQ (reply["generation"], juce::var ((juce::int64) 77));
    EXPECT_FALSE (client.readLine (200).has_value());
    EXPECT_EQ (waits.load(), 1);

    ASSERT_EQ (requests.size(), 2);
    const auto& finish = requests.getReference (1);
    EXPECT_EQ (keysOf (finish), juce::StringArray ({ "command", "kind", "ready", "waitSlots", "bankId", "bankRevision",
                                                     "generation", "requestedCount", "stagedBankRevision", "leaseId",
                                                     "rack" }));
    EXPECT_EQ (finish["kind"], "prepare");
    EXPECT_EQ (finish["rack"], juce::var (1));
    EXPECT_TRUE (finish["requestedCount"].isVoid());
}

TEST_F (ServerFixture, IdleConnectionIsClosedEvenWhileSendingInvalidLines)
{
    DuomereServer::Options options;
    options.idleLimitMs = 400;
    startServer (options);
    BridgeTestClient client (port);

    // Invalid lines do not count as activity: the connection ends while the client is still sending.
    bool closedWhileSending = false;

    for (const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) hangGuardMs;
         ! closedWhileSending && juce::Time::getMillisecondCounter() < end;)
    {
        client.sendLine ("[]");
        closedWhileSending = client.closedByServer (100, true);
    }

    EXPECT_TRUE (closedWhileSending);
}

TEST_F (ServerFixture, ValidRequestsKeepTheConnectionBeyondTheIdleLimit)
{
    DuomereServer::Options options;
    options.idleLimitMs = 400;
    startServer (options);
    BridgeTestClient client (port);

    for (int i = 0; i < 6; ++i)
    {
        EXPECT_EQ (client.request (pingLine())["command"], "ping");
        pumpMessagesFor (250);
    }
}

TEST_F (ServerFixture, SecondClientIsServedOnlyAfterTheFirstLeaves)
{
    startServer();
    BridgeTestClient first (port);
    EXPECT_EQ (first.request (pingLine())["command"], "ping");

    BridgeTestClient second (port);
    ASSERT_TRUE (second.sendLine (R"({"command": "second"})"));
    EXPECT_FALSE (second.readLine (500).has_value());

    first.close();
    EXPECT_EQ (second.readReply()["command"], "second");
}

TEST_F (ServerFixture, ClientResettingMidReplyLeavesTheServerServing)
{
    startServer();

    for (int i = 0; i < 3; ++i)
    {
        BridgeTestClient client (port);
        ASSERT_TRUE (client.sendLine (R"({"command": "big"})"));
        pumpUntil ([this, i] { return handled.load() > i; });
        client.reset();
    }

    BridgeTestClient after (port);
    EXPECT_EQ (after.request (pingLine())["command"], "ping");
}

TEST_F (ServerFixture, ClientThatNeverReadsIsCutOffAfterTheWriteLimit)
{
    DuomereServer::Options options;
    options.writeTimeoutMs = 300;
    startServer (options);

    BridgeTestClient client (port);
    client.setReadWhileSending (false);
    for (int i = 0; i < 64; ++i)
        if (! client.sendLine (R"({"command": "big"})"))
            break;

    BridgeTestClient next (port);
    EXPECT_EQ (next.request (pingLine(), hangGuardMs)["command"], "ping");
}

TEST_F (ServerFixture, RefusedPeerIsClosedWithoutAReply)
{
    DuomereServer::Options options;
    options.peerCheck = [] (int) { return false; };
    startServer (options);

    BridgeTestClient client (port);
    ASSERT_TRUE (client.sendLine (pingLine()));
    EXPECT_TRUE (client.closedByServer());
    EXPECT_EQ (handled.load(), 0);
}

namespace
{
constexpr uid_t anotherUser = 65534;

/** Connects to the server from a child process running as user `uid` and sends `line`. With
    waitForReply the child then waits and reports 'c' (closed without a byte) or 'r' (replied); without,
    it closes at once and reports 's' (sent). 'x' means the child could not connect or become that user. */
char requestFromChild (int port, const char* line, bool waitForReply, uid_t uid = anotherUser)
{
    int pipeFds[2];
    if (pipe (pipeFds) != 0)
        return 'x';

    const auto child = fork();

    if (child < 0)
        return 'x';

    if (child == 0)
    {
        // Only async-signal-safe calls from here on.
        char verdict = 'x';
        if (uid == geteuid() || (setgid (uid) == 0 && setuid (uid) == 0))
        {
            const int fd = socket (AF_INET, SOCK_STREAM, 0);
            sockaddr_in address {};
            address.sin_family = AF_INET;
            address.sin_port = htons ((uint16_t) port);
            address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);

            if (fd >= 0 && connect (fd, (sockaddr*) &address, sizeof (address)) == 0
                && write (fd, line, strlen (line)) == (ssize_t) strlen (line))
            {
                char byte;
                verdict = ! waitForReply ? 's' : read (fd, &byte, 1) == 0 ? 'c' : 'r';
                close (fd);
            }
        }
        (void) ! write (pipeFds[1], &verdict, 1);
        _exit (0);
    }

    close (pipeFds[1]);
    char verdict = 'x';
    if (pumpUntil ([&] { pollfd p { pipeFds[0], POLLIN, 0 }; return poll (&p, 1, 0) > 0; }, hangGuardMs))
        if (read (pipeFds[0], &verdict, 1) != 1)
            verdict = 'x';

    close (pipeFds[0]);
    waitpid (child, nullptr, 0);
    return verdict;
}

/** True when the kernel's socket table lists a connection to 127.0.0.1:port as owned by `uid`. */
bool hasConnectionListedAs (int port, int uid)
{
    const auto server = "0100007F:" + juce::String::toHexString (port).paddedLeft ('0', 4).toUpperCase();
    std::ifstream table ("/proc/net/tcp");
    std::string line;

    while (std::getline (table, line))
    {
        auto fields = juce::StringArray::fromTokens (juce::String (line), " ", "");
        fields.removeEmptyStrings();

        if (fields.size() > 7 && fields[2] == server && fields[7].getIntValue() == uid)
            return true;
    }

    return false;
}
}

TEST_F (ServerFixture, PeerOfAnotherUserIsRefused)
{
    // Only root can become another user; that is how this suite runs here.
    ASSERT_EQ (geteuid(), 0u) << "this test needs to run as root to connect as another user";
    startServer();

    EXPECT_EQ (requestFromChild (port, "{\"command\": \"ping\"}\n", true), 'c');
    EXPECT_EQ (handled.load(), 0);

    BridgeTestClient sameUser (port);
    EXPECT_EQ (sameUser.request (pingLine())["command"], "ping");
}

TEST_F (ServerFixture, RequestOfAnotherUserWhoLeftBeforeBeingAcceptedIsRefused)
{
    // A client that closes before the server takes its connection leaves, once the kernel has the
    // closing acknowledged, an entry listed as root's. A host running as root must not take that for
    // its own user.
    ASSERT_EQ (geteuid(), 0u) << "this test needs to run as root to connect as another user";
    startServer();

    // The one connection served at a time keeps the other user's waiting in the queue.
    auto busy = std::make_unique<BridgeTestClient> (port);
    ASSERT_EQ (busy->request (pingLine())["command"], "ping");

    EXPECT_EQ (requestFromChild (port, "{\"command\": \"setMuteInactiveRacks\", \"enabled\": true}\n", false), 's');

    // Its socket is listed under its user until the kernel has its closing acknowledged (a delayed
    // acknowledgement, up to 200 ms); from then on it is listed as root's, which is the case at stake.
    EXPECT_TRUE (pumpUntil ([this] { return ! hasConnectionListedAs (port, 65534); }, hangGuardMs));
    busy.reset();

    // Served after the queued connection has been dealt with: a client of the same user that waits.
    BridgeTestClient sameUser (port);
    EXPECT_EQ (sameUser.request (R"({"command": "after"})")["command"], "after");

    juce::StringArray commands;
    for (const auto& request : requests)
        commands.add (request["command"].toString());

    EXPECT_EQ (commands.joinIntoString (" "), "ping after");
}

TEST_F (ServerFixture, LineOfAClientThatClosesAtOnceIsServedForItsOwnUserOnly)
{
    // A client may write its line and close before the server has taken the connection; by then its
    // process has let go of its socket, which the kernel still lists with its owner.
    ASSERT_EQ (geteuid(), 0u) << "this test needs to run as root to connect as another user";
    startServer();

    struct Client
    {
        const char* name;
        uid_t uid;
        bool served;
    };

    const Client clients[] = { { "mine", geteuid(), true }, { "theirs", anotherUser, false } };

    // The kernel keeps the closed socket's owner only until the server's end acknowledges the close
    // (tens of milliseconds): a server thread kept from running that long by a loaded machine finds a
    // leftover entry with no owner and rightly refuses. So a line of ours may take up to three tries,
    // each a client of its own; before the fix about half of them were dropped, so forty rounds still
    // catch it. Another user's line is never served, in any try.
    const auto wasServed = [this] (const juce::String& command)
    {
        for (const auto& request : requests)
            if (request["command"].toString() == command)
                return true;

        return false;
    };

    for (int round = 0; round < 40; ++round)
        for (const auto& client : clients)
        {
            bool served = false;

            for (int attempt = 0; attempt < (client.served ? 3 : 1) && ! served; ++attempt)
            {
                const auto command = client.name + juce::String (round) + "-" + juce::String (attempt);
                const auto line = "{\"command\": \"" + command + "\"}\n";
                ASSERT_EQ (requestFromChild (port, line.toRawUTF8(), false, client.uid), 's') << command;

                // Connections are served one at a time in order: once this one is answered, the one
                // before it has been dealt with.
                BridgeTestClient after (port);
                ASSERT_EQ (after.request (R"({"command": "after"})")["command"], "after") << command;
                served = wasServed (command);
            }

            EXPECT_EQ (served, client.served) << client.name << " in round " << round;
        }
}

TEST_F (ServerFixture, ClientOnAnIpv6SocketIsRecognisedAsTheSameUser)
{
    startServer();

    // An IPv6 socket reaching the IPv4 listener through ::ffff:127.0.0.1 appears in the kernel's IPv6 table.
    const int fd = socket (AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE (fd, 0);
    sockaddr_in6 address {};
    address.sin6_family = AF_INET6;
    address.sin6_port = htons ((uint16_t) port);
    ASSERT_EQ (inet_pton (AF_INET6, "::ffff:127.0.0.1", &address.sin6_addr), 1);
    ASSERT_EQ (connect (fd, (sockaddr*) &address, sizeof (address)), 0);

    const std::string line = "{\"command\": \"six\"}\n";
    ASSERT_EQ (send (fd, line.data(), line.size(), MSG_NOSIGNAL), (ssize_t) line.size());
    std::string received;
    EXPECT_TRUE (pumpUntil ([&]
    {
        char chunk[256];
        const auto got = recv (fd, chunk, sizeof (chunk), MSG_DONTWAIT);
        if (got > 0)
            received.append (chunk, (size_t) got);
        return received.find ('\n') != std::string::npos || got == 0;
    }));
    close (fd);
    EXPECT_NE (received.find ("\"six\""), std::string::npos);
}

TEST_F (ServerFixture, TakenPortLeavesTheServerNotListening)
{
    startServer();
    DuomereServer::Options options;
    options.port = port;
    DuomereServer second ([] (const juce::var&) { return juce::var(); }, {}, options);
    pumpMessagesFor (300);
    EXPECT_FALSE (second.isListening());
    EXPECT_TRUE (server->isListening());
}

TEST_F (ServerFixture, ServersMadeAndDroppedAtOnceOnATakenPortLeaveTheListenerToTheirThread)
{
    // The destructor used to close the listener while the thread closed it after its failed bind, and
    // the two freed its state twice (caught under AddressSanitizer; a plain build survives by luck).
    startServer();
    DuomereServer::Options options;
    options.port = port;

    for (int round = 0; round < 1000; ++round)
    {
        DuomereServer second ([] (const juce::var&) { return juce::var(); }, {}, options);

        // Destroyed at a different moment of the thread's failing bind each round.
        std::this_thread::sleep_for (std::chrono::microseconds (round % 400));
    }

    EXPECT_TRUE (server->isListening());
    BridgeTestClient client (port);
    EXPECT_EQ (client.request (pingLine())["command"], juce::var ("ping"));
}

TEST_F (ServerFixture, DeletingTheServerDuringASynchronousWaitStopsItCooperatively)
{
    holdWait = true;
    waitResult = true;
    startServer();

    BridgeTestClient client (port);
    ASSERT_TRUE (client.sendLine (R"({"command": "prepare"})"));
    ASSERT_TRUE (pumpUntil ([this] { return waits.load() == 1; }));
    EXPECT_TRUE (server->isClientConnected());

    server.reset(); // the message thread is busy here, so the second dispatch cannot get the lock

    const auto reply = client.readReply (hangGuardMs);
    EXPECT_EQ (reply["error"], "host is shutting down");
    EXPECT_TRUE (client.closedByServer (hangGuardMs));
}

namespace
{
// /proc files report a size of 0, which juce::File::loadFileAsString trusts.
juce::String readProcFile (const juce::File& file)
{
    std::ifstream in (file.getFullPathName().toStdString());
    return juce::String (std::string (std::istreambuf_iterator<char> (in), {}));
}

/** The stat file of the named thread of this process, opened now so that it can be read again when no
    descriptor is left. */
int openThreadStat (const std::string& name)
{
    for (const auto& entry : juce::File ("/proc/self/task").findChildFiles (juce::File::findDirectories, false))
        if (readProcFile (entry.getChildFile ("comm")).trim().toStdString() == name)
            return open (entry.getChildFile ("stat").getFullPathName().toRawUTF8(), O_RDONLY);

    return -1;
}

// CPU time of that thread so far, in clock ticks.
long cpuTicks (int statFd)
{
    char text[1024] {};
    if (pread (statFd, text, sizeof (text) - 1, 0) <= 0)
        return -1;

    const auto fields = juce::StringArray::fromTokens (juce::String (text).fromLastOccurrenceOf (")", false, false), " ", "");
    return fields[12].getLargeIntValue() + fields[13].getLargeIntValue(); // utime, stime
}
}

TEST_F (ServerFixture, FailingAcceptBacksOffInsteadOfSpinning)
{
    startServer();

    // The client's socket exists before the limit drops, so the server's accept is the call that fails.
    const int clientFd = socket (AF_INET, SOCK_STREAM, 0);
    ASSERT_GE (clientFd, 0);
    const int statFd = openThreadStat ("Quorvane bridge");
    ASSERT_GE (statFd, 0);

    rlimit original {};
    ASSERT_EQ (getrlimit (RLIMIT_NOFILE, &original), 0);
    int highest = 0;
    for (const auto& fdEntry : juce::File ("/proc/self/fd").findChildFiles (juce::File::findFilesAndDirectories, false))
        highest = juce::jmax (highest, fdEntry.getFileName().getIntValue());

    rlimit tight = original;
    tight.rlim_cur = (rlim_t) highest + 8;
    ASSERT_EQ (setrlimit (RLIMIT_NOFILE, &tight), 0);

    // Use up every descriptor that is left, so that the server's accept is the call that fails.
    std::vector<int> fillers;
    for (int fd; (fd = dup (clientFd)) >= 0;)
        fillers.push_back (fd);
    ASSERT_EQ (errno, EMFILE);

    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons ((uint16_t) port);
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
    ASSERT_EQ (connect (clientFd, (sockaddr*) &address, sizeof (address)), 0);

    const auto before = cpuTicks (statFd);
    juce::Thread::sleep (1000);
    const auto after = cpuTicks (statFd);
    for (const auto fd : fillers)
        close (fd);
    setrlimit (RLIMIT_NOFILE, &original);

    ASSERT_GE (before, 0);
    // A spinning accept loop burns a whole core (about 100 ticks a second); backing off burns almost none.
    EXPECT_LT (after - before, 30);

    // Once descriptors are free again the queued connection is served.
    const std::string line = "{\"command\": \"late\"}\n";
    ASSERT_EQ (send (clientFd, line.data(), line.size(), MSG_NOSIGNAL), (ssize_t) line.size());
    std::string received;
    ASSERT_TRUE (pumpUntil ([&]
    {
        char chunk[256];
        const auto got = recv (clientFd, chunk, sizeof (chunk), MSG_DONTWAIT);
        if (got > 0)
            received.append (chunk, (size_t) got);
        return received.find ('\n') != std::string::npos;
    }, 5000));
    close (clientFd);
    close (statFd);
    EXPECT_NE (received.find ("\"late\""), std::string::npos);
}
}

namespace tavolin::test
{
//==============================================================================
namespace
{
/** "prepare", "loadBank" and "stageBank" answer pending (program 129: refused); the finish reports the
    waiter's result. Counts the waits that have returned. */
class PreparationFixture : public ServerFixture
{
protected:
    juce::var handle (const juce::var& request) override
    {
        const auto command = request["command"].toString();

        if (command == "prepare" || command == "loadBank" || command == "stageBank")
        {
            ++handled;

            if ((int) request["program"] == 129)
                return object ({ { "ok", false }, { "error", "refused" } });

            return object ({ { "ok", true }, { "kind", command }, { "pending", true }, { "waitSlots", juce::Array<juce::var>() },
                             { "waitRack", 0 }, { "n", handled.load() } });
        }

        if (command == "finishPreparation")
        {
            ++finishes;
            return object ({ { "ok", request["ready"] }, { "kind", request["kind"] }, { "prepared", request["ready"] } });
        }

        return ServerFixture::handle (request);
    }

    bool wait (const juce::var& firstReply, const std::function<bool()>& shouldStop) override
    {
        const auto result = ServerFixture::wait (firstReply, shouldStop);
        ++waitsEnded;
        return result;
    }

    static std::string asyncLine (const char* command = "prepare")
    {
        return std::string (R"({"command": ")") + command + R"(", "async": true})";
    }

    static std::string statusLine (const juce::String& requestId, const char* command = "preparationStatus")
    {
        return std::string (R"({"command": ")") + command + R"(", "requestId": )" + juce::JSON::toString (requestId).toStdString() + "}";
    }

    /** Polls "preparationStatus" until the answer is no longer the pending first reply. */
    juce::var finalReplyOf (BridgeTestClient& client, const juce::String& requestId)
    {
        juce::var answer;
        pumpUntil ([&] { answer = client.request (statusLine (requestId)); return ! (bool) answer["pending"]; });
        return answer;
    }

    std::atomic<int> waitsEnded { 0 };
    std::atomic<int> finishes { 0 };
};
}

TEST_F (PreparationFixture, AsynchronousRequestIsAnsweredAtOnceAndItsFinalReplyIsStored)
{
    holdWait = true;
    startServer();
    BridgeTestClient client (port);

    ASSERT_TRUE (client.sendLine (asyncLine()));
    const auto firstLine = client.readLine();
    ASSERT_TRUE (firstLine.has_value());
    const auto first = juce::JSON::parse (juce::String::fromUTF8 (firstLine->data(), (int) firstLine->size()));
    const auto requestId = first["requestId"].toString();

    EXPECT_EQ (keysOf (first), juce::StringArray ({ "ok", "kind", "pending", "waitSlots", "waitRack", "n", "requestId" }));
    EXPECT_TRUE (requestId.matchesWildcard ("*:1", false));
    EXPECT_EQ (requestId.upToFirstOccurrenceOf (":", false, false).length(), 32);
    EXPECT_TRUE (requestId.upToFirstOccurrenceOf (":", false, false).containsOnly ("0123456789abcdef"));

    // While the wait runs: the very first reply again.
    ASSERT_TRUE (client.sendLine (statusLine (requestId)));
    EXPECT_EQ (client.readLine(), firstLine);
    EXPECT_EQ (finishes.load(), 0);

    holdWait = false;
    const auto final = finalReplyOf (client, requestId);
    EXPECT_EQ (keysOf (final), juce::StringArray ({ "ok", "kind", "prepared", "requestId", "pending" }));
    EXPECT_EQ (final["prepared"], juce::var (true));
    EXPECT_EQ (final["requestId"], requestId);
    EXPECT_EQ (final["pending"], juce::var (false));
    EXPECT_EQ (final["kind"], "prepare");

    // Stored: later status requests get the same object without asking the handler again.
    ASSERT_TRUE (client.sendLine (statusLine (requestId)));
    const auto again = client.readLine();
    ASSERT_TRUE (again.has_value());
    EXPECT_EQ (*again + "\n", bridge::toReplyLine (final));
    EXPECT_EQ (finishes.load(), 1);

    // "async" only applies to the three preparing commands, and a refused one starts nothing.
    EXPECT_FALSE (client.request (R"({"command": "status", "async": true})").hasProperty ("requestId"));
    const auto refused = client.request (R"({"command": "stageBank", "async": true, "program": 129})");
    EXPECT_EQ (keysOf (refused), juce::StringArray ({ "ok", "error" }));
    EXPECT_EQ (client.request (asyncLine ("loadBank"))["requestId"], requestId.upToLastOccurrenceOf (":", true, false) + "2");
}

TEST_F (PreparationFixture, CancelledPreparationsAnswerCancelledAndUnknownIdsExpire)
{
    holdWait = true;
    startServer();
    BridgeTestClient client (port);

    const auto waiting = client.request (asyncLine ("loadBank"))["requestId"].toString();
    ASSERT_TRUE (client.sendLine (statusLine (waiting, "cancelPreparation")));
    EXPECT_EQ (client.readLine(), "{\"ok\": true, \"requestId\": " + juce::JSON::toString (waiting).toStdString() + ", \"cancelled\": true}");
    EXPECT_TRUE (pumpUntil ([this] { return waitsEnded.load() == 1; }));
    EXPECT_EQ (client.request (statusLine (waiting))["error"], "preparation cancelled");

    // A finished one, its final reply already stored, is cancelled all the same.
    holdWait = false;
    const auto done = client.request (asyncLine ("stageBank"))["requestId"].toString();
    EXPECT_EQ (finalReplyOf (client, done)["kind"], "stageBank");
    EXPECT_EQ (client.request (statusLine (done, "cancelPreparation"))["cancelled"], juce::var (true));
    EXPECT_EQ (client.request (statusLine (done))["error"], "preparation cancelled");

    for (const auto& line : { statusLine (waiting + "0"), statusLine ("", "cancelPreparation"),
                              std::string (R"({"command": "preparationStatus"})") })
    {
        const auto answer = client.request (line);
        EXPECT_EQ (keysOf (answer), juce::StringArray ({ "ok", "error" }));
        EXPECT_EQ (answer["error"], "preparation expired or connection changed");
    }
}

TEST_F (PreparationFixture, EightUnfinishedPreparationsAreTheLimit)
{
    holdWait = true;
    startServer();
    BridgeTestClient client (port);
    juce::StringArray ids;

    for (int i = 0; i < 8; ++i)
        ids.add (client.request (asyncLine())["requestId"].toString());

    EXPECT_EQ (ids.size(), 8);
    EXPECT_FALSE (ids.contains (""));
    EXPECT_EQ (client.request (asyncLine ("stageBank"))["error"], "too many pending preparations");
    EXPECT_EQ (handled.load(), 8); // the ninth never reached the handler

    // Once one has finished, the next is accepted.
    client.request (statusLine (ids[3], "cancelPreparation"));
    juce::var next;
    EXPECT_TRUE (pumpUntil ([&] { next = client.request (asyncLine()); return next.hasProperty ("requestId"); }));
    EXPECT_EQ (client.request (asyncLine())["error"], "too many pending preparations");
}

TEST_F (PreparationFixture, FinishedPreparationsBeyondSixtyFourAreEvictedOldestFirst)
{
    startServer();
    BridgeTestClient client (port);
    juce::StringArray ids;

    const auto startFinished = [&]
    {
        const auto before = waitsEnded.load();
        ids.add (client.request (asyncLine())["requestId"].toString());
        pumpUntil ([&] { return waitsEnded.load() > before; });
    };

    for (int i = 0; i < 64; ++i)
        startFinished();

    ASSERT_EQ (ids.size(), 64);
    EXPECT_EQ (client.request (statusLine (ids[0]))["requestId"], ids[0]); // 64 stored: the first still answers

    startFinished(); // the 65th: the oldest finished one goes first
    EXPECT_EQ (client.request (statusLine (ids[0]))["error"], "preparation expired or connection changed");
    EXPECT_EQ (client.request (statusLine (ids[1]))["requestId"], ids[1]);
    EXPECT_EQ (client.request (statusLine (ids[64]))["requestId"], ids[64]);

    startFinished();
    EXPECT_EQ (client.request (statusLine (ids[1]))["error"], "preparation expired or connection changed");
    EXPECT_EQ (client.request (statusLine (ids[2]))["requestId"], ids[2]);
}

TEST_F (PreparationFixture, IdsDieWithTheirConnectionButNumbersKeepRising)
{
    holdWait = true;
    startServer();
    juce::String oldId;

    {
        BridgeTestClient client (port);
        oldId = client.request (asyncLine())["requestId"].toString();
    }

    // The waiting thread was cancelled and joined when the connection ended.
    EXPECT_TRUE (pumpUntil ([this] { return waitsEnded.load() == 1; }));

    BridgeTestClient client (port);
    EXPECT_EQ (client.request (statusLine (oldId))["error"], "preparation expired or connection changed");
    EXPECT_EQ (client.request (asyncLine())["requestId"], oldId.upToLastOccurrenceOf (":", true, false) + "2");
}

TEST_F (PreparationFixture, PreparationWhoseThreadCannotStartIsNotLeftUnfinished)
{
    holdWait = true;
    startServer();
    BridgeTestClient client (port);

    // New threads get a stack no machine can give, so creating the preparation thread fails for real.
    pthread_attr_t original, impossible;
    ASSERT_EQ (pthread_getattr_default_np (&original), 0);
    ASSERT_EQ (pthread_getattr_default_np (&impossible), 0);
    ASSERT_EQ (pthread_attr_setstacksize (&impossible, (size_t) 1 << 46), 0);
    ASSERT_EQ (pthread_setattr_default_np (&impossible), 0);

    juce::StringArray errors;
    for (int i = 0; i < 9; ++i)
    {
        const auto reply = client.request (asyncLine());
        errors.addIfNotAlreadyThere (reply["error"].toString());
        EXPECT_FALSE (reply.hasProperty ("requestId"));
    }

    ASSERT_EQ (pthread_setattr_default_np (&original), 0);
    pthread_attr_destroy (&original);
    pthread_attr_destroy (&impossible);

    // Each one was answered with the failure, and none of them counts against the limit afterwards.
    EXPECT_EQ (errors.size(), 1);
    EXPECT_NE (errors[0], "too many pending preparations");
    EXPECT_TRUE (client.request (asyncLine()).hasProperty ("requestId"));
}

TEST_F (PreparationFixture, DeletingTheServerStopsEveryPreparationThread)
{
    holdWait = true;
    startServer();
    BridgeTestClient client (port);

    for (int i = 0; i < 8; ++i)
        ASSERT_TRUE (client.request (asyncLine()).hasProperty ("requestId"));

    // The waits hold until they are told to stop, so each one that returned was stopped by the server's
    // going, not ended by a time of its own.
    server.reset();

    EXPECT_EQ (waitsEnded.load(), 8); // every thread returned before the server was gone
    EXPECT_TRUE (client.closedByServer (hangGuardMs));
}
}
