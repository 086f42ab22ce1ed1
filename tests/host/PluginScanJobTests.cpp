/*
 * Exercises the scan job, which asks a scan function about each plug-in file in turn and gathers
 * the answers into one outcome. The first tests call runScanJob directly with scripted answers, so
 * the gathering rules, the progress steps and the stop flag can be checked without processes or
 * threads. The next ones use launchScanJob, where the scan runs on its own thread and the
 * callbacks come back through the message loop, so the test itself has to keep that loop running.
 * The last ones start the real scanner program on real and misbehaving bundles. One atomic flag
 * links host and job throughout: once it is false, no further file is begun and no results are
 * delivered.
 */
#include <gtest/gtest.h>

#include "fixtures/HandMadePlugins.h"
#include "fixtures/TestPlugins.h"
#include "host/PluginCatalogue.h"
#include "host/PluginScanJob.h"
#include "fixtures/Patience.h"

#include <map>
#include <thread>

namespace tavolin::test
{
namespace
{
// The expected texts are Cyrillic, and juce::String's plain const char* constructor is meant for
// ASCII, so literals are decoded explicitly.
juce::String utf8 (const char* text) { return juce::String::fromUTF8 (text); }

// File and uid together identify a plug-in here: two descriptions that share both count as the
// same one, whatever their names.
juce::PluginDescription described (const juce::String& name, const juce::String& file, int uid, bool instrument = false)
{
    juce::PluginDescription d;
    d.name = name;
    d.pluginFormatName = "VST3";
    d.fileOrIdentifier = file;
    d.uniqueId = uid;
    d.isInstrument = instrument;
    return d;
}

// An empty list still gives ok = true. The job nevertheless counts such a file as failed, since
// nothing usable came out of it.
PluginScanResult found (std::initializer_list<juce::PluginDescription> descriptions)
{
    PluginScanResult r;
    r.ok = true;

    for (const auto& d : descriptions)
        r.descriptions.add (d);

    return r;
}

// Leaves ok at its default, and an empty text is allowed: the job then supplies its own wording.
PluginScanResult failed (const char* error)
{
    PluginScanResult r;
    r.error = utf8 (error);
    return r;
}

juce::StringArray namesOf (const juce::Array<juce::PluginDescription>& list)
{
    juce::StringArray names;

    for (const auto& d : list)
        names.add (d.name);

    return names;
}

/** Runs the message loop until the condition holds (or a minute has passed, which fails the test). */
template <typename Condition>
void dispatchUntil (Condition condition)
{
    const auto end = juce::Time::getMillisecondCounter() + 60000;

    // Short slices of 5 ms let the condition be checked again between batches of messages. This
    // has to run on the message thread, and the condition is called repeatedly, so it must not
    // have side effects.
    while (! condition() && juce::Time::getMillisecondCounter() < end)
        juce::MessageManager::getInstance()->runDispatchLoopUntil (5);

    // ASSERT_TRUE contains a plain return, which is why this helper returns void.
    ASSERT_TRUE (condition());
}
}

TEST (PluginScanJob, FoundEffectsAreGatheredInstrumentsCountedAndFailuresNamed)
{
    // The six files cover the cases one by one. Two.vst3 repeats uid 1, so "Two A again" is
    // dropped and Two A and Two B stay. Synth and Mixed Synth make two instruments, while Mixed
    // still contributes its effect. Crash, Empty and Silent make three failures, Empty because it
    // was scanned well but held nothing.
    std::map<juce::String, PluginScanResult> results {
        { "/p/Two.vst3", found ({ described ("Two A", "/p/Two.vst3", 1), described ("Two A again", "/p/Two.vst3", 1),
                                  described ("Two B", "/p/Two.vst3", 2) }) },
        { "/p/Synth.vst3", found ({ described ("Synth", "/p/Synth.vst3", 3, true) }) },
        { "/p/sub/Crash.vst3", failed ("сбой при загрузке плагина (SIGSEGV)") },
        { "/p/Empty.vst3", found ({}) },
        { "/p/Silent.vst3", failed ("") },
        { "/p/Mixed.vst3", found ({ described ("Mixed", "/p/Mixed.vst3", 4), described ("Mixed Synth", "/p/Mixed.vst3", 5, true) }) },
    };

    // This list sets the scan order, not the map, which sorts by key. Crash.vst3 comes before
    // Empty and Silent, so it is the failure that gets named.
    const juce::StringArray files { "/p/Two.vst3", "/p/Synth.vst3", "/p/sub/Crash.vst3", "/p/Empty.vst3",
                                    "/p/Silent.vst3", "/p/Mixed.vst3" };
    std::atomic<bool> alive { true };
    // The map's at() throws for an unknown path, so a file name altered on its way to the scan
    // function would show up at once. The empty progress callback is allowed.
    const auto outcome = runScanJob (files, [&] (const juce::String& f) { return results.at (f); }, {}, alive);

    ASSERT_TRUE (outcome.has_value());
    EXPECT_EQ (namesOf (outcome->effects).joinIntoString ("|"), "Two A|Two B|Mixed");
    EXPECT_EQ (outcome->instrumentCount, 2);
    EXPECT_EQ (outcome->failedCount, 3);
    // Only the file name is kept: the folder part "/p/sub/" is gone.
    EXPECT_EQ (outcome->firstFailedFile, "Crash.vst3");
    EXPECT_EQ (outcome->firstFailedError, utf8 ("сбой при загрузке плагина (SIGSEGV)"));

    // A failure without a text of its own is named with the missing-description text.
    const auto silent = runScanJob ({ "/p/Silent.vst3" }, [&] (const juce::String& f) { return results.at (f); }, {}, alive);
    EXPECT_EQ (silent->firstFailedError, utf8 ("сканер не получил сведения о плагине"));
}

TEST (PluginScanJob, ProgressComesForTheFirstFileAndEveryTenth)
{
    juce::StringArray files;

    for (int i = 0; i < 25; ++i)
        files.add ("/p/" + juce::String (i) + ".vst3");

    juce::StringArray progress;
    std::atomic<bool> alive { true };
    // The call is synchronous, so the progress list is complete when it returns. The outcome is
    // ignored, as empty answers do not affect progress.
    runScanJob (files, [] (const juce::String&) { return found ({}); },
                [&] (int number, int count) { progress.add (juce::String (number) + "/" + juce::String (count)); }, alive);

    // Numbers start at 1 and a report comes when the zero-based index is a multiple of ten:
    // indexes 0, 10 and 20 give 1, 11 and 21. The last file, 25, gets no report of its own.
    EXPECT_EQ (progress.joinIntoString (" "), "1/25 11/25 21/25");
}

TEST (PluginScanJob, JobStopsBeforeTheNextFileOnceTheHostHasGone)
{
    std::atomic<bool> alive { true };
    int scanned = 0;

    const auto outcome = runScanJob ({ "/a.vst3", "/b.vst3", "/c.vst3", "/d.vst3" },
                                     [&] (const juce::String&)
                                     {
                                         // Clearing the flag does not interrupt the file in hand.
                                         // File 2 is finished, and the check before file 3 ends
                                         // the job.
                                         if (++scanned == 2)
                                             alive = false;  // the host goes while file 2 is examined
                                         return found ({});
                                     },
                                     {}, alive);

    // An interrupted job yields no outcome at all, rather than a partial one for the two files
    // already scanned.
    EXPECT_FALSE (outcome.has_value());
    EXPECT_EQ (scanned, 2);
}

TEST (PluginScanJob, LaunchedJobReportsOnTheMessageThread)
{
    // Shared ownership lets the job thread keep the flag valid independently of the scope that
    // launched it.
    auto alive = std::make_shared<std::atomic<bool>> (true);
    std::vector<juce::String> progress;
    std::optional<ScanJobResults> finished;
    bool allOnMessageThread = true;
    // Despite its name this is the id of the thread running the test, taken before the launch. The
    // scan function compares itself with it to prove that it runs elsewhere.
    const auto jobThread = std::this_thread::get_id();
    // Atomic because the job thread writes it, whereas the plain variables above are touched only
    // by callbacks expected on the message thread.
    std::atomic<bool> scannedOffTheMessageThread { true };

    ScanJobCallbacks callbacks;
    callbacks.onProgress = [&] (int number, int count)
    {
        // The &= makes a single call on a wrong thread stick, even if later calls are on the right
        // one.
        allOnMessageThread &= juce::MessageManager::getInstance()->isThisTheMessageThread();
        progress.push_back (juce::String (number) + "/" + juce::String (count));
    };
    callbacks.onFinished = [&] (ScanJobResults results)
    {
        allOnMessageThread &= juce::MessageManager::getInstance()->isThisTheMessageThread();
        finished = std::move (results);
    };

    ASSERT_TRUE (launchScanJob ({ "/p/A.vst3", "/p/B.vst3" }, alive,
                                [&, jobThread] (const juce::String& f)
                                {
                                    if (std::this_thread::get_id() == jobThread)
                                        scannedOffTheMessageThread = false;
                                    // Both files report uid 1, yet A and B both survive: equal ids
                                    // in different files are not duplicates.
                                    return found ({ described (juce::File (f).getFileNameWithoutExtension(), f, 1) });
                                },
                                std::move (callbacks)));

    // Posted callbacks are delivered only while this thread runs the loop, so merely sleeping here
    // would never see the end.
    dispatchUntil ([&] { return finished.has_value(); });
    EXPECT_TRUE (allOnMessageThread);
    EXPECT_TRUE (scannedOffTheMessageThread);
    EXPECT_EQ (progress, std::vector<juce::String> { "1/2" });
    EXPECT_EQ (namesOf (finished->effects).joinIntoString ("|"), "A|B");
}

TEST (PluginScanJob, HostThatHasGoneGetsNothingPosted)
{
    auto lifetime = std::make_unique<ScanJobLifetime>();
    // A separate share of the flag, so it can still be read after the lifetime object is
    // destroyed.
    auto alive = lifetime->flag();
    bool called = false;
    // The sentinel shows when the callbacks are gone. Both lambdas hold a share, so the weak
    // pointer expires only after the job and its messages have released them.
    auto sentinel = std::make_shared<int> (0);
    std::weak_ptr<int> watch = sentinel;

    ScanJobCallbacks callbacks;
    callbacks.onProgress = [sentinel] (int, int) {};  // posted before the host goes: may arrive
    callbacks.onFinished = [&called, sentinel] (ScanJobResults) { called = true; };
    // Without dropping the test's own share the weak pointer would never expire and the wait below
    // would run into its limit.
    sentinel.reset();

    // The host goes while the last file is examined: the results are posted, but must not be delivered.
    ASSERT_TRUE (launchScanJob ({ "/p/A.vst3" }, alive,
                                [&lifetime] (const juce::String&)
                                {
                                    // The host is destroyed on the message thread while the job scans.
                                    juce::MessageManager::getInstance()->callFunctionOnMessageThread (
                                        [] (void* owner) -> void*
                                        {
                                            // The job thread blocks until this has run on the
                                            // message thread, so the lifetime is surely gone
                                            // before the scan function returns. A destructor that
                                            // waited for this job would therefore deadlock. The
                                            // callback is a plain function pointer and cannot
                                            // capture, hence the void pointer to the unique_ptr.
                                            static_cast<std::unique_ptr<ScanJobLifetime>*> (owner)->reset();
                                            return nullptr;
                                        },
                                        &lifetime);
                                    return found ({});
                                },
                                std::move (callbacks)));

    // The callbacks are released once the job thread and everything it posted are done.
    dispatchUntil ([&] { return watch.expired(); });
    // Checked only after the callbacks were released, so no late delivery can follow.
    EXPECT_FALSE (called);
    EXPECT_EQ (lifetime, nullptr);
    EXPECT_FALSE (alive->load());
}

TEST (PluginScanJob, FolderWithZamPluginsAndMisbehavingOnesIsScannedToTheEnd)
{
    TemporaryFolder temp;
    const auto plugins = temp.folder.getChildFile ("plugins");
    const auto results = temp.folder.getChildFile ("results");
    ASSERT_TRUE (plugins.createDirectory() && results.createDirectory());

    juce::StringArray zamNames;

    for (const auto& bundle : juce::File ("/usr/lib/vst3").findChildFiles (juce::File::findDirectories, false, "Za*.vst3"))
    {
        zamNames.add (bundle.getFileNameWithoutExtension());
        // Links keep the installed bundles in place while the test controls exactly what the
        // scanned folder holds.
        ASSERT_TRUE (bundle.createSymbolicLink (plugins.getChildFile (bundle.getFileName()), true));
    }

    // The count is pinned because later checks build on it: 17 links plus two misbehaving bundles
    // give 19 files, and the summary text contains 17.
    ASSERT_EQ (zamNames.size(), 17);

    for (const auto* name : { "TavolinCrashOnScan", "TavolinHangOnScan" })
        ASSERT_TRUE (handMadeBundle (name).copyDirectoryTo (plugins.getChildFile (juce::String (name) + ".vst3")));

    juce::VST3PluginFormat format;
    const juce::StringArray userFolders { plugins.getFullPathName() };
    const auto files = catalogue::collectScanFiles (format, catalogue::buildVst3SearchPath ({}, userFolders), userFolders);
    ASSERT_EQ (files.size(), 19);

    // Only the hanging bundle gets a short limit: a real plug-in's start-up under the sanitizers on a
    // busy machine can take seconds.
    const auto scanner = juce::File (TAVOLIN_BINARY_DIR).getChildFile ("QuorvanePluginScanner");
    const PluginScanRunnerOptions patient { scanner, results, hangGuardMs };
    const PluginScanRunnerOptions hanging { scanner, results, 3000 };
    std::atomic<bool> alive { true };
    auto outcome = runScanJob (files, [&] (const juce::String& f)
    {
        // The path chooses the limit for each file, so one job can mix both option sets.
        return scanPluginOutOfProcess (f, f.contains ("TavolinHangOnScan") ? hanging : patient);
    }, {}, alive);
    ASSERT_TRUE (outcome.has_value());

    catalogue::sortCatalogue (outcome->effects);
    zamNames.sortNatural();
    auto names = namesOf (outcome->effects);
    // Both lists get the same natural order, so the comparison is about content: every linked
    // bundle must give exactly one effect named like its file.
    names.sortNatural();
    EXPECT_EQ (names, zamNames);
    EXPECT_EQ (outcome->failedCount, 2);

    const auto summary = catalogue::scanSummaryText (outcome->effects.size(), outcome->failedCount, outcome->instrumentCount,
                                                     outcome->firstFailedFile, outcome->firstFailedError);
    // The crash is named rather than the hang because it comes earlier in the scan order.
    EXPECT_EQ (summary.text, utf8 ("Найдено VST3: 17. Не проверено: 2. TavolinCrashOnScan.vst3: сбой при загрузке плагина (SIGSEGV)"));
    EXPECT_EQ (summary.meaning, StatusMeaning::warning);
    // Even the crashed and the killed scanner must leave no result file behind.
    EXPECT_EQ (results.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 0);
}
}

