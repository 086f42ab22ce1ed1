/*
 * Starts real shells and sleeps, then checks what the launcher reports against what the kernel
 * shows through /proc, waitpid and pipes. The later tests feed badly encoded bytes to the folder,
 * text and audio-device helpers through environment variables, directory names and an ALSA
 * configuration. The child check covers the whole test process, so a child left unreaped by one
 * test also fails a later one that uses it. Environment, working folder and signal handling are
 * shared in the same way, so tests that change them put them back before they end.
 */
#include <gtest/gtest.h>

#include "platform/ChildProcess.h"
#include "platform/ApplicationDataFolder.h"
#include "platform/AudioDeviceNames.h"
#include "platform/Folders.h"
#include "platform/Utf8.h"
#include "fixtures/NonUtf8Names.h"
#include "fixtures/TemporaryFolder.h"
#include "fixtures/Patience.h"

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace tavolin::platform
{
using test::hangGuardMs;
using test::makeEntryNamedByBytes;
using test::nonUtf8Names;
using test::TemporaryFolder;

namespace
{
/** The state letter of /proc/<pid>/stat ('Z' for a zombie), or 0 once the process is gone. */
char processState (int pid)
{
    const auto stat = juce::File ("/proc/" + juce::String (pid) + "/stat").loadFileAsString();

    if (stat.isEmpty())
        return 0;

    // The command name stands in parentheses and may itself hold spaces or a ")", so the search
    // starts from the last one. "123 (sleep) S 1" leaves "S 1" after trimming, and its first
    // character is the state.
    return (char) stat.fromLastOccurrenceOf (")", false, false).trim()[0];
}

bool noChildLeft()
{
    // With WNOHANG, waitpid gives 0 while a child still runs and a pid for a zombie, which it also
    // reaps. Only -1 with ECHILD means that no child of either kind is left, so both a running and
    // an unreaped child make this false.
    int status = 0;
    return ::waitpid (-1, &status, WNOHANG) == -1 && errno == ECHILD;
}
}

TEST (ChildProcess, ExitCodesAndSignalDeathsAreToldApart)
{
    struct Case
    {
        const char* script;
        bool bySignal;
        int value;
    };

    // In these scripts $$ is the shell's own pid, so the shell itself dies by the signal and no
    // intermediate process turns the death into an exit code such as 139.
    const Case cases[] = {
        { "exit 0", false, 0 },
        { "exit 2", false, 2 },
        { "exit 3", false, 3 },
        { "kill -SEGV $$", true, SIGSEGV },
        { "kill -ABRT $$", true, SIGABRT },
        { "kill -BUS $$", true, SIGBUS },
        { "kill -TERM $$", true, SIGTERM },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.script);
        ChildProcess process;
        ASSERT_TRUE (process.start ({ "/bin/sh", "-c", c.script }));
        ASSERT_TRUE (process.waitForExit (hangGuardMs));

        const auto status = process.getExitStatus();
        EXPECT_EQ (status.endedBySignal, c.bySignal);
        // Only the field that belongs to this kind of ending is compared; the other one is left
        // unchecked.
        EXPECT_EQ (c.bySignal ? status.signal : status.exitCode, c.value);
    }

    EXPECT_TRUE (noChildLeft());
}

TEST (ChildProcess, ProgramThatCannotRunDoesNotStart)
{
    ChildProcess process;
    // Two different failures: the first path does not exist, and the second is an ordinary file
    // without execute permission. In both cases start() itself has to return false, and whatever
    // it forked to find out must already be reaped.
    EXPECT_FALSE (process.start ({ "/nonexistent/QuorvanePluginScanner", "a", "b" }));
    EXPECT_FALSE (process.start ({ "/etc/hostname" }));
    EXPECT_FALSE (process.isRunning());
    EXPECT_TRUE (noChildLeft());
}

