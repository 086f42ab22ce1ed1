/*
 * Exercises the plug-in catalogue from search folders to chooser entries, mostly on real folder
 * trees below a temporary directory. User folders are merged with standard ones into a search
 * path, the path is walked for .vst3 entries, and descriptions of plug-ins go to a cache file and
 * come back filtered. The bundles made here are bare folders, which is enough because walking and
 * cache reading look at names and presence without loading a plug-in. Several tests use names that
 * are not UTF-8, or a mount that does not answer, to show that such entries are left out without
 * harming the rest.
 */
#include <gtest/gtest.h>

#include "fixtures/HandMadePlugins.h"
#include "fixtures/NonUtf8Names.h"
#include "fixtures/Patience.h"
#include "fixtures/StuckMount.h"
#include "host/PluginCatalogue.h"
#include "platform/Utf8.h"

#include <atomic>
#include <cstdlib>
#include <optional>
#include <string>

namespace tavolin::test
{
namespace
{
juce::String utf8 (const char* text) { return juce::String::fromUTF8 (text); }

// Describes a stereo audio effect. The uid goes into both the current and the deprecated id field,
// and isInstrument keeps its default of false, which a test has to change to get an instrument.
juce::PluginDescription effect (const juce::String& name, const juce::String& file, int uid)
{
    juce::PluginDescription d;
    d.name = name;
    d.descriptiveName = name;
    d.pluginFormatName = "VST3";
    d.category = "Fx";
    d.manufacturerName = "Quorvane Test";
    d.version = "1.0.0";
    d.fileOrIdentifier = file;
    d.uniqueId = uid;
    d.deprecatedUid = uid;
    d.numInputChannels = 2;
    d.numOutputChannels = 2;
    return d;
}

// createDirectory also makes the missing parents, so a nested path such as "deep/er/Beta.vst3"
// needs no preparation. The bundle holds no binary.
juce::File makeBundle (const juce::File& file)
{
    file.getChildFile ("Contents/x86_64-linux").createDirectory();
    return file;
}

// Paths are compared relative to the root, so the random name of the temporary folder does not
// matter and a failure prints short names.
juce::StringArray relativeTo (const juce::File& root, const juce::StringArray& paths)
{
    juce::StringArray relative;

    for (const auto& path : paths)
        relative.add (juce::File (path).getRelativePathFrom (root));

    return relative;
}
}

TEST (PluginCatalogue, SearchPathKeepsEachFolderOnceAndDropsNestedOnes)
{
    TemporaryFolder temp;
    const auto standard = temp.folder.getChildFile ("Standard");
    const auto other = temp.folder.getChildFile ("Other");

    const auto path = catalogue::buildVst3SearchPath (
        { standard, temp.folder.getChildFile ("Second") },
        { standard.getChildFile ("User").getFullPathName(),   // inside a standard folder
          other.getFullPathName(),
          other.getFullPathName() + "/",                      // the same folder written differently
          temp.folder.getChildFile ("standard").getFullPathName(),  // another folder on Linux
          "" });

    // Standard folders come first, then the user's in the order given. "User" is gone because the
    // walk of "Standard" covers it, and "standard" stays because case matters in Linux file names.
    const juce::StringArray expected { standard.getFullPathName(), temp.folder.getChildFile ("Second").getFullPathName(),
                                       other.getFullPathName(), temp.folder.getChildFile ("standard").getFullPathName() };
    EXPECT_EQ (path.toString(), expected.joinIntoString (";"));
}

TEST (PluginCatalogue, SearchPathFollowsJuceSearchPathRulesForRandomFolderLists)
{
    // The rules of JUCE's FileSearchPath (each folder once as File compares them, then without those
    // inside another), which compares every pair, against random lists with repeats, nesting, case
    // variants, trailing slashes, blank names and the root.
    juce::Random random (34);
    // With six names and at most four levels, repeats and nested folders are frequent among 150
    // entries. The generator starts from a fixed seed, so a failing round can be repeated.
    const juce::StringArray parts { "a", "A", "b", "vst3", "VST3", "x y" };

    const auto randomFolder = [&]
    {
        juce::String folder;

        // The count is 1 to 4, and the loop runs exactly that many times because it decreases
        // before it compares.
        for (int depth = 1 + random.nextInt (4); --depth >= 0;)
            folder << "/" << parts[random.nextInt (parts.size())];

        return random.nextInt (8) == 0 ? folder + "/" : folder;
    };

    for (int round = 0; round < 40; ++round)
    {
        juce::Array<juce::File> standard;
        juce::StringArray user;

        for (int i = 0; i < 3; ++i)
            standard.add (juce::File (randomFolder()));

        for (int i = 0; i < 150; ++i)
            user.add (random.nextInt (30) == 0 ? juce::String (random.nextBool() ? "" : "   ") : randomFolder());

        // Every tenth round adds the root, which contains all the other folders, so the expected
        // path shrinks to the root alone.
        if (round % 10 == 9)
            user.add ("/");

        juce::FileSearchPath expected;

        for (const auto& folder : standard)
            expected.addIfNotAlreadyThere (folder);

        // Blank entries are skipped before a File is made from them. The order, standard folders
        // and then the user's, has to match the function under test, since the results are
        // compared as text.
        for (const auto& folder : user)
            if (folder.trim().isNotEmpty())
                expected.addIfNotAlreadyThere (juce::File (folder));

        expected.removeRedundantPaths();
        EXPECT_EQ (catalogue::buildVst3SearchPath (standard, user).toString(), expected.toString()) << "round " << round;
    }

    // The first of equal entries keeps its place. Comparison respects case, so "/A" stays beside
    // "/a", and an empty entry is kept here, unlike in the search path.
    EXPECT_EQ (catalogue::withoutRepeats ({ "/b", "/a", "/b", "/A", "/a", "" }), juce::StringArray ({ "/b", "/a", "/A", "" }));
}

TEST (PluginCatalogue, ScanListFindsEveryBundleOnceInAFolderTree)
{
    TemporaryFolder temp;
    const auto root = temp.folder;
    const auto standard = root.getChildFile ("standard");

    makeBundle (standard.getChildFile ("Alpha.vst3"));
    makeBundle (standard.getChildFile ("Alpha.vst3/Contents/Resources/Inner.vst3"));  // inside a bundle: not entered
    makeBundle (standard.getChildFile ("deep/er/Beta.vst3"));
    makeBundle (standard.getChildFile ("user/Gamma.vst3"));
    standard.getChildFile ("Notes.txt").replaceWithText ("not a plug-in");
    standard.getChildFile ("Single.vst3").replaceWithText ("a plain .vst3 file is taken too");
    const auto lone = makeBundle (root.getChildFile ("elsewhere/Lone.vst3"));

    // Links back up the tree must not make the walk go round for ever.
    ASSERT_TRUE (standard.createSymbolicLink (standard.getChildFile ("deep/er/loop"), true));
    ASSERT_TRUE (standard.createSymbolicLink (standard.getChildFile ("user/up"), true));

    // "user" lies inside the standard folder, so Gamma could be met twice, and the lone bundle is
    // listed twice. Each must still come out once.
    const juce::StringArray userFolders { standard.getChildFile ("user").getFullPathName(),
                                          lone.getFullPathName(),
                                          lone.getFullPathName() };

    juce::VST3PluginFormat format;
    const auto path = catalogue::buildVst3SearchPath ({ standard }, userFolders);
    // The user's folders are passed along with the path because such an entry may itself be a
    // bundle, as Lone.vst3 is, and not a folder that contains some.
    const auto files = catalogue::collectScanFiles (format, path, userFolders);

    // Within a search folder the paths are sorted with upper case before lower case, so
    // "Single.vst3" precedes "deep". The lone bundle follows because its folder comes later in the
    // search path.
    const juce::StringArray expected { "standard/Alpha.vst3", "standard/Single.vst3", "standard/deep/er/Beta.vst3",
                                       "standard/user/Gamma.vst3", "elsewhere/Lone.vst3" };
    EXPECT_EQ (relativeTo (root, files).joinIntoString ("\n"), expected.joinIntoString ("\n"));
}

// A plug-in folder on a dead network share held the walk (and with it the window) in a stat for good.
TEST (PluginCatalogue, FolderAndCachedPathOnAMountThatDoesNotAnswerAreLeftOutUntilItAnswers)
{
    TemporaryFolder temp;
    const auto local = temp.folder.getChildFile ("local");
    const auto share = temp.folder.getChildFile ("share");
    const auto backing = temp.folder.getChildFile ("backing");
    makeBundle (local.getChildFile ("Local.vst3"));
    makeBundle (backing.getChildFile ("Remote.vst3"));
    ASSERT_TRUE (share.createDirectory());

    StuckMount mount (share, backing);
    ASSERT_TRUE (mount.isMounted()) << mount.failure();

    juce::VST3PluginFormat format;
    const juce::StringArray userFolders { local.getFullPathName(), share.getFullPathName() };
    // No standard folders are given, so plug-ins installed on the machine cannot appear in the
    // result.
    const auto path = catalogue::buildVst3SearchPath ({}, userFolders);
    // Shared ownership lets the callback run safely late, even when the test has already returned,
    // and the counter is atomic because the call may come from another thread.
    auto answered = std::make_shared<std::atomic<int>> (0);
    juce::StringArray unanswered;
    catalogue::FolderWaiting waiting;
    waiting.unanswered = &unanswered;
    waiting.whenAnswered = [answered] { ++*answered; };

    // The walk has to return although the share hangs, with the local plug-in found and the silent
    // folder named in the list.
    EXPECT_EQ (relativeTo (temp.folder, catalogue::collectScanFiles (format, path, userFolders, waiting)),
               juce::StringArray ("local/Local.vst3"));
    EXPECT_EQ (unanswered, juce::StringArray (share.getFullPathName()));

    // The cache's paths are asked together; the one on the mount is named, not dropped.
    const auto cache = temp.folder.getChildFile ("vst3-cache.xml");
    // Remote exists behind the mount and Remote2 does not. Until the mount answers the two cannot
    // be told apart, so both must be reported as unanswered and neither as missing.
    ASSERT_TRUE (catalogue::writeCacheFile (cache, { effect ("Local", local.getChildFile ("Local.vst3").getFullPathName(), 1),
                                                     effect ("Remote", share.getChildFile ("Remote.vst3").getFullPathName(), 2),
                                                     effect ("Remote2", share.getChildFile ("Remote2.vst3").getFullPathName(), 3) }));
    juce::Array<juce::PluginDescription> cachedUnanswered;
    const auto cached = catalogue::readCacheFile (cache, &cachedUnanswered);
    ASSERT_TRUE (cached.has_value());
    ASSERT_EQ (cached->size(), 1);
    EXPECT_EQ (cached->getReference (0).name, "Local");
    ASSERT_EQ (cachedUnanswered.size(), 2);
    EXPECT_EQ (cachedUnanswered.getReference (0).name, "Remote");
    EXPECT_EQ (cachedUnanswered.getReference (1).name, "Remote2");
    EXPECT_EQ (catalogue::pluginPresence (share.getChildFile ("Remote.vst3").getFullPathName(), 0),
               catalogue::PluginPresence::unanswered);
    // Nothing may be reported as answered before the mount replies, even though several questions
    // have been put to it by now.
    EXPECT_EQ (answered->load(), 0);

    // Once it answers, the walk hears of it, and the next walk takes the folder in.
    mount.answer();
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) hangGuardMs;

