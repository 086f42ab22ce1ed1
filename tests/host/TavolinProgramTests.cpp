/*
 * Runs the built Tavolin program as a child process and judges it from outside: by its exit
 * status, its captured output, the X windows that xdotool and xwininfo report, and the settings,
 * backup, log and lock files it leaves. The Tavolin struct gives a test its own temporary root,
 * builds the child's environment, starts it and collects its end. A typical test prepares files
 * and variables, calls start(), waits for the shown window, acts, waits for the exit and then
 * reads what was saved. Files and variables have to be in place before start(), which copies the
 * environment at that moment. Some tests also bring in a second process, such as another user
 * holding a socket name or an X server that can be taken away.
 */
#include <gtest/gtest.h>

#include "host/Checkpoint.h"
#include "host/PluginCatalogue.h"

#include "TestPluginPaths.h"
#include "fixtures/LoopbackPort.h"
#include "fixtures/TestPlugins.h"
#include "fixtures/NonUtf8Names.h"
#include "fixtures/Patience.h"
#include "fixtures/ProcessSockets.h"
#include "fixtures/SmallFileSystem.h"

#include <juce_graphics/juce_graphics.h>

#include <algorithm>
#include <csignal>
#include <cstddef>
#include <fstream>
#include <functional>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <filesystem>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// POSIX leaves this declaration to the program. start() filters the list entry by entry, while
// OwnXServer hands it on unchanged.
extern char** environ;

// The real Tavolin program under the test's X display, each test with its own config and runtime folders.

namespace
{
using tavolin::checkpoint::checkpointBackupFile;
using tavolin::checkpoint::checkpointText;
using tavolin::checkpoint::readCheckpoint;
using tavolin::test::SmallFileSystem;
using tavolin::test::abstractNamesOf;
using tavolin::test::socketInodesOf;
using tavolin::test::hangGuardMs;

// Runs the command through the shell and returns its standard output. The exit status is dropped,
// so a command that fails without output looks the same as one that found nothing; the window
// helpers deal with that by asking again.
juce::String runCommand (const juce::String& command)
{
    juce::String output;

    if (auto* pipe = ::popen (command.toRawUTF8(), "r"))
    {
        char buffer[512];
        // fread gives 0 at the end of the output, which ends the loop. The buffer has no
        // terminating zero, so each piece is converted by its own count.
        while (auto n = ::fread (buffer, 1, sizeof (buffer), pipe))
            output += juce::String::fromUTF8 (buffer, (int) n);
        ::pclose (pipe);
    }

    return output;
}

// One test's surroundings and the processes started in them. The destructor kills what still runs
// and deletes the folders, so logs and settings have to be read while the object lives.
struct Tavolin
{
    // Declared first because members are initialised in declaration order and the paths below are
    // built from it. Twelve characters of a random Uuid keep tests that run at the same time in
    // separate folders.
    juce::File root = juce::File::getSpecialLocation (juce::File::tempDirectory)
                          .getChildFile ("tavolin-program-" + juce::Uuid().toString().substring (0, 12));
    juce::File config = root.getChildFile ("config");
    juce::File runtime = root.getChildFile ("runtime");
    juce::File settingsFolder = config.getChildFile ("Quorvane/Tavolin");
    juce::File settingsFile = settingsFolder.getChildFile ("settings.json");
    juce::File logFile = settingsFolder.getChildFile ("tavolin.log");
    // Variables for the child, replacing inherited ones of the same name. The value "<unset>"
    // removes the variable instead. start() reads the array on each call, so a change between two
    // starts reaches the later process and leaves the running one alone.
    juce::StringPairArray environment;
    /** "NAME=value" entries whose bytes no String could hold; they replace inherited ones too. */
    std::vector<std::string> rawEnvironment;

    Tavolin()
    {
        config.createDirectory();
        // createDirectory leaves the permissions to the umask, so the chmod that follows makes the
        // folder private to its owner, as the XDG rules demand of a runtime folder.
        runtime.createDirectory();
        ::chmod (runtime.getFullPathName().toRawUTF8(), 0700);
        environment.set ("XDG_CONFIG_HOME", config.getFullPathName());
        environment.set ("XDG_RUNTIME_DIR", runtime.getFullPathName());

        // A catalogue in the cache spares each run a scan of the system's VST3 folders.
        juce::PluginDescription cached;
        cached.name = "TavolinTestGain";
        cached.pluginFormatName = "VST3";
        cached.fileOrIdentifier = tavolin::test::testGainBundle().getFullPathName();
        // Made here for the cache file, but tests also rely on it: several put a lock file, a link
        // or leftovers into this folder before the first start.
        settingsFolder.createDirectory();
        tavolin::catalogue::writeCacheFile (settingsFolder.getChildFile ("vst3-cache.xml"), { cached });
    }

    ~Tavolin()
    {
        // With WNOHANG, waitpid returns 0 just for a child that is still running. One that
        // waitForExit already collected gives -1 and is left alone, so no signal goes to a number
        // the system may have given to another process. The second, blocking waitpid makes sure
        // the child is gone before its folders are deleted.
        for (auto pid : started)
            if (::waitpid (pid, nullptr, WNOHANG) == 0)
            {
                ::kill (pid, SIGKILL);
                ::waitpid (pid, nullptr, 0);
            }

        // Not with JUCE: some tests leave names in it that are not UTF-8.
        std::error_code ignored;
        // The overload with an error code does not throw, which matters in a destructor. If
        // something cannot be removed, the rest of the folder stays behind without a message.
        std::filesystem::remove_all (root.getFullPathName().toStdString(), ignored);
    }

