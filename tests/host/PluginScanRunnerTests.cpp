/*
 * Checks how one plug-in is examined in a separate scanner process and how each way that process
 * can end becomes a result with a Russian text. The runner starts the scanner with two arguments,
 * the plug-in and a result file, waits up to a limit, then reads and deletes that file. Hand-made
 * bundles provoke the real scanner, while shell scripts stand in for outcomes it cannot be made to
 * produce. After the runs the tests look for leftovers too: files in the results folder and child
 * processes not yet reaped.
 */
#include <gtest/gtest.h>

#include "fixtures/HandMadePlugins.h"
#include "fixtures/TestPlugins.h"
#include "host/PluginScanRunner.h"
#include "platform/Folders.h"

#include <cerrno>
#include <csignal>
#include <sys/wait.h>
#include <thread>
#include <vector>

namespace tavolin::test
{
namespace
{
juce::String utf8 (const char* text) { return juce::String::fromUTF8 (text); }

juce::File realScanner() { return juce::File (TAVOLIN_BINARY_DIR).getChildFile ("QuorvanePluginScanner"); }

// With WNOHANG, waitpid returns 0 while a child is running and its pid if it had ended without
// being reaped; only -1 with ECHILD means there are none. It looks at every child of the test
// process and reaps an ended one itself, so it suits only tests that start no other processes.
bool noChildLeft()
{
    int status = 0;
    return ::waitpid (-1, &status, WNOHANG) == -1 && errno == ECHILD;
}

int filesIn (const juce::File& folder)
{
    // Folders count as well as files, so a stray directory would also be noticed.
    return folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*");
}

/** A stand-in scanner: a shell script that gets the same two arguments as the real one. */
juce::File writeScript (const juce::File& folder, const juce::String& body)
{
    const auto script = folder.getChildFile ("fake-scanner.sh");
    // The two false arguments keep the text out of UTF-16 and without a byte order mark, and the
    // line ending is a bare newline. The kernel needs "#!" as the very first bytes, and a carriage
    // return would become part of the interpreter's name. Each call replaces the previous script.
    script.replaceWithText ("#!/bin/sh\n" + body + "\n", false, false, "\n");
    // Without the executable bit the script could not be started directly.
    script.setExecutePermission (true);
    return script;
}
}

TEST (PluginScanRunner, MisbehavingPluginsGiveRussianTextsAndLeaveNoResultFile)
{
    struct Case
    {
        const char* plugin;
        int timeoutMs;
        bool ok;
        const char* error;
        int descriptions;
    };

    // The hang case is cut off after 1500 ms but still expects "30 seconds": that text is fixed
    // and does not follow timeoutMs. For TavolinNoEffect ok is true beside an error text, because
    // the scan itself succeeded and merely found nothing. Callers therefore cannot take ok to mean
    // that there is a description.
    const Case cases[] = {
        { "TavolinCrashOnScan", 30000, false, "сбой при загрузке плагина (SIGSEGV)", 0 },
        { "TavolinHangOnScan", 1500, false, "проверка не завершилась за 30 секунд", 0 },
        { "TavolinThrowOnScan", 30000, false, "ошибка плагина: fixture refused to list its classes: ошибка", 0 },
        { "TavolinNoEffect", 30000, true, "сканер не получил сведения о плагине", 0 },
        { "TavolinHandMadeEffect", 30000, true, "", 1 },
    };

    TemporaryFolder temp;

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.plugin);
        const auto result = scanPluginOutOfProcess (handMadeBundle (c.plugin).getFullPathName(),
                                                    { realScanner(), temp.folder, c.timeoutMs });

        EXPECT_EQ (result.ok, c.ok);
        EXPECT_EQ (result.error, utf8 (c.error));
        EXPECT_EQ (result.descriptions.size(), c.descriptions);
        EXPECT_EQ (filesIn (temp.folder), 0);
        // Checked for each case, so an unreaped scanner is blamed on the plug-in that caused it.
        EXPECT_TRUE (noChildLeft());
    }
}

