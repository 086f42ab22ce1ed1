#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <functional>

namespace tavolin::platform
{
/** Keeps a socket from being inherited by child processes: a scanner child holding a client's
    connection would keep it open after the host closed it. */
void setCloseOnExec (int socketHandle);

/** Tells whether the process at the other end of a connected IPv4 loopback TCP socket runs as the same
    user as this one, through a kernel socket kept open from construction, so that a process out of
    descriptors (the accepted connection took the last one) still recognises its own user. A client
    that has already closed its end is recognised while the kernel still lists that end's owner. One
    thread at a time. */
class PeerOwnerLookup
{
public:
    PeerOwnerLookup();
    ~PeerOwnerLookup();

    /** False when that cannot be told. */
    bool isSameUser (int socketHandle);

private:
    /** Whether the kernel lists the owner of a socket whose process has closed it, rather than root;
        asked once, and only when it matters (this process runs as root). */
    bool kernelKeepsOwnersOfClosedSockets();

    enum class ClosedSocketOwners { unknown, kept, forgotten };
    ClosedSocketOwners probeClosedSocketOwners();

    int diagnostics = -1;
    std::uint32_t sequence = 0;
    ClosedSocketOwners closedSocketOwners = ClosedSocketOwners::unknown;

    JUCE_DECLARE_NON_COPYABLE (PeerOwnerLookup)
};

enum class SendResult
{
    sent,
    failed,   // the peer has gone or the socket broke
    timedOut  // the peer stopped taking data before everything went out
};

/** Writes all bytes to a connected socket without ever raising SIGPIPE. Waits for room in the socket's
    buffer at most timeoutMs in total; shouldStop, when given, is polled while waiting. */
SendResult sendAll (int socketHandle, const void* data, size_t size, int timeoutMs,
                    const std::function<bool()>& shouldStop = {});
}
