#pragma once

#include "fixtures/Patience.h"

#include <juce_events/juce_events.h>

#include <optional>
#include <string>

namespace tavolin::test
{
/** A blocking loopback client that speaks the bridge's line protocol. While it waits for the server it
    runs the JUCE message loop, because in a test the calling thread is the message thread the server's
    requests are dispatched to. */
class BridgeTestClient
{
public:
    explicit BridgeTestClient (int port, bool pumpMessages = true);
    ~BridgeTestClient();

    bool isOpen() const noexcept { return fd >= 0; }

    /** Writes all bytes as given (no line feed added). */
    bool sendRaw (const std::string& bytes);
    bool sendLine (const std::string& line) { return sendRaw (line + "\n"); }

    /** The error of the last send that failed (errno), 0 when none did. */
    int sendError() const noexcept { return lastSendError; }

    /** The next reply line without its line feed, or nothing when none came in time or the server closed. */
    std::optional<std::string> readLine (int timeoutMs = hangGuardMs);

    /** The next reply parsed as JSON (void when none came). */
    juce::var readReply (int timeoutMs = hangGuardMs);

    /** Sends one line and reads its reply. */
    juce::var request (const std::string& line, int timeoutMs = hangGuardMs);

    /** True when the server closes the connection within the time, with no further byte sent (or, with
        dataAllowed, whatever it sent before). */
    bool closedByServer (int timeoutMs = hangGuardMs, bool dataAllowed = false);

    /** By default replies are taken in while a long send waits; off, the client never reads unasked. */
    void setReadWhileSending (bool shouldRead) noexcept { readWhileSending = shouldRead; }

    /** Closes with a reset instead of an orderly shutdown. */
    void reset();
    void close();

    /** Bytes received and not yet returned as a line. */
    const std::string& pending() const noexcept { return buffer; }

private:
    /** Reads what is available, waiting up to timeoutMs; false once the peer closed. */
    bool receiveSome (int timeoutMs);

    int fd = -1;
    bool pump = true;
    bool peerClosed = false;
    bool readWhileSending = true;
    int lastSendError = 0;
    std::string buffer;
};

/** Runs the message loop for a while (the server's requests need it in tests). */
void pumpMessagesFor (int milliseconds);

/** Pumps until the condition holds or the time is up; returns the condition. */
bool pumpUntil (const std::function<bool()>& condition, int timeoutMs = hangGuardMs);

/** Strict UTF-8 check (no overlong forms, no surrogates, at most U+10FFFF). */
bool isValidUtf8 (const std::string& bytes);
}
