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
/** Starts the writer and returns once it is about to save, so that every kill lands inside its saves
    however slowly a loaded machine starts processes. */
pid_t startWriter (const juce::File& file, juce::int64 firstVersion)
{
    const std::string program = CHECKPOINT_WRITER_CHILD;
    const std::string path = file.getFullPathName().toStdString();
    const std::string version = std::to_string (firstVersion);
    char* argv[] = { const_cast<char*> (program.c_str()), const_cast<char*> (path.c_str()),
                     const_cast<char*> (version.c_str()), nullptr };

    int ready[2];
    if (::pipe (ready) != 0)
        return -1;

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init (&actions);
    posix_spawn_file_actions_adddup2 (&actions, ready[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose (&actions, ready[0]);

    pid_t pid = -1;
    const bool started = posix_spawn (&pid, program.c_str(), &actions, nullptr, argv, environ) == 0;
    posix_spawn_file_actions_destroy (&actions);
    ::close (ready[1]);

    char byte = 0;
    const bool isReady = started && ::read (ready[0], &byte, 1) == 1;
    ::close (ready[0]);

    if (started && ! isReady)
    {
        ::kill (pid, SIGKILL);
        ::waitpid (pid, nullptr, 0);
    }

    return isReady ? pid : -1;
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

    juce::Random random (20261216);
    juce::int64 lastVersion = 1;
    int roundsWithProgress = 0;

    for (int round = 0; round < 300; ++round)
    {
        const auto writer = startWriter (file, lastVersion + 1);
        ASSERT_GT (writer, 0);

        juce::Thread::sleep (random.nextInt (40));
        ::kill (writer, SIGKILL);

        int status = 0;
        ASSERT_EQ (::waitpid (writer, &status, 0), writer);
        ASSERT_TRUE (WIFSIGNALED (status)) << "the writer ended on its own: " << WEXITSTATUS (status);

        const auto version = checkedVersion (readCheckpoint (file), "settings.json", round);
        const auto fallbackVersion = checkedVersion (readCheckpointWithFallback (file), "fallback", round);
        ASSERT_GE (version, lastVersion);
        ASSERT_EQ (fallbackVersion, version);

        if (version > lastVersion)
            ++roundsWithProgress;

        lastVersion = version;

        // At most the temporaries of the save that was cut short: the next save removes them.
        EXPECT_LE (findStaleTemporaryFiles (file).size() + findStaleTemporaryFiles (checkpointBackupFile (file)).size(), 2)
            << "after kill " << round;
    }

    EXPECT_GT (roundsWithProgress, 0) << "the writer never finished a save before being killed";

    ASSERT_EQ (saveCheckpoint (file, makeCheckpointVersion (lastVersion + 1)), juce::String());
    int hidden = 0;
    for (auto& f : folder.findChildFiles (juce::File::findFiles, false, "*"))
        hidden += f.getFileName().startsWithChar ('.') ? 1 : 0;
    EXPECT_EQ (hidden, 0);

    folder.deleteRecursively();
}