TEST (ChildProcess, ChildKeepsNoneOfTheParentsDescriptors)
{
    // A pipe opened without close-on-exec: if the child held a copy of the write end, the read end
    // would not see end-of-file while the child lives.
    int fds[2];
    // The pipe has to exist before the start, or the child would have nothing to inherit and the
    // test would pass without proving anything.
    ASSERT_EQ (::pipe (fds), 0);

    ChildProcess process;
    ASSERT_TRUE (process.start ({ "/bin/sleep", "30" }));
    ::close (fds[1]);

    pollfd readEnd { fds[0], POLLIN, 0 };
    // The parent has closed its write end, so end-of-file makes the read end ready at once unless
    // the child holds a copy. The 5 second limit is well below the child's 30 seconds, so an
    // inherited copy shows up as a timeout (0) and not as a late success.
    ASSERT_EQ (::poll (&readEnd, 1, 5000), 1);
    char byte;
    EXPECT_EQ (::read (fds[0], &byte, 1), 0);
    // The child is still alive, so the end-of-file above did not come from its exit closing an
    // inherited copy.
    EXPECT_TRUE (process.isRunning());

    ::close (fds[0]);
}

TEST (ChildProcess, StandardStreamsAreDevNullOrTheParentsAsAsked)
{
    // readlink writes no terminator. The buffer starts zeroed and one byte is held back, so the
    // text stays terminated even when the target fills the rest.
    char target[256] {};
    ASSERT_GT (::readlink ("/proc/self/fd/1", target, sizeof (target) - 1), 0);
    const juce::String parentOutput (target);

    struct Case
    {
        ChildProcess::Output output;
        juce::String expected;
    };

    // Standard input is /dev/null in both modes; the mode decides only about output and error.
    const Case cases[] = {
        { ChildProcess::Output::discard, "/dev/null /dev/null /dev/null" },
        { ChildProcess::Output::inherit, "/dev/null " + parentOutput + " " + parentOutput },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.expected.toStdString());
        juce::TemporaryFile result;
        ChildProcess process;
        // $$ stays the pid of the outer shell inside $( ), so the links read are the shell's and
        // not those of readlink, whose own output is a pipe. The substitution is expanded before
        // the redirection to $1 applies. Left unquoted, its three lines are joined by spaces into
        // one. The "sh" argument becomes $0, which makes the result path $1.
        ASSERT_TRUE (process.start ({ "/bin/sh", "-c", "echo $(readlink /proc/$$/fd/0 /proc/$$/fd/1 /proc/$$/fd/2) > \"$1\"",
                                      "sh", result.getFile().getFullPathName() },
                                    c.output));
        ASSERT_TRUE (process.waitForExit (hangGuardMs));
        EXPECT_EQ (result.getFile().loadFileAsString().trim(), c.expected);
    }
}

TEST (ChildProcess, ChildGetsDefaultSignalHandlingAndTheCallerKeepsItsMask)
{
    // A host blocks and ignores signals of its own; none of that may reach the scanner.
    sigset_t blocked, previousMask;
    sigemptyset (&blocked);
    sigaddset (&blocked, SIGTERM);
    sigaddset (&blocked, SIGUSR1);
    ASSERT_EQ (::pthread_sigmask (SIG_BLOCK, &blocked, &previousMask), 0);
    const auto previousPipe = ::signal (SIGPIPE, SIG_IGN);

    juce::TemporaryFile result;
    ChildProcess process;
    // Shell built-ins only: the shell blocks every signal while it starts a command of its own.
    const auto started = process.start ({ "/bin/sh", "-c",
                                          "while read -r key value; do case $key in SigBlk:|SigIgn:) echo \"$key$value\";; esac; "
                                          "done < /proc/$$/status > \"$1\"",
                                          "sh", result.getFile().getFullPathName() });

    // The mask is read before it is put back, and the checks wait until after the restore: an
    // ASSERT that returned early would leave the test thread with SIGTERM and SIGUSR1 blocked.
    sigset_t maskAfterStart;
    ::pthread_sigmask (SIG_SETMASK, nullptr, &maskAfterStart);
    ::signal (SIGPIPE, previousPipe);
    ::pthread_sigmask (SIG_SETMASK, &previousMask, nullptr);

    ASSERT_TRUE (started);
    ASSERT_TRUE (process.waitForExit (hangGuardMs));
    // Each field is a 64-bit mask in hex, where signal n is bit n-1. An inherited block of SIGUSR1
    // (10) and SIGTERM (15) would read 0000000000004200, and an inherited ignore of SIGPIPE (13)
    // would read 0000000000001000.
    EXPECT_EQ (result.getFile().loadFileAsString(), "SigBlk:0000000000000000\nSigIgn:0000000000000000\n");

    EXPECT_EQ (sigismember (&maskAfterStart, SIGTERM), 1);
    EXPECT_EQ (sigismember (&maskAfterStart, SIGUSR1), 1);
    // SIGINT was not added to the mask here, so finding it blocked would mean that start() left
    // behind signals it had blocked for its own use.
    EXPECT_EQ (sigismember (&maskAfterStart, SIGINT), 0);
}

