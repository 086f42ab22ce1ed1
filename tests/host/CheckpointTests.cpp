/*
 * Runs the checkpoint functions on real files in throwaway folders and looks at what is left on
 * disk. A save returns an empty string on success and an error text otherwise. Many tests save
 * twice, because the first save creates the file and the second turns the object it finds there
 * into the backup beside it. Reading takes either one file or the pair with fallback, and gives a
 * void var when nothing can be read. Damage is planted straight into the files, and the helpers
 * then count hidden temporary files and copies kept aside under a ".damaged-" name.
 */
#include <gtest/gtest.h>

#include "bridge/DocumentReader.h"
#include "fixtures/NonUtf8Names.h"
#include "fixtures/TemporaryFolder.h"
#include "host/Checkpoint.h"

#include <filesystem>

using namespace tavolin::checkpoint;

namespace
{
/** A fresh folder per test, removed afterwards. */
struct TempFolder
{
    // The Uuid keeps tests that run at the same time out of each other's folders. The folder is
    // only named here, not created: a test that plants files itself calls createDirectory first,
    // while a save creates what is missing.
    juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("tavolin-checkpoint-" + juce::Uuid().toString());
    // Runs also when a failed ASSERT leaves the test early, so no folder stays behind then either.
    ~TempFolder() { folder.deleteRecursively(); }
};

// Builds a JSON object whose properties keep the order of the list. A key given twice would keep
// its first place and take the last value.
juce::var object (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    // DynamicObject is reference counted. Nothing owns it until the var at the end takes it over,
    // so nothing between may return early.
    auto* o = new juce::DynamicObject();
    for (auto& [key, value] : properties)
        o->setProperty (key, value);
    return juce::var (o);
}

// Counts names that start with a dot, which is how the writer's temporary files are named
// (".settings_temp1a2b3c.json" in a test below). Zero after a save means that no temporary file
// was left.
int hiddenFileCount (const juce::File& folder)
{
    int count = 0;
    // The search is not recursive, so the caller has to pass the very folder that holds the
    // checkpoint. Hidden files are included because findFiles comes without ignoreHiddenFiles.
    for (auto& f : folder.findChildFiles (juce::File::findFiles, false, "*"))
        if (f.getFileName().startsWithChar ('.'))
            ++count;
    return count;
}
}

TEST (Checkpoint, FirstSaveCreatesMissingFoldersAndNoBackup)
{
    TempFolder temp;
    // Neither the temporary folder nor "a" or "b" exists yet, so one save has to create three
    // levels.
    const auto file = temp.folder.getChildFile ("a/b/settings.json");

    EXPECT_EQ (saveCheckpoint (file, object ({ { "x", 1 } })), juce::String());
    EXPECT_TRUE (file.existsAsFile());
    EXPECT_FALSE (checkpointBackupFile (file).exists());
    EXPECT_EQ (checkpointBackupFile (file).getFileName(), "settings.json.bak");
    EXPECT_EQ ((int) readCheckpoint (file)["x"], 1);
    // The temporary file must have become the checkpoint, not been left beside it.
    EXPECT_EQ (hiddenFileCount (file.getParentDirectory()), 0);
}

TEST (Checkpoint, SecondSaveKeepsThePreviousObjectAsBackup)
{
    TempFolder temp;
    const auto file = temp.folder.getChildFile ("settings.json");

    ASSERT_EQ (saveCheckpoint (file, object ({ { "v", "A" } })), juce::String());
    ASSERT_EQ (saveCheckpoint (file, object ({ { "v", "B" } })), juce::String());

    EXPECT_EQ (readCheckpoint (file)["v"].toString(), "B");
    // The backup is exactly one save behind: after A then B it holds A.
    EXPECT_EQ (readCheckpoint (checkpointBackupFile (file))["v"].toString(), "A");
}

