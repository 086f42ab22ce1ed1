#include "JackDummyServer.h"

#include <csignal>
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
    pid = ::fork();

    if (pid == 0)
    {
        const int devNull = ::open ("/dev/null", O_RDWR);
        ::dup2 (devNull, 1);
        ::dup2 (devNull, 2);
        ::execlp ("jackd", "jackd", "-n", serverName.c_str(), "-d", "dummy", "-r", "48000", "-p", "256", (char*) nullptr);
        ::_exit (127);
    }

    if (pid < 0)
        return false;

    juce::ChildProcess waiter;

    if (! waiter.start (juce::StringArray { "jack_wait", "-s", name, "-w", "-t", "10" }))
        return false;

    waiter.waitForProcessToFinish (15000);
    return waiter.getExitCode() == 0;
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