TEST (ChildProcess, WaitEndsWithTheChildAndTimesOutWhileItRuns)
{
    ChildProcess quick;
    ASSERT_TRUE (quick.start ({ "/bin/sh", "-c", "exit 5" }));
    EXPECT_TRUE (quick.waitForExit (hangGuardMs));
    EXPECT_FALSE (quick.isRunning());
    EXPECT_EQ (quick.getExitStatus().exitCode, 5);

    ChildProcess slow;
    ASSERT_TRUE (slow.start ({ "/bin/sleep", "30" }));
    // A timeout of 0 only looks and returns at once; 20 covers a wait that really elapses. Neither
    // may disturb the child, which is checked next.
    EXPECT_FALSE (slow.waitForExit (0));
    EXPECT_FALSE (slow.waitForExit (20));
    EXPECT_TRUE (slow.isRunning());
    EXPECT_TRUE (slow.kill());
    // A zero wait succeeds straight after kill(), so the end of the child must be known by the
    // time kill() returns.
    EXPECT_TRUE (slow.waitForExit (0));
}

TEST (ChildProcess, KilledChildIsReapedNotLeftAZombie)
{
    int pid = 0;

    {
        ChildProcess process;
        ASSERT_TRUE (process.start ({ "/bin/sleep", "30" }));
        pid = process.getProcessId();
        EXPECT_FALSE (process.waitForExit (50));
        EXPECT_TRUE (process.kill());
        EXPECT_FALSE (process.isRunning());
        EXPECT_TRUE (process.getExitStatus().endedBySignal);
        EXPECT_EQ (process.getExitStatus().signal, SIGKILL);
    }

    // A zombie keeps its /proc entry and would give 'Z'; 0 means that the entry is gone, so the
    // child was reaped.
    EXPECT_EQ (processState (pid), 0);

    {
        // Left running on purpose: here the destructor alone has to kill and reap the child.
        ChildProcess abandoned;
        ASSERT_TRUE (abandoned.start ({ "/bin/sleep", "30" }));
        pid = abandoned.getProcessId();
    }

    EXPECT_EQ (processState (pid), 0);
    EXPECT_TRUE (noChildLeft());
}

TEST (ChildProcess, ChildDoesNotOutliveTheThreadThatStartedIt)
{
    // The kernel's parent-death signal fires when the starting thread ends, as it does when the whole
    // host goes; the child must not be left running.
    int pid = 0;

    // Never destroyed, so nothing of ours kills the child; held here so a leak checker sees it kept.
    static ChildProcess* kept = nullptr;

    // The start must happen on a thread that then ends, because Linux ties the parent-death signal
    // to the thread that created the child and not to the process.
    std::thread starter ([&pid]
    {
        kept = new ChildProcess();
        if (kept->start ({ "/bin/sleep", "30" }))
            pid = kept->getProcessId();
    });
    starter.join();
    // Also guards the wait below: a pid of 0 would make waitpid wait for any child in the process
    // group.
    ASSERT_GT (pid, 0);

    int status = 0;
    // Waits on the pid directly, bypassing the kept object. A child that missed the signal would
    // sleep out its 30 seconds and exit normally, which fails the next check.
    ASSERT_EQ (::waitpid (pid, &status, 0), pid);
    EXPECT_TRUE (WIFSIGNALED (status));
    EXPECT_EQ (WTERMSIG (status), SIGKILL);
}

TEST (PlatformFolders, PrivateTemporaryFolderIsOnlyOurs)
{
    const auto folder = privateTemporaryFolder();
    ASSERT_TRUE (folder.isDirectory());
    EXPECT_NE (folder, juce::File::getSpecialLocation (juce::File::tempDirectory));

    struct stat info {};
    // lstat does not follow links, so a symbolic link to a directory fails the S_ISDIR check even
    // if its target is a proper private folder.
    ASSERT_EQ (::lstat (folder.getFullPathName().toRawUTF8(), &info), 0);
    EXPECT_TRUE (S_ISDIR (info.st_mode));
    EXPECT_EQ (info.st_uid, ::geteuid());
    EXPECT_EQ (info.st_mode & 0777, 0700u);
}

