#include "platform/SingleInstance.h"
#include "platform/linux/WaitForInput.h"

#include "platform/Folders.h"

#include <juce_events/juce_events.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace tavolin::platform
{
namespace
{
constexpr int connectAttempts = 50;
constexpr int connectRetryMs = 100;

bool isPrivateFolder (const char* path)
{
    struct stat info {};
    return path != nullptr && path[0] == '/' && ::stat (path, &info) == 0 && S_ISDIR (info.st_mode)
           && info.st_uid == ::geteuid() && (info.st_mode & 077) == 0;
}

juce::String fileBaseName (const juce::String& name)
{
    juce::String result;

    for (auto c : name)
        result << (juce::CharacterFunctions::isLetterOrDigit (c) && c < 128 ? juce::String::charToString (c) : juce::String ("-"));

    return "tavolin-instance-" + result;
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

bool tellRunningInstance (const sockaddr_un& address)
{
    for (int attempt = 0; attempt < connectAttempts; ++attempt)
    {
        const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);

        if (fd < 0)
            return false;

        if (::connect (fd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) == 0)
        {
            const char message[] = "show\n";
            const bool sent = ::send (fd, message, sizeof (message) - 1, MSG_NOSIGNAL) > 0;
            ::close (fd);
            return sent;
        }

        ::close (fd);

        // The running instance may hold the lock but not listen yet.
        juce::Thread::sleep (connectRetryMs);
    }

    return false;
}
}

struct SingleInstance::State
{
    std::function<void()> onAnotherInstanceStarted;
    int lockFd = -1;
    int listenFd = -1;
    int stopPipe[2] { -1, -1 };
    juce::File socketFile;
    std::thread listener;
};

juce::File SingleInstance::runtimeFolder()
{
    const char* runtime = std::getenv ("XDG_RUNTIME_DIR");

    if (isPrivateFolder (runtime))
        return juce::File (juce::String::fromUTF8 (runtime));

    return privateTemporaryFolder();
}

SingleInstance::Claim SingleInstance::claim (const juce::String& name, std::function<void()> onAnotherInstanceStarted)
{
    Claim result;
    const auto folder = runtimeFolder();

    if (folder == juce::File())
        return result;

    const auto base = fileBaseName (name);
    const auto lockFile = folder.getChildFile (base + ".lock");
    const auto socketFile = folder.getChildFile (base + ".sock");

    sockaddr_un address {};

    if (! makeAddress (socketFile, address))
        return result;

    const int lockFd = ::open (lockFile.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);

    if (lockFd < 0)
        return result;

    if (::flock (lockFd, LOCK_EX | LOCK_NB) != 0)
    {
        ::close (lockFd);

        tellRunningInstance (address);

        result.outcome = Outcome::anotherIsRunning;
        return result;
    }

    auto state = std::make_shared<State>();
    state->onAnotherInstanceStarted = std::move (onAnotherInstanceStarted);
    state->lockFd = lockFd;
    state->socketFile = socketFile;

    // We hold the lock, so a socket file left there belongs to a dead instance.
    ::unlink (address.sun_path);
    state->listenFd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);

    if (state->listenFd < 0
        || ::bind (state->listenFd, reinterpret_cast<const sockaddr*> (&address), sizeof (address)) != 0
        || ::listen (state->listenFd, 4) != 0
        || ::pipe2 (state->stopPipe, O_CLOEXEC) != 0)
    {
        if (state->listenFd >= 0)
            ::close (state->listenFd);

        ::close (lockFd);
        return result;
    }

    std::weak_ptr<State> weakState (state);

    state->listener = std::thread ([listenFd = state->listenFd, stopFd = state->stopPipe[0], weakState]
    {
        while (waitForInputOrStop (listenFd, stopFd))
        {
            const int client = ::accept4 (listenFd, nullptr, nullptr, SOCK_CLOEXEC);

            if (client < 0)
                continue;

            // Only the connection counts; what the other process sends is its command line, ignored.
            pollfd clientFd { client, POLLIN, 0 };

            if (::poll (&clientFd, 1, 1000) > 0)
            {
                char buffer[64];
                [[maybe_unused]] auto received = ::recv (client, buffer, sizeof (buffer), 0);
            }

            ::close (client);

            juce::MessageManager::callAsync ([weakState]
            {
                if (auto alive = weakState.lock())
                    if (alive->onAnotherInstanceStarted)
                        alive->onAnotherInstanceStarted();
            });
        }
    });

    result.instance.reset (new SingleInstance());
    result.instance->state = std::move (state);
    return result;
}

SingleInstance::~SingleInstance()
{
    const char byte = 's';
    [[maybe_unused]] auto written = ::write (state->stopPipe[1], &byte, 1);

    if (state->listener.joinable())
        state->listener.join();

    ::close (state->listenFd);
    ::unlink (state->socketFile.getFullPathName().toRawUTF8());
    ::close (state->stopPipe[0]);
    ::close (state->stopPipe[1]);
    ::close (state->lockFd);
}
}
