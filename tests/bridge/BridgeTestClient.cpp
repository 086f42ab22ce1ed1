/*
 * Drives the bridge over a loopback TCP connection, sending newline-terminated requests and
 * collecting replies in a buffer that outlives single reads. Sending and reading both go through
 * the same non-blocking steps, so one thread can alternate between them without stalling. With
 * pumping on, each wait also runs the JUCE message loop, which is needed when the server's handler
 * runs on the calling thread; otherwise the wait sleeps or polls. Replies are matched to requests
 * by order alone.
 */
#include "BridgeTestClient.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace tavolin::test
{
void pumpMessagesFor (int milliseconds)
{
    juce::MessageManager::getInstance()->runDispatchLoopUntil (milliseconds);
}

// The condition is tested before the clock, so it runs at least once even with a timeout of 0.
bool pumpUntil (const std::function<bool()>& condition, int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

    while (! condition())
    {
        if (juce::Time::getMillisecondCounterHiRes() >= end)
            return false;

        pumpMessagesFor (2);
    }

    return true;
}

bool isValidUtf8 (const std::string& bytes)
{
    const auto* p = reinterpret_cast<const unsigned char*> (bytes.data());
    const auto n = bytes.size();

    for (size_t i = 0; i < n;)
    {
        const auto c = p[i];
        size_t length = 0;
        unsigned int codePoint = 0;

        if (c < 0x80) { ++i; continue; }
        if ((c & 0xe0) == 0xc0) { length = 2; codePoint = c & 0x1f; }
        else if ((c & 0xf0) == 0xe0) { length = 3; codePoint = c & 0x0f; }
        else if ((c & 0xf8) == 0xf0) { length = 4; codePoint = c & 0x07; }
        else return false;

        // A sequence cut off by the end of the input is rejected here, before the loop below could
        // read past it.
        if (i + length > n)
            return false;

        for (size_t k = 1; k < length; ++k)
        {
            if ((p[i + k] & 0xc0) != 0x80)
                return false;
            codePoint = (codePoint << 6) | (p[i + k] & 0x3f);
        }

        // Indexed by sequence length, this is the smallest code point that needs that many bytes.
        // For c0 af the loop gives 0x2f, below 0x80, so the overlong form is refused.
        const unsigned int minimum[] = { 0, 0, 0x80, 0x800, 0x10000 };

        if (codePoint < minimum[length] || codePoint > 0x10ffff || (codePoint >= 0xd800 && codePoint <= 0xdfff))
            return false;

        i += length;
    }

    return true;
}

BridgeTestClient::BridgeTestClient (int port, bool pumpMessages) : pump (pumpMessages)
{
    fd = ::socket (AF_INET, SOCK_STREAM, 0);

    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_port = htons ((uint16_t) port);
    address.sin_addr.s_addr = htonl (INADDR_LOOPBACK);

    // A failed connect leaves fd at -1, which sending and receiving report as false.
    if (fd >= 0 && ::connect (fd, reinterpret_cast<sockaddr*> (&address), sizeof (address)) != 0)
        close();
}

BridgeTestClient::~BridgeTestClient() { close(); }

void BridgeTestClient::close()
{
    if (fd >= 0)
        ::close (fd);

    // Marking the descriptor as gone makes a second close harmless, as when the destructor follows
    // an explicit one. Lines already buffered remain readable.
    fd = -1;
}

void BridgeTestClient::reset()
{
    if (fd < 0)
        return;

    // Linger switched on with zero seconds makes the close abort the connection with a reset
    // instead of ending it in order.
    linger option { 1, 0 };
    ::setsockopt (fd, SOL_SOCKET, SO_LINGER, &option, sizeof (option));
    close();
}

bool BridgeTestClient::sendRaw (const std::string& bytes)
{
    size_t done = 0;

    while (fd >= 0 && done < bytes.size())
    {
        // MSG_DONTWAIT turns a full buffer into EAGAIN so replies can be drained, and MSG_NOSIGNAL
        // turns a vanished peer into an error instead of a SIGPIPE that would end the test
        // process.
        const auto sent = ::send (fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);

        if (sent > 0)
        {
            done += (size_t) sent;
            continue;
        }

        if (sent < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR))
        {
            // The server reads only between requests: take its replies meanwhile, or both sides would
            // wait on full buffers. A request may also need the message loop.
            if (readWhileSending)
                receiveSome (0);

            if (pump)
                pumpMessagesFor (1);
            else
                juce::Thread::sleep (1);
            continue;
        }

        lastSendError = sent < 0 ? errno : 0;
        return false;
    }

    return fd >= 0;
}

// True means the connection is still open, not that bytes arrived; callers compare the buffer size
// to tell. One successful read ends the call.
bool BridgeTestClient::receiveSome (int timeoutMs)
{
    if (fd < 0 || peerClosed)
        return false;

    const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

    for (;;)
    {
        pollfd pfd { fd, POLLIN, 0 };

        // When pumping, the poll must not block, since this thread has to get back to the message
        // loop.
        if (::poll (&pfd, 1, pump ? 0 : juce::jlimit (0, 5, timeoutMs)) > 0)
        {
            char chunk[65536];
            const auto got = ::recv (fd, chunk, sizeof (chunk), 0);

            // A receive error such as a reset counts as closed, just like an orderly end.
            if (got <= 0)
            {
                peerClosed = true;
                return false;
            }

            buffer.append (chunk, (size_t) got);
            return true;
        }

        if (juce::Time::getMillisecondCounterHiRes() >= end)
            return true;

        if (pump)
            pumpMessagesFor (1);
    }
}

std::optional<std::string> BridgeTestClient::readLine (int timeoutMs)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

    for (;;)
    {
        const auto lineFeed = buffer.find ('\n');

        if (lineFeed != std::string::npos)
        {
            auto line = buffer.substr (0, lineFeed);
            // Only the returned line is removed; later lines that came in the same chunk wait for
            // the next call.
            buffer.erase (0, lineFeed + 1);
            return line;
        }

        // Even with no time left, whatever has already arrived is taken.
        const auto remaining = juce::jmax (0.0, end - juce::Time::getMillisecondCounterHiRes());
        const auto before = buffer.size();

        // A remainder of 0.6 ms is cut to 0, so receiveSome polls once and the loop goes round
        // again. It gives up when no time is left and nothing new arrived, keeping a partial line
        // buffered.
        if (! receiveSome ((int) remaining) || (remaining <= 0 && buffer.size() == before))
            return std::nullopt;
    }
}

juce::var BridgeTestClient::readReply (int timeoutMs)
{
    const auto line = readLine (timeoutMs);
    return line ? juce::JSON::parse (juce::String::fromUTF8 (line->data(), (int) line->size())) : juce::var();
}

// Returns the oldest unread reply, so earlier replies must be read first or the answers shift by
// one.
juce::var BridgeTestClient::request (const std::string& line, int timeoutMs)
{
    if (! sendLine (line))
        return {};

    return readReply (timeoutMs);
}

bool BridgeTestClient::closedByServer (int timeoutMs, bool dataAllowed)
{
    const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

    while (! peerClosed)
    {
        const auto remaining = end - juce::Time::getMillisecondCounterHiRes();

        if (remaining <= 0)
            return false;

        // The end of the stream shows only after everything before it has been read, so data is
        // drained into the buffer, where the final check finds it.
        receiveSome ((int) remaining);
    }

    return dataAllowed || buffer.empty();
}
}