TEST (PlatformFolders, StandardVst3FoldersAreTheLinuxOnes)
{
    const auto folders = standardVst3Folders();
    EXPECT_TRUE (folders.contains (juce::File ("/usr/lib/vst3")));
    EXPECT_TRUE (folders.contains (juce::File ("/usr/local/lib/vst3")));
    EXPECT_TRUE (folders.contains (juce::File::getSpecialLocation (juce::File::userHomeDirectory).getChildFile (".vst3")));
}

namespace
{
/** Sets (or, given nothing, removes) environment variables for one scope and puts them back after. */
struct ScopedEnvironment
{
    ~ScopedEnvironment()
    {
        // Goes backwards so that a name set twice ends at its first value: "1" changed to "2" and
        // then to "3" saves 1 and 2, and is put back to 2 and then to 1.
        for (auto it = saved.rbegin(); it != saved.rend(); ++it)
        {
            if (it->second)
                ::setenv (it->first.c_str(), it->second->c_str(), 1);
            else
                ::unsetenv (it->first.c_str());
        }
    }

    void set (const char* name, const std::optional<std::string>& value)
    {
        const char* old = std::getenv (name);
        // Copied before the change, because setenv may invalidate the pointer that getenv
        // returned. An empty optional records that the variable was unset, which is not the same
        // as set to nothing.
        saved.emplace_back (name, old != nullptr ? std::optional<std::string> (old) : std::nullopt);

        if (value)
            ::setenv (name, value->c_str(), 1);
        else
            ::unsetenv (name);
    }

    std::vector<std::pair<std::string, std::optional<std::string>>> saved;
};
}

// JUCE copies $HOME and $TMPDIR into a String unchecked, which overruns its buffer on a lone 0x80 or
// C0 80; every folder found through them is strict UTF-8, or not taken.
TEST (PlatformFolders, FoldersNamedInTheEnvironmentAreTakenOnlyInUtf8)
{
    TemporaryFolder temp;
    const auto good = temp.folder.getChildFile ("good home");
    ASSERT_TRUE (good.createDirectory());
    const auto base = temp.folder.getFullPathName().toStdString() + "/";

    for (const auto& name : nonUtf8Names (""))
    {
        SCOPED_TRACE (testing::PrintToString (name));
        // The badly named folder really exists, so the refusals below are due to its name and not
        // to a missing directory.
        ASSERT_TRUE (makeEntryNamedByBytes (temp.folder, name, true));
        const auto bad = base + name;

        {
            ScopedEnvironment environment;
            environment.set ("HOME", bad);
            // Removed so that the settings folder can come from HOME alone, whatever the machine
            // running the tests has set.
            environment.set ("XDG_CONFIG_HOME", std::nullopt);

            EXPECT_EQ (homeFolder(), juce::File());
            // Compares the whole list: without a usable home the per-user folder is left out, and
            // the two system folders remain in this order.
            EXPECT_EQ (standardVst3Folders(), (juce::Array<juce::File> { juce::File ("/usr/lib/vst3"), juce::File ("/usr/local/lib/vst3") }));
            EXPECT_EQ (roamingApplicationDataFolder(), juce::File()) << "no settings folder rather than another one";
        }

        {
            ScopedEnvironment environment;
            environment.set ("HOME", good.getFullPathName().toStdString());
            environment.set ("XDG_CONFIG_HOME", bad);
            EXPECT_EQ (roamingApplicationDataFolder(), good.getChildFile (".config")) << "ignored, as a relative one is";
            EXPECT_TRUE (standardVst3Folders().contains (good.getChildFile (".vst3")));
        }

        {
            ScopedEnvironment environment;
            environment.set ("TMPDIR", bad);
            const auto folder = privateTemporaryFolder();
            EXPECT_TRUE (isValidUtf8 (folder.getFullPathName()));
            EXPECT_TRUE (folder.isDirectory());
        }
    }
}