TEST (Checkpoint, UnreadableCheckpointIsNotBackedUpAndOlderBackupSurvives)
{
    // Covers a damaged pair too: nothing good exists yet, so the damaged backup must not be replaced.
    const char* damagedContents[] = { "[1,2]", "{\"v\": \"torn", "" };

    // Three ways to be unreadable: valid JSON whose root is an array, text that ends inside a
    // string, and an empty file.
    for (auto* damaged : damagedContents)
    {
        TempFolder temp;
        const auto file = temp.folder.getChildFile ("settings.json");
        ASSERT_TRUE (temp.folder.createDirectory());
        ASSERT_TRUE (file.replaceWithText (damaged));
        ASSERT_TRUE (checkpointBackupFile (file).replaceWithText ("{\"v\": \"old"));

        EXPECT_EQ (saveCheckpoint (file, object ({ { "v", "C" } })), juce::String()) << damaged;
        EXPECT_EQ (readCheckpoint (file)["v"].toString(), "C");
        // Compared as raw text because this backup is torn as well, so readCheckpoint could not
        // tell "old" from any other damage.
        EXPECT_EQ (checkpointBackupFile (file).loadFileAsString(), "{\"v\": \"old") << damaged;
    }
}

TEST (Checkpoint, NonObjectValueIsRefusedAndTouchesNothing)
{
    TempFolder temp;
    const auto file = temp.folder.getChildFile ("settings.json");
    ASSERT_EQ (saveCheckpoint (file, object ({ { "v", 1 } })), juce::String());
    const auto before = file.loadFileAsString();

    juce::Array<juce::var> array { 1, 2 };
    // An array is the near miss here: it is valid JSON, but a checkpoint's root must be an object.
    // The last value is a void var, which is also what a failed read returns, so passing that
    // straight on to a save cannot wipe the settings.
    for (const auto& value : { juce::var (array), juce::var (3), juce::var ("text"), juce::var() })
    {
        // Both entry points refuse by themselves, with the same text, so a caller that goes
        // directly to writeCheckpointFile gets the same check.
        EXPECT_EQ (saveCheckpoint (file, value), "Invalid settings checkpoint");
        EXPECT_EQ (writeCheckpointFile (file, value), "Invalid settings checkpoint");
    }

    EXPECT_EQ (file.loadFileAsString(), before);
    // The value has to be checked before the backup step. Otherwise a refused save would already
    // have copied the good file to the backup.
    EXPECT_FALSE (checkpointBackupFile (file).exists());
}

TEST (Checkpoint, TornCheckpointFallsBackToBackupAndGoodOneNeverReadsIt)
{
    TempFolder temp;
    const auto file = temp.folder.getChildFile ("settings.json");
    ASSERT_EQ (saveCheckpoint (file, object ({ { "v", "A" } })), juce::String());
    ASSERT_EQ (saveCheckpoint (file, object ({ { "v", "B" } })), juce::String());

    // Both files are readable here and hold different letters, so "B" shows that the checkpoint
    // wins over the backup.
    EXPECT_EQ (readCheckpointWithFallback (file)["v"].toString(), "B");

    const auto text = file.loadFileAsString();
    // Half of the text has lost its closing brace, as after an interrupted write.
    ASSERT_TRUE (file.replaceWithText (text.substring (0, text.length() / 2)));
    EXPECT_EQ (readCheckpointWithFallback (file)["v"].toString(), "A");

    // With both files unreadable the result is void, not an empty object, so a caller can tell
    // "nothing there" from "no settings in it".
    ASSERT_TRUE (checkpointBackupFile (file).replaceWithText ("{"));
    EXPECT_TRUE (readCheckpointWithFallback (file).isVoid());

    // A missing file and an empty File path end in the same void value as damage does.
    EXPECT_TRUE (readCheckpointWithFallback (temp.folder.getChildFile ("missing.json")).isVoid());
    EXPECT_TRUE (readCheckpointWithFallback (juce::File()).isVoid());
}

TEST (Checkpoint, HandEditedCheckpointIsBackedUpInWriterLayout)
{
    TempFolder temp;
    const auto file = temp.folder.getChildFile ("settings.json");
    ASSERT_TRUE (temp.folder.createDirectory());
    // The uneven spaces and the order b before a are what a byte copy and a sorting writer would
    // each give away. The two escaped bytes are one Cyrillic letter in UTF-8.
    ASSERT_TRUE (file.replaceWithText (juce::String::fromUTF8 ("{\"b\":1,   \"a\" : \"\xd0\xa1\" }")));

    ASSERT_EQ (saveCheckpoint (file, object ({ { "v", 1 } })), juce::String());

    const auto backup = checkpointBackupFile (file).loadFileAsString();
    // Parsing the backup and writing it again gives the same text, so the backup was produced by
    // the writer and is not a copy of the hand-made spacing.
    EXPECT_EQ (backup, checkpointText (readCheckpoint (checkpointBackupFile (file))));
    // The property order of the source survives the new layout.
    EXPECT_LT (backup.indexOf ("\"b\""), backup.indexOf ("\"a\""));
    EXPECT_TRUE (backup.contains (juce::String::fromUTF8 ("\xd0\xa1"))) << "raw UTF-8, not escaped";
}

