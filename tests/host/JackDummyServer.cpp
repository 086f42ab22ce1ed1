#include "JackDummyServer.h"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace tavolin::test
{
JackDummyServer::JackDummyServer() : name (uniqueName()) {}

JackDummyServer::~JackDummyServer()
{
    stop();
}

juce::String JackDummyServer::uniqueName()
{
    static std::atomic<int> counter { 0 };
    return "tavolin-test-" + juce::String (::getpid()) + "-" + juce::String (++counter) + "-"
         + juce::String::toHexString (juce::Random::getSystemRandom().nextInt());
}

bool JackDummyServer::start()
{
    if (pid > 0)
        return true;

    const auto serverName = name.toStdString();
    const auto logPath = log.getFile().getFullPathName().toStdString();
    pid = ::fork();

    if (pid == 0)
    {
        const int output = ::open (logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2 (output, 1);
        ::dup2 (output, 2);
        ::execlp ("jackd", "jackd", "-n", serverName.c_str(), "-d", "dummy", "-r", "48000", "-p", "256", (char*) nullptr);
        ::_exit (127);
    }

    if (pid < 0)
        return false;

    juce::ChildProcess waiter;

    if (! waiter.start (juce::StringArray { "jack_wait", "-s", name, "-w", "-t", "10" }))
        return false;

    waiter.waitForProcessToFinish (15000);

    // The server answers before its driver has registered the system ports; wait for those too.
    for (int attempt = 0; attempt < 200; ++attempt)
    {
        if (::waitpid (pid, nullptr, WNOHANG) == pid)
        {
            pid = -1;
            std::fprintf (stderr, "jackd %s ended:\n%s\n", serverName.c_str(), log.getFile().loadFileAsString().toRawUTF8());
            return false;
        }

        juce::ChildProcess lister;

        if (lister.start (juce::StringArray { "jack_lsp", "-s", name }) && lister.readAllProcessOutput().contains ("system:playback_2"))
            return true;

        juce::Thread::sleep (25);
    }

    std::fprintf (stderr, "jackd %s has no system ports:\n%s\n", serverName.c_str(), log.getFile().loadFileAsString().toRawUTF8());
    return false;
}

void JackDummyServer::stop()
{
    if (pid <= 0)
        return;

    ::kill (pid, SIGTERM);

    for (int i = 0; i < 500; ++i)
    {
        if (::waitpid (pid, nullptr, WNOHANG) == pid)
        {
            pid = -1;
            return;
        }

        juce::Thread::sleep (10);
    }

    ::kill (pid, SIGKILL);
    ::waitpid (pid, nullptr, 0);
    pid = -1;
}

void JackDummyServer::becomeDefaultForThisProcess() const
{
    ::setenv ("JACK_DEFAULT_SERVER", name.toRawUTF8(), 1);
    ::setenv ("JACK_NO_START_SERVER", "1", 1);
}
}
