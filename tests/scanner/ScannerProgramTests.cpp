/*
 * Runs the built scanner as a separate process and judges it from outside: by exit code or signal,
 * by the XML it writes and by what is left in the folder. Ordinary arguments go through runScanner
 * and runProgram; scan also loads and parses the result, and descriptionsIn turns its elements
 * into plug-in descriptions. Arguments that are not UTF-8 need runScannerWithBytes, which spawns
 * the process itself. The tests tell three exit codes apart: 0 for a finished scan, 2 for refused
 * arguments and 3 for a result that could not be put in place.
 */
#include <gtest/gtest.h>

#include "fixtures/HandMadePlugins.h"
#include "fixtures/TestPlugins.h"
#include "platform/ChildProcess.h"
#include "scanner/ScanResultFormat.h"
#include "fixtures/NonUtf8Names.h"
#include "fixtures/Patience.h"

#include <csignal>
#include <spawn.h>
#include <string>
#include <sys/wait.h>
#include <vector>

// Handed to posix_spawn, so that the scanner inherits this process's environment.
extern char** environ;

namespace tavolin::test
{
namespace
{
juce::File scannerProgram() { return juce::File (TAVOLIN_BINARY_DIR).getChildFile ("QuorvanePluginScanner"); }

platform::ChildExitStatus runProgram (const juce::StringArray& arguments)
{
    platform::ChildProcess process;

    if (! process.start (arguments))
    {
        ADD_FAILURE() << "could not start " << arguments[0];
        // The failure is recorded without ending the test, and -1 matches none of the exit codes
        // expected below.
        return { false, -1, 0 };
    }

    // Running out of time is also just recorded: the caller still gets a status and goes on to its
    // own checks.
    if (! process.waitForExit (hangGuardMs))
        ADD_FAILURE() << "still running after a minute: " << arguments.joinIntoString (" ");

    return process.getExitStatus();
}

platform::ChildExitStatus runScanner (const juce::StringArray& arguments)
{
    auto all = arguments;
    all.insert (0, scannerProgram().getFullPathName());
    return runProgram (all);
}

struct ScannedFile
{
    platform::ChildExitStatus status;
    std::unique_ptr<juce::XmlElement> root;
    juce::String text;
};

ScannedFile scan (const juce::File& plugin, const juce::File& resultFile)
{
    ScannedFile scanned;
    scanned.status = runScanner ({ plugin.getFullPathName(), resultFile.getFullPathName() });
    scanned.text = resultFile.loadFileAsString();
    // The run has ended by now, so the file is complete if there is one. A missing or malformed
    // result leaves root null, which callers must check before using it.
    scanned.root = juce::XmlDocument::parse (scanned.text);
    return scanned;
}

juce::Array<juce::PluginDescription> descriptionsIn (const juce::XmlElement& root)
{
    juce::Array<juce::PluginDescription> found;

    for (auto* child : root.getChildIterator())
    {
        // A wrong element is reported but still added, so the caller's count covers all children
        // of the root.
        EXPECT_EQ (child->getTagName(), "PLUGIN");
        juce::PluginDescription description;
        EXPECT_TRUE (description.loadFromXml (*child));
        found.add (description);
    }

    return found;
}
}

TEST (ScannerProgram, WrongArgumentCountExitsTwoAndWritesNothing)
{
    TemporaryFolder temp;
    const auto result = temp.folder.getChildFile ("out.xml");
    const auto zam = zamBundle ("ZamDelay").getFullPathName();

    // The right count is two, so the rows give none, one and three. The last one names a usable
    // result path, and still nothing may appear there.
    const juce::StringArray cases[] = {
        {},
        { zam },
        { zam, result.getFullPathName(), "extra" },
    };

    for (const auto& arguments : cases)
    {
        const auto status = runScanner (arguments);
        EXPECT_FALSE (status.endedBySignal);
        EXPECT_EQ (status.exitCode, 2) << arguments.joinIntoString (" ");
        EXPECT_EQ (temp.folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 0);
    }
}

TEST (ScannerProgram, RealBundlesAreDescribedOnePluginElementEach)
{
    struct Case
    {
        juce::File bundle;
        juce::String name;
        bool instrument;
    };

    const Case cases[] = {
        { zamBundle ("ZamDelay"), "ZamDelay", false },
        { zamBundle ("ZamComp"), "ZamComp", false },
        { testGainBundle(), "TavolinTestGain", false },
        { handMadeBundle ("TavolinHandMadeEffect"), "TavolinHandMadeEffect", false },
        { handMadeBundle ("TavolinTestInstrument"), "TavolinTestInstrument", true },
    };

    TemporaryFolder temp;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.bundle.getFullPathName().toStdString());
        // The result is named after the plug-in, so no row can pass on a file that an earlier one
        // wrote.
        const auto resultFile = temp.folder.getChildFile (c.name + ".xml");
        const auto scanned = scan (c.bundle, resultFile);