TEST (PluginScanRunner, RealEffectIsDescribed)
{
    TemporaryFolder temp;
    const auto result = scanPluginOutOfProcess (zamBundle ("ZamDelay").getFullPathName(), { realScanner(), temp.folder, 30000 });

    EXPECT_TRUE (result.ok);
    EXPECT_TRUE (result.error.isEmpty());
    // Has to be an ASSERT, as the next lines read element 0.
    ASSERT_EQ (result.descriptions.size(), 1);
    EXPECT_EQ (result.descriptions[0].name, "ZamDelay");
    EXPECT_EQ (result.descriptions[0].fileOrIdentifier, zamBundle ("ZamDelay").getFullPathName());
    EXPECT_EQ (filesIn (temp.folder), 0);
}

TEST (PluginScanRunner, ScannerOutcomesMapToTheirTexts)
{
    // Scripts stand in for the scanner where the real one cannot be made to do it.
    struct Case
    {
        const char* script;
        bool ok;
        const char* error;
        int descriptions;
    };

    const auto plugin = "<PLUGIN name=\"A\" format=\"VST3\" category=\"Fx\" manufacturer=\"M\" version=\"1\" "
                        "file=\"/x/A.vst3\" uniqueId=\"1\" isInstrument=\"0\" fileTime=\"0\" infoUpdateTime=\"0\" "
                        "numInputs=\"2\" numOutputs=\"2\" isShell=\"0\" hasARAExtension=\"0\" uid=\"1\"/>";

    // Replacing the quoted "A" changes only the name attribute; the path /x/A.vst3 has no quotes
    // right around its A and stays. The XML uses double quotes only, so the shell's single quotes
    // can wrap it, and printf '%s' writes it without interpreting it. The string must outlive the
    // table below, which keeps a raw pointer into it.
    const juce::String twoWithError = juce::String ("printf '%s' '<PLUGIN_SCAN_RESULTS error=\"boom\">") + plugin
                                      + juce::String (plugin).replace ("\"A\"", "\"B\"") + "</PLUGIN_SCAN_RESULTS>' > \"$2\"";

    // How the process ended outranks what it wrote: with exit 3 the partial file is ignored.
    // SIGTERM is not reported as a crash but as a code, 128 + 15 = 143 = 0x8F. In the "boom" case
    // the error and both descriptions are kept, although ok is false. The exec in the last case
    // turns the shell into sleep itself, so killing that one process leaves no sleeping child.
    const Case cases[] = {
        { "exit 2", false, "сканер завершился с кодом 0x00000002", 0 },
        { "echo partial > \"$2\"; exit 3", false, "сканер завершился с кодом 0x00000003", 0 },
        { "echo partial > \"$2\"; kill -ABRT $$", false, "сбой при загрузке плагина (SIGABRT)", 0 },
        { "kill -BUS $$", false, "сбой при загрузке плагина (SIGBUS)", 0 },
        { "kill -TERM $$", false, "сканер завершился с кодом 0x0000008F", 0 },
        { "exit 0", false, "сканер не записал результат во временную папку", 0 },
        { "echo 'not xml <<' > \"$2\"", false, "сканер записал повреждённый результат", 0 },
        { "echo '<PLUGIN_SCAN_RESULTS/>' > \"$2\"", true, "сканер не получил сведения о плагине", 0 },
        { twoWithError.toRawUTF8(), false, "ошибка плагина: boom", 2 },
        { "echo partial > \"$2\"; exec sleep 30", false, "проверка не завершилась за 30 секунд", 0 },
    };

    TemporaryFolder temp;
    // The script lies in the parent folder; in the same one it would be counted as a leftover.
    const auto resultsFolder = temp.folder.getChildFile ("results");
    ASSERT_TRUE (resultsFolder.createDirectory());

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.script);
        const auto script = writeScript (temp.folder, c.script);
        // The plug-in path need not exist, since the scripts ignore their first argument. Only the
        // sleeping one reaches the 1500 ms limit.
        const auto result = scanPluginOutOfProcess ("/x/A.vst3", { script, resultsFolder, 1500 });

        EXPECT_EQ (result.ok, c.ok);
        EXPECT_EQ (result.error, utf8 (c.error));
        EXPECT_EQ (result.descriptions.size(), c.descriptions);
        EXPECT_EQ (filesIn (resultsFolder), 0);
        EXPECT_TRUE (noChildLeft());
    }
}