TEST (Checkpoint, ReplaceFailureReportsAndLeavesNoTemporaryFile)
{
    TempFolder temp;
    const auto file = temp.folder.getChildFile ("settings.json");
    // A non-empty folder in place of the file cannot be replaced by a rename.
    ASSERT_TRUE (file.getChildFile ("inside").create().wasOk());

    // The object itself is valid, so the failure comes from the last step, putting the finished
    // text in place of the target.
    EXPECT_EQ (writeCheckpointFile (file, object ({ { "v", 1 } })), "Could not replace settings checkpoint");
    // The failed save has to clean up its own temporary file; the next save may never come.
    EXPECT_EQ (hiddenFileCount (temp.folder), 0);
}

TEST (Checkpoint, FolderThatCannotBeCreatedReportsItsError)
{
    TempFolder temp;
    ASSERT_TRUE (temp.folder.createDirectory());
    // A plain file stands where the checkpoint's parent folder should be, so creating that folder
    // must fail.
    const auto blocker = temp.folder.getChildFile ("plain-file");
    ASSERT_TRUE (blocker.replaceWithText ("x"));

    const auto error = saveCheckpoint (blocker.getChildFile ("settings.json"), object ({ { "v", 1 } }));
    // Checks just that there is an error, not its wording, unlike the fixed texts in the tests
    // above.
    EXPECT_TRUE (error.isNotEmpty());
    EXPECT_EQ (blocker.loadFileAsString(), "x");
}

TEST (Checkpoint, TemporaryFilesOfKilledWritersAreRemovedByTheNextSave)
{
    TempFolder temp;
    const auto file = temp.folder.getChildFile ("settings.json");
    ASSERT_TRUE (temp.folder.createDirectory());

    // A temporary name is a dot, the target's name without extension, "_temp", hex digits and the
    // target's extension. For the checkpoint that gives ".settings_temp….json"; for the backup
    // "settings.json.bak" it gives ".settings.json_temp….bak".
    const auto stale1 = temp.folder.getChildFile (".settings_temp1a2b3c.json");
    const auto stale2 = temp.folder.getChildFile (".settings.json_tempdeadbeef.bak");
    // "nothex" contains letters that are no hex digits, so this file is not the writer's and has
    // to stay.
    const auto unrelated = temp.folder.getChildFile (".settings_tempnothex.json");
    for (auto& f : { stale1, stale2, unrelated })
        ASSERT_TRUE (f.replaceWithText ("{"));

    // The search covers one target: asked about the checkpoint, it finds stale1 but not the
    // backup's stale2.
    EXPECT_EQ (findStaleTemporaryFiles (file).size(), 1);
    ASSERT_EQ (saveCheckpoint (file, object ({ { "v", 1 } })), juce::String());
    // Only now is there an earlier object to back up, so after this save the leftovers of both
    // targets must be gone.
    ASSERT_EQ (saveCheckpoint (file, object ({ { "v", 2 } })), juce::String());

    EXPECT_FALSE (stale1.exists());
    EXPECT_FALSE (stale2.exists());
    EXPECT_TRUE (unrelated.exists());
}

