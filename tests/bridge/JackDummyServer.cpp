/*
 * Runs a jackd child process under a name of its own for as long as the object lives. The
 * constructor spawns it, probes it by opening a client until one gets through, then points
 * JACK_DEFAULT_SERVER at it; the destructor stops and reaps it. Both rely on pid being positive
 * only when a child exists.
 */
#include "JackDummyServer.h"

#include <jack/jack.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <cstdlib>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace tavolin::test
{
namespace
{
bool serverAnswers (const juce::String& serverName)
{
    // JackNoStartServer keeps the probe from launching a server itself, which would make the
    // answer meaningless.
    jack_status_t status {};
    auto* client = jack_client_open ("tavolin-probe", (jack_options_t) (JackNoStartServer | JackServerName), &status,
                                     serverName.toRawUTF8());
    if (client == nullptr)
        return false;

    jack_client_close (client);
    return true;
}

void silenceJackErrors (const char*) {}
}

JackDummyServer::JackDummyServer()
{
    // The process id separates parallel test runs, the counter separates servers within one
    // process.
    static std::atomic<int> counter { 0 };
    name = "tavolin-bridge-" + juce::String ((int) getpid()) + "-" + juce::String (++counter);

    // Probes fail until the server is up, and libjack would print each failure.
    jack_set_error_function (silenceJackErrors);
    jack_set_info_function (silenceJackErrors);

    const std::string serverName = name.toStdString();
    const char* argv[] = { "jackd", "-n", serverName.c_str(), "-d", "dummy", "-r", "48000", "-p", "256", nullptr };

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0);

    if (posix_spawnp (&pid, "jackd", &actions, nullptr, const_cast<char**> (argv), environ) != 0)
        pid = -1;

    posix_spawn_file_actions_destroy (&actions);

    if (pid <= 0)
        return;

    // Sleeps for at most 200 x 25 ms = 5 s in total, plus the time the probes take.
    for (int attempt = 0; attempt < 200 && ! running; ++attempt)
    {
        running = serverAnswers (name);
        if (! running)
            juce::Thread::sleep (25);
    }

    setenv ("JACK_DEFAULT_SERVER", serverName.c_str(), 1);
}

JackDummyServer::~JackDummyServer()
{
    // Without a child pid is -1, and kill with -1 would signal every process this user may signal.
    if (pid <= 0)
        return;

    kill (pid, SIGTERM);

    // Allows about 2 s for a normal exit before SIGKILL; waitpid also reaps the child, so no
    // zombie stays behind.
    for (int attempt = 0; attempt < 200; ++attempt)
    {
        if (waitpid (pid, nullptr, WNOHANG) == pid)
            return;
        juce::Thread::sleep (10);
    }

    kill (pid, SIGKILL);
    waitpid (pid, nullptr, 0);
}
}