    // No message loop runs while this waits, so the callback has to arrive without one. The time
    // limit turns a lost callback into a failed check instead of a hang.
    while (answered->load() == 0 && juce::Time::getMillisecondCounter() < end)
        juce::Thread::sleep (10);

    EXPECT_EQ (answered->load(), 1);
    // This walk is a fresh call without the waiting options and finds the remote bundle, so an
    // earlier silence does not shut a folder out for good.
    EXPECT_EQ (relativeTo (temp.folder, catalogue::collectScanFiles (format, path, userFolders)),
               juce::StringArray ({ "local/Local.vst3", "share/Remote.vst3" }));
    EXPECT_EQ (catalogue::pluginPresence (share.getChildFile ("Remote.vst3").getFullPathName()), catalogue::PluginPresence::present);
    // Now that the mount answers, a missing file can truly be called absent, where the same
    // question before had no answer.
    EXPECT_EQ (catalogue::pluginPresence (share.getChildFile ("Remote2.vst3").getFullPathName()), catalogue::PluginPresence::absent);
}

TEST (PluginCatalogue, ScanListSkipsNamesThatAreNotUtf8AndKeepsTheOthers)
{
    TemporaryFolder temp;
    const auto root = temp.folder;

    // As plain files, as bundles and as a folder with a bundle inside: none could be kept in the cache.
    for (const auto& name : nonUtf8Names (".vst3"))
    {
        ASSERT_TRUE (makeEntryNamedByBytes (root, name));
        // The last argument makes a folder instead of a plain file, so each bad name is tried as
        // both.
        ASSERT_TRUE (makeEntryNamedByBytes (root, "Bundle " + name, true));
    }
    ASSERT_TRUE (makeEntryNamedByBytes (root, "Folder\x80", true));
    // The name of this bundle is good and only its folder's is bad. The whole path has to be
    // UTF-8, so it is left out as well.
    ASSERT_TRUE (makeEntryNamedByBytes (root, "Folder\x80/Inside.vst3", true));

    makeBundle (root.getChildFile (utf8 ("Эхо.vst3")));
    makeBundle (root.getChildFile (utf8 ("Папка/Хор.vst3")));
    makeBundle (root.getChildFile ("Zeta.vst3"));
    root.getChildFile ("Plain.vst3").replaceWithText ("a plain .vst3 file is taken too");

    juce::VST3PluginFormat format;
    const auto files = catalogue::collectScanFiles (format, catalogue::buildVst3SearchPath ({ root }, {}), {});

    // Entries are ordered by path, not files before folders: the bundle inside the first Cyrillic
    // folder comes before the Cyrillic bundle next to it, and Latin names precede both.
    const juce::StringArray expected { "Plain.vst3", "Zeta.vst3", utf8 ("Папка/Хор.vst3"), utf8 ("Эхо.vst3") };
    EXPECT_EQ (relativeTo (root, files).joinIntoString ("\n"), expected.joinIntoString ("\n"));
}