TEST (Checkpoint, AFileTheWriterWouldMakeTooLargeIsStillReplacedAndKeptAsBackup)
{
    // Control characters are one byte each in a file written by hand and six ("\u0001") in the writer's
    // text: read within the limit, the old writer's copy of it could never be read, so the backup and
    // with it every later save failed.
    TempFolder temp;
    const auto file = temp.folder.getChildFile ("settings.json");
    ASSERT_TRUE (temp.folder.createDirectory());
    // Division rounds down by at most 5 bytes, so six times this count is at least 5995 bytes over
    // the limit, while the planted file itself stays near a sixth of it.
    const auto bigCount = tavolin::maxDocumentFileBytes / 6 + 1000;
    // The bytes go in raw, without escapes. The small pluginIdentifier shows later that just the
    // big member is dropped, and the empty second rack that its neighbours do not matter.
    const auto text = "{\"x\": 1, \"racks\": [{\"pluginParametersA\": \"" + std::string (bigCount, '\x01')
                    + "\", \"pluginIdentifier\": \"p\"}, {}]}";
    ASSERT_TRUE (file.replaceWithData (text.data(), text.size()));

    auto settings = readCheckpoint (file);
    ASSERT_TRUE (settings.isObject());
    // Changes the object that settings refers to, so the new x is what gets saved below.
    settings.getDynamicObject()->setProperty ("x", 2);

    // Works on its argument in place and returns one entry for each member it emptied.
    const auto dropped = makeCheckpointReadable (settings);
    ASSERT_EQ (dropped.size(), 1u);
    EXPECT_EQ (dropped[0].array.toString(), "racks");
    // The index within the array, so the entry reads as racks[0].pluginParametersA.
    EXPECT_EQ (dropped[0].element, 0);
    EXPECT_EQ (dropped[0].member.toString(), "pluginParametersA");
    // The size counts the escaped text. In memory the string is about a sixth of this and would
    // look small enough.
    EXPECT_GT (dropped[0].bytes, tavolin::maxDocumentFileBytes);

    ASSERT_EQ (saveCheckpoint (file, settings), juce::String());
    const auto saved = readCheckpoint (file);
    EXPECT_EQ ((int) saved["x"], 2);
    // The key stays and its value becomes void, so a reader must expect the member to be present
    // but empty.
    EXPECT_TRUE (saved["racks"][0].hasProperty ("pluginParametersA"));
    EXPECT_TRUE (saved["racks"][0]["pluginParametersA"].isVoid());
    EXPECT_EQ (saved["racks"][0]["pluginIdentifier"].toString(), "p");

    // The backup is the file as it was, and saving again works as well.
    EXPECT_EQ (readCheckpoint (checkpointBackupFile (file))["racks"][0]["pluginParametersA"].toString().length(), (int) bigCount);
    // This save replaces the backup that still held the big member: the smaller checkpoint with x
    // = 2 moves there.
    EXPECT_EQ (saveCheckpoint (file, settings), juce::String());
    EXPECT_EQ ((int) readCheckpoint (checkpointBackupFile (file))["x"], 2);
}

TEST (Checkpoint, MakingReadableDropsTheBiggestMembersUntilTheValuesFit)
{
    // Makes an array of count zeros: many values in little text, so the limit on values is met
    // rather than the one on bytes.
    const auto zeros = [] (int count)
    {
        juce::Array<juce::var> array;
        // The arguments are position, value and count, so the first 0 is an index and the second
        // the element.
        array.insertMultiple (0, 0, count);
        return juce::var (array);
    };

    // Each snapshot alone was read, both together hold more values than a document may.
    auto settings = object ({ { "a", zeros (tavolin::maxDocumentValues / 2) }, { "b", zeros (tavolin::maxDocumentValues / 2 + 10) },
                              { "c", "kept" } });
    // The arrays together exceed the limit by at least nine values even if halving rounds down.
    // Emptying b, the larger by ten, is enough, so a has to stay.
    const auto dropped = makeCheckpointReadable (settings);
    ASSERT_EQ (dropped.size(), 1u);
    EXPECT_EQ (dropped[0].member.toString(), "b");
    // -1 marks a member of the root object, which belongs to no array element.
    EXPECT_EQ (dropped[0].element, -1);
    EXPECT_EQ (settings["a"].size(), tavolin::maxDocumentValues / 2);
    EXPECT_TRUE (settings["b"].isVoid());
    EXPECT_EQ (settings["c"].toString(), "kept");

    // A snapshot read with as many different names as a document may have, and the host's own beside it.
    juce::Array<juce::var> named;

    // Fills as many objects to their member limit as the limit on names allows. Spreading the
    // names is needed because one object may not hold them all.
    for (int i = 0; i < tavolin::maxDocumentNames / tavolin::maxObjectMembers; ++i)
    {
        auto* o = new juce::DynamicObject();
        // The index i * maxObjectMembers + k never repeats: object 1 goes on where object 0 ended.
        // Repeated names would not add to the number of different ones.
        for (int k = 0; k < tavolin::maxObjectMembers; ++k)
            o->setProperty ("n" + juce::String (i * tavolin::maxObjectMembers + k), k);
        named.add (juce::var (o));
    }

    auto manyNames = object ({ { "snapshot", object ({ { "parameters", named } }) }, { "own", 1 } });
    // "snapshot", "parameters" and "own" come on top of the generated names and push the total
    // over the limit.
    const auto droppedNames = makeCheckpointReadable (manyNames);
    ASSERT_EQ (droppedNames.size(), 1u);
    EXPECT_EQ (droppedNames[0].member.toString(), "snapshot");
    EXPECT_EQ ((int) manyNames["own"], 1);

    // A document within the limits comes back unchanged, with nothing reported.
    auto small = object ({ { "a", zeros (10) } });
    EXPECT_TRUE (makeCheckpointReadable (small).empty());
    EXPECT_EQ (small["a"].size(), 10);
}