    /** Starts the program, through `launcher` (a command that ends by starting its last argument, the
        program) when one is given. */
    pid_t start (const juce::String& outputName = "output.txt", const std::vector<std::string>& launcher = {})
    {
        // Built in three layers: the inherited entries that nothing replaces, then the raw ones,
        // then those of `environment`. Replaced entries have to be left out and not merely
        // followed by new ones, because getenv usually finds the first of two equal names.
        std::vector<std::string> env;

        for (char** e = environ; *e != nullptr; ++e)
        {
            // Decoded just for comparing the name. What is passed on is the original entry, so
            // inherited bytes that are not UTF-8 reach the child unchanged.
            const juce::String entry (juce::String::fromUTF8 (*e));
            const auto name = std::string (*e).substr (0, std::string (*e).find ('='));
            // rfind with position 0 is a starts-with test. The "=" belongs to it: an inherited
            // HOME is replaced by a raw "HOME=..." but not by "HOMEPAGE=...".
            const auto replacedRaw = std::any_of (rawEnvironment.begin(), rawEnvironment.end(),
                                                  [&name] (const std::string& raw) { return raw.rfind (name + "=", 0) == 0; });
            if (! environment.containsKey (entry.upToFirstOccurrenceOf ("=", false, false)) && ! replacedRaw)
                env.push_back (*e);
        }

        env.insert (env.end(), rawEnvironment.begin(), rawEnvironment.end());

        // A variable marked "<unset>" was already held back from the inherited entries, so adding
        // nothing here leaves it truly absent, which a program can tell from an empty value.
        for (auto& key : environment.getAllKeys())
            if (environment[key] != "<unset>")
                env.push_back ((key + "=" + environment[key]).toStdString());

        // These pointers lead into the strings of `env`, so nothing may be added to `env` from
        // here on: a reallocation would leave them dangling. The list has to end with a null
        // pointer.
        std::vector<char*> envp;
        for (auto& e : env)
            envp.push_back (e.data());
        envp.push_back (nullptr);

        const std::string program = juce::File (TAVOLIN_BINARY_DIR).getChildFile ("Tavolin").getFullPathName().toStdString();
        const std::string output = root.getChildFile (outputName).getFullPathName().toStdString();
        // The launcher's words come first and the program last, so a launcher receives the program
        // as its final argument; without one, the program itself is argv[0]. The const_casts
        // satisfy the C signature, and the strings they point into outlive the spawn.
        std::vector<char*> argv;
        for (const auto& word : launcher)
            argv.push_back (const_cast<char*> (word.c_str()));
        argv.push_back (const_cast<char*> (program.c_str()));
        argv.push_back (nullptr);

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        // O_TRUNC empties the file at each start, so a process started beside a running one needs
        // an output name of its own. Standard error is then made a copy of descriptor 1, in that
        // order, so both streams share one file position and do not overwrite each other.
        posix_spawn_file_actions_addopen (&actions, 1, output.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_adddup2 (&actions, 1, 2);

        pid_t pid = -1;
        // posix_spawn returns its error number directly and does not search PATH, so a launcher
        // has to begin with a full path. `pid` is meaningful just when the result is 0; callers
        // check for a value above 0.
        const auto result = posix_spawn (&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy (&actions);

        if (result != 0)
            return -1;

        // Remembered at once, so the destructor can still end the process when a failed ASSERT
        // leaves the test early.
        started.push_back (pid);
        return pid;
    }

    /** Ids of the windows named "Quorvane: Tavolin" that belong to `pid`. */
    static juce::StringArray windowsOf (pid_t pid, const juce::String& display = {})
    {
        // An assignment in front of a shell command holds for that one command, so the test's own
        // DISPLAY stays as it is.
        const auto onDisplay = display.isEmpty() ? juce::String() : "DISPLAY='" + display + "' ";
        // --all demands that both the process id and the name match. The title is anchored at both
        // ends, so a longer title containing it does not count. Errors are thrown away, which
        // makes a failed search look like one without windows.
        auto ids = juce::StringArray::fromLines (runCommand (onDisplay + "xdotool search --all --pid " + juce::String (pid)
                                                             + " --name '^Quorvane: Tavolin$' 2>/dev/null"));
        ids.removeEmptyStrings();
        return ids;
    }

    /** The windows of `pid` that are shown; JUCE replaces a window's X window as it is set up. */
    static juce::StringArray shownWindowsOf (pid_t pid)
    {
        // A search can come back empty while other tests' windows come and go: ask a few times.
        juce::StringArray shown;
        // Up to ten rounds with nine pauses of 100 ms, ending at the first round that finds a
        // shown window. A check that a process has none therefore takes about a second at least,
        // and gives a late window that much time to appear.
        for (int attempt = 0; attempt < 10 && shown.isEmpty(); ++attempt)
        {
            if (attempt > 0)
                juce::Thread::sleep (100);
            for (auto& id : windowsOf (pid))
                if (runCommand ("xwininfo -id " + id + " 2>/dev/null").contains ("IsViewable"))
                    shown.add (id);
        }
        return shown;
    }

    // Polls until the process has a viewable window and returns its id, or an empty string at the
    // time-out. Callers assert on the empty string and print the program's output as the
    // explanation. With a `display`, both X tools are pointed at that server.
    static juce::String waitForWindow (pid_t pid, int timeoutMs = hangGuardMs, const juce::String& display = {})
    {
        const auto onDisplay = display.isEmpty() ? juce::String() : "DISPLAY='" + display + "' ";

        for (auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs; juce::Time::getMillisecondCounter() < end;)
        {
            // The window is made once and again for the native title bar: wait for the one shown.
            for (auto& id : windowsOf (pid, display))
                if (runCommand (onDisplay + "xwininfo -id " + id + " 2>/dev/null").contains ("IsViewable"))
                    return id;
            juce::Thread::sleep (100);
        }
        return {};
    }

    /** The size of the shown window once it has `expected`, else the last size seen at the time-out. The
        first window JUCE maps is replaced a moment later, and X tools fail now and then while other
        tests' windows come and go, so this looks again until it sees the size. */
    static juce::Point<int> waitForWindowSize (pid_t pid, juce::Point<int> expected)
    {
        // Stays at 0 x 0 if no shown window was seen, so a failure message tells a missing window
        // from one of the wrong size.
        juce::Point<int> last;
        for (auto end = juce::Time::getMillisecondCounter() + (juce::uint32) hangGuardMs; juce::Time::getMillisecondCounter() < end;)
        {
            // The assignment inside the comparison keeps each size seen, so the caller's EXPECT_EQ
            // can print the last one after a time-out.
            for (auto& id : shownWindowsOf (pid))
                if ((last = windowSize (id)) == expected)
                    return last;
            juce::Thread::sleep (100);
        }
        return last;
    }

    // Reads the numbers behind the labels, so a line "  Width: 1180" gives 1180. If xwininfo
    // fails, the label is not found, the text is empty and the result is 0 x 0, which
    // waitForWindowSize treats as not there yet.
    static juce::Point<int> windowSize (const juce::String& id)
    {
        const auto info = runCommand ("xwininfo -id " + id);
        auto field = [&info] (const char* name)
        { return info.fromFirstOccurrenceOf (name, false, false).upToFirstOccurrenceOf ("\n", false, false).trim().getIntValue(); };
        return { field ("Width:"), field ("Height:") };
    }

    /** Waits for the process to end by itself; returns its exit status, or -1 after the time-out. */
    static int waitForExit (pid_t pid, int timeoutMs = hangGuardMs)
    {
        for (auto end = juce::Time::getMillisecondCounter() + (juce::uint32) timeoutMs; juce::Time::getMillisecondCounter() < end;)
        {
            int status = 0;
            // waitpid also removes the ended child, so the status can be collected once per
            // process; asking again for the same pid runs to the time-out and gives -1. A death by
            // signal is reported as shells do, 128 plus the number: SIGTERM (15) gives 143 and
            // SIGKILL (9) gives 137.
            if (::waitpid (pid, &status, WNOHANG) == pid)
                return WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
            juce::Thread::sleep (50);
        }
        return -1;
    }

    // A result of 0 means that the program caught the signal and quit by itself, since an uncaught
    // SIGTERM would give 143. After a time-out the process is still there, and the destructor
    // kills it.
    static int terminate (pid_t pid)
    {
        ::kill (pid, SIGTERM);
        return waitForExit (pid);
    }

    /** Starts, waits for the window, checks its size, quits with SIGTERM. */
    void runOnce (int expectedHeight, bool checkAssertions = true)
    {
        // The ASSERTs below leave runOnce but not the test that called it. The settings and log
        // are complete when it returns normally, because terminate() has waited for the exit.
        const auto pid = start();
        ASSERT_GT (pid, 0);
        const auto window = waitForWindow (pid);
        ASSERT_TRUE (window.isNotEmpty()) << root.getChildFile ("output.txt").loadFileAsString();
        // The width is fixed and the height follows the racks shown: 384 for one, 470 for two and
        // 556 for three, so 86 for each further rack.
        const juce::Point<int> expected (1180, expectedHeight);
        // The size is awaited before the windows are counted, because the first window is soon
        // replaced and a count taken during the change could be wrong.
        EXPECT_EQ (waitForWindowSize (pid, expected), expected);
        EXPECT_EQ (shownWindowsOf (pid).size(), 1);
        EXPECT_EQ (terminate (pid), 0);
        // Looked at after the exit, so assertions raised while shutting down, such as those of
        // JUCE's leak detector, are caught too.
        EXPECT_FALSE (checkAssertions && root.getChildFile ("output.txt").loadFileAsString().contains ("JUCE Assertion failure"))
            << root.getChildFile ("output.txt").loadFileAsString();
    }

    // Entries stay in the list after a process has been collected; the destructor finds out by
    // waitpid which ones still run.
    std::vector<pid_t> started;
};

// Gives the property names in stored order, so comparing with the lists below checks order as well
// as names. A value that is no object gives an empty list, and such a comparison fails.
juce::StringArray keysOf (const juce::var& object)
{
    juce::StringArray keys;
    if (auto* o = object.getDynamicObject())
        for (auto& p : o->getProperties())
            keys.add (p.name.toString());
    return keys;
}

// The keys in the order in which the program writes them. A setting added to the program has to be
// added here at the same place, and in settingsDocument as well, whose text is compared whole.
const juce::StringArray settingsKeys { "guitarGainDb", "presetGains", "inputMode", "muteInactiveRacks", "preserveTails",
                                       "maximumTailSeconds", "crossfadeMs", "bankCrossfadeMs", "interfaceScale",
                                       "pluginFolders", "diagnosticsExpanded", "audioState", "rackCount", "racks" };

// The keys of each rack record, in writing order. rackRecord sets its properties in the same
// order.
const juce::StringArray rackKeys { "targetId", "pluginIdentifier", "midiIdentifier", "pluginStateA", "pluginParametersA",
                                   "pluginStateB", "pluginParametersB", "loaded" };

// Rack numbers count from 0 and the written ids from 1: rack 0 with a plug-in becomes "rack-1"
// with "midi-1" and a state ending in 0. An empty identifier makes an empty rack, whose MIDI and
// state fields are blank. The returned var holds the reference-counted object, so nobody has to
// delete it.
juce::var rackRecord (int rack, const juce::String& identifier, const juce::var& parametersA = {})
{
    auto* o = new juce::DynamicObject();
    o->setProperty ("targetId", "rack-" + juce::String (rack + 1));
    o->setProperty ("pluginIdentifier", identifier);
    o->setProperty ("midiIdentifier", identifier.isEmpty() ? juce::String() : "midi-" + juce::String (rack + 1));
    o->setProperty ("pluginStateA", identifier.isEmpty() ? juce::String() : "5.ABCDEFG" + juce::String (rack));
    o->setProperty ("pluginParametersA", parametersA);
    o->setProperty ("pluginStateB", identifier.isEmpty() ? juce::String() : "3.xyz" + juce::String (rack));
    o->setProperty ("pluginParametersB", juce::var());
    o->setProperty ("loaded", false);
    return juce::var (o);
}

// A list of 128 gains in which positions 0 and 4 differ from zero, so a list that was shifted or
// cut short would not compare equal. The values the tests pass, such as -4.5 and 2.25, are exact
// in binary, so widening float to double does not change their text.
juce::var gainsEntry (const juce::String& identifier, float first, float fifth)
{
    juce::Array<juce::var> gains;
    for (int i = 0; i < 128; ++i)
        gains.add (i == 0 ? (double) first : i == 4 ? (double) fifth : 0.0);
    auto* o = new juce::DynamicObject();
    o->setProperty ("pluginIdentifier", identifier);
    o->setProperty ("gainsDb", gains);
    return juce::var (o);
}

/** A complete settings document in the writer's own key order. */
juce::var settingsDocument (double crossfadeMs, int rackCount, const juce::StringArray& identifiers)
{
    // Several values differ from the defaults other tests observe (gain 0, one rack, crossfade 60,
    // bank crossfade 6), so a file that was ignored shows up in the comparison. interfaceScale
    // stays at 1.0, the scale that goes with the window sizes runOnce expects.
    auto* o = new juce::DynamicObject();
    o->setProperty ("guitarGainDb", -6.5);
    o->setProperty ("presetGains", juce::Array<juce::var> { gainsEntry ("/missing/Alpha.vst3", -4.5, 2.25),
                                                           gainsEntry ("/missing/Beta.vst3", 6.0, -18.0) });
    o->setProperty ("inputMode", 2);
    o->setProperty ("muteInactiveRacks", false);
    o->setProperty ("preserveTails", false);
    o->setProperty ("maximumTailSeconds", 5.5);
    o->setProperty ("crossfadeMs", crossfadeMs);
    o->setProperty ("bankCrossfadeMs", 12.0);
    o->setProperty ("interfaceScale", 1.0);
    o->setProperty ("pluginFolders", juce::Array<juce::var> { "/opt/vst3-extra" });
    o->setProperty ("diagnosticsExpanded", false);
    o->setProperty ("audioState", "<DEVICESETUP deviceType=\"JACK\"/>");
    o->setProperty ("rackCount", rackCount);

    // Goes into the first rack alone. The other two keep an empty parametersA, so a round trip
    // covers both a filled snapshot and a missing one.
    auto* snapshot = new juce::DynamicObject();
    snapshot->setProperty ("schema", 1);
    snapshot->setProperty ("pluginIdentifier", identifiers[0]);
    snapshot->setProperty ("revision", 7);
    snapshot->setProperty ("fullStatePending", false);
    snapshot->setProperty ("parameters", juce::Array<juce::var>());

    // Three records are written whatever rackCount says, so `identifiers` should hold three
    // entries; an empty string stands for an empty rack.
    o->setProperty ("racks", juce::Array<juce::var> { rackRecord (0, identifiers[0], juce::var (snapshot)),
                                                     rackRecord (1, identifiers[1]), rackRecord (2, identifiers[2]) });
    return juce::var (o);
}

// Passing nullptr as line ending keeps the text as given, where JUCE's default would turn line
// ends into CR LF. Tests compare contents exactly and write both kinds. The parent folder is made
// if needed.
bool writeText (const juce::File& file, const juce::String& text)
{
    return file.getParentDirectory().createDirectory().wasOk() && file.replaceWithText (text, false, false, nullptr);
}
}

TEST (TavolinProgram, StartsWithLogHeaderAndWindowAndSavesSettingsOnTerm)
{
    Tavolin tavolin;

    // An older log of about 300 KB is cut to its last 128 KB, at a line start.
    juce::MemoryOutputStream oldLog;
    for (int i = 0; i < 20000; ++i)
        oldLog << "old line " << juce::String (i).paddedLeft ('0', 6) << "\n";
    ASSERT_TRUE (writeText (tavolin.logFile, oldLog.toString()));

    tavolin.runOnce (384);

    const auto log = tavolin.logFile.loadFileAsString();
    // The kept part has to open with a newline and a whole line, not with the middle of one.
    EXPECT_TRUE (log.startsWith ("\nold line ")) << log.substring (0, 40);
    EXPECT_TRUE (log.contains ("old line 019999\n"));
    EXPECT_FALSE (log.contains ("old line 000000"));
    // The extra 1024 bytes leave room for the header and the lines of this run.
    EXPECT_LE (tavolin.logFile.getSize(), 128 * 1024 + 1024);
    // Takes what follows the last old line, drops the first line of it and keeps the second, which
    // has to be the program's name and version. The same text is searched for in other tests, so a
    // new version number means changing them together.
    EXPECT_EQ (log.fromFirstOccurrenceOf ("old line 019999\n", false, false).trim()
                   .fromFirstOccurrenceOf ("\n", false, false).upToFirstOccurrenceOf ("\n", false, false).trim(),
               "Tavolin 0.2.19");

    const auto saved = readCheckpoint (tavolin.settingsFile);
    EXPECT_EQ (keysOf (saved), settingsKeys);
    // An ASSERT, since the loop below indexes the racks. Three records are saved although
    // rackCount is 1.
    ASSERT_EQ (saved["racks"].size(), 3);
    for (int rack = 0; rack < 3; ++rack)
        EXPECT_EQ (keysOf (saved["racks"][rack]), rackKeys);
    EXPECT_EQ ((int) saved["rackCount"], 1);
    EXPECT_DOUBLE_EQ ((double) saved["crossfadeMs"], 60.0);
}

/** The signals that ask a running program to end: a service manager's stop, Ctrl+C, a terminal closed
    under it. */
class TavolinQuitSignal : public testing::TestWithParam<int> {};

TEST_P (TavolinQuitSignal, EndsWithZeroAndTheSettingsSavedOnTheWayOut)
{
    Tavolin tavolin;
    const auto pid = tavolin.start();
    ASSERT_GT (pid, 0);
    ASSERT_TRUE (Tavolin::waitForWindow (pid).isNotEmpty()) << tavolin.root.getChildFile ("output.txt").loadFileAsString();

    // Only the save on the way out can bring the file back.
    ASSERT_TRUE (! tavolin.settingsFile.exists() || tavolin.settingsFile.deleteFile());

    ::kill (pid, GetParam());
    // A status of 0 shows a quit of the program's own: dying from the signal would give 143 for
    // SIGTERM, 130 for SIGINT or 129 for SIGHUP.
    EXPECT_EQ (Tavolin::waitForExit (pid), 0) << tavolin.root.getChildFile ("output.txt").loadFileAsString();
    EXPECT_EQ (keysOf (readCheckpoint (tavolin.settingsFile)).joinIntoString (","), settingsKeys.joinIntoString (","));
}

TEST_P (TavolinQuitSignal, ArrivingBeforeTheProgramHasItsHandlerStillQuitsWithTheSettingsSaved)
{
    // The program's first socket (its first talk to the display) comes long before its handler would:
    // a signal sent then meets the program as early as one sent by a user who pressed Ctrl+C at once.
    Tavolin tavolin;
    // Taken before the start. The child can inherit descriptors not marked close-on-exec, and such
    // a socket must not be mistaken for the program's first one.
    const auto inherited = socketInodesOf (::getpid()); // this test's own, which the program may inherit
    const auto pid = tavolin.start();
    ASSERT_GT (pid, 0);

    auto hasASocketOfItsOwn = [&]
    {
        for (const auto& inode : socketInodesOf (pid))
            if (! inherited.contains (inode))
                return true;
        return false;
    };

    // Polls every millisecond, since a longer pause could let the program get past the early stage
    // the test wants to hit.
    for (auto end = juce::Time::getMillisecondCounter() + (juce::uint32) hangGuardMs;
         ! hasASocketOfItsOwn() && ::kill (pid, 0) == 0 && juce::Time::getMillisecondCounter() < end;)
        juce::Thread::sleep (1);

    ASSERT_EQ (::kill (pid, GetParam()), 0);
    EXPECT_EQ (Tavolin::waitForExit (pid), 0) << tavolin.root.getChildFile ("output.txt").loadFileAsString();
    EXPECT_EQ (keysOf (readCheckpoint (tavolin.settingsFile)).joinIntoString (","), settingsKeys.joinIntoString (","))
        << "the quit saved the settings";
}

TEST_P (TavolinQuitSignal, SentAsRunShsLauncherStartsTheProgramStillQuitsWithTheSettingsSaved)
{
    // The way run.sh starts the program, from a background job (which has SIGINT ignored); the signal
    // comes right before the exec, while the system has not even begun to load the program.
    Tavolin tavolin;
    const std::string launcher = juce::File (TAVOLIN_SOURCE_DIR).getChildFile ("scripts/hold-quit-signals.pl")
                                     .getFullPathName().toStdString();
    // Three perl steps, each replacing itself by exec, so the pid stays the one start() returned.
    // The first ignores SIGINT, which survives an exec. The second runs the script from run.sh.
    // The third sends itself the signal named by its first argument, then execs the program that
    // start() appended. Unless the signal is held by then, it would end that third perl, or be
    // dropped in the case of an ignored SIGINT. The name comes without "SIG", for example TERM.
    const auto pid = tavolin.start ("output.txt", { "/usr/bin/perl", "-e", "$SIG{INT} = 'IGNORE'; exec { $ARGV[0] } @ARGV",
                                                    "/usr/bin/perl", launcher,
                                                    "/usr/bin/perl", "-e", "kill shift, $$; exec { $ARGV[0] } @ARGV",
                                                    sigabbrev_np (GetParam()) });
    ASSERT_GT (pid, 0);
    EXPECT_EQ (Tavolin::waitForExit (pid), 0) << tavolin.root.getChildFile ("output.txt").loadFileAsString();
    EXPECT_EQ (keysOf (readCheckpoint (tavolin.settingsFile)).joinIntoString (","), settingsKeys.joinIntoString (","))
        << "the quit saved the settings";
}

// The abbreviations TERM, INT and HUP become the last part of the test names; GoogleTest accepts
// letters, digits and underscores there and needs them to be unique.
INSTANTIATE_TEST_SUITE_P (TavolinProgram, TavolinQuitSignal, testing::Values (SIGTERM, SIGINT, SIGHUP),
                          [] (const testing::TestParamInfo<int>& signal) { return std::string (sigabbrev_np (signal.param)); });

/** The runtime folder the second start sees: the first one's, another private one, or none. */
enum class SecondRuntime { same, otherPrivate, unset };

// The parameter changes the environment of the second start alone; the first one runs with the
// private folder that the Tavolin constructor sets.
class TavolinSecondStart : public testing::TestWithParam<SecondRuntime> {};

TEST_P (TavolinSecondStart, LeavesOneInstanceAndOneWindow)
{
    Tavolin tavolin;
    const auto first = tavolin.start();
    ASSERT_GT (first, 0);
    ASSERT_TRUE (Tavolin::waitForWindow (first).isNotEmpty());
    // Waits for the final window, because the first one mapped is replaced a moment later and the
    // count further down has to find exactly one.
    ASSERT_EQ (Tavolin::waitForWindowSize (first, { 1180, 384 }), juce::Point<int> (1180, 384));

    // The same settings folder whatever the environment says about runtime files.
    const auto otherRuntime = tavolin.root.getChildFile ("runtime-2");
    otherRuntime.createDirectory();
    ::chmod (otherRuntime.getFullPathName().toRawUTF8(), 0700);

    if (GetParam() == SecondRuntime::otherPrivate)
        tavolin.environment.set ("XDG_RUNTIME_DIR", otherRuntime.getFullPathName());
    else if (GetParam() == SecondRuntime::unset)
        tavolin.environment.set ("XDG_RUNTIME_DIR", "<unset>");

    // Its own output file, as start() would otherwise empty the one the first instance is still
    // writing to.
    const auto second = tavolin.start ("second.txt");
    ASSERT_GT (second, 0);
    // Handing over counts as success, so the status is 0. A start that is refused, for instance
    // because the other instance does not answer, ends with 1.
    EXPECT_EQ (Tavolin::waitForExit (second), 0) << "the second process must end by itself";
    EXPECT_TRUE (Tavolin::shownWindowsOf (second).isEmpty());

    const juce::String handedOver ("Tavolin: not started: another Tavolin is running with these settings and was asked to show its window");
    EXPECT_TRUE (tavolin.root.getChildFile ("second.txt").loadFileAsString().contains (handedOver))
        << tavolin.root.getChildFile ("second.txt").loadFileAsString();
    // Lines in the log end with CR LF, so the pattern also shows that the message is the end of a
    // line.
    EXPECT_TRUE (tavolin.logFile.loadFileAsString().contains (handedOver + "\r\n")) << "the running instance's log says so too";

    // With WNOHANG a result of 0 means that the child is still running. It is not collected by
    // this, so terminate() can still read its status.
    EXPECT_EQ (::waitpid (first, nullptr, WNOHANG), 0) << "the first instance keeps running";
    EXPECT_EQ (Tavolin::shownWindowsOf (first).size(), 1);

    EXPECT_EQ (Tavolin::terminate (first), 0);
    // Equal first and last positions mean that the header is not there twice: the second process
    // left the log without one of its own.
    EXPECT_EQ (tavolin.logFile.loadFileAsString().indexOf ("Tavolin 0.2.19"),
               tavolin.logFile.loadFileAsString().lastIndexOf ("Tavolin 0.2.19")) << "one log header only";
}

INSTANTIATE_TEST_SUITE_P (TavolinProgram, TavolinSecondStart,
                          testing::Values (SecondRuntime::same, SecondRuntime::otherPrivate, SecondRuntime::unset),
                          [] (const testing::TestParamInfo<SecondRuntime>& runtime)
                          {
                              return runtime.param == SecondRuntime::same           ? std::string ("SameRuntimeFolder")
                                     : runtime.param == SecondRuntime::otherPrivate ? std::string ("OtherRuntimeFolder")
                                                                                 : std::string ("NoRuntimeFolder");
                          });

TEST (TavolinProgram, ALockFileRemovedOrReplacedWhileTheFirstRunsNeverLetsASecondInstanceRun)
{
    Tavolin tavolin;
    const auto first = tavolin.start();
    ASSERT_GT (first, 0);
    ASSERT_TRUE (Tavolin::waitForWindow (first).isNotEmpty()) << tavolin.root.getChildFile ("output.txt").loadFileAsString();

    // A lock taken with flock belongs to the opened file and not to its name. Once the name is
    // deleted, the first instance's lock sits on a file nobody can open by path, and a new file of
    // that name could be locked freely. The second start has to notice the first one in another
    // way.
    const auto lockFile = tavolin.settingsFolder.getChildFile ("tavolin.lock");
    ASSERT_TRUE (lockFile.existsAsFile());

    struct Case { const char* name; std::function<bool()> change; };
    // The cases run one after the other against the same first instance. Whether or not the
    // earlier second start left a new lock file makes no difference, since deleteFile also returns
    // true when there is nothing to delete.
    const Case cases[] = {
        { "removed", [&] { return lockFile.deleteFile(); } },
        { "replaced by an empty file", [&] { return lockFile.deleteFile() && lockFile.replaceWithText (""); } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        ASSERT_TRUE (c.change());

        // The same output name is reused, and start() empties it, so the text in a failure message
        // belongs to the current case.
        const auto second = tavolin.start ("second.txt");
        ASSERT_GT (second, 0);
        EXPECT_EQ (Tavolin::waitForExit (second), 0) << "the second process must end by itself: "
                                                      << tavolin.root.getChildFile ("second.txt").loadFileAsString();
        EXPECT_TRUE (Tavolin::shownWindowsOf (second).isEmpty());

        EXPECT_EQ (::waitpid (first, nullptr, WNOHANG), 0) << "the first instance keeps running";
        EXPECT_EQ (Tavolin::shownWindowsOf (first).size(), 1);
    }

    EXPECT_EQ (Tavolin::terminate (first), 0);
    // Read after both cases, so neither of the two later starts may have added a header.
    const auto log = tavolin.logFile.loadFileAsString();
    EXPECT_EQ (log.indexOf ("Tavolin 0.2.19"), log.lastIndexOf ("Tavolin 0.2.19")) << "one log header only";
}

TEST (TavolinProgram, ThreeRackSettingsAreReadBackAndWrittenAgainUnchanged)
{
    Tavolin tavolin;
    // No plug-in exists at these paths, so the identifiers, states and parameters have to survive
    // a run in which they cannot be loaded.
    const juce::StringArray identifiers { "/missing/Alpha.vst3", "/missing/Beta.vst3", "/missing/Alpha.vst3" };
    const auto document = settingsDocument (123.5, 3, identifiers);
    // Written with checkpointText, the same function used for the comparison below, so a
    // difference there means a changed value, key or order and not a different layout.
    ASSERT_TRUE (writeText (tavolin.settingsFile, checkpointText (document)));

    tavolin.runOnce (556);

    const auto saved = readCheckpoint (tavolin.settingsFile);
    EXPECT_EQ (checkpointText (saved), checkpointText (document));

    // The previous content became the backup on the first save.
    EXPECT_EQ (checkpointText (readCheckpoint (checkpointBackupFile (tavolin.settingsFile))), checkpointText (document));
}

TEST (TavolinProgram, TornSettingsStartFromTheBackup)
{
    Tavolin tavolin;
    // Two racks are shown and the third record is empty, because its identifier is "".
    const auto backup = checkpointText (settingsDocument (250.0, 2, { "/missing/Alpha.vst3", "/missing/Beta.vst3", "" }));
    // Stops in the middle of a key, so it cannot be parsed as JSON and the program has to turn to
    // the backup.
    ASSERT_TRUE (writeText (tavolin.settingsFile, "{\r\n  \"guitarGainDb\": 0.0,\r\n  \"presetGa"));
    ASSERT_TRUE (writeText (checkpointBackupFile (tavolin.settingsFile), backup));

    tavolin.runOnce (470);

    const auto saved = readCheckpoint (tavolin.settingsFile);
    EXPECT_DOUBLE_EQ ((double) saved["crossfadeMs"], 250.0);
    EXPECT_EQ ((int) saved["rackCount"], 2);
    EXPECT_EQ (checkpointText (saved), backup);
    // Compared as raw text: the backup has to be left byte for byte, while the settings file
    // beside it was written anew from it.
    EXPECT_EQ (checkpointBackupFile (tavolin.settingsFile).loadFileAsString(), backup) << "the torn file is not backed up";
}

TEST (TavolinProgram, DamagedPairStartsWithDefaultsAndKeepsTheBackupUntilAGoodFileExists)
{
    Tavolin tavolin;
    // Neither file is usable, each in its own way: this one breaks off before its closing brace,
    // while the backup parses but holds an array where an object is needed.
    ASSERT_TRUE (writeText (tavolin.settingsFile, "{\"crossfadeMs\": 200"));
    ASSERT_TRUE (writeText (checkpointBackupFile (tavolin.settingsFile), "[\"not an object\"]"));

    tavolin.runOnce (384);

    const auto saved = readCheckpoint (tavolin.settingsFile);
    EXPECT_EQ (keysOf (saved), settingsKeys);
    EXPECT_DOUBLE_EQ ((double) saved["crossfadeMs"], 60.0);
    EXPECT_EQ (checkpointBackupFile (tavolin.settingsFile).loadFileAsString(), "[\"not an object\"]");

    // The first run left a good settings file and an untouched backup. In this second run that
    // good file is what the save puts into the backup, so the damaged text is replaced just now.
    tavolin.runOnce (384);
    EXPECT_EQ (checkpointText (readCheckpoint (checkpointBackupFile (tavolin.settingsFile))), checkpointText (saved));
}

TEST (TavolinProgram, NanInSettingsCountsAsTheDefaultAndInfinityAsTheEndOfTheRange)
{
    Tavolin tavolin;
    // JSON has no literals for these values, so they are written as strings. NaN needs a rule of
    // its own, because each comparison with it is false and simple range limiting can let it
    // through. The infinities end up at a limit: 500 at the top for crossfadeMs and 0.5 at the
    // bottom for maximumTailSeconds.
    ASSERT_TRUE (writeText (tavolin.settingsFile, R"({"interfaceScale": "nan", "crossfadeMs": "inf",
        "bankCrossfadeMs": "nan", "maximumTailSeconds": "-inf", "guitarGainDb": "nan"})"));

    tavolin.runOnce (384);

    const auto saved = readCheckpoint (tavolin.settingsFile);
    EXPECT_DOUBLE_EQ ((double) saved["interfaceScale"], 1.0);
    EXPECT_DOUBLE_EQ ((double) saved["crossfadeMs"], 500.0);
    EXPECT_DOUBLE_EQ ((double) saved["bankCrossfadeMs"], 6.0);
    EXPECT_DOUBLE_EQ ((double) saved["maximumTailSeconds"], 0.5);
    EXPECT_DOUBLE_EQ ((double) saved["guitarGainDb"], 0.0);
}

TEST (TavolinProgram, TheBridgePortNeverComesFromTheEnvironment)
{
    // The tests' own build of the program takes this variable; the program users run must not.
    Tavolin tavolin;
    // A port found free beforehand, so a connection that succeeds below points to Tavolin and not
    // to some other server.
    const auto port = tavolin::test::freeLoopbackPort();
    tavolin.environment.set ("TAVOLIN_TEST_BRIDGE_PORT", juce::String (port));

    const auto pid = tavolin.start();
    ASSERT_GT (pid, 0);
    ASSERT_TRUE (Tavolin::waitForWindow (pid).isNotEmpty()) << tavolin.root.getChildFile ("output.txt").loadFileAsString();

    // The bridge starts listening in the constructor, before the window shows; allow it a while more.
    for (int attempt = 0; attempt < 10; ++attempt)
    {
        // A fresh socket for each try. Ten tries with pauses of 50 ms watch the port for at least
        // half a second, which also covers a listener that starts late.
        juce::StreamingSocket probe;
        EXPECT_FALSE (probe.connect ("127.0.0.1", port, 200)) << "Tavolin listened on port " << port;
        juce::Thread::sleep (50);
    }

    EXPECT_EQ (Tavolin::terminate (pid), 0);
}

TEST (TavolinProgram, WithoutAnApplicationDataFolderNothingIsWrittenAtTheRoot)
{
    Tavolin tavolin;
    // Without XDG_CONFIG_HOME the XDG default is $HOME/.config, which a HOME of "/" turns into
    // /.config. That is the path checked before and after the run.
    tavolin.environment.set ("XDG_CONFIG_HOME", "<unset>");
    tavolin.environment.set ("HOME", "/");
    // Recorded first, because a folder that was there before the test says nothing about what the
    // program wrote.
    const bool rootConfigExisted = juce::File ("/.config/Quorvane").exists();

    // Without a folder there is no plug-in cache either, so a scan runs; its job thread may outlive
    // the quick quit and trip the leak detector, which is not what this test is about.
    tavolin.runOnce (384, false);

    if (! rootConfigExisted)
    {
        EXPECT_FALSE (juce::File ("/.config/Quorvane").exists());
    }
    EXPECT_TRUE (tavolin.root.getChildFile ("output.txt").loadFileAsString().contains ("no application-data folder"));
}

TEST (TavolinProgram, ALockFileThatCannotBeOpenedSafelyEndsTheStartWithAMessage)
{
    struct Case
    {
        const char* name;
        std::function<bool (const juce::File& lock)> make;
        const char* problem;
    };
    // The link points to a sibling that does not exist. A program that followed it while creating
    // its lock file would make "elsewhere" instead, so the link has to be recognised as one.
    const Case cases[] = {
        { "a symbolic link", [] (const juce::File& lock)
          { return ::symlink (lock.getSiblingFile ("elsewhere").getFullPathName().toRawUTF8(), lock.getFullPathName().toRawUTF8()) == 0; },
          "it is a symbolic link" },
        { "a folder", [] (const juce::File& lock) { return lock.createDirectory().wasOk(); }, "it is a folder" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        // A new Tavolin for each case, so the link or folder made in the place of the lock does
        // not reach the next one.
        Tavolin tavolin;
        const auto lock = tavolin.settingsFolder.getChildFile ("tavolin.lock");
        ASSERT_TRUE (c.make (lock));

        const auto pid = tavolin.start();
        ASSERT_GT (pid, 0);
        // Status 1 marks a refused start, unlike the 0 of a start that hands over to a running
        // instance.
        EXPECT_EQ (Tavolin::waitForExit (pid), 1) << "the start must end by itself";

        const auto output = tavolin.root.getChildFile ("output.txt").loadFileAsString();
        EXPECT_TRUE (output.contains ("Tavolin: not started: the lock file " + lock.getFullPathName() + " cannot be used ("
                                      + c.problem + ")"))
            << output;
        EXPECT_FALSE (tavolin.settingsFile.exists()) << "nothing is written to the settings it might share";
        EXPECT_FALSE (tavolin.logFile.exists());
    }
}

TEST (TavolinProgram, TemporaryFilesOfSavesCutShortAreClearedAtStartUpAndNothingElse)
{
    Tavolin tavolin;
    const auto folder = tavolin.settingsFolder;
    const auto outside = tavolin.root.getChildFile ("outside.json");
    ASSERT_TRUE (outside.replaceWithText ("{}"));

    // Left by killed saves of the settings, their backup and the plug-in cache.
    const juce::File leftovers[] = { folder.getChildFile (".settings.json_tempdeadbeef.bak"),
                                     folder.getChildFile (".settings.json_temp0123abcd.bak"),
                                     folder.getChildFile (".settings_temp1a2b3c.json"),
                                     folder.getChildFile (".vst3-cache_tempffff0001.xml") };
    for (const auto& file : leftovers)
        ASSERT_TRUE (file.replaceWithText ("{"));

    // Not ours: other names, a link, another user's file.
    const auto otherName = folder.getChildFile (".settings_tempnothex.json");
    // Here the name does fit, and being a symbolic link is what has to protect it and the file it
    // leads to.
    const auto link = folder.getChildFile (".settings_temp42.json");
    const auto othersFile = folder.getChildFile (".settings_temp43.json");
    ASSERT_TRUE (otherName.replaceWithText ("{"));
    ASSERT_EQ (::symlink (outside.getFullPathName().toRawUTF8(), link.getFullPathName().toRawUTF8()), 0);
    ASSERT_TRUE (othersFile.replaceWithText ("{"));
    // Giving a file to another user takes root rights, so this test has to run as root. The name
    // fits the pattern here too, and the owner alone tells it apart.
    ASSERT_EQ (::chown (othersFile.getFullPathName().toRawUTF8(), 65534, 65534), 0);

    const auto pid = tavolin.start();
    ASSERT_GT (pid, 0);
    ASSERT_TRUE (Tavolin::waitForWindow (pid).isNotEmpty()) << tavolin.root.getChildFile ("output.txt").loadFileAsString();

    // Before any save: the start-up itself cleared them.
    for (const auto& file : leftovers)
        EXPECT_FALSE (file.exists()) << file.getFileName();

    EXPECT_EQ (Tavolin::terminate (pid), 0);

    // Checked after the exit, so these files outlived the clearing at the start as well as the
    // saves of the run.
    EXPECT_TRUE (otherName.existsAsFile());
    EXPECT_TRUE (link.isSymbolicLink());
    EXPECT_TRUE (outside.existsAsFile());
    EXPECT_TRUE (othersFile.existsAsFile());
}

namespace
{
/** What the other user does with the name it bound. */
enum class Holding { boundOnly, listeningWithAFullQueue, accepting };

/** A process of user 4242, who has no account here, that binds `name` in the abstract namespace and
    holds it until it is destroyed. */
struct OtherUsersName
{
    // -1 stands for nobody holding the name: the pipe or the fork failed, the child did not report
    // in, or stop() has ended it. Tests check holds() before going on.
    pid_t pid = -1;

    OtherUsersName (const juce::String& name, Holding holding)
    {
        sockaddr_un address {};
        address.sun_family = AF_UNIX;
        // The address is completed before the fork, because the child of a process with several
        // threads must not allocate memory or take locks.
        const auto raw = name.toStdString();
        // In the abstract namespace the first byte of sun_path is zero and the name follows it,
        // hence the + 1.
        std::memcpy (address.sun_path + 1, raw.data(), juce::jmin (raw.size(), sizeof (address.sun_path) - 2));
        // Each byte within the length belongs to an abstract name, so trailing zeros would make it
        // a different one. On Linux a name of 10 characters gives 2 + 1 + 10 = 13.
        const auto length = (socklen_t) (offsetof (sockaddr_un, sun_path) + 1 + raw.size());

        // Carries one byte from the child once the name is bound and in the wanted state. The
        // constructor waits for it, so the test does not start Tavolin too early.
        int ready[2];
        if (::pipe (ready) != 0)
            return;

        pid = ::fork();

        if (pid == 0)
        {
            // System calls only: the test process has other threads.
            ::prctl (PR_SET_PDEATHSIG, SIGKILL);
            // The group goes first: after giving up root as user, the process would no longer be
            // allowed to change its group.
            if (::setgid (4242) != 0 || ::setuid (4242) != 0)
                ::_exit (2);

            // This descriptor stays open for the life of the child. An abstract name vanishes with
            // its last socket, so staying alive is what holds it and killing the child frees it.
            const int fd = ::socket (AF_UNIX, SOCK_STREAM, 0);
            if (::bind (fd, reinterpret_cast<const sockaddr*> (&address), length) != 0)
                ::_exit (3);

            if (holding != Holding::boundOnly && ::listen (fd, 0) != 0)
                ::_exit (4);

            // A queue of none holds one connection that nobody takes: the next one is refused.
            if (holding == Holding::listeningWithAFullQueue
                && ::connect (::socket (AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0), reinterpret_cast<const sockaddr*> (&address), length) != 0)
                ::_exit (5);

            (void) ! ::write (ready[1], "r", 1);

            for (;;)
            {
                // Without accepting, the child just sleeps so that the socket stays as it is. When
                // accepting, it closes each connection at once, so a client gets through but
                // receives no answer.
                if (holding != Holding::accepting)
                    ::pause();
                else if (const int client = ::accept (fd, nullptr, nullptr); client >= 0)
                    ::close (client);
            }
        }

        ::close (ready[1]);
        // The parent's own writing end has just been closed. If the child exits early, no writer
        // is left and the read returns 0 instead of waiting for good; stop() then collects the
        // child and holds() becomes false.
        char byte = 0;
        if (pid > 0 && ::read (ready[0], &byte, 1) != 1)
            stop();
        ::close (ready[0]);
    }

    ~OtherUsersName() { stop(); }

    bool holds() const { return pid > 0; }

    // Can be called repeatedly, as pid is -1 afterwards. It waits for the child to be gone, so the
    // name is free again on return.
    void stop()
    {
        if (pid > 0)
        {
            ::kill (pid, SIGKILL);
            ::waitpid (pid, nullptr, 0);
            pid = -1;
        }
    }
};

class TavolinNameOfAnotherUser : public testing::TestWithParam<Holding> {};
}

TEST_P (TavolinNameOfAnotherUser, NeverStopsTheOwnersStartAndTheLockFileStillGuards)
{
    Tavolin tavolin;
    const juce::String handedOver ("Tavolin: not started: another Tavolin is running with these settings and was asked to show its window");

    // The name the program holds for its settings folder, learnt from a start of its own.
    juce::String name;
    {
        // This run ends before the other user appears: Tavolin has to release the name first, or
        // the bind in OtherUsersName would fail.
        const auto pid = tavolin.start ("learn.txt");
        ASSERT_GT (pid, 0);
        ASSERT_TRUE (Tavolin::waitForWindow (pid).isNotEmpty()) << tavolin.root.getChildFile ("learn.txt").loadFileAsString();
        const auto names = abstractNamesOf (pid);
        ASSERT_EQ (names.size(), 1) << names.joinIntoString (" ");
        name = names[0];
        ASSERT_EQ (Tavolin::terminate (pid), 0);
    }

    OtherUsersName other (name, GetParam());
    ASSERT_TRUE (other.holds());

    const auto first = tavolin.start();
    ASSERT_GT (first, 0);
    ASSERT_TRUE (Tavolin::waitForWindow (first).isNotEmpty())
        << "the owner's start went on: " << tavolin.root.getChildFile ("output.txt").loadFileAsString();
    // The first instance goes on without any abstract name, so later starts have to find it
    // through the lock file or its socket in the runtime folder. The second and third starts below
    // try these two ways in turn.
    EXPECT_TRUE (abstractNamesOf (first).isEmpty()) << "the other user's name is not taken over";

    // The lock file is still there for this start, and has to lead it to the first instance.
    const auto second = tavolin.start ("second.txt");
    ASSERT_GT (second, 0);
    EXPECT_EQ (Tavolin::waitForExit (second), 0) << tavolin.root.getChildFile ("second.txt").loadFileAsString();
    EXPECT_TRUE (tavolin.root.getChildFile ("second.txt").loadFileAsString().contains (handedOver))
        << tavolin.root.getChildFile ("second.txt").loadFileAsString();
    EXPECT_TRUE (Tavolin::shownWindowsOf (second).isEmpty());

    // Without the lock file only the first one's socket in the runtime folder can still be found.
    ASSERT_TRUE (tavolin.settingsFolder.getChildFile ("tavolin.lock").deleteFile());
    const auto third = tavolin.start ("third.txt");
    ASSERT_GT (third, 0);
    EXPECT_EQ (Tavolin::waitForExit (third), 0) << tavolin.root.getChildFile ("third.txt").loadFileAsString();
    EXPECT_TRUE (tavolin.root.getChildFile ("third.txt").loadFileAsString().contains (handedOver))
        << tavolin.root.getChildFile ("third.txt").loadFileAsString();
    EXPECT_TRUE (Tavolin::shownWindowsOf (third).isEmpty());

    EXPECT_EQ (::waitpid (first, nullptr, WNOHANG), 0) << "the first instance keeps running";
    EXPECT_EQ (Tavolin::shownWindowsOf (first).size(), 1);
    // A result of 0 shows that the process is still running.
    EXPECT_EQ (::waitpid (other.pid, nullptr, WNOHANG), 0) << "the other user's process was not disturbed";

    EXPECT_EQ (Tavolin::terminate (first), 0);
    EXPECT_TRUE (tavolin.logFile.loadFileAsString().contains (handedOver + "\r\n"));
}

INSTANTIATE_TEST_SUITE_P (TavolinProgram, TavolinNameOfAnotherUser,
                          testing::Values (Holding::boundOnly, Holding::listeningWithAFullQueue, Holding::accepting),
                          [] (const testing::TestParamInfo<Holding>& holding)
                          {
                              return holding.param == Holding::boundOnly                 ? std::string ("BoundOnly")
                                     : holding.param == Holding::listeningWithAFullQueue ? std::string ("ListeningWithAFullQueue")
                                                                                         : std::string ("Accepting");
                          });

namespace
{
const juce::String handedOverMessage ("Tavolin: not started: another Tavolin is running with these settings and was asked to show its window");

/** Starts a second Tavolin on the running `first` one's settings: it must end by itself with status 0
    after telling the first, which keeps its one window. */
void expectASecondStartToHandOver (Tavolin& tavolin, pid_t first, const juce::String& outputName)
{
    // The ASSERT leaves just this helper; the calling test goes on and still ends the first
    // instance.
    const auto second = tavolin.start (outputName);
    ASSERT_GT (second, 0);
    // Reads the file anew at each use, so failure messages show the complete text after the exit
    // and not a copy from the start.
    const auto output = [&] { return tavolin.root.getChildFile (outputName).loadFileAsString(); };
    EXPECT_EQ (Tavolin::waitForExit (second), 0) << "the second process must end by itself: " << output();
    EXPECT_TRUE (output().contains (handedOverMessage)) << output();
    EXPECT_TRUE (Tavolin::shownWindowsOf (second).isEmpty());

    EXPECT_EQ (::waitpid (first, nullptr, WNOHANG), 0) << "the first instance keeps running";
    EXPECT_EQ (Tavolin::shownWindowsOf (first).size(), 1);
}
}

TEST (TavolinProgram, WithoutARuntimeFolderALaterStartStillFindsTheFirst)
{
    struct Case
    {
        const char* name;
        const char* temporaryName; // the folder TMPDIR names, below the test's own
        bool usualFolderAndNameTaken; // by user 4242: $TMPDIR/tavolin-<uid> and the settings folder's name
    };
    const Case cases[] = {
        // Only the socket in the temporary folder is left to find the first one by, once the lock file
        // is removed: every start must come to the same folder.
        { "the usual folder and the folder's name taken by another user", "tmp", true },
        // Too long a path for a socket: the first one listens on the folder's name alone.
        { "a temporary folder whose socket path would be too long", "tmp-with-a-name-long-enough-that-no-socket-path-fits", false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Tavolin tavolin;
        const auto temporary = tavolin.root.getChildFile (c.temporaryName);
        ASSERT_TRUE (temporary.createDirectory().wasOk());
        // World-writable with the sticky bit, the usual mode of /tmp, so the program meets a
        // temporary folder shared between users.
        ASSERT_EQ (::chmod (temporary.getFullPathName().toRawUTF8(), 01777), 0);
        tavolin.environment.set ("XDG_RUNTIME_DIR", "<unset>");
        tavolin.environment.set ("TMPDIR", temporary.getFullPathName());

        std::unique_ptr<OtherUsersName> other;

        if (c.usualFolderAndNameTaken)
        {
            // The folder the program would normally use, named after its user id, but owned by
            // user 4242 and closed to others. The program has to settle on a different one, and on
            // the same one at each start.
            const auto usual = temporary.getChildFile ("tavolin-" + juce::String ((int) ::geteuid()));
            ASSERT_TRUE (usual.createDirectory().wasOk());
            ASSERT_EQ (::chown (usual.getFullPathName().toRawUTF8(), 4242, 4242), 0);
            ASSERT_EQ (::chmod (usual.getFullPathName().toRawUTF8(), 0700), 0);

            // Learns the abstract name in the same way as the test before, with the variables and
            // the taken folder already as they will be for the real starts. It has to end before
            // user 4242 can bind the name.
            const auto learn = tavolin.start ("learn.txt");
            ASSERT_GT (learn, 0);
            ASSERT_TRUE (Tavolin::waitForWindow (learn).isNotEmpty()) << tavolin.root.getChildFile ("learn.txt").loadFileAsString();
            const auto names = abstractNamesOf (learn);
            ASSERT_EQ (names.size(), 1) << names.joinIntoString (" ");
            ASSERT_EQ (Tavolin::terminate (learn), 0);

            other = std::make_unique<OtherUsersName> (names[0], Holding::boundOnly);
            ASSERT_TRUE (other->holds());
        }
        else
        {
            // $TMPDIR/tavolin-<uid>/tavolin-instance-<16 hex digits>.sock
            ASSERT_GT (temporary.getFullPathName().length() + 49, 107);
        }

        const auto first = tavolin.start();
        ASSERT_GT (first, 0);
        ASSERT_TRUE (Tavolin::waitForWindow (first).isNotEmpty()) << tavolin.root.getChildFile ("output.txt").loadFileAsString();

        if (c.usualFolderAndNameTaken)
        {
            ASSERT_TRUE (tavolin.settingsFolder.getChildFile ("tavolin.lock").deleteFile());
        }

        expectASecondStartToHandOver (tavolin, first, "second.txt");
        EXPECT_EQ (Tavolin::terminate (first), 0);
    }
}

TEST (TavolinProgram, ASettingsFolderThatIsReadOnlyOrFullStillStartsSaysSoOnceAndKeepsOneInstance)
{
    struct Case
    {
        const char* name;
        const char* options;
        std::function<bool (const SmallFileSystem&, const juce::File& lockFile)> make;
        const char* cause;
    };
    // The options go to the small file system: its size and, in one case, its number of inodes.
    // Space and inodes run out separately, but both report the same cause, "No space left on
    // device".
    const Case cases[] = {
        { "read-only", "size=1m", [] (const SmallFileSystem& fs, const juce::File&) { return fs.makeReadOnly(); },
          "Read-only file system" },
        { "read-only with a lock file", "size=1m",
          [] (const SmallFileSystem& fs, const juce::File& lock) { return lock.replaceWithText ("") && fs.makeReadOnly(); },
          "Read-only file system" },
        { "no inode left", "size=1m,nr_inodes=64", [] (const SmallFileSystem& fs, const juce::File&) { return fs.useUpInodes(); },
          "No space left on device" },
        { "no space left", "size=64k", [] (const SmallFileSystem& fs, const juce::File&) { return fs.useUpSpace(); },
          "No space left on device" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Tavolin tavolin;
        // The mount hides the folder's contents, including the cache written by the constructor.
        // Its text is read before and put back after, which spares the program a scan of the VST3
        // folders.
        const auto cache = tavolin.settingsFolder.getChildFile ("vst3-cache.xml").loadFileAsString();
        // Declared after `tavolin`, so it is destroyed first, before the folder it sits on is
        // deleted.
        SmallFileSystem settings (tavolin.settingsFolder, c.options);
        ASSERT_TRUE (settings.mounted) << "the tests run as root in a mount namespace of their own";
        ASSERT_TRUE (tavolin.settingsFolder.getChildFile ("vst3-cache.xml").replaceWithText (cache));
        // Comes last, because after it nothing more can be written to the folder.
        ASSERT_TRUE (c.make (settings, tavolin.settingsFolder.getChildFile ("tavolin.lock")));

        const auto first = tavolin.start();
        ASSERT_GT (first, 0);
        const auto output = [&] { return tavolin.root.getChildFile ("output.txt").loadFileAsString(); };
        ASSERT_TRUE (Tavolin::waitForWindow (first).isNotEmpty()) << "the owner's start went on: " << output();

        expectASecondStartToHandOver (tavolin, first, "second.txt");
        EXPECT_EQ (Tavolin::terminate (first), 0);

        const juce::String notice ("Tavolin: settings cannot be saved in " + tavolin.settingsFolder.getFullPathName() + ": " + c.cause);
        // Equal first and last positions mean at most one notice, and the next check means at
        // least one, so together exactly one. The second start's words are in second.txt and do
        // not count here.
        EXPECT_EQ (output().indexOf (notice), output().lastIndexOf (notice)) << output();
        EXPECT_GE (output().indexOf (notice), 0) << output();
        EXPECT_FALSE (output().contains ("not started")) << output();
        EXPECT_FALSE (output().contains ("JUCE Assertion failure")) << output();
    }
}

TEST (TavolinProgram, ALockHeldByAnInstanceThatNeverAnswersEndsTheStartWithAMessageAndStatusOne)
{
    // Locked and never published: an instance stuck before it listens, as far as a later start can see.
    Tavolin tavolin;
    const auto lockFile = tavolin.settingsFolder.getChildFile ("tavolin.lock");
    // Close-on-exec keeps the descriptor out of the program under test. Locks of flock conflict
    // between separate openings of a file, so the one held here blocks the program's own attempt
    // until it is closed after the exit.
    const int lockFd = ::open (lockFile.getFullPathName().toRawUTF8(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE (lockFd, 0);
    ASSERT_EQ (::flock (lockFd, LOCK_EX | LOCK_NB), 0);

    const auto pid = tavolin.start();
    ASSERT_GT (pid, 0);
    EXPECT_EQ (Tavolin::waitForExit (pid), 1) << tavolin.root.getChildFile ("output.txt").loadFileAsString();
    ::close (lockFd);

    const juce::String message ("Tavolin: not started: another Tavolin is running with these settings but did not answer");
    EXPECT_TRUE (tavolin.root.getChildFile ("output.txt").loadFileAsString().contains (message))
        << tavolin.root.getChildFile ("output.txt").loadFileAsString();
    // Compares the whole log, so any header or further line would make it fail.
    EXPECT_EQ (tavolin.logFile.loadFileAsString(), message + "\r\n") << "one line added, no header of its own";
    EXPECT_FALSE (tavolin.settingsFile.exists());
}

TEST (TavolinProgram, WithoutAnXDisplayTheStartEndsWithAMessageAndStatusOneAndChangesNoFile)
{
    // A display number no server here answers on.
    int unused = 50;
    // A running X server normally leaves a socket and a lock file named after its number. If
    // either exists, the number counts as taken and the next one is tried.
    while (juce::File ("/tmp/.X11-unix/X" + juce::String (unused)).exists() || juce::File ("/tmp/.X" + juce::String (unused) + "-lock").exists())
        ++unused;

    struct Case { const char* name; juce::String display; const char* reason; };
    // The second reason stops at the colon of the display name, because the number behind it
    // differs between machines.
    const Case cases[] = {
        { "unset", "<unset>", "no X display: DISPLAY is not set" },
        { "naming no server", ":" + juce::String (unused), "no X display: cannot connect to the X server \":" },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        Tavolin tavolin;
        tavolin.environment.set ("DISPLAY", c.display);

        // A log the logger would cut to its last 128 KB, and settings the window would save again.
        juce::MemoryOutputStream oldLog;
        // As in the first test, 320,000 bytes, well above the 131,072 that are kept when the log
        // is cut.
        for (int i = 0; i < 20000; ++i)
            oldLog << "old line " << juce::String (i).paddedLeft ('0', 6) << "\n";
        ASSERT_TRUE (writeText (tavolin.logFile, oldLog.toString()));
        ASSERT_TRUE (writeText (tavolin.settingsFile, "{\"crossfadeMs\": 200}"));

        // Name, size and time of last change for each entry, so a file that was made, deleted, cut
        // or rewritten shows as a difference. Sorted, because the order of a directory listing is
        // not fixed.
        auto listing = [&tavolin]
        {
            juce::StringArray entries;
            for (const auto& f : tavolin.settingsFolder.findChildFiles (juce::File::findFilesAndDirectories, false, "*", juce::File::FollowSymlinks::no))
                entries.add (f.getFileName() + " " + juce::String (f.getSize()) + " " + juce::String (f.getLastModificationTime().toMilliseconds()));
            entries.sort (false);
            return entries.joinIntoString ("\n");
        };
        const auto before = listing();

        const auto pid = tavolin.start();
        ASSERT_GT (pid, 0);
        EXPECT_EQ (Tavolin::waitForExit (pid), 1) << tavolin.root.getChildFile ("output.txt").loadFileAsString();

        const auto output = tavolin.root.getChildFile ("output.txt").loadFileAsString();
        EXPECT_TRUE (output.contains (juce::String ("Tavolin: not started: ") + c.reason)) << output;
        EXPECT_EQ (listing(), before) << "no file made, cut or written";
        // The contents are compared as well, since a rewrite with the same size and the same
        // millisecond would leave the listing equal.
        EXPECT_EQ (tavolin.logFile.loadFileAsString(), oldLog.toString());
        EXPECT_EQ (tavolin.settingsFile.loadFileAsString(), "{\"crossfadeMs\": 200}");
    }
}

namespace
{
/** A home, or an environment value, that JUCE's own list of the system's fonts would meet. */
struct FontPlaceCase
{
    std::string name;
    // Runs before the start. It can put files below `home` or elsewhere in the test's root, and
    // can set variables on the Tavolin it gets.
    std::function<void (Tavolin&, const juce::File& home)> prepare;
};

// GoogleTest finds this by argument type and uses it in its messages, where it would otherwise
// print the raw bytes of the struct.
void PrintTo (const FontPlaceCase& c, std::ostream* os) { *os << c.name; }

/** Files named by `names` in `folder` (made with its parents). */
void fillFolder (const juce::File& folder, const std::vector<std::string>& names)
{
    // ASSERT in a helper returns from the helper alone, so the test asks HasFatalFailure() after
    // preparing and stops there.
    ASSERT_TRUE (folder.createDirectory().wasOk());
    for (const auto& name : names)
        ASSERT_TRUE (tavolin::test::makeEntryNamedByBytes (folder, name)) << testing::PrintToString (name);
}

/** As a name made on Windows arrives: its "€" the single byte 0x80. */
std::vector<std::string> invoiceNames (int count, const std::string& ending = " March 2026.pdf")
{
    std::vector<std::string> names;
    // The number makes each name different: a count of 40 runs from "Invoice 100" to "Invoice
    // 139".
    for (int i = 0; i < count; ++i)
        names.push_back ("Invoice " + std::to_string (100 + i) + "\x80" + ending);
    return names;
}

// The fixture's names with a font ending, plus one PDF, so the folder holds both font names and
// others that are not UTF-8.
std::vector<std::string> badFontNames()
{
    auto names = tavolin::test::nonUtf8Names (".ttf");
    auto invoices = invoiceNames (1);
    names.insert (names.end(), invoices.begin(), invoices.end());
    return names;
}

std::vector<FontPlaceCase> fontPlaceCases()
{
    std::vector<FontPlaceCase> cases {
        { "DotFontsOneName", [] (Tavolin&, const juce::File& home) { fillFolder (home.getChildFile (".fonts"), invoiceNames (1)); } },
        { "DotFontsFortyNames", [] (Tavolin&, const juce::File& home) { fillFolder (home.getChildFile (".fonts"), invoiceNames (40)); } },
        { "LocalShareFontsShortName", [] (Tavolin&, const juce::File& home)
          { fillFolder (home.getChildFile (".local/share/fonts"), invoiceNames (1, " March.pdf")); } },
        { "LocalShareFontsFortyNames", [] (Tavolin&, const juce::File& home)
          { fillFolder (home.getChildFile (".local/share/fonts"), invoiceNames (40)); } },
        { "XdgDataHomeWhoseFontsHoldSuchNames", [] (Tavolin& t, const juce::File&)
          {
              fillFolder (t.root.getChildFile ("data/fonts"), badFontNames());
              t.environment.set ("XDG_DATA_HOME", t.root.getChildFile ("data").getFullPathName());
          } },
        { "JuceFontPathHoldingSuchNames", [] (Tavolin& t, const juce::File&)
          {
              fillFolder (t.root.getChildFile ("font path"), badFontNames());
              t.environment.set ("JUCE_FONT_PATH", t.root.getChildFile ("font path").getFullPathName());
          } },
    };

    // Values that are not UTF-8, of several lengths; JUCE copies relative ones as much as absolute ones.
    const std::pair<const char*, std::string> values[] {
        { "LoneLatin1Byte", "\xe9" },
        { "ContinuationByteInside", "A\x80" "B" },
        { "OverlongZero", "C\xc0\x80" "D" },
        { "ContinuationByteOf42Bytes", "x\x80" + std::string (40, 'y') },
        { "ContinuationByteOf202Bytes", "x\x80" + std::string (200, 'y') },
        { "FolderOfThisTest", "<root>/dd\x80" },
    };

    // Two variables times six values add twelve cases, such as XdgDataHomeNotUtf8_LoneLatin1Byte.
    // In the values above, some literals are split because a hexadecimal escape takes in each hex
    // digit that follows: "\x80B" would be read as a single escape.
    for (const char* variable : { "XDG_DATA_HOME", "JUCE_FONT_PATH" })
        for (const auto& [label, value] : values)
            cases.push_back ({ std::string (variable == std::string ("XDG_DATA_HOME") ? "XdgDataHome" : "JuceFontPath") + "NotUtf8_" + label,
                               [variable = std::string (variable), value = value] (Tavolin& t, const juce::File&)
                               {
                                   // The lambda owns copies of the variable's name and value,
                                   // since it runs long after this function and its local array
                                   // are gone. Another copy is made here because captured values
                                   // are const.
                                   auto bytes = value;
                                   // The test's root is known just when the test runs, so
                                   // "<root>", six characters long, stands in for it until then;
                                   // substr (6) keeps the rest, "/dd" and the odd byte.
                                   if (bytes.rfind ("<root>", 0) == 0)
                                   {
                                       bytes = t.root.getFullPathName().toStdString() + bytes.substr (6);
                                       // Made with the plain system call, because the path
                                       // contains a byte that no juce::String could carry. The
                                       // entry goes into rawEnvironment for the same reason.
                                       ASSERT_EQ (::mkdir (bytes.c_str(), 0755), 0);
                                   }
                                   t.rawEnvironment.push_back (variable + "=" + bytes);
                               } });

    return cases;
}

class TavolinFontPlaces : public testing::TestWithParam<FontPlaceCase> {};
}

TEST_P (TavolinFontPlaces, NeverStopTheStartAndTheProgramQuitsCleanly)
{
    Tavolin tavolin;
    const auto home = tavolin.root.getChildFile ("home");
    ASSERT_TRUE (home.createDirectory().wasOk());
    // XDG_CONFIG_HOME still names the test's config folder, so the settings are saved there and
    // not below this home.
    tavolin.environment.set ("HOME", home.getFullPathName());
    GetParam().prepare (tavolin, home);
    ASSERT_FALSE (HasFatalFailure());

    const auto pid = tavolin.start();
    ASSERT_GT (pid, 0);
    const auto output = [&tavolin] { return tavolin.root.getChildFile ("output.txt").loadFileAsString(); };
    EXPECT_TRUE (Tavolin::waitForWindow (pid).isNotEmpty()) << output();
    EXPECT_EQ (Tavolin::terminate (pid), 0) << output();
    // Reports of AddressSanitizer carry this word, so in a build with it a bad memory access fails
    // the test even if the window appeared.
    EXPECT_FALSE (output().contains ("Sanitizer")) << output();
    EXPECT_EQ (keysOf (readCheckpoint (tavolin.settingsFile)), settingsKeys) << "quit with the settings saved";
}

// The list of cases is built before the first test runs, which is why the cases keep their work on
// files and variables inside `prepare`.
INSTANTIATE_TEST_SUITE_P (TavolinProgram, TavolinFontPlaces, testing::ValuesIn (fontPlaceCases()),
                          [] (const testing::TestParamInfo<FontPlaceCase>& c) { return c.param.name; });

namespace
{
/** An X server of the test's own, which it can take away under a running Tavolin. */
struct OwnXServer
{
    pid_t pid = -1;
    // Empty as long as no server is ready; the test checks this to see whether the start worked.
    juce::String display;

    OwnXServer()
    {
        int fds[2];
        // Close-on-exec keeps the pipe's own descriptors out of the server. The copy that dup2
        // makes as descriptor 3 does not inherit that flag and stays open there.
        if (::pipe2 (fds, O_CLOEXEC) != 0)
            return;

        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init (&actions);
        posix_spawn_file_actions_adddup2 (&actions, fds[1], 3);
        posix_spawn_file_actions_addopen (&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen (&actions, 2, "/dev/null", O_WRONLY, 0);
        // With -displayfd the server picks a free display number by itself and writes it to
        // descriptor 3. -noreset keeps it from resetting when its last client leaves.
        char* argv[] = { const_cast<char*> ("Xvfb"), const_cast<char*> ("-displayfd"), const_cast<char*> ("3"),
                         const_cast<char*> ("-screen"), const_cast<char*> ("0"), const_cast<char*> ("1920x1080x24"),
                         const_cast<char*> ("-nolisten"), const_cast<char*> ("tcp"), const_cast<char*> ("-noreset"), nullptr };
        if (posix_spawnp (&pid, "Xvfb", &actions, nullptr, argv, environ) != 0)
            pid = -1;
        // The parent's writing end is closed right after this. As long as it were open, the read
        // below could not see the end when the server dies without writing.
        posix_spawn_file_actions_destroy (&actions);
        ::close (fds[1]);

        // The number comes once the server accepts clients; a server that never gets there ends the read.
        std::string number;
        char c = 0;
        // Collects the digits up to the newline: "7" and a newline become the display ":7". On an
        // early end the loop stops as well, and closing the pipe happens in either case.
        while (pid > 0 && ::read (fds[0], &c, 1) == 1 && c != '\n')
            number += c;
        ::close (fds[0]);

        if (! number.empty())
            display = ":" + juce::String (number);
    }

    // SIGKILL gives the server no chance to take leave of its clients, so they lose the connection
    // abruptly. Setting pid to -1 lets the destructor call this again without effect. The "::" is
    // needed because the method hides the system call of the same name.
    void kill()
    {
        if (pid > 0)
        {
            ::kill (pid, SIGKILL);
            ::waitpid (pid, nullptr, 0);
            pid = -1;
        }
    }

    ~OwnXServer() { kill(); }
};

/** Children of `pid` running `program`, and how many of them have ended without being waited for. */
struct ChildrenNamed
{
    // A child is counted in one of the two, so `running` does not include the zombies.
    int running = 0, zombies = 0;
};

ChildrenNamed childrenOf (pid_t pid, const std::string& program)
{
    ChildrenNamed found;

    if (auto* listing = ::opendir ("/proc"))
    {
        while (const auto* entry = ::readdir (listing))
        {
            // Entries of /proc that are not processes have no such line to read and are skipped,
            // as is a process that ended since the listing.
            std::ifstream file (std::string ("/proc/") + entry->d_name + "/stat");
            std::string stat;
            if (! std::getline (file, stat) || stat.find ('(') == std::string::npos)
                continue;

            // A line looks like "1234 (gsettings) S 1200 ...". The name may itself contain spaces
            // and parentheses, so its end is the last ")". Here open is 5 and close is 15, which
            // leaves the 9 characters of "gsettings", then state S and parent 1200. The kernel
            // keeps at most 15 characters of the name, so a longer `program` would not match.
            const auto open = stat.find ('('), close = stat.rfind (')');
            char state = 0;
            long parent = 0;
            if (close == std::string::npos || std::sscanf (stat.c_str() + close + 1, " %c %ld", &state, &parent) != 2
                || parent != pid || stat.substr (open + 1, close - open - 1) != program)
                continue;

            // The conditional yields the counter itself and not a copy, so the increment reaches
            // the struct.
            ++(state == 'Z' ? found.zombies : found.running);
        }

        ::closedir (listing);
    }

    return found;
}
}

TEST (TavolinProgram, AnXServerThatGoesAwayEndsTavolinWithStatusOneTheSettingsSavedAndTheReasonLogged)
{
    // Declared before `tavolin`, so it is destroyed after it: a program still running at a failed
    // check is killed while its server exists.
    OwnXServer server;
    ASSERT_TRUE (server.display.isNotEmpty()) << "Xvfb did not start";

    Tavolin tavolin;
    tavolin.environment.set ("DISPLAY", server.display);
    const auto pid = tavolin.start();
    ASSERT_GT (pid, 0);
    const auto output = [&tavolin] { return tavolin.root.getChildFile ("output.txt").loadFileAsString(); };
    // The search has to be sent to the test's own server, as the default display knows nothing of
    // this window.
    ASSERT_TRUE (Tavolin::waitForWindow (pid, hangGuardMs, server.display).isNotEmpty()) << output();

    // Only a save on the way out can bring the file back.
    ASSERT_TRUE (! tavolin.settingsFile.exists() || tavolin.settingsFile.deleteFile());

    server.kill();
    // Status 1 sets the loss of the display apart from a quit that was asked for, which gives 0,
    // although the settings are saved in both cases.
    EXPECT_EQ (Tavolin::waitForExit (pid), 1) << output();
    EXPECT_EQ (keysOf (readCheckpoint (tavolin.settingsFile)), settingsKeys) << "saved as at a quit";
    EXPECT_TRUE (tavolin.logFile.loadFileAsString().contains ("Exit: the connection to the X server was lost"))
        << tavolin.logFile.loadFileAsString();
}

TEST (TavolinProgram, TheDesktopSettingsQueriesJuceForgetsAreReapedNotLeftZombies)
{
    // JUCE asks gsettings for the desktop's scale and theme as the display opens, and waits a fifth of a
    // second for each. A schema file that is a pipe holds both queries until the test lets them go.
    Tavolin tavolin;
    const auto schemas = tavolin.root.getChildFile ("schemas");
    ASSERT_TRUE (schemas.createDirectory().wasOk());
    const auto pipe = schemas.getChildFile ("gschemas.compiled").getFullPathName().toStdString();
    // Opening a named pipe for reading blocks until someone opens it for writing. The gsettings
    // tool looks for compiled schemas in the folder named by GSETTINGS_SCHEMA_DIR, so it hangs on
    // this file.
    ASSERT_EQ (::mkfifo (pipe.c_str(), 0600), 0);
    tavolin.environment.set ("GSETTINGS_SCHEMA_DIR", schemas.getFullPathName());

    const auto pid = tavolin.start();
    ASSERT_GT (pid, 0);
    const auto output = [&tavolin] { return tavolin.root.getChildFile ("output.txt").loadFileAsString(); };
    ASSERT_TRUE (Tavolin::waitForWindow (pid).isNotEmpty()) << output();
    // Taken once the window is shown, so the program has gone on without the answers while at
    // least one query is still held. Without this check, the test would pass even if no query had
    // been started.
    const auto held = childrenOf (pid, "gsettings");
    EXPECT_GE (held.running, 1) << "the queries were started and are held";

    // Opened for reading and writing, the pipe has a writer: the held queries read its end and finish.
    const int fd = ::open (pipe.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE (fd, 0);
    ::close (fd);

    ChildrenNamed left = held;
    // An ended query stays a zombie until its parent collects it, so both counts reach zero just
    // when the program has waited for its children. That may take a moment, hence the polling.
    for (auto end = juce::Time::getMillisecondCounter() + (juce::uint32) hangGuardMs;
         (left.running > 0 || left.zombies > 0) && juce::Time::getMillisecondCounter() < end;)
    {
        juce::Thread::sleep (100);
        left = childrenOf (pid, "gsettings");
    }

    EXPECT_EQ (left.running, 0);
    EXPECT_EQ (left.zombies, 0) << "ended queries left as zombies";
    EXPECT_EQ (Tavolin::terminate (pid), 0) << output();
}
