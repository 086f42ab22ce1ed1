#include "platform/SingleInstance.h"

#include "platform/Utf8.h"

#include "platform/Folders.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <string>
#include <thread>
#include <unistd.h>

namespace tavolin::platform
{
namespace
{
constexpr int connectAttempts = 50;
constexpr int connectRetryMs = 100;

// An instance of ours listens on the folder's name from the moment it binds it, and its listener
// thread takes every connection at once: a holder still unreachable after these is not one of ours.
constexpr int folderNameAttempts = 10;
constexpr int folderNameRetryMs = 50;

bool isPrivateFolder (const char* path)
{
    struct stat info {};
    return path != nullptr && path[0] == '/' && ::stat (path, &info) == 0 && S_ISDIR (info.st_mode)
           && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

juce::File socketFileFor (const juce::File& folder, const juce::File& lockFile)
{
    return folder.getChildFile ("tavolin-instance-"
                                + juce::String::toHexString (lockFile.getFullPathName().hashCode64()) + ".sock");
}

bool makeAddress (const juce::File& socketFile, sockaddr_un& address)
{
    const auto path = socketFile.getFullPathName().toStdString();

    if (path.size() >= sizeof (address.sun_path))
        return false;

    std::memset (&address, 0, sizeof (address));
    address.sun_family = AF_UNIX;
    std::memcpy (address.sun_path, path.c_str(), path.size() + 1);
    return true;
}

// The running instance writes its socket's path into the lock file, so that a later start finds it
// whatever its own environment says. A line feed ends the path: a half-written one is never used.
bool publishAddress (int lockFd, const sockaddr_un& address)
{
    const std::string text = std::string (address.sun_path) + "\n";
    return ::ftruncate (lockFd, 0) == 0 && ::pwrite (lockFd, text.data(), text.size(), 0) == (ssize_t) text.size();
}

bool readPublishedAddress (int lockFd, sockaddr_un& address)
{
    // Only a lock file nobody else can write may name the socket to talk to.
    struct stat lockInfo {};

    if (::fstat (lockFd, &lockInfo) != 0 || lockInfo.st_uid != ::geteuid() || (lockInfo.st_mode & 022) != 0)
        return false;

    char text[sizeof (address.sun_path) + 1];
    const auto got = ::pread (lockFd, text, sizeof (text), 0);

    if (got <= 0 || text[0] != '/')
        return false;

    const auto* end = static_cast<const char*> (std::memchr (text, '\n', (size_t) got));

    if (end == nullptr || (size_t) (end - text) >= sizeof (address.sun_path))
        return false;

    std::memset (&address, 0, sizeof (address));
    address.sun_family = AF_UNIX;
    std::memcpy (address.sun_path, text, (size_t) (end - text));

    // And only a socket in a private folder of ours, where this program would have put it.
    const auto folder = juce::File (juce::String::fromUTF8 (address.sun_path)).getParentDirectory();
    return isPrivateFolder (folder.getFullPathName().toRawUTF8());
}

// The lock belongs to the open file, not to its name: once tavolin.lock is removed or replaced, a later
// start locks a new file of that name. So the first instance also holds a name of its settings folder
// in the abstract socket namespace (gone with the process, whatever happens to files), and a later
// start that cannot take that name tells the one holding it. Any local user can bind any such name, so
// the name carries the user id (other users' starts never meet ours) and a holder only counts as ours
// when the kernel says it runs as this user.
bool makeFolderAddress (const juce::File& lockFile, sockaddr_un& address, socklen_t& length)
{
    const auto folder = lockFile.getParentDirectory().getFullPathName();
    char resolved[PATH_MAX];

    // A folder that could not be made (on a read-only file system) has no real path: every start
    // that cannot make it meets under the name it was given.
    if (::realpath (folder.toRawUTF8(), resolved) == nullptr)
    {
        if (errno != ENOENT || folder.getNumBytesAsUTF8() >= sizeof (resolved))
            return false;

        std::strcpy (resolved, folder.toRawUTF8());
    }

    // FNV-1a over the path's bytes: a folder name need not be UTF-8.
    std::uint64_t hash = 14695981039346656037ull;

    for (const auto* p = resolved; *p != 0; ++p)
        hash = (hash ^ (unsigned char) *p) * 1099511628211ull;

    char name[64];
    const auto written = std::snprintf (name, sizeof (name), "tavolin-settings-%u-%016llx", (unsigned) ::geteuid(),
                                        (unsigned long long) hash);

    std::memset (&address, 0, sizeof (address));
    address.sun_family = AF_UNIX;
    std::memcpy (address.sun_path + 1, name, (size_t) written); // a leading zero: the abstract namespace
    length = (socklen_t) (offsetof (sockaddr_un, sun_path) + 1 + (size_t) written);
    return true;
}

/** The user id of the process at the other end of a connected socket, or -1. */
long long peerUserOf (int fd)
{
    ucred credentials {};
    socklen_t size = sizeof (credentials);
    return ::getsockopt (fd, SOL_SOCKET, SO_PEERCRED, &credentials, &size) == 0 ? (long long) credentials.uid : -1;
}

enum class FolderName
{
    held,      // this process holds it now (listenFd set)
    ours,      // another process of this user holds it; it was told when `told` is set
    foreign    // nobody of ours can be asked: held by another user, unreachable, or no such name here
};

FolderName claimFolderName (const sockaddr_un& address, socklen_t length, int& listenFd, bool& told)
{
    told = false;
    listenFd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);

    if (listenFd < 0)
        return FolderName::foreign;

    if (::bind (listenFd, reinterpret_cast<const sockaddr*> (&address), length) == 0 && ::listen (listenFd, 4) == 0)
        return FolderName::held;

    const bool taken = errno == EADDRINUSE;
    ::close (listenFd);
    listenFd = -1;

    if (! taken)
        return FolderName::foreign;

    // Held: by an instance of ours between its bind and listen, or one whose queue is full for a moment
    // (never waited for: the socket does not block), or by somebody else, who is not obeyed. A name that
    // nobody answers on proves nothing: anybody can bind it and never listen, or never accept.
    for (int attempt = 0; attempt < folderNameAttempts; ++attempt)
    {
        if (attempt > 0)
            juce::Thread::sleep (folderNameRetryMs);

        const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);

        if (fd < 0)
            break;

        if (::connect (fd, reinterpret_cast<const sockaddr*> (&address), length) != 0)
        {
            ::close (fd);
            continue;
        }

        const bool ours = peerUserOf (fd) == (long long) ::geteuid();

        if (ours)
        {
            const char message[] = "show\n";
            told = ::send (fd, message, sizeof (message) - 1, MSG_NOSIGNAL | MSG_DONTWAIT) > 0;
        }

        ::close (fd);
        return ours ? FolderName::ours : FolderName::foreign;
    }