// A user folder whose name is not UTF-8 is kept for the run (a settings file in UTF-16 can name one),
// but no path below it could reach the scanner or the cache as itself: "S\xed\xb3\xa9/ZamGate.vst3"
// came back as "S\ufffd/ZamGate.vst3", which does not exist.
TEST (PluginCatalogue, ScanListLeavesOutPluginsBelowAUserFolderNotInUtf8)
{
    TemporaryFolder temp;
    // The one plug-in that must survive, so that an empty result cannot pass for a correct one.
    const auto good = makeBundle (temp.folder.getChildFile ("good/ZamGate.vst3"));
    juce::StringArray userFolders { temp.folder.getChildFile ("good").getFullPathName() };

    // The first name encodes a surrogate, which UTF-8 forbids, the second has a lead byte without
    // its continuation, and the third a continuation byte on its own. The last literal is split
    // because "B" would otherwise be read as another hex digit of the escape.
    for (const std::string name : { "S\xed\xb3\xa9", "Caf\xe9", "A\x80" "B" })
    {
        ASSERT_TRUE (makeEntryNamedByBytes (temp.folder, name, true));
        ASSERT_TRUE (makeEntryNamedByBytes (temp.folder, name + "/ZamGate.vst3", true));
        // Besides a folder that holds a plug-in, there is one that is itself named like a bundle,
        // since user entries of that kind are taken directly.
        ASSERT_TRUE (makeEntryNamedByBytes (temp.folder, name + ".vst3", true));

        // The bytes as they are, as the settings reader keeps such a folder for the run.
        for (const auto& path : { temp.folder.getFullPathName().toStdString() + "/" + name,
                                  temp.folder.getFullPathName().toStdString() + "/" + name + ".vst3" })
            userFolders.add (juce::String (juce::CharPointer_UTF8 (path.data()), juce::CharPointer_UTF8 (path.data() + path.size())));
    }

    juce::VST3PluginFormat format;
    const auto files = catalogue::collectScanFiles (format, catalogue::buildVst3SearchPath ({}, userFolders), userFolders);
    EXPECT_EQ (files, juce::StringArray (good.getFullPathName()));
}