        EXPECT_FALSE (scanned.status.endedBySignal);
        EXPECT_EQ (scanned.status.exitCode, 0);
        ASSERT_NE (scanned.root, nullptr);
        EXPECT_EQ (scanned.root->getTagName(), "PLUGIN_SCAN_RESULTS");
        EXPECT_FALSE (scanned.root->hasAttribute ("error"));

        const auto found = descriptionsIn (*scanned.root);
        // Has to stop the test on a wrong count, because the checks below use the first element.
        ASSERT_EQ (found.size(), 1);
        EXPECT_EQ (found[0].name, c.name);
        EXPECT_EQ (found[0].pluginFormatName, "VST3");
        EXPECT_EQ (found[0].fileOrIdentifier, c.bundle.getFullPathName());
        EXPECT_EQ (found[0].isInstrument, c.instrument);

        // JUCE's default XML text format: declaration first, CR LF line ends, no byte-order mark.
        EXPECT_TRUE (scanned.text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n"));
        EXPECT_FALSE (scanned.text.containsChar (0xfeff));
    }
}

TEST (ScannerProgram, FilesWithoutAnEffectGiveAnEmptyRoot)
{
    TemporaryFolder temp;
    const auto notAPlugin = temp.folder.getChildFile ("notes.txt");
    ASSERT_TRUE (notAPlugin.replaceWithText ("not a plug-in"));

    // Having nothing to describe is a finished scan, not an error: the exit code is 0 and the root
    // has neither children nor an error attribute. Both rows write the same out.xml.
    for (const auto& plugin : { notAPlugin, handMadeBundle ("TavolinNoEffect") })
    {
        SCOPED_TRACE (plugin.getFullPathName().toStdString());
        const auto scanned = scan (plugin, temp.folder.getChildFile ("out.xml"));

        EXPECT_EQ (scanned.status.exitCode, 0);
        ASSERT_NE (scanned.root, nullptr);
        EXPECT_EQ (scanned.root->getTagName(), "PLUGIN_SCAN_RESULTS");
        EXPECT_EQ (scanned.root->getNumChildElements(), 0);
        EXPECT_FALSE (scanned.root->hasAttribute ("error"));
    }
}

TEST (ScannerProgram, ThrowingPluginPutsItsTextIntoTheErrorAttribute)
{
    TemporaryFolder temp;
    const auto scanned = scan (handMadeBundle ("TavolinThrowOnScan"), temp.folder.getChildFile ("out.xml"));

    EXPECT_FALSE (scanned.status.endedBySignal);
    EXPECT_EQ (scanned.status.exitCode, 0);
    ASSERT_NE (scanned.root, nullptr);
    // The text goes beyond ASCII, so it matches only if the plug-in's bytes are read as UTF-8 and
    // survive the way through the XML.
    EXPECT_EQ (scanned.root->getStringAttribute ("error"),
               juce::String::fromUTF8 ("fixture refused to list its classes: ошибка"));
    EXPECT_EQ (scanned.root->getNumChildElements(), 0);
}

TEST (ScannerProgram, CrashingPluginEndsTheScannerBySignalWithoutAResult)
{
    TemporaryFolder temp;
    const auto resultFile = temp.folder.getChildFile ("out.xml");
    const auto status = runScanner ({ handMadeBundle ("TavolinCrashOnScan").getFullPathName(),
                                      resultFile.getFullPathName() });

    EXPECT_TRUE (status.endedBySignal);
    // The signal must reach the parent as it is: a scanner that caught it and exited would look
    // like an ordinary end. The empty folder then shows that no partial result was left.
    EXPECT_EQ (status.signal, SIGSEGV);
    EXPECT_EQ (temp.folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 0);
}