    return FolderName::foreign;
}

/** True when a process of this user listens at `address` (a socket file or a name in the abstract
    namespace) and was asked to show its window; never waits (a full queue counts as nobody). */
bool tellListenerAt (const sockaddr_un& address, socklen_t length)
{
    const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);

    if (fd < 0)
        return false;

    bool told = false;

    if (::connect (fd, reinterpret_cast<const sockaddr*> (&address), length) == 0
        && peerUserOf (fd) == (long long) ::geteuid())
    {
        const char message[] = "show\n";
        told = ::send (fd, message, sizeof (message) - 1, MSG_NOSIGNAL | MSG_DONTWAIT) > 0;
    }

    ::close (fd);
    return told;
}

/** The ways a running instance of this lock file listens: the folder's name (which it holds first),
    the socket path it published in the lock file, and its socket in this start's runtime folder. */
struct Listeners
{
    sockaddr_un folderName {};
    socklen_t folderNameLength = 0; // 0: no name
    sockaddr_un runtimeSocket {};
    bool hasRuntimeSocket = false;
};

/** Tells the instance that holds the lock by the first of its ways that answers; it may hold the lock
    but not listen yet, so each is tried again for a while. Whatever it could not write (its address
    in a full or read-only lock file, a socket path too long) leaves the others. */
bool tellRunningInstance (int lockFd, const Listeners& listeners)
{
    for (int attempt = 0; attempt < connectAttempts; ++attempt)
    {
        if (attempt > 0)
            juce::Thread::sleep (connectRetryMs);

        if (listeners.folderNameLength > 0 && tellListenerAt (listeners.folderName, listeners.folderNameLength))
            return true;

        sockaddr_un published {};

        if (lockFd >= 0 && readPublishedAddress (lockFd, published) && tellListenerAt (published, sizeof (published)))
            return true;

        if (listeners.hasRuntimeSocket && tellListenerAt (listeners.runtimeSocket, sizeof (listeners.runtimeSocket)))
            return true;
    }

    return false;
}