TEST (PluginCatalogue, SearchPathTakesTheHomeFolderOnlyInUtf8)
{
    TemporaryFolder temp;
    const char* old = std::getenv ("HOME");
    // The value is copied at once, because setenv may invalidate the pointer that getenv returned.
    // An empty optional records that the variable was not set at all.
    const std::optional<std::string> previous = old != nullptr ? std::optional<std::string> (old) : std::nullopt;

    for (const auto& name : nonUtf8Names (""))
    {
        SCOPED_TRACE (testing::PrintToString (name));
        ::setenv ("HOME", (temp.folder.getFullPathName().toStdString() + "/" + name).c_str(), 1);
        // Made after HOME has changed, so that the default folders are worked out from the new
        // value.
        juce::VST3PluginFormat format;
        const auto path = catalogue::getVst3SearchPath (format, {});

        juce::StringArray folders;

        for (int i = 0; i < path.getNumPaths(); ++i)
        {
            folders.add (path[i].getFullPathName());
            EXPECT_TRUE (platform::isValidUtf8 (path[i].getFullPathName()));
        }

        // The two system folders remain in their order; the one below the home folder is dropped,
        // not replaced by a repaired name.
        EXPECT_EQ (folders, juce::StringArray ("/usr/lib/vst3", "/usr/local/lib/vst3"));
    }

    // Puts the variable back for the tests that follow in this process. The loop above uses EXPECT
    // throughout, as a failing ASSERT would return before this point and leave HOME changed.
    if (previous)
        ::setenv ("HOME", previous->c_str(), 1);
    else
        ::unsetenv ("HOME");
}

