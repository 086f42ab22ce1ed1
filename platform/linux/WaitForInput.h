#pragma once

#include <cerrno>
#include <poll.h>

namespace tavolin::platform
{
/** Blocks a watcher thread until `fd` is readable (true) or the stop pipe's read end `stopFd`
    becomes readable or polling fails (false). Interrupted polls are retried. */
inline bool waitForInputOrStop (int fd, int stopFd)
{
    for (;;)
    {
        pollfd fds[2] { { fd, POLLIN, 0 }, { stopFd, POLLIN, 0 } };

        if (::poll (fds, 2, -1) < 0)
        {
            if (errno == EINTR)
                continue;
            return false;
        }

        return fds[1].revents == 0;
    }
}
}