/** The lock file, opened without following a link or waiting on a pipe someone put there. On a
    read-only file system an existing one is opened for reading only (a lock needs no more); where
    none can be made there (read-only, no space or inode left, a folder this user may not write)
    there is none, and `unwritable` says why. Otherwise -1 with `error` set: the file cannot be used. */
int openLockFile (const juce::File& lockFile, const juce::Result& folderMade, int& error, juce::String& unwritable)
{
    const auto* path = lockFile.getFullPathName().toRawUTF8();
    error = 0;
    int fd = ::open (path, O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);

    if (fd >= 0)
        return fd;

    const int openError = errno;

    if (openError == ENOSPC || openError == EDQUOT)
    {
        unwritable = std::strerror (openError);
        return -1;
    }

    if (openError == ENOENT && folderMade.failed())
    {
        unwritable = folderMade.getErrorMessage();
        return -1;
    }

    // A folder this user may not write holds no lock file that anybody of this user could have made.
    struct stat existing {};

    if (openError == EACCES && ::lstat (path, &existing) != 0 && errno == ENOENT)
    {
        unwritable = std::strerror (EACCES);
        return -1;
    }

    if (openError != EROFS)
    {
        error = openError;
        return -1;
    }

    unwritable = std::strerror (EROFS);
    fd = ::open (path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);

    if (fd < 0 && errno != ENOENT)
        error = errno;

    return fd;
}
}

struct SingleInstance::State
{
    std::function<void()> onAnotherInstanceStarted;
    int lockFd = -1;
    int listenFd = -1;
    int folderFd = -1;
    int stopPipe[2] { -1, -1 };
    juce::File socketFile;
    std::thread listener;
};

juce::File SingleInstance::runtimeFolder()
{
    const char* runtime = std::getenv ("XDG_RUNTIME_DIR");

    // A name that is not UTF-8 never becomes a String: the private temporary folder serves instead.
    if (isPrivateFolder (runtime) && isValidUtf8 (runtime, std::strlen (runtime)))
        return juce::File (juce::String::fromUTF8 (runtime, (int) std::strlen (runtime)));

    return privateTemporaryFolder();
}