TEST (ScannerProgram, ExistingResultFileIsReplacedWhole)
{
    TemporaryFolder temp;
    const auto resultFile = temp.folder.getChildFile ("out.xml");
    // 13 characters 2000 times make 26,000 bytes, so writing a short result over the start of the
    // file would leave stale text behind it.
    ASSERT_TRUE (resultFile.replaceWithText (juce::String::repeatedString ("stale result ", 2000)));

    const auto scanned = scan (zamBundle ("ZamDelay"), resultFile);

    EXPECT_EQ (scanned.status.exitCode, 0);
    ASSERT_NE (scanned.root, nullptr);
    EXPECT_EQ (scanned.root->getNumChildElements(), 1);
    EXPECT_FALSE (scanned.text.contains ("stale"));
    // Nothing but the result is left behind (no temporary file beside it).
    EXPECT_EQ (temp.folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 1);
}

TEST (ScannerProgram, ResultThatCannotBePutInPlaceExitsThree)
{
    TemporaryFolder temp;
    // The parent folder does not exist, and the count of 0 below shows that the scanner doesn't
    // create it.
    const auto status = runScanner ({ zamBundle ("ZamDelay").getFullPathName(),
                                      temp.folder.getChildFile ("missing/out.xml").getFullPathName() });

    EXPECT_FALSE (status.endedBySignal);
    EXPECT_EQ (status.exitCode, 3);
    EXPECT_EQ (temp.folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 0);
}

TEST (ScannerProgram, ResultCutShortWhileWritingExitsThreeAndKeepsTheOldFile)
{
    // A file-size limit makes the write stop part-way (EFBIG once SIGXFSZ is ignored), the way a
    // full disk would; the old result must stay as it was rather than be replaced by a torn one.
    TemporaryFolder temp;
    const auto resultFile = temp.folder.getChildFile ("out.xml");
    ASSERT_TRUE (resultFile.replaceWithText ("old"));

    // The plug-in's path is written into the result: a long one makes it larger than the one-block limit.
    auto longFolder = temp.folder;

    // Six nested folders, a to f, with names of 200 characters add over 1,200 to the path. One
    // name stays under the usual limit of 255, while the path alone exceeds a block of 512 or
    // 1,024 bytes.
    for (char letter = 'a'; letter < 'g'; ++letter)
        longFolder = longFolder.getChildFile (juce::String::repeatedString (juce::String::charToString (letter), 200));

    ASSERT_TRUE (longFolder.createDirectory());
    const auto plugin = longFolder.getChildFile ("ZamDelay.vst3");
    // A link is enough to give the real bundle the long path.
    ASSERT_TRUE (zamBundle ("ZamDelay").createSymbolicLink (plugin, true));

    // An ignored signal and a file-size limit both survive exec, and exec makes the status the
    // scanner's own rather than the shell's. The three paths arrive as $0, $1 and $2, so they need
    // no quoting inside the command.
    const auto command = "trap '' XFSZ; ulimit -f 1; exec \"$0\" \"$1\" \"$2\"";
    const auto status = runProgram ({ "/bin/sh", "-c", command, scannerProgram().getFullPathName(),
                                      plugin.getFullPathName(), resultFile.getFullPathName() });

    EXPECT_FALSE (status.endedBySignal);
    EXPECT_EQ (status.exitCode, 3);
    EXPECT_EQ (resultFile.loadFileAsString(), "old");
    // Counts files only, since the long folder also lies here. A temporary file left beside the
    // old result would make it 2.
    EXPECT_EQ (temp.folder.getNumberOfChildFiles (juce::File::findFiles, "*"), 1);
}