TEST (PluginScanRunner, ScannerGetsThePluginAndAFreshResultFileEveryTime)
{
    TemporaryFolder temp;
    const auto resultsFolder = temp.folder.getChildFile ("results");
    ASSERT_TRUE (resultsFolder.createDirectory());
    const auto log = temp.folder.getChildFile ("arguments.log");
    // The script appends its two arguments to the log, one line per run, and then writes an empty
    // result so that the scan ends normally.
    const auto script = writeScript (temp.folder, "printf '%s|%s\\n' \"$1\" \"$2\" >> '" + log.getFullPathName()
                                                      + "'; echo '<PLUGIN_SCAN_RESULTS/>' > \"$2\"");

    // Spaces and quotes show that the path arrives as one unaltered argument, with no shell
    // splitting or unquoting it.
    const auto plugin = juce::String ("/folder with spaces/\"Quoted\" plug-in.vst3");
    scanPluginOutOfProcess (plugin, { script, resultsFolder, 30000 });
    scanPluginOutOfProcess (plugin, { script, resultsFolder, 30000 });

    // Each result file is deleted after use, so the plain name is taken again.
    const auto expected = plugin + "|" + resultsFolder.getChildFile ("tavolin-vst3-scan-.xml").getFullPathName();
    EXPECT_EQ (log.loadFileAsString(), expected + "\n" + expected + "\n");

    // A name that is taken gets a plain number.
    const auto taken = resultsFolder.getChildFile ("tavolin-vst3-scan-.xml");
    ASSERT_TRUE (taken.replaceWithText ("someone else's"));
    // The script appends, so the earlier lines must go before the next comparison.
    log.deleteFile();
    scanPluginOutOfProcess (plugin, { script, resultsFolder, 30000 });
    EXPECT_EQ (log.loadFileAsString(),
               plugin + "|" + resultsFolder.getChildFile ("tavolin-vst3-scan-2.xml").getFullPathName() + "\n");
    // A file that was already there is neither overwritten nor cleaned up with the runner's own.
    EXPECT_EQ (taken.loadFileAsString(), "someone else's");
}

TEST (PluginScanRunner, ScansRunningAtOnceInOneFolderNeverShareAResultFile)
{
    TemporaryFolder temp;
    const auto plugins = { "ZamDelay", "ZamComp", "ZamGate", "ZamEQ2", "ZamTube", "ZamVerb" };
    std::vector<std::thread> scans;
    // Sized before any thread starts and never resized. Each thread writes only its own element,
    // so no lock is needed.
    std::vector<PluginScanResult> results (plugins.size());

    int i = 0;
    for (const auto* name : plugins)
    {
        // The index is taken at capture, on the launching thread, giving 0 to 5. Capturing i by
        // reference would let threads read it while the loop changes it.
        scans.emplace_back ([&results, &temp, name, index = i++]
        {
            results[(size_t) index] = scanPluginOutOfProcess (zamBundle (name).getFullPathName(),
                                                              { realScanner(), temp.folder, 30000 });
        });
    }

    // All threads must be joined before the results are read and before the vectors they use go
    // out of scope.
    for (auto& scan : scans)
        scan.join();

    i = 0;
    for (const auto* name : plugins)
    {
        const auto& result = results[(size_t) i++];
        SCOPED_TRACE (name);
        EXPECT_TRUE (result.ok) << result.error;
        ASSERT_EQ (result.descriptions.size(), 1);
        // A mixed-up result file would show here as another plug-in's name in this slot.
        EXPECT_EQ (result.descriptions[0].name, name);
    }

    EXPECT_EQ (temp.folder.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 0);
}