TEST (Checkpoint, FileThatIsNotUtf8IsUnreadableAndItsBackupIsUsed)
{
    // Read as Windows-1252, the Cyrillic folder was saved back as other characters for good.
    TempFolder temp;
    const auto file = temp.folder.getChildFile ("settings.json");
    const auto folder = juce::String::fromUTF8 ("/opt/Плагины");
    ASSERT_EQ (saveCheckpoint (file, object ({ { "pluginFolders", juce::Array<juce::var> { folder } } })), juce::String());
    // Only this second object has x, so the checkpoint and its backup can be told apart after
    // loading.
    ASSERT_EQ (saveCheckpoint (file, object ({ { "pluginFolders", juce::Array<juce::var> { folder } }, { "x", 1 } })), juce::String());

    // The folder is correct UTF-8. The lone byte e9 in y starts a sequence that the closing quote
    // breaks off, and one such byte anywhere makes the whole file unreadable.
    const std::string damaged = "{\"pluginFolders\": [\"/opt/\xd0\x9f\xd0\xbb\xd0\xb0\xd0\xb3\xd0\xb8\xd0\xbd\xd1\x8b\"], \"y\": \"\xe9\"}";
    ASSERT_TRUE (file.replaceWithData (damaged.data(), damaged.size()));

    EXPECT_TRUE (readCheckpoint (file).isVoid());
    const auto loaded = readCheckpointWithFallback (file);
    EXPECT_EQ (loaded["pluginFolders"][0].toString(), folder);
    // No x means that the object came from the backup, not from the damaged file or a mix of both.
    EXPECT_FALSE (loaded.hasProperty ("x"));

    // The damaged file is not backed up over the good backup; the next save writes the folder intact.
    ASSERT_EQ (saveCheckpoint (file, loaded), juce::String());
    EXPECT_EQ (readCheckpoint (file)["pluginFolders"][0].toString(), folder);
    EXPECT_EQ (readCheckpoint (checkpointBackupFile (file))["pluginFolders"][0].toString(), folder);
}

namespace
{
/** The copies of `file` kept aside as damaged, oldest first. */
juce::Array<juce::File> damagedCopiesOf (const juce::File& file)
{
    auto copies = file.getParentDirectory().findChildFiles (juce::File::findFiles, false, file.getFileName() + ".damaged-*");
    // findChildFiles promises no order. The part after "damaged-" begins with the year, so sorting
    // by name sorts by age.
    std::sort (copies.begin(), copies.end(), [] (const juce::File& a, const juce::File& b) { return a.getFileName() < b.getFileName(); });
    return copies;
}

// Copies are compared as bytes, since decoding them as text could hide a change in the invalid
// ones.
juce::MemoryBlock bytesOf (const std::string& text) { return juce::MemoryBlock (text.data(), text.size()); }

juce::MemoryBlock bytesOf (const juce::File& file)
{
    juce::MemoryBlock content;
    // The result is ignored: a file that cannot be opened gives an empty block, which differs from
    // the non-empty contents expected here.
    file.loadFileAsData (content);
    return content;
}
}