SingleInstance::Claim SingleInstance::claim (const juce::File& lockFile, std::function<void()> onAnotherInstanceStarted)
{
    Claim result;

    if (lockFile == juce::File())
        return result;

    // A folder that cannot be made or written keeps no lock file; the folder's name and the socket in
    // the runtime folder still keep to one instance.
    const auto folderMade = lockFile.getParentDirectory().createDirectory();
    int openError = 0;
    const int lockFd = openLockFile (lockFile, folderMade, openError, result.unwritable);
    struct stat lockInfo {};

    if (openError != 0 || (lockFd >= 0 && (::fstat (lockFd, &lockInfo) != 0 || ! S_ISREG (lockInfo.st_mode))))
    {
        // Another instance may well hold a lock we cannot take part in: running anyway could put a
        // second window on the same settings.
        if (lockFd >= 0)
            ::close (lockFd);

        result.outcome = Outcome::refused;
        result.unwritable.clear();
        result.problem = openError == ELOOP ? juce::String ("it is a symbolic link")
                       : openError == EISDIR ? juce::String ("it is a folder")
                       : openError != 0 ? juce::String (std::strerror (openError))
                                        : juce::String ("it is not a regular file");
        return result;
    }

    Listeners listeners;
    const bool hasFolderName = makeFolderAddress (lockFile, listeners.folderName, listeners.folderNameLength);

    if (! hasFolderName)
        listeners.folderNameLength = 0;

    const auto folder = runtimeFolder();
    sockaddr_un& address = listeners.runtimeSocket;
    const bool addressMade = folder != juce::File() && makeAddress (socketFileFor (folder, lockFile), address);
    listeners.hasRuntimeSocket = addressMade;

    auto endAsSecond = [&result, lockFd] (bool told)
    {
        if (lockFd >= 0)
            ::close (lockFd);

        result.outcome = Outcome::anotherIsRunning;
        result.told = told;
        result.unwritable.clear();
        return std::move (result);
    };

    if (lockFd >= 0 && ::flock (lockFd, LOCK_EX | LOCK_NB) != 0)
        return endAsSecond (tellRunningInstance (lockFd, listeners));

    // The lock is ours, or there is no lock file; the folder's name decides when the lock file is not
    // the one the running instance locked. A name another user holds leaves the lock file, and the
    // running instance's socket in the runtime folder, on guard.
    int folderFd = -1;
    bool told = false;

    if (hasFolderName && claimFolderName (listeners.folderName, listeners.folderNameLength, folderFd, told) == FolderName::ours)
        return endAsSecond (told);

    // An instance whose lock file was removed while another user held the folder's name can be found
    // only through its socket here, when this start sees the same runtime folder.
    if (addressMade && tellListenerAt (address, sizeof (address)))
    {
        if (folderFd >= 0)
            ::close (folderFd);

        return endAsSecond (true);
    }

    // From here on the lock is kept, even when no socket can be had: a later start then cannot tell
    // this instance, but it still ends instead of opening a second one on the same files.
    auto state = std::make_shared<State>();
    state->onAnotherInstanceStarted = std::move (onAnotherInstanceStarted);
    state->lockFd = lockFd;
    state->folderFd = folderFd;
    result.instance.reset (new SingleInstance());
    result.instance->state = state;

    // Whatever an earlier instance left in the file names a socket that is gone; a file that cannot
    // be written keeps it, and a later start tries it with the others.
    const bool lockWritable = lockFd >= 0 && result.unwritable.isEmpty();

    if (lockWritable && ::ftruncate (lockFd, 0) != 0)
        result.unwritable = std::strerror (errno);

    int listenFd = -1;

    if (addressMade)
    {
        // Nobody of ours answers on it, so a socket file left there belongs to a dead instance.
        ::unlink (address.sun_path);
        listenFd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);

        if (listenFd >= 0
            && (::bind (listenFd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0
                || ::listen (listenFd, 4) != 0))
        {
            ::close (listenFd);
            listenFd = -1;
        }
    }

    if ((listenFd < 0 && folderFd < 0) || ::pipe2 (state->stopPipe, O_CLOEXEC) != 0)
    {
        if (listenFd >= 0)
            ::close (listenFd);

        return result;
    }

    state->listenFd = listenFd;

    if (listenFd >= 0)
        state->socketFile = juce::File (juce::String::fromUTF8 (address.sun_path));

    std::weak_ptr<State> weakState (state);

    state->listener = std::thread ([listenFd, folderFd, stopFd = state->stopPipe[0], weakState]
    {
        for (;;)
        {
            // A negative descriptor is left out of the poll.
            pollfd fds[3] { { listenFd, POLLIN, 0 }, { folderFd, POLLIN, 0 }, { stopFd, POLLIN, 0 } };

            if (::poll (fds, 3, -1) < 0)
            {
                if (errno == EINTR)
                    continue;
                return;
            }

            if (fds[2].revents != 0)
                return;

            for (int i = 0; i < 2; ++i)
            {
                if (fds[i].revents == 0)
                    continue;

                const int client = ::accept4 (fds[i].fd, nullptr, nullptr, SOCK_CLOEXEC);

                if (client < 0)
                    continue;

                // Anybody may connect to a name in the abstract namespace: only this user's starts count.
                const bool ours = peerUserOf (client) == (long long) ::geteuid();

                // Only the connection counts; what the other process sends is its command line, ignored.
                pollfd clientFd { client, POLLIN, 0 };

                if (ours && ::poll (&clientFd, 1, 1000) > 0)
                {
                    char buffer[64];
                    [[maybe_unused]] auto received = ::recv (client, buffer, sizeof (buffer), MSG_DONTWAIT);
                }

                ::close (client);

                if (! ours)
                    continue;

                juce::MessageManager::callAsync ([weakState]
                {
                    if (auto alive = weakState.lock())
                        if (alive->onAnotherInstanceStarted)
                            alive->onAnotherInstanceStarted();
                });
            }
        }
    });

    if (listenFd >= 0 && lockWritable && result.unwritable.isEmpty() && ! publishAddress (lockFd, address))
        result.unwritable = std::strerror (errno);

    return result;
}

SingleInstance::~SingleInstance()
{
    if (state->listener.joinable())
    {
        const char byte = 's';
        [[maybe_unused]] auto written = ::write (state->stopPipe[1], &byte, 1);
        state->listener.join();

        if (state->listenFd >= 0)
        {
            ::close (state->listenFd);
            ::unlink (state->socketFile.getFullPathName().toRawUTF8());
        }

        ::close (state->stopPipe[0]);
        ::close (state->stopPipe[1]);
    }

    if (state->folderFd >= 0)
        ::close (state->folderFd);

    if (state->lockFd >= 0)
        ::close (state->lockFd);
}
}