TEST (PluginCatalogue, SortingAndChooserFollowNamesWithoutCase)
{
    juce::Array<juce::PluginDescription> entries { effect ("zeta", "/p/Z.vst3", 1), effect ("Alpha", "/p/Multi.vst3", 2),
                                                   effect ("beta", "/p/Multi.vst3", 3), effect ("Gamma", "/p/G.vst3", 4) };
    catalogue::sortCatalogue (entries);

    juce::StringArray texts;

    for (const auto& e : entries)
        texts.add (catalogue::chooserItemText (e));

    // Plain character order would have given Alpha, Gamma, beta, zeta.
    EXPECT_EQ (texts.joinIntoString ("|"), "Alpha / VST3|beta / VST3|Gamma / VST3|zeta / VST3");

    // Two effects of one file: the rack selects the later one in catalogue order.
    EXPECT_EQ (catalogue::chooserIdForPlugin (entries, "/p/Multi.vst3"), 2);
    // Ids are positions in the sorted list counted from 1, so zeta is 4. 0 means nothing selected,
    // as in a JUCE ComboBox, and is the answer for a path that differs in case or is empty.
    EXPECT_EQ (catalogue::chooserIdForPlugin (entries, "/p/Z.vst3"), 4);
    EXPECT_EQ (catalogue::chooserIdForPlugin (entries, "/p/z.vst3"), 0);
    EXPECT_EQ (catalogue::chooserIdForPlugin (entries, ""), 0);
}

TEST (PluginCatalogue, StatusTextsNameCountsAndTheFirstFailure)
{
    // The numbers are effects found, files that failed and instruments met; the text and its
    // meaning are what they should produce.
    struct Case
    {
        int size, failed, instruments;
        const char* text;
        StatusMeaning meaning;
    };

    // No effects is an error, effects with failures a warning, effects alone ready. Instruments
    // are mentioned only when no effect was found, so the last row leaves out its 1, and the first
    // failure is named only when the failed count is above 0.
    const Case cases[] = {
        { 0, 0, 0, "Аудиоэффекты VST3 не найдены", StatusMeaning::error },
        { 0, 0, 2, "Аудиоэффекты VST3 не найдены. Инструменты: 2", StatusMeaning::error },
        { 0, 3, 1, "Аудиоэффекты VST3 не найдены. Инструменты: 1. Не проверено: 3. Bad.vst3: сбой при загрузке плагина (SIGSEGV)",
          StatusMeaning::error },
        { 17, 0, 0, "Найдено VST3: 17", StatusMeaning::ready },
        { 17, 2, 1, "Найдено VST3: 17. Не проверено: 2. Bad.vst3: сбой при загрузке плагина (SIGSEGV)", StatusMeaning::warning },
    };

    for (const auto& c : cases)
    {
        // Every row passes the same failure details, so the rows with no failures also show that
        // these are ignored.
        const auto status = catalogue::scanSummaryText (c.size, c.failed, c.instruments, "Bad.vst3",
                                                        utf8 ("сбой при загрузке плагина (SIGSEGV)"));
        EXPECT_EQ (status.text, utf8 (c.text));
        EXPECT_EQ (status.meaning, c.meaning) << c.text;
    }

    EXPECT_EQ (catalogue::scanStartedText (25).text, utf8 ("Безопасная проверка VST3: 25 файлов"));
    EXPECT_EQ (catalogue::scanProgressText (11, 25).text, utf8 ("Проверка VST3: 11 / 25"));
    EXPECT_EQ (catalogue::scanProgressText (11, 25).meaning, StatusMeaning::working);
}