TEST (Checkpoint, DamagedFilesWithNoReadableCopyAreKeptAsideBeforeTheyAreReplaced)
{
    // One invalid byte: the user's folders, racks and gains are all still in there.
    const std::string damaged = "{\"crossfadeMs\": 120, \"pluginFolders\": [\"/opt/Caf\xe9\"]}";
    const std::string damagedBackup = "{\"crossfadeMs\": 90, \"x\": \"\xa9\"}";
    const std::string good = "{\"crossfadeMs\": 75}";

    struct Case
    {
        const char* name;
        const std::string* checkpoint; // nullptr: no file
        const std::string* backup;
        // Whether a ".damaged-" copy of each file is expected after the saves.
        bool checkpointKept, backupKept;
    };

    // The rule behind the table: damaged files are kept aside only while neither file of the pair
    // can be read. One readable file is enough to let the damaged other one go, as the last two
    // cases show.
    const Case cases[] = {
        { "damaged, no backup", &damaged, nullptr, true, false },
        { "damaged pair", &damaged, &damagedBackup, true, true },
        { "only a damaged backup", nullptr, &damagedBackup, false, true },
        { "damaged, readable backup", &damaged, &good, false, false },
        { "readable, damaged backup", &good, &damagedBackup, false, false },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TempFolder temp;
        const auto file = temp.folder.getChildFile ("settings.json");
        const auto backup = checkpointBackupFile (file);
        ASSERT_TRUE (temp.folder.createDirectory());

        if (c.checkpoint != nullptr)
        {
            ASSERT_TRUE (file.replaceWithData (c.checkpoint->data(), c.checkpoint->size()));
        }
        if (c.backup != nullptr)
        {
            ASSERT_TRUE (backup.replaceWithData (c.backup->data(), c.backup->size()));
        }

        // Two saves: the second is the one that replaces the backup.
        for (int save = 1; save <= 2; ++save)
        {
            ASSERT_EQ (saveCheckpoint (file, object ({ { "save", save } })), juce::String());
            EXPECT_EQ ((int) readCheckpoint (file)["save"], save);

            const auto fileCopies = damagedCopiesOf (file);
            const auto backupCopies = damagedCopiesOf (backup);
            // The same count is expected after both saves: the first has to make the copy before
            // it writes anything, and the second must not add another.
            ASSERT_EQ (fileCopies.size(), c.checkpointKept ? 1 : 0) << "save " << save;
            ASSERT_EQ (backupCopies.size(), c.backupKept ? 1 : 0) << "save " << save;

            if (c.checkpointKept)
            {
                EXPECT_EQ (bytesOf (fileCopies[0]), bytesOf (*c.checkpoint));
            }
            if (c.backupKept)
            {
                EXPECT_EQ (bytesOf (backupCopies[0]), bytesOf (*c.backup));
            }
        }

        // The first save's object has become the backup in all five cases, also where a damaged
        // backup stood.
        EXPECT_EQ ((int) readCheckpoint (backup)["save"], 1);
        EXPECT_EQ (hiddenFileCount (temp.folder), 0);
    }
}

TEST (Checkpoint, AFileKeptAsideIsKeptOnceAndOnlyAFewCopiesStay)
{
    TempFolder temp;
    const auto file = temp.folder.getChildFile ("settings.json");
    ASSERT_TRUE (temp.folder.createDirectory());

    // The space ends the hex escape; a digit directly after e9 would be read as part of it.
    const std::string first = "{\"v\": \"\xe9 1\"}";
    ASSERT_TRUE (file.replaceWithData (first.data(), first.size()));
    // A damaged checkpoint is not backed up, so no backup appears in this test. Each save
    // therefore finds no readable file and has to consider keeping the damaged one.
    EXPECT_EQ (saveCheckpoint (file, object ({ { "v", 0 } })), juce::String());
    EXPECT_EQ (damagedCopiesOf (file).size(), 1);

    // The same damaged bytes again are not kept twice.
    ASSERT_TRUE (file.replaceWithData (first.data(), first.size()));
    EXPECT_EQ (saveCheckpoint (file, object ({ { "v", 0 } })), juce::String());
    EXPECT_EQ (damagedCopiesOf (file).size(), 1);

    // Each new damage is kept, the newest three of them.
    for (int i = 2; i <= 5; ++i)
    {
        const auto damaged = "{\"v\": \"\xe9 " + std::to_string (i) + "\"}";
        ASSERT_TRUE (file.replaceWithData (damaged.data(), damaged.size()));
        EXPECT_EQ (saveCheckpoint (file, object ({ { "v", i } })), juce::String());
    }

    const auto copies = damagedCopiesOf (file);
    ASSERT_EQ (copies.size(), 3);
    // Five different damages were seen, numbered 1 to 5. Numbers 1 and 2 have been removed, which
    // leaves 3 as the oldest and 5 as the newest.
    EXPECT_EQ (bytesOf (copies[0]), bytesOf (std::string ("{\"v\": \"\xe9 3\"}")));
    EXPECT_EQ (bytesOf (copies[2]), bytesOf (std::string ("{\"v\": \"\xe9 5\"}")));
}