namespace
{
/** The scanner's exit code when started with arguments given as bytes, which no String could hold,
    optionally in a working folder and under a program name given as bytes too. */
int runScannerWithBytes (const std::vector<std::string>& arguments, const std::string& workingFolder = {},
                         const std::string& programName = {})
{
    // argv holds bare pointers into this string and the caller's, so they must live until the
    // spawn. A program name replaces argv[0] only; the file that is run stays the same.
    const auto program = scannerProgram().getFullPathName().toStdString();
    std::vector<char*> argv { const_cast<char*> (programName.empty() ? program.c_str() : programName.c_str()) };

    for (const auto& argument : arguments)
        argv.push_back (const_cast<char*> (argument.c_str()));

    // posix_spawn finds the end of the arguments by this null.
    argv.push_back (nullptr);
    pid_t pid = 0;
    posix_spawn_file_actions_t actions;
    ::posix_spawn_file_actions_init (&actions);

    // The child changes folder before the program is run. The program's path is absolute, so it is
    // found all the same.
    if (! workingFolder.empty())
        ::posix_spawn_file_actions_addchdir_np (&actions, workingFolder.c_str());

    const auto spawned = ::posix_spawn (&pid, program.c_str(), &actions, nullptr, argv.data(), environ);
    ::posix_spawn_file_actions_destroy (&actions);

    // posix_spawn returns an error number instead of setting errno, so everything but 0 is a
    // failure and there is no child to wait for.
    if (spawned != 0)
        return -1;

    int status = 0;

    if (::waitpid (pid, &status, 0) != pid)
        return -1;

    // An end by signal becomes 128 plus its number, as in a shell: SIGSEGV, 11, gives 139 and
    // can't be mistaken for the expected 0 or 2.
    return WIFEXITED (status) ? WEXITSTATUS (status) : 128 + WTERMSIG (status);
}
}

// A path that is not UTF-8 cannot name its file once it is a String (and JUCE's unsized decoding
// copies some such bytes past its buffer): it is refused like a wrong argument count.
TEST (ScannerProgram, PathsThatAreNotUtf8AreRefusedAndNothingIsWritten)
{
    TemporaryFolder temp;
    const auto base = temp.folder.getFullPathName().toStdString() + "/";
    const auto zam = zamBundle ("ZamDelay").getFullPathName().toStdString();
    const auto goodResult = base + "out.xml";

    for (const auto& name : nonUtf8Names (""))
    {
        SCOPED_TRACE (testing::PrintToString (name));
        ASSERT_TRUE (makeEntryNamedByBytes (temp.folder, name, true));
        // The bundle can really be reached under this path, so the refusal must come from the
        // bytes in the name and not from a missing file.
        const auto plugin = base + name + "/ZamDelay.vst3";
        ASSERT_EQ (::symlink (zam.c_str(), plugin.c_str()), 0);

        EXPECT_EQ (runScannerWithBytes ({ plugin, goodResult }), 2) << "a plug-in in a folder so named";
        EXPECT_FALSE (entryNamedByBytesExists (temp.folder, "out.xml"));

        // This folder exists as well. Code 2 rather than 3 shows that the path was refused as an
        // argument, not that writing to it failed.
        EXPECT_EQ (runScannerWithBytes ({ zam, base + name + "/out.xml" }), 2) << "a result file in a folder so named";
        EXPECT_FALSE (entryNamedByBytesExists (temp.folder, name + "/out.xml"));
    }
}

// JUCE takes the working folder and the program name into Strings unchecked (the plug-in host asks for
// the program's own file); the scanner leaves such names first and scans as usual.
TEST (ScannerProgram, WorkingFolderAndProgramNameNotInUtf8AreLeftAndTheScanRuns)
{
    TemporaryFolder temp;
    const auto zam = zamBundle ("ZamDelay");
    const auto result = temp.folder.getChildFile ("out.xml");

    for (const auto& name : nonUtf8Names (""))
    {
        SCOPED_TRACE (testing::PrintToString (name));
        ASSERT_TRUE (makeEntryNamedByBytes (temp.folder, name, true));
        // Without this, a round that wrote nothing could pass on the result of the round before.
        result.deleteFile();

        // Both arguments are absolute and valid UTF-8, so the odd bytes are in the working folder
        // and argv[0] alone, and leaving that folder does not change what the arguments name.
        EXPECT_EQ (runScannerWithBytes ({ zam.getFullPathName().toStdString(), result.getFullPathName().toStdString() },
                                        temp.folder.getFullPathName().toStdString() + "/" + name, name + "Scanner"),
                   0);

        const auto root = juce::XmlDocument::parse (result);
        ASSERT_NE (root, nullptr);
        const auto found = descriptionsIn (*root);
        ASSERT_EQ (found.size(), 1);
        EXPECT_EQ (found[0].fileOrIdentifier, zam.getFullPathName());
    }
}
}