TEST (PluginScanRunner, MissingScannerIsReported)
{
    TemporaryFolder temp;
    const auto result = scanPluginOutOfProcess (zamBundle ("ZamDelay").getFullPathName(),
                                                { temp.folder.getChildFile ("QuorvanePluginScanner"), temp.folder, 30000 });
    EXPECT_FALSE (result.ok);
    EXPECT_EQ (result.error, utf8 ("файл сканера не найден"));

    // This file exists, so it passes the check for a missing scanner and fails only when started,
    // which has a text of its own.
    const auto notRunnable = temp.folder.getChildFile ("not-a-program");
    ASSERT_TRUE (notRunnable.replaceWithText ("plain text"));
    const auto failed = scanPluginOutOfProcess ("/x/A.vst3", { notRunnable, temp.folder, 30000 });
    EXPECT_EQ (failed.error, utf8 ("не удалось запустить сканер"));
}

TEST (PluginScanRunner, DefaultsUseTheScannerBesideTheProgramAndAPrivateFolder)
{
    const auto defaults = PluginScanRunnerOptions::defaults();
    EXPECT_EQ (defaults.timeoutMs, 30000);
    EXPECT_EQ (defaults.temporaryFolder, platform::privateTemporaryFolder());
    EXPECT_EQ (defaults.scannerExecutable.getFileName(), "QuorvanePluginScanner");
    // The folder is that of the running executable, which here is the test program.
    EXPECT_EQ (defaults.scannerExecutable.getParentDirectory(),
               juce::File::getSpecialLocation (juce::File::currentExecutableFile).getParentDirectory());
}

TEST (PluginScanRunner, ExitCodesAndSignalsAreDescribed)
{
    // The large codes do not fit a positive int and become negative: 0xC0000005 is held as
    // -1073741819. The text shows the same 32 bits as eight hex digits, so -1 reads 0xFFFFFFFF.
    const std::pair<int, const char*> codes[] = {
        { (int) 0xC0000005u, "сбой при загрузке плагина (0xC0000005)" },
        { (int) 0xC000007Bu, "несовместимая или повреждённая DLL (0xC000007B)" },
        { (int) 0xC0000135u, "не найдена необходимая DLL (0xC0000135)" },
        { (int) 0xC0000142u, "не удалось инициализировать DLL (0xC0000142)" },
        { 2, "сканер завершился с кодом 0x00000002" },
        { 3, "сканер завершился с кодом 0x00000003" },
        { -1, "сканер завершился с кодом 0xFFFFFFFF" },
    };

    for (const auto& [code, text] : codes)
    {
        EXPECT_EQ (describeScannerExitCode (code), utf8 (text));
        // With the first member false the exit code counts, and the wording must equal that of the
        // function taking a bare code.
        EXPECT_EQ (describeScannerExit ({ false, code, 0 }), utf8 (text));
    }

    // The first five are named as crashes. SIGKILL is not among them and falls back to a code
    // built like a shell's: 128 + 9 = 137 = 0x89.
    const std::pair<int, const char*> signals[] = {
        { SIGSEGV, "сбой при загрузке плагина (SIGSEGV)" },
        { SIGBUS, "сбой при загрузке плагина (SIGBUS)" },
        { SIGILL, "сбой при загрузке плагина (SIGILL)" },
        { SIGFPE, "сбой при загрузке плагина (SIGFPE)" },
        { SIGABRT, "сбой при загрузке плагина (SIGABRT)" },
        { SIGKILL, "сканер завершился с кодом 0x00000089" },
    };

    for (const auto& [signal, text] : signals)
        EXPECT_EQ (describeScannerExit ({ true, 0, signal }), utf8 (text));
}
}
