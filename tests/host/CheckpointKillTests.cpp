#include <gtest/gtest.h>

#include "host/Checkpoint.h"

#include "CheckpointVersions.h"

#include <csignal>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

using namespace tavolin::checkpoint;

namespace
{
/** The writer process and the pipe on which it reports: one byte as it begins, then one per finished save. */
struct Writer
{
    pid_t pid = -1;
    int reports = -1;

    /** Waits for the writer's next report; false when it has gone. */
    bool waitForReport() const
    {
        char byte = 0;
        return ::read (reports, &byte, 1) == 1;
    }

    /** Kills the writer and returns its status. */
    int kill()
    {
        ::kill (pid, SIGKILL);
        int status = 0;
        ::waitpid (pid, &status, 0);
        ::close (reports);
        pid = -1;
        return status;
    }
};

/** Starts the writer and returns once it is about to save, so that every kill lands inside its saves
    however slowly a loaded machine starts processes. */
Writer startWriter (const juce::File& file, juce::int64 firstVersion)
{
    const std::string program = CHECKPOINT_WRITER_CHILD;
    const std::string path = file.getFullPathName().toStdString();
    const std::string version = std::to_string (firstVersion);
    char* argv[] = { const_cast<char*> (program.c_str()), const_cast<char*> (path.c_str()),
                     const_cast<char*> (version.c_str()), nullptr };

    int pipeEnds[2];
    if (::pipe (pipeEnds) != 0)
        return {};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_adddup2 (&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose (&actions, pipeEnds[0]);

    Writer writer;
    const bool started = posix_spawn (&writer.pid, program.c_str(), &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy (&actions);
    ::close (pipeEnds[1]);
    writer.reports = pipeEnds[0];

    if (! started)
    {
        ::close (writer.reports);
        return {};
    }

    if (! writer.waitForReport())
    {
        writer.kill();
        return {};
    }

    return writer;
}

/** The version a document names, after checking it is exactly the document of that version. */
juce::int64 checkedVersion (const juce::var& document, const char* what, int round)
{
    EXPECT_TRUE (document.getDynamicObject() != nullptr) << what << " unreadable after kill " << round;

    if (document.getDynamicObject() == nullptr)
        return -1;

    const auto version = (juce::int64) document["version"];
    EXPECT_EQ (checkpointText (document), checkpointText (makeCheckpointVersion (version)))
        << what << " is not a version that was written, after kill " << round;
    return version;
}
}

TEST (CheckpointKill, WriterKilledAtRandomMomentsAlwaysLeavesAWrittenVersion)
{
    const auto folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("tavolin-kill-" + juce::Uuid().toString());
    const auto file = folder.getChildFile ("settings.json");
    ASSERT_EQ (saveCheckpoint (file, makeCheckpointVersion (1)), juce::String());

    // A save takes a millisecond on an idle machine and far longer on a loaded one or under the
    // sanitizers; the kills are spread over this machine's own time for a few saves.
    double msPerSave = 1.0;
    {
        auto writer = startWriter (file, 2);
        ASSERT_GT (writer.pid, 0);
        const auto start = juce::Time::getMillisecondCounterHiRes();
        constexpr int timedSaves = 5;

        for (int i = 0; i < timedSaves; ++i)
            ASSERT_TRUE (writer.waitForReport());

        msPerSave = (juce::Time::getMillisecondCounterHiRes() - start) / timedSaves;
        writer.kill();
    }

    juce::Random random (20261216);
    juce::int64 lastVersion = (juce::int64) readCheckpoint (file)["version"];
    const auto killWindowMs = juce::jmax (2, juce::roundToInt (2.0 * msPerSave));

    for (int round = 0; round < 300; ++round)
    {
        auto writer = startWriter (file, lastVersion + 1);
        ASSERT_GT (writer.pid, 0);

        // Half the kills come after a finished save, so later saves are cut short too, not only the first.
        const bool afterASave = random.nextBool();
        if (afterASave)
        {
            ASSERT_TRUE (writer.waitForReport());
        }

        juce::Thread::sleep (random.nextInt (killWindowMs));
        const auto status = writer.kill();
        ASSERT_TRUE (WIFSIGNALED (status)) << "the writer ended on its own: " << WEXITSTATUS (status);

        const auto version = checkedVersion (readCheckpoint (file), "settings.json", round);
        const auto fallbackVersion = checkedVersion (readCheckpointWithFallback (file), "fallback", round);
        ASSERT_GE (version, lastVersion + (afterASave ? 1 : 0));
        ASSERT_EQ (fallbackVersion, version);
        lastVersion = version;

        // At most the temporaries of the save that was cut short: the next save removes them.
        EXPECT_LE (findStaleTemporaryFiles (file).size() + findStaleTemporaryFiles (checkpointBackupFile (file)).size(), 2)
            << "after kill " << round;
    }

    ASSERT_EQ (saveCheckpoint (file, makeCheckpointVersion (lastVersion + 1)), juce::String());
    int hidden = 0;
    for (auto& f : folder.findChildFiles (juce::File::findFiles, false, "*"))
        hidden += f.getFileName().startsWithChar ('.') ? 1 : 0;
    EXPECT_EQ (hidden, 0);

    folder.deleteRecursively();
}
