/*
 * Exercises three platform pieces against the real system: the MIDI device list callback, the quit
 * signal watcher and the single-instance claim. Their callbacks are waited for by running the JUCE
 * message loop until a counter moves, or for a fixed time where nothing should arrive. The
 * single-instance tests work in throwaway folders and set XDG_RUNTIME_DIR for the whole process,
 * so order matters: the RuntimeFolder made last is the one later claims see. Where a claim must
 * come from another user, a forked child makes it and sends the outcome back through a pipe.
 */
#include <gtest/gtest.h>

#include "platform/MidiDeviceListConnection.h"
#include "platform/QuitSignals.h"
#include "platform/SingleInstance.h"
#include "fixtures/Patience.h"
#include "fixtures/ProcessSockets.h"

#include <juce_events/juce_events.h>

#include <csignal>
#include <cstdlib>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>

using tavolin::test::hangGuardMs;

namespace
{
/** Runs the message loop until `done` holds or the time is up. */
bool pumpUntil (const std::function<bool()>& done, int timeoutMs = hangGuardMs)
{
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs;

    // The condition is tested before each slice of 10 ms, so one that already holds returns
    // without running the loop.
    while (! done() && juce::Time::getMillisecondCounter() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (10);

    // Asked once more, so that a condition met during the last slice counts although the time has
    // run out.
    return done();
}

/** A private runtime folder for the single-instance files of one test. */
struct RuntimeFolder
{
    // A random name keeps tests apart, and eight characters of it keep the path short: socket
    // paths have to fit in sun_path.
    juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("tavolin-rt-" + juce::Uuid().toString().substring (0, 8));

    RuntimeFolder()
    {
        // The mode is set after creation, because the one a new folder gets depends on the umask.
        // 0700 is what makes it private. The variable is process-wide, so a second RuntimeFolder
        // takes over from the first.
        folder.createDirectory();
        folder.setExecutePermission (true);
        ::chmod (folder.getFullPathName().toRawUTF8(), 0700);
        ::setenv ("XDG_RUNTIME_DIR", folder.getFullPathName().toRawUTF8(), 1);
    }

    ~RuntimeFolder() { folder.deleteRecursively(); }

    /** A folder inside this one that every local user may write. */
    juce::File sharedSubfolder() const
    {
        const auto shared = folder.getChildFile ("shared");
        // A usual umask takes write access for others away at creation, so the mode is set in a
        // separate step.
        shared.createDirectory();
        ::chmod (shared.getFullPathName().toRawUTF8(), 0777);
        return shared;
    }
};
}

TEST (MidiDeviceListConnection, CallsBackWhenTheListChangesAndNeverAfterReset)
{
    juce::Array<juce::MidiDeviceInfo> devices;
    devices.add (juce::MidiDeviceInfo ("Port 1", "id-1"));
    int calls = 0;

    // The second function supplies the list and copies the array when asked, so the test plugs and
    // unplugs ports by editing devices.
    auto connection = tavolin::platform::MidiDeviceListConnection::make ([&calls] { ++calls; }, 20,
                                                                       [&devices] { return devices; });
    EXPECT_TRUE (connection.isConnected());

    // A condition that is never true makes this run for the full 100 ms.
    pumpUntil ([] { return false; }, 100);
    EXPECT_EQ (calls, 0) << "an unchanged list calls nothing";

    devices.add (juce::MidiDeviceInfo ("Port 2", "id-2"));
    EXPECT_TRUE (pumpUntil ([&calls] { return calls == 1; }));

    devices.remove (0);
    EXPECT_TRUE (pumpUntil ([&calls] { return calls == 2; }));

    connection.reset();
    EXPECT_FALSE (connection.isConnected());
    // The list still held Port 2, so this is a real change that a live connection would report.
    // The count staying at 2 also shows that the removal before was reported once.
    devices.clear();
    pumpUntil ([] { return false; }, 100);
    EXPECT_EQ (calls, 2);
}

TEST (QuitSignals, TermIntAndHupBecomeACallOnTheMessageThread)
{
    int calls = 0;
    bool onMessageThread = false;

    auto watcher = tavolin::platform::QuitSignalWatcher::install ([&]
    {
        ++calls;
        onMessageThread = juce::MessageManager::getInstance()->isThisTheMessageThread();
    });
    // Has to stop the test: with no watcher, the signals raised below would end the test program
    // by their default action.
    ASSERT_NE (watcher, nullptr);
    EXPECT_EQ (tavolin::platform::QuitSignalWatcher::install ([] {}), nullptr) << "one watcher per process";

    // A service manager's stop, Ctrl+C, and a terminal closed under the program.
    const int quitSignals[] { SIGTERM, SIGINT, SIGHUP };

    for (int signal : quitSignals)
    {
        SCOPED_TRACE (sigabbrev_np (signal));
        // The signals are raised one at a time and waited for, so the count must go 0, 1, 2, 3.
        // The thread flag is cleared each round, or an earlier signal's true would pass for this
        // one.
        const int before = calls;
        onMessageThread = false;
        ::raise (signal);
        EXPECT_TRUE (pumpUntil ([&calls, before] { return calls == before + 1; }));
        EXPECT_TRUE (onMessageThread);
    }

    watcher.reset();

    // The previous (default) dispositions are back once the watcher is gone.
    for (int signal : quitSignals)
    {
        // With no new action given, sigaction only reads the current one.
        struct sigaction current {};
        ::sigaction (signal, nullptr, &current);
        EXPECT_EQ (current.sa_handler, SIG_DFL) << sigabbrev_np (signal);
    }
}

TEST (QuitSignals, ASignalHeldSinceTheStartReachesTheWatcherOnceItIsInstalled)
{
    // As the program holds them first thing: one that comes then waits, pending, for the watcher.
    sigset_t quitSet;
    sigemptyset (&quitSet);
    for (int signal : { SIGTERM, SIGINT, SIGHUP })
        sigaddset (&quitSet, signal);
    // Blocking has to come before the raise. An unblocked SIGTERM would end the program here, as
    // no handler is installed yet.
    ASSERT_EQ (::pthread_sigmask (SIG_BLOCK, &quitSet, nullptr), 0);
    ASSERT_EQ (::raise (SIGTERM), 0);

    int calls = 0;
    auto watcher = tavolin::platform::QuitSignalWatcher::install ([&calls] { ++calls; });
    ASSERT_NE (watcher, nullptr);
    // The signal was raised before install, so this one call can only come from the pending
    // SIGTERM.
    EXPECT_TRUE (pumpUntil ([&calls] { return calls == 1; }));

    // With a null set the mask is not changed, only read into now.
    sigset_t now;
    ::pthread_sigmask (SIG_SETMASK, nullptr, &now);
    EXPECT_FALSE (sigismember (&now, SIGTERM)) << "the watcher lets the signals in again";

    // Whatever is still pending must not end the test program once the default handlers are back.
    const timespec none {};
    // A zero timeout turns the wait into a poll: it takes one pending signal and returns its
    // number, or -1 when none is left. This must come before the unblocking and before the watcher
    // goes.
    while (::sigtimedwait (&quitSet, nullptr, &none) > 0)
        ;
    ::pthread_sigmask (SIG_UNBLOCK, &quitSet, nullptr);
    watcher.reset();
}

TEST (SingleInstance, SecondClaimTellsTheFirstAndIsRefused)
{
    RuntimeFolder runtime;
    const auto lockFile = runtime.folder.getChildFile ("settings/tavolin.lock");
    int told = 0;

    // The claim lasts as long as its instance object, so first has to stay alive while the second
    // claim is made.
    auto first = tavolin::platform::SingleInstance::claim (lockFile, [&told] { ++told; });
    ASSERT_EQ (first.outcome, tavolin::platform::SingleInstance::Outcome::first);
    ASSERT_NE (first.instance, nullptr);
    // The folder has mode 0700, so the one named by the variable is taken as it is.
    EXPECT_EQ (tavolin::platform::SingleInstance::runtimeFolder(), runtime.folder);
    EXPECT_TRUE (lockFile.existsAsFile()) << "the lock file's folder is made when missing";

    auto second = tavolin::platform::SingleInstance::claim (lockFile, [] {});
    EXPECT_EQ (second.outcome, tavolin::platform::SingleInstance::Outcome::anotherIsRunning);
    EXPECT_EQ (second.instance, nullptr);
    // The claims are made on the thread that also runs the message loop, so the notice gets time
    // to arrive instead of being checked at once.
    EXPECT_TRUE (pumpUntil ([&told] { return told == 1; }));

    // The lock file decides who counts as the same instance: with another one, a start is first
    // although the runtime folder is shared and the first still runs.
    auto other = tavolin::platform::SingleInstance::claim (runtime.folder.getChildFile ("other/tavolin.lock"), [] {});
    EXPECT_EQ (other.outcome, tavolin::platform::SingleInstance::Outcome::first);

    // Once the first is gone the next start is the one instance again.
    first.instance.reset();
    auto third = tavolin::platform::SingleInstance::claim (lockFile, [] {});
    EXPECT_EQ (third.outcome, tavolin::platform::SingleInstance::Outcome::first);
    EXPECT_NE (third.instance, nullptr);
}

TEST (SingleInstance, ALockFileRemovedOrReplacedWhileTheFirstRunsStillLeavesOneInstance)
{
    RuntimeFolder runtime;
    const auto lockFile = runtime.folder.getChildFile ("settings/tavolin.lock");
    int told = 0;

    auto first = tavolin::platform::SingleInstance::claim (lockFile, [&told] { ++told; });
    ASSERT_NE (first.instance, nullptr);

    struct Case { const char* name; std::function<bool()> change; };
    // The rows run in order against one running first, and each change starts from the lock file
    // as the claim before it left it.
    const Case cases[] = {
        { "removed", [&] { return lockFile.deleteFile(); } },
        { "replaced by an empty file", [&] { return lockFile.deleteFile() && lockFile.replaceWithText (""); } },
        { "the folder reached through a link", [&]
          {
              // Another path to the same folder, with a lock file of its own.
              const auto link = runtime.folder.getChildFile ("linked");
              // The link names the settings folder itself, so linked/tavolin.lock and
              // settings/tavolin.lock are one place under two paths. An identity built on the path
              // text alone would take them for two.
              return lockFile.deleteFile()
                     && ::symlink (lockFile.getParentDirectory().getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()) == 0;
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_TRUE (c.change());
        // Only the link row claims through the other path. The link is made by change(), which
        // therefore has to run first.
        const auto later = std::string (c.name) == "the folder reached through a link"
                               ? runtime.folder.getChildFile ("linked/tavolin.lock") : lockFile;

        // The count runs on across the rows, so each must add exactly one: told goes 0, 1, 2, 3.
        const auto toldBefore = told;
        auto claim = tavolin::platform::SingleInstance::claim (later, [] {});
        EXPECT_EQ (claim.outcome, tavolin::platform::SingleInstance::Outcome::anotherIsRunning);
        EXPECT_EQ (claim.instance, nullptr);
        EXPECT_TRUE (pumpUntil ([&] { return told == toldBefore + 1; })) << "the running instance shows its window";
    }

    // Once the first is gone, a start is the one instance again.
    first.instance.reset();
    auto next = tavolin::platform::SingleInstance::claim (lockFile, [] {});
    EXPECT_EQ (next.outcome, tavolin::platform::SingleInstance::Outcome::first);
    EXPECT_NE (next.instance, nullptr);
}

TEST (SingleInstance, LaterStartsFindTheFirstWhateverTheirRuntimeFolder)
{
    RuntimeFolder runtime;
    const auto lockFile = runtime.folder.getChildFile ("settings/tavolin.lock");
    int told = 0;

    auto first = tavolin::platform::SingleInstance::claim (lockFile, [&told] { ++told; });
    ASSERT_NE (first.instance, nullptr);

    // Making this folder moves XDG_RUNTIME_DIR away from the one the first claimed under, so later
    // starts can't find it by the variable alone.
    RuntimeFolder otherPrivate;
    const juce::File shared = otherPrivate.sharedSubfolder();

    struct Case { const char* name; const char* runtime; };
    // The table holds bare pointers into these strings, so they need names that outlive the loop.
    const std::string otherPath = otherPrivate.folder.getFullPathName().toStdString();
    const std::string sharedPath = shared.getFullPathName().toStdString();
    const Case cases[] = { { "another private folder", otherPath.c_str() },
                           { "a folder others may write", sharedPath.c_str() },
                           { "none", nullptr } };

    for (const auto& c : cases)
    {
        // A null runtime stands for a variable that is not set at all, which setenv could not
        // express.
        if (c.runtime != nullptr)
            ::setenv ("XDG_RUNTIME_DIR", c.runtime, 1);
        else
            ::unsetenv ("XDG_RUNTIME_DIR");

        const auto toldBefore = told;
        auto later = tavolin::platform::SingleInstance::claim (lockFile, [] {});
        EXPECT_EQ (later.outcome, tavolin::platform::SingleInstance::Outcome::anotherIsRunning) << c.name;
        EXPECT_EQ (later.instance, nullptr) << c.name;
        EXPECT_TRUE (pumpUntil ([&] { return told == toldBefore + 1; })) << c.name;
    }
}

TEST (SingleInstance, SharedRuntimeFolderIsNotTrusted)
{
    RuntimeFolder runtime;
    ::chmod (runtime.folder.getFullPathName().toRawUTF8(), 0777);

    const auto folder = tavolin::platform::SingleInstance::runtimeFolder();
    EXPECT_NE (folder, runtime.folder);
    // An empty File would also differ from the shared folder, so the check above is not enough: a
    // usable substitute is expected.
    EXPECT_NE (folder, juce::File());
}

namespace
{
/** Binds `name` in the abstract namespace without listening: nobody answers there. */
int bindWithoutListening (const juce::String& name)
{
    // Zeroing leaves the first byte of sun_path null, which marks an abstract name on Linux. The
    // name itself is therefore copied from the second byte on.
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    const auto raw = name.toStdString();
    std::memcpy (address.sun_path + 1, raw.data(), std::min (raw.size(), sizeof (address.sun_path) - 2));
    const int fd = ::socket (AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);

    // The length is part of an abstract name, so it covers just the family, the leading null and
    // the name. A name of 20 bytes gives 2 + 1 + 20 = 23; passing the whole structure would bind a
    // different name, padded with nulls.
    if (fd >= 0 && ::bind (fd, reinterpret_cast<const sockaddr*> (&address), (socklen_t) (offsetof (sockaddr_un, sun_path) + 1 + raw.size())) != 0)
    {
        ::close (fd);
        return -1;
    }

    return fd;
}
}

TEST (SingleInstance, LockFileOthersCouldWriteOrPointingOutsideAPrivateFolderIsNotFollowed)
{
    RuntimeFolder runtime;
    const auto lockFile = runtime.folder.getChildFile ("settings/tavolin.lock");
    int told = 0;

    // Only what the lock file names can reach the first here: the folder's name is held by nobody who
    // answers, and the later claims look in another runtime folder.
    juce::String folderName;
    {
        // This claim is made only to learn which abstract name belongs to the folder. It ends with
        // the block, which frees the name for the bind below.
        auto learn = tavolin::platform::SingleInstance::claim (lockFile, [] {});
        ASSERT_NE (learn.instance, nullptr);
        const auto names = tavolin::test::abstractNamesOf (::getpid());
        // Exactly one name may be open in this process, or it would be unclear which to occupy.
        ASSERT_EQ (names.size(), 1) << names.joinIntoString (" ");
        folderName = names[0];
    }

    // The open descriptor holds the name until the end of the test. Connecting to it is refused,
    // since nobody listens.
    const int silentName = bindWithoutListening (folderName);
    ASSERT_GE (silentName, 0);

    auto first = tavolin::platform::SingleInstance::claim (lockFile, [&told] { ++told; });
    ASSERT_NE (first.instance, nullptr);
    // The lock file holds a path inside the private runtime folder. It is kept here because the
    // first row overwrites it and the second needs it back.
    const auto published = lockFile.loadFileAsString();
    ASSERT_TRUE (published.startsWith (runtime.folder.getFullPathName())) << published;

    // From here on the variable names a different folder, so the later claims do not look where
    // the first one did.
    RuntimeFolder laterRuntime;

    // A listener somebody else could have put in a folder everyone may write.
    const juce::File shared = runtime.sharedSubfolder();
    const auto decoyPath = shared.getChildFile ("decoy.sock").getFullPathName().toStdString();
    // Non-blocking, so that accept below returns at once when nobody has connected.
    const int decoy = ::socket (AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    std::strcpy (address.sun_path, decoyPath.c_str());
    ASSERT_EQ (::bind (decoy, reinterpret_cast<const sockaddr*> (&address), sizeof (address)), 0);
    // A connection completes against the backlog without an accept, so a claim that followed the
    // decoy's path would leave one waiting to be found.
    ASSERT_EQ (::listen (decoy, 4), 0);

    struct Case { const char* name; std::string content; mode_t mode; };
    // Each row breaks one rule: the first has a private mode but names the decoy, the second has
    // the right content but mode 0666.
    const Case cases[] = { { "a socket outside a private folder", decoyPath + "\n", 0600 },
                           { "a lock file others may write", published.toStdString(), 0666 } };

    for (const auto& c : cases)
    {
        {
            // The inner block closes the stream, so the content is written out before the mode is
            // set and the claim reads it.
            std::ofstream out (lockFile.getFullPathName().toStdString(), std::ios::trunc);
            out << c.content;
        }
        ::chmod (lockFile.getFullPathName().toRawUTF8(), c.mode);

        auto later = tavolin::platform::SingleInstance::claim (lockFile, [] {});
        EXPECT_EQ (later.outcome, tavolin::platform::SingleInstance::Outcome::anotherIsRunning) << c.name;
        // Nothing should arrive, so this runs its full 300 ms. The outcome still has to be
        // anotherIsRunning: not reaching the first is no leave to start.
        EXPECT_FALSE (pumpUntil ([&] { return told > 0; }, 300)) << c.name;
        EXPECT_LT (::accept (decoy, nullptr, nullptr), 0) << c.name << ": the decoy was told";
    }

    ::close (decoy);
    ::close (silentName);
}

namespace
{
using Outcome = tavolin::platform::SingleInstance::Outcome;

/** The outcome of a claim made by a child process running as user 65534. */
std::optional<Outcome> claimAsAnotherUser (const juce::File& lockFile)
{
    // An empty result means no answer: no pipe, no child, no change of user, or a byte outside the
    // expected range.
    int pipeFds[2];
    if (::pipe (pipeFds) != 0)
        return std::nullopt;

    const auto child = ::fork();

    // The child is a copy of the test program, so it must leave through _exit. Returning would run
    // the remaining tests a second time, and a normal exit would run the copied cleanup.
    if (child == 0)
    {
        char verdict = 'x';
        // The group has to change first, because after setuid the process no longer has the right
        // to do it. If either fails, 'x' is sent and the parent reports no answer.
        if (::setgid (65534) == 0 && ::setuid (65534) == 0)
        {
            const auto claim = tavolin::platform::SingleInstance::claim (lockFile, [] {});
            // The outcome travels as one digit, so a value of 2 is sent as '2' and the parent's
            // subtraction turns it back into 2.
            verdict = (char) ('0' + (int) claim.outcome);
        }
        (void) ! ::write (pipeFds[1], &verdict, 1);
        ::_exit (0);
    }

    ::close (pipeFds[1]);
    char verdict = 'x';
    // The parent has closed its own writing end by now. Otherwise a child that died without
    // writing would leave this read waiting for good instead of seeing the end of the pipe.
    const bool got = child > 0 && ::read (pipeFds[0], &verdict, 1) == 1;
    ::close (pipeFds[0]);

    // Reaps the child, so it neither stays a zombie nor still runs when the caller changes the
    // files.
    if (child > 0)
        ::waitpid (child, nullptr, 0);

    if (! got || verdict < '0' || verdict > '2')
        return std::nullopt;

    return (Outcome) (verdict - '0');
}
}

TEST (SingleInstance, ALockFileThatCannotBeOursIsARefusalNotALicenceToRun)
{
    RuntimeFolder runtime;
    const auto settings = runtime.folder.getChildFile ("settings");
    const auto lockFile = settings.getChildFile ("tavolin.lock");
    const auto elsewhere = settings.getChildFile ("elsewhere");
    ASSERT_TRUE (settings.createDirectory());
    ASSERT_TRUE (elsewhere.replaceWithText (""));

    struct Case
    {
        const char* name;
        std::function<bool()> make;
        const char* problem;
    };
    const Case cases[] = {
        { "a link to a file of ours", [&] { return ::symlink (elsewhere.getFullPathName().toRawUTF8(), lockFile.getFullPathName().toRawUTF8()) == 0; },
          "it is a symbolic link" },
        { "a link to nowhere", [&] { return ::symlink ("/nonexistent/tavolin.lock", lockFile.getFullPathName().toRawUTF8()) == 0; },
          "it is a symbolic link" },
        { "a folder", [&] { return lockFile.createDirectory().wasOk(); }, "it is a folder" },
        { "a pipe", [&] { return ::mkfifo (lockFile.getFullPathName().toRawUTF8(), 0600) == 0; }, "it is not a regular file" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_TRUE (c.make());

        auto claim = tavolin::platform::SingleInstance::claim (lockFile, [] {});
        EXPECT_EQ (claim.outcome, Outcome::refused);
        EXPECT_EQ (claim.instance, nullptr);
        EXPECT_EQ (claim.problem, c.problem);

        // unlink takes away a link or pipe without touching a link's target, but fails on a
        // folder, which the second call removes. The path must be free before the next row can use
        // it.
        ASSERT_EQ (::unlink (lockFile.getFullPathName().toRawUTF8()) == 0 || lockFile.deleteRecursively(), true);
    }

    EXPECT_TRUE (elsewhere.existsAsFile());
    // A claim writes a path into its lock file, so one that had followed the link would have left
    // this file longer than 0 bytes.
    EXPECT_EQ (elsewhere.getSize(), 0) << "the file a link points to is left alone";
}

TEST (SingleInstance, ALockFileOfAnotherUserThatCannotBeOpenedIsARefusal)
{
    // Only root can start a process as another user, and leave a lock file that user cannot open, as a
    // start through sudo with the user's home does.
    ASSERT_EQ (::geteuid(), 0u) << "this test needs to run as root";
    // Not a RuntimeFolder: its mode 0700 would keep the other user from reaching the lock file at
    // all.
    const auto settings = juce::File::getSpecialLocation (juce::File::tempDirectory)
                              .getChildFile ("tavolin-other-" + juce::Uuid().toString().substring (0, 8));
    ASSERT_TRUE (settings.createDirectory());
    ::chmod (settings.getFullPathName().toRawUTF8(), 0777);
    const auto lockFile = settings.getChildFile ("tavolin.lock");

    // Root's own start holds it meanwhile, or held it once: either way the other user cannot tell.
    for (const bool held : { true, false })
    {
        SCOPED_TRACE (held);
        auto rootStart = tavolin::platform::SingleInstance::claim (lockFile, [] {});
        ASSERT_EQ (rootStart.outcome, Outcome::first);

        // Only the instance goes and the file stays, so in this round the refusal rests on the
        // file alone.
        if (! held)
            rootStart.instance.reset();

        // The result is optional, so a child that gave no answer fails this too and can't pass for
        // a refusal.
        EXPECT_EQ (claimAsAnotherUser (lockFile), Outcome::refused);
    }

    // Without a lock file in a folder the other user may not write, there is no lock anybody of theirs
    // could hold, and nothing to remove: the start goes on.
    ASSERT_TRUE (lockFile.deleteFile());
    ::chmod (settings.getFullPathName().toRawUTF8(), 0755);
    // Mode 0755 lets the other user look into the folder but not create a file there, so this
    // start is first without having a lock file.
    EXPECT_EQ (claimAsAnotherUser (lockFile), Outcome::first);

    settings.deleteRecursively();
}
