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

    // JACK allows only a few servers at once on a machine; when parallel tests hold them all, a new
    // one gives up at once ("Too many servers already active"), so try again for a while.
    for (int launch = 0; launch < 60; ++launch)
    {
        switch (launchOnce())
        {
            case Launch::ready:     return true;
            case Launch::timedOut:  return false;
            case Launch::ended:     juce::Thread::sleep (500); break;
        }
    }

    return false;
}

JackDummyServer::Launch JackDummyServer::launchOnce()
{
    const auto serverName = name.toStdString();
    const auto logPath = log.getFile().getFullPathName().toStdString();
    pid = ::fork();

    if (pid == 0)
    {
        const int output = ::open (logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2 (output, 1);
        ::dup2 (output, 2);
        // A long client time-out: under a loaded test run JACK's default 500 ms drops connecting clients.
        ::execlp ("jackd", "jackd", "-n", serverName.c_str(), "-t", "5000", "-d", "dummy", "-r", "48000", "-p", "256", (char*) nullptr);
        ::_exit (127);
    }

    if (pid < 0)
        return Launch::timedOut;

    // Up once the driver has registered the system ports.
    for (int attempt = 0; attempt < 1200; ++attempt)
    {
        if (::waitpid (pid, nullptr, WNOHANG) == pid)
        {
            pid = -1;
            return Launch::ended;
        }

        juce::ChildProcess lister;

        if (lister.start (juce::StringArray { "jack_lsp", "-s", name }) && lister.readAllProcessOutput().contains ("system:playback_2"))
            return Launch::ready;

        juce::Thread::sleep (25);
    }

    std::fprintf (stderr, "jackd %s has no system ports:\n%s\n", serverName.c_str(), log.getFile().loadFileAsString().toRawUTF8());
    stop();
    return Launch::timedOut;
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