namespace tavolin::test
{
TEST (PluginScanJob, StoppingTheHostKillsAHangingScannerAndOutlivesNoThread)
{
    TemporaryFolder temp;
    const auto results = temp.folder.getChildFile ("results");
    ASSERT_TRUE (results.createDirectory());

    ScanJobLifetime lifetime;
    // The job captures these locals by reference. That holds because stop() below does not return
    // before the job thread has ended.
    std::atomic<bool> scannerStarted { false };
    std::atomic<bool> scanReturned { false };

    // As the host does it: the default 30 s limit, and the scanner tied to the host's flag.
    PluginScanRunnerOptions options { juce::File (TAVOLIN_BINARY_DIR).getChildFile ("QuorvanePluginScanner"), results };
    // Tying the scan to the flag lets a stop cut short the wait for the scanner; otherwise it
    // would last until the time limit.
    options.keepRunning = lifetime.flag();

    ASSERT_TRUE (launchScanJob ({ handMadeBundle ("TavolinHangOnScan").getFullPathName() }, lifetime.flag(),
                                [&] (const juce::String& file)
                                {
                                    scannerStarted = true;
                                    auto result = scanPluginOutOfProcess (file, options);
                                    // Set only after the runner has returned, so it tells a scan
                                    // that ended properly from one still waiting.
                                    scanReturned = true;
                                    return result;
                                },
                                {}, lifetime.runningJobs()));

    while (! scannerStarted)
        juce::Thread::sleep (5);

    juce::Thread::sleep (200); // the scanner is now stuck in the plug-in
    lifetime.stop();

    // stop() returned only after the job thread ended, so the scanner was killed and reaped.
    EXPECT_TRUE (scanReturned.load());
    // The launch was given this counter, which is how stop() knows about the thread it has to wait
    // for.
    EXPECT_EQ (lifetime.runningJobs()->load(), 0);
    EXPECT_EQ (results.getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 0);
}
}