TEST (PluginCatalogue, CacheIsWrittenAndReadBack)
{
    TemporaryFolder temp;
    const auto a = makeBundle (temp.folder.getChildFile ("A.vst3"));
    const auto b = makeBundle (temp.folder.getChildFile ("B.vst3"));
    const juce::Array<juce::PluginDescription> entries { effect ("A", a.getFullPathName(), 11),
                                                         effect ("B", b.getFullPathName(), 12) };

    // Only the "Quorvane" folder is made below, which leaves "Tavolin" for writeCacheFile to
    // create.
    const auto cache = temp.folder.getChildFile ("settings/Quorvane/Tavolin/vst3-cache.xml");
    ASSERT_TRUE (cache.getParentDirectory().getParentDirectory().createDirectory());
    ASSERT_TRUE (catalogue::writeCacheFile (cache, entries));
    ASSERT_TRUE (catalogue::writeCacheFile (cache, entries));  // replaces, never appends

    const auto text = cache.loadFileAsString();
    EXPECT_TRUE (text.startsWith ("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\r\n\r\n<VST3_CACHE version=\"1\">\r\n"));
    // The first and last positions agree only if the root tag occurs once, so the second write did
    // not add to the first.
    EXPECT_EQ (text.indexOf ("<VST3_CACHE"), text.lastIndexOf ("<VST3_CACHE"));

    const auto read = catalogue::readCacheFile (cache);
    ASSERT_TRUE (read.has_value());
    ASSERT_EQ (read->size(), 2);

    for (int i = 0; i < 2; ++i)
    {
        // Entries come back in the order written. isDuplicateOf compares file and id, so the name
        // is checked separately.
        EXPECT_TRUE (read->getReference (i).isDuplicateOf (entries.getReference (i)));
        EXPECT_EQ (read->getReference (i).name, entries.getReference (i).name);
    }
}