TEST (PlatformFolders, StartUpEmptiesAHomeAndDropsTheTemporaryAndFontFoldersNotInUtf8)
{
    TemporaryFolder temp;
    const auto good = temp.folder.getFullPathName().toStdString();
    const char* const dropped[] { "TMPDIR", "XDG_DATA_HOME", "JUCE_FONT_PATH" };

    {
        // Control case: valid values must be reported as nothing dropped and must keep their exact
        // contents.
        ScopedEnvironment environment;
        environment.set ("HOME", good);
        for (const auto* name : dropped)
            environment.set (name, good);
        EXPECT_TRUE (dropEnvironmentNamesNotUtf8().isEmpty());
        EXPECT_EQ (std::string (std::getenv ("HOME")), good);
        for (const auto* name : dropped)
            EXPECT_EQ (std::string (std::getenv (name)), good);
    }

    for (const auto& name : nonUtf8Names (""))
    {
        SCOPED_TRACE (testing::PrintToString (name));
        ScopedEnvironment environment;
        environment.set ("HOME", good + "/" + name);
        for (const auto* variable : dropped)
            environment.set (variable, good + "/" + name);

        // Four is HOME plus the three variables in the list. HOME must stay present but empty,
        // while the others must be gone entirely.
        EXPECT_EQ (dropEnvironmentNamesNotUtf8().size(), 4);
        ASSERT_NE (std::getenv ("HOME"), nullptr);
        EXPECT_STREQ (std::getenv ("HOME"), "");
        for (const auto* variable : dropped)
            EXPECT_EQ (std::getenv (variable), nullptr) << variable;

        // What JUCE itself then finds.
        EXPECT_EQ (juce::File::getSpecialLocation (juce::File::userHomeDirectory), juce::File());
        EXPECT_EQ (juce::File::getSpecialLocation (juce::File::tempDirectory), juce::File ("/tmp"));
    }
}

TEST (PlatformFolders, StartUpLeavesAWorkingFolderAndAProgramNameNotInUtf8)
{
    TemporaryFolder temp;
    // Given a null buffer, getcwd allocates one, which is freed at the end of the test. The folder
    // is kept because each round moves the whole process elsewhere.
    char* const previous = ::getcwd (nullptr, 0);
    ASSERT_NE (previous, nullptr);
    const auto self = juce::File ("/proc/self/exe").getLinkedTarget().getFullPathName().toStdString();

    for (const auto& name : nonUtf8Names (""))
    {
        SCOPED_TRACE (testing::PrintToString (name));
        ASSERT_TRUE (makeEntryNamedByBytes (temp.folder, name, true));
        ASSERT_EQ (::chdir ((temp.folder.getFullPathName().toStdString() + "/" + name).c_str()), 0);

        // A named string and not a temporary, because argv needs writable memory that outlives the
        // call.
        auto programName = name + "Tavolin";
        char* argv[] = { programName.data(), nullptr };
        // One entry for the program name and one for the working folder, both unusable in this
        // round.
        EXPECT_EQ (makeProgramNameAndFolderUtf8 (argv, "Tavolin").size(), 2);

        char* now = ::getcwd (nullptr, 0);
        EXPECT_STREQ (now, "/");
        std::free (now);
        // The replacement is the path of the running executable, read from /proc/self/exe, and not
        // the plain name passed in.
        EXPECT_EQ (std::string (argv[0]), self);
        EXPECT_EQ (juce::File::getCurrentWorkingDirectory(), juce::File ("/"));
    }

    // Names in UTF-8 stay as they are.
    ASSERT_EQ (::chdir (temp.folder.getFullPathName().toRawUTF8()), 0);
    std::string plain = "Tavolin";
    char* argv[] = { plain.data(), nullptr };
    EXPECT_TRUE (makeProgramNameAndFolderUtf8 (argv, "Tavolin").isEmpty());
    // Compares pointers, not text: a valid name must be left untouched and not replaced by an
    // equal copy.
    EXPECT_EQ (argv[0], plain.data());
    EXPECT_EQ (juce::File::getCurrentWorkingDirectory(), temp.folder);

    // Leaves the temporary folder before it goes out of scope, so later tests do not run in a
    // removed directory.
    ASSERT_EQ (::chdir (previous), 0);
    std::free (previous);
}