TEST (Checkpoint, DamagedFilesLargerThanTheReadersTakeAreComparedByAllTheirBytes)
{
    // Past the readers' limit: only the whole of both files tells two such copies apart.
    std::string large (tavolin::maxDocumentFileBytes + 6 * 1024 * 1024, ' ');
    // An opening brace followed by spaces alone is no JSON, quite apart from its size.
    large.front() = '{';
    auto changedAtTheEnd = large;
    // Same length and same start, with the difference in the last byte, 6 MiB past the limit.
    // Comparing sizes or a leading part would take both for the same file.
    changedAtTheEnd.back() = 'x';

    struct Case
    {
        const char* name;
        // The damaged content found by the second save, after large was found by the first.
        const std::string* seenNext;
        int copies;
    };

    const Case cases[] = {
        { "the same bytes again", &large, 1 },
        { "a change past the readers' limit", &changedAtTheEnd, 2 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        TempFolder temp;
        const auto file = temp.folder.getChildFile ("settings.json");
        ASSERT_TRUE (temp.folder.createDirectory());

        ASSERT_TRUE (file.replaceWithData (large.data(), large.size()));
        ASSERT_EQ (saveCheckpoint (file, object ({ { "v", 1 } })), juce::String());
        ASSERT_TRUE (file.replaceWithData (c.seenNext->data(), c.seenNext->size()));
        ASSERT_EQ (saveCheckpoint (file, object ({ { "v", 2 } })), juce::String());

        const auto copies = damagedCopiesOf (file);
        ASSERT_EQ (copies.size(), c.copies);

        // The oldest copy must be the first damage, and a second copy, where there is one, the
        // changed bytes.
        for (int i = 0; i < copies.size(); ++i)
            EXPECT_TRUE (bytesOf (copies[i]) == bytesOf (i == 0 ? large : *c.seenNext)) << i;
    }
}

TEST (Checkpoint, SavesAndKeepsAsideInAFolderHoldingNamesThatAreNotUtf8)
{
    tavolin::test::TemporaryFolder temp;
    const auto file = temp.folder.getChildFile ("settings.json");

    // Bad names among those the writer looks for (stale temporary files, kept copies) and others.
    std::vector<std::string> badNames;

    // The empty start gives names unlike the writer's; the other two match its patterns up to the
    // invalid bytes, so the searches for leftovers and kept copies meet them.
    for (const auto* start : { "", ".settings_temp", "settings.json.damaged-" })
        for (const auto& name : tavolin::test::nonUtf8Names (".json"))
            badNames.push_back (start + name);

    for (const auto& name : badNames)
        ASSERT_TRUE (tavolin::test::makeEntryNamedByBytes (temp.folder, name));

    const std::string damaged = "{\"v\": \"\xe9\"}";
    ASSERT_TRUE (file.replaceWithData (damaged.data(), damaged.size()));
    const auto stale = temp.folder.getChildFile (".settings_temp1a2b3c.json");
    ASSERT_TRUE (stale.replaceWithText ("{"));
    ASSERT_TRUE (temp.folder.getChildFile (juce::String::fromUTF8 ("Настройки.json")).replaceWithText ("{}"));

    // The badly named files with the same start are not counted as stale.
    EXPECT_EQ (findStaleTemporaryFiles (file).size(), 1);
    ASSERT_EQ (saveCheckpoint (file, object ({ { "v", 1 } })), juce::String());
    ASSERT_EQ (saveCheckpoint (file, object ({ { "v", 2 } })), juce::String());
    EXPECT_EQ ((int) readCheckpoint (file)["v"], 2);
    EXPECT_FALSE (stale.exists());

    // The damaged file is kept once, under a name that begins with the year.
    int kept = 0;

    // rfind from position 0 tests for a prefix. The digit 2 belongs to the year and separates the
    // real copy from the planted names, which share the rest of the start.
    for (const auto& entry : std::filesystem::directory_iterator (temp.folder.getFullPathName().toStdString()))
        if (entry.path().filename().string().rfind ("settings.json.damaged-2", 0) == 0)
            ++kept;

    EXPECT_EQ (kept, 1);

    // Neither clean-up may delete a planted entry, even one that begins like the writer's own
    // files.
    for (const auto& name : badNames)
        EXPECT_TRUE (tavolin::test::entryNamedByBytesExists (temp.folder, name));
}