TEST (PluginCatalogue, CacheReaderTakesOnlyUsableEffects)
{
    TemporaryFolder temp;
    const auto present = makeBundle (temp.folder.getChildFile ("Present.vst3")).getFullPathName();
    const auto gone = temp.folder.getChildFile ("Gone.vst3").getFullPathName();

    auto instrument = effect ("Synth", present, 3);
    instrument.isInstrument = true;

    // Builds the XML directly, without writeCacheFile, so that roots and entries of other kinds
    // can be tried. The file is named after the root, so each root gets a file of its own.
    auto write = [&] (const juce::String& root, const juce::Array<juce::PluginDescription>& entries)
    {
        juce::XmlElement xml (root);

        for (const auto& e : entries)
            xml.addChildElement (e.createXml().release());

        const auto file = temp.folder.getChildFile (root + ".xml");
        file.replaceWithText (xml.toString());
        return file;
    };

    // The scanner's own root is taken, without a version.
    const auto scannerRoot = write ("PLUGIN_SCAN_RESULTS", { effect ("Present", present, 1), effect ("Gone", gone, 2),
                                                             instrument, effect ("Empty", "", 4),
                                                             effect ("NotAPath", "some-identifier", 5) });
    const auto read = catalogue::readCacheFile (scannerRoot);
    ASSERT_TRUE (read.has_value());
    // Of five entries, the missing file, the instrument and the empty identifier are dropped.
    // "some-identifier" is not a path, so there is no file to look for and it is kept.
    ASSERT_EQ (read->size(), 2);
    EXPECT_EQ (read->getReference (0).name, "Present");
    EXPECT_EQ (read->getReference (1).name, "NotAPath");

    // Every file gone: read, but nothing usable (the host then scans at start-up).
    const auto allGone = catalogue::readCacheFile (write ("VST3_CACHE", { effect ("Gone", gone, 2) }));
    // A readable cache with nothing usable gives an empty list, and an unreadable one gives no
    // value at all; callers can tell the two apart.
    ASSERT_TRUE (allGone.has_value());
    EXPECT_TRUE (allGone->isEmpty());

    // A plug-in commented out by hand stays out, also behind the shortest comment opener.
    const auto commented = temp.folder.getChildFile ("commented.xml");
    const auto element = [&] (const char* name, int uid)
    {
        return effect (name, present, uid).createXml()->toString (juce::XmlElement::TextFormat().withoutHeader());
    };
    // In XML the opener "<!-->" does not close itself; the comment runs on to the "-->" after
    // Hidden. A reader that ended it at the first ">" would let Hidden into the catalogue.
    commented.replaceWithText ("<VST3_CACHE version=\"1\"><!--> " + element ("Hidden", 6) + " -->" + element ("Shown", 7)
                               + "</VST3_CACHE>");
    const auto uncommented = catalogue::readCacheFile (commented);
    ASSERT_TRUE (uncommented.has_value());
    ASSERT_EQ (uncommented->size(), 1);
    EXPECT_EQ (uncommented->getReference (0).name, "Shown");

    const auto notXml = temp.folder.getChildFile ("broken.xml");
    // The text breaks off inside a tag, as a file cut short would.
    notXml.replaceWithText ("<VST3_CACHE version=\"1\"><PLUGIN");
    EXPECT_FALSE (catalogue::readCacheFile (notXml).has_value());
    EXPECT_FALSE (catalogue::readCacheFile (write ("SOMETHING_ELSE", { effect ("Present", present, 1) })).has_value());
    EXPECT_FALSE (catalogue::readCacheFile (temp.folder.getChildFile ("missing.xml")).has_value());
    // The root name is matched without regard to case, and on Linux this file is separate from the
    // upper-case one written before.
    EXPECT_TRUE (catalogue::readCacheFile (write ("vst3_cache", { effect ("Present", present, 1) })).has_value());
}

TEST (PluginCatalogue, CacheThatIsNotUtf8IsUnreadableNotAnotherEncoding)
{
    // Read as Windows-1252, one stray byte turned the Cyrillic folder into other characters, and the
    // plug-in silently dropped out of the catalogue instead of being scanned again.
    TemporaryFolder temp;
    const auto bundle = makeBundle (temp.folder.getChildFile (utf8 ("Плагины/Эхо.vst3")));
    const auto cache = temp.folder.getChildFile ("vst3-cache.xml");
    ASSERT_TRUE (catalogue::writeCacheFile (cache, { effect (utf8 ("Эхо"), bundle.getFullPathName(), 7) }));

    const auto read = catalogue::readCacheFile (cache);
    // The untouched cache has to read well first, so that the failure at the end can be put down
    // to the one changed byte.
    ASSERT_TRUE (read.has_value());
    ASSERT_EQ (read->size(), 1);
    EXPECT_EQ (read->getReference (0).fileOrIdentifier, bundle.getFullPathName());

    juce::MemoryBlock bytes;
    ASSERT_TRUE (cache.loadFileAsData (bytes));
    const auto text = bytes.toString();
    const auto at = text.indexOf ("Quorvane Test");
    ASSERT_GT (at, 0);
    // The index counts characters but the buffer holds bytes, and each Cyrillic letter before it
    // takes two bytes, so the text in front is measured in UTF-8. One byte replaces the "Q", which
    // keeps the length and leaves the markup intact; 0xE9 followed by "u" is not valid UTF-8.
    static_cast<char*> (bytes.getData())[text.substring (0, at).getNumBytesAsUTF8()] = '\xe9';
    ASSERT_TRUE (cache.replaceWithData (bytes.getData(), bytes.getSize()));

    EXPECT_FALSE (catalogue::readCacheFile (cache).has_value());
}
}