// Names from a device list or a JACK server, which any client can fill with any bytes.
TEST (PlatformUtf8, OutsideNamesBecomeTextOnlyInUtf8)
{
    struct Case
    {
        std::string bytes;
        const char* shown;   // utf8WithReplacements
        bool kept;           // stringIfValidUtf8
    };

    // The bytes EF BF BD are the replacement character U+FFFD. Bytes that can never start or
    // continue a valid sequence are replaced one by one: C0 80 gives two and the encoded surrogate
    // ED B3 A9 gives three. The cut-off E2 82 is a valid beginning and gives a single one.
    // Literals are split after \x80 where a hex digit follows, as the escape would otherwise
    // swallow it.
    const Case cases[] = {
        { "system:capture_1", "system:capture_1", true },
        { "\xd0\x97\xd0\xb2\xd1\x83\xd0\xba:in", "\xd0\x97\xd0\xb2\xd1\x83\xd0\xba:in", true },
        { "A\x80" "B", "A\xef\xbf\xbd" "B", false },
        { "C\xc0\x80" "D", "C\xef\xbf\xbd\xef\xbf\xbd" "D", false },
        { "Caf\xe9", "Caf\xef\xbf\xbd", false },
        { "S\xed\xb3\xa9", "S\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd", false },
        { "cut \xe2\x82", "cut \xef\xbf\xbd", false },
        { "x\x80" + std::string (300, 'y'), nullptr, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::PrintToString (c.bytes));
        const auto shown = utf8WithReplacements (c.bytes.c_str());
        EXPECT_TRUE (isValidUtf8 (shown));

        // The long case has no expected text and is checked by length in characters: one x, one
        // replacement and 300 y make 302, though the replacement takes three bytes.
        if (c.shown != nullptr)
            EXPECT_EQ (std::string (shown.toRawUTF8()), std::string (c.shown));
        else
            EXPECT_EQ (shown.length(), 1 + 1 + 300);

        const auto kept = stringIfValidUtf8 (c.bytes.c_str());
        EXPECT_EQ (kept.has_value(), c.kept);

        if (kept)
        {
            EXPECT_EQ (std::string (kept->toRawUTF8()), c.bytes);
        }
    }

    // Null is told apart by the strict function, which gives no value, while the replacing one
    // gives an empty string.
    EXPECT_FALSE (stringIfValidUtf8 (nullptr).has_value());
    EXPECT_TRUE (utf8WithReplacements (nullptr).isEmpty());
}

// An ALSA configuration (the user's ~/.asoundrc too) names and describes devices in any bytes, which
// JUCE's ALSA device type copies into a String unchecked.
TEST (PlatformAudioDeviceNames, AlsaDeviceNamesAreUtf8OnlyWhenEveryHintIs)
{
    TemporaryFolder temp;
    const auto config = temp.folder.getFullPathName().toStdString() + "/asound.conf";

    // Builds one ALSA device definition. The hint block with "show on" puts the device in the hint
    // list, so its name and description are among the strings examined.
    const auto pcm = [] (const std::string& name, const std::string& description)
    {
        return "pcm." + name + " {\n    type null\n    hint {\n        show on\n        description \"" + description
               + "\"\n    }\n}\n";
    };

    struct Case
    {
        std::string text;
        bool utf8;
    };

    // One bad string is enough to fail the whole list, even next to a good device, and it counts
    // in the name as well as in the description.
    const Case cases[] = {
        { pcm ("plain", "A null device"), true },
        { pcm ("plain", "A null device") + pcm ("cyrillic", "\xd0\x97\xd0\xb2\xd1\x83\xd0\xba"), true },
        { pcm ("plain", "A null device") + pcm ("stray", "Invoice 100\x80 March"), false },
        { pcm ("overlong", "C\xc0\x80" "D"), false },
        { pcm ("latin", "Caf\xe9"), false },
        { pcm ("name\x80", "fine"), false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (testing::PrintToString (c.text));
        // Written as raw bytes, because passing the text through a juce::String would break on the
        // very sequences under test.
        ASSERT_TRUE (juce::File (juce::String (config)).replaceWithData (c.text.data(), c.text.size()));
        ScopedEnvironment environment;
        // Points ALSA at this file in place of its usual configuration, so the result does not
        // depend on the devices of the machine running the tests.
        environment.set ("ALSA_CONFIG_PATH", config);
        EXPECT_EQ (audioDeviceNamesAreUtf8(), c.utf8);
    }
}
}
