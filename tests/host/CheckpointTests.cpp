#include <gtest/gtest.h>

#include "host/Checkpoint.h"

using namespace tavolin::checkpoint;

namespace
{
/** A fresh folder per test, removed afterwards. */
struct TempFolder
{
    juce::File folder = juce::File::getSpecialLocation (juce::File::tempDirectory)
                            .getChildFile ("tavolin-checkpoint-" + juce::Uuid().toString());
    ~TempFolder() { folder.deleteRecursively(); }
};

juce::var object (std::initializer_list<std::pair<const char*, juce::var>> properties)
{
    auto* o = new juce::DynamicObject();
    for (auto& [key, value] : properties)
        o->setProperty (key, value);
    return juce::var (o);
}

int hiddenFileCount (const juce::File& folder)
{
    int count = 0;
    for (auto& f : folder.findChildFiles (juce::File::findFiles, false, "*"))
        if (f.getFileName().startsWithChar ('.'))
            ++count;
    return count;
}
}

TEST (Checkpoint, FirstSaveCreatesMissingFoldersAndNoBackup)
{
    TempFolder temp;
    const auto file = temp.folder.getChildFile ("a/b/settings.json");

    EXPECT_EQ (saveCheckpoint (file, object ({ { "x", 1 } })), juce::String());
    EXPECT_TRUE (file.existsAsFile());
    EXPECT_FALSE (checkpointBackupFile (file).exists());
    EXPECT_EQ (checkpointBackupFile (file).getFileName(), "settings.json.bak");
    EXPECT_EQ ((int) readCheckpoint (file)["x"], 1);
    EXPECT_EQ (hiddenFileCount (file.getParentDirectory()), 0);
}

TEST (Checkpoint, SecondSaveKeepsThePreviousObjectAsBackup)
{
    TempFolder temp;
    const auto file = temp.folder.getChildFile ("settings.json");

    ASSERT_EQ (saveCheckpoint (file, object ({ { "v", "A" } })), juce::String());
    ASSERT_EQ (saveCheckpoint (file, object ({ { "v", "B" } })), juce::String());

    EXPECT_EQ (readCheckpoint (file)["v"].toString(), "B");
    EXPECT_EQ (readCheckpoint (checkpointBackupFile (file))["v"].toString(), "A");
}

TEST (Checkpoint, UnreadableCheckpointIsNotBackedUpAndOlderBackupSurvives)
{
    // Covers a damaged pair too: nothing good exists yet, so the damaged backup must not be replaced.
    const char* damagedContents[] = { "[1,2]", "{\"v\": \"torn", "" };

    for (auto* damaged : damagedContents)
    {
        TempFolder temp;
        const auto file = temp.folder.getChildFile ("settings.json");
        ASSERT_TRUE (temp.folder.createDirectory());
        ASSERT_TRUE (file.replaceWithText (damaged));
        ASSERT_TRUE (checkpointBackupFile (file).replaceWithText ("{\"v\": \"old"));

        EXPECT_EQ (saveCheckpoint (file, object ({ { "v", "C" } })), juce::String()) << damaged;
        EXPECT_EQ (readCheckpoint (file)["v"].toString(), "C");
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
    for (const auto& value : { juce::var (array), juce::var (3), juce::var ("text"), juce::var() })
    {
        EXPECT_EQ (saveCheckpoint (file, value), "Invalid settings checkpoint");
        EXPECT_EQ (writeCheckpointFile (file, value), "Invalid settings checkpoint");
    }

    EXPECT_EQ (file.loadFileAsString(), before);
    EXPECT_FALSE (checkpointBackupFile (file).exists());
}

TEST (Checkpoint, TornCheckpointFallsBackToBackupAndGoodOneNeverReadsIt)
{
    TempFolder temp;
    const auto file = temp.folder.getChildFile ("settings.json");
    ASSERT_EQ (saveCheckpoint (file, object ({ { "v", "A" } })), juce::String());
    ASSERT_EQ (saveCheckpoint (file, object ({ { "v", "B" } })), juce::String());

    EXPECT_EQ (readCheckpointWithFallback (file)["v"].toString(), "B");

    const auto text = file.loadFileAsString();
    ASSERT_TRUE (file.replaceWithText (text.substring (0, text.length() / 2)));
    EXPECT_EQ (readCheckpointWithFallback (file)["v"].toString(), "A");

    ASSERT_TRUE (checkpointBackupFile (file).replaceWithText ("{"));
    EXPECT_TRUE (readCheckpointWithFallback (file).isVoid());

    EXPECT_TRUE (readCheckpointWithFallback (temp.folder.getChildFile ("missing.json")).isVoid());
    EXPECT_TRUE (readCheckpointWithFallback (juce::File()).isVoid());
}

TEST (Checkpoint, HandEditedCheckpointIsBackedUpInWriterLayout)
{
    TempFolder temp;
    const auto file = temp.folder.getChildFile ("settings.json");
    ASSERT_TRUE (temp.folder.createDirectory());
    ASSERT_TRUE (file.replaceWithText (juce::String::fromUTF8 ("{\"b\":1,   \"a\" : \"\xd0\xa1\" }")));

    ASSERT_EQ (saveCheckpoint (file, object ({ { "v", 1 } })), juce::String());

    const auto backup = checkpointBackupFile (file).loadFileAsString();
    EXPECT_EQ (backup, checkpointText (readCheckpoint (checkpointBackupFile (file))));
    EXPECT_LT (backup.indexOf ("\"b\""), backup.indexOf ("\"a\""));
    EXPECT_TRUE (backup.contains (juce::String::fromUTF8 ("\xd0\xa1"))) << "raw UTF-8, not escaped";
}

TEST (Checkpoint, ReplaceFailureReportsAndLeavesNoTemporaryFile)
{
    TempFolder temp;
    const auto file = temp.folder.getChildFile ("settings.json");
    // A non-empty folder in place of the file cannot be replaced by a rename.
    ASSERT_TRUE (file.getChildFile ("inside").create().wasOk());

    EXPECT_EQ (writeCheckpointFile (file, object ({ { "v", 1 } })), "Could not replace settings checkpoint");
    EXPECT_EQ (hiddenFileCount (temp.folder), 0);
}

TEST (Checkpoint, FolderThatCannotBeCreatedReportsItsError)
{
    TempFolder temp;
    ASSERT_TRUE (temp.folder.createDirectory());
    const auto blocker = temp.folder.getChildFile ("plain-file");
    ASSERT_TRUE (blocker.replaceWithText ("x"));

    const auto error = saveCheckpoint (blocker.getChildFile ("settings.json"), object ({ { "v", 1 } }));
    EXPECT_TRUE (error.isNotEmpty());
    EXPECT_EQ (blocker.loadFileAsString(), "x");
}

TEST (Checkpoint, TemporaryFilesOfKilledWritersAreRemovedByTheNextSave)
{
    TempFolder temp;
    const auto file = temp.folder.getChildFile ("settings.json");
    ASSERT_TRUE (temp.folder.createDirectory());

    const auto stale1 = temp.folder.getChildFile (".settings_temp1a2b3c.json");
    const auto stale2 = temp.folder.getChildFile (".settings.json_tempdeadbeef.bak");
    const auto unrelated = temp.folder.getChildFile (".settings_tempnothex.json");
    for (auto& f : { stale1, stale2, unrelated })
        ASSERT_TRUE (f.replaceWithText ("{"));

    EXPECT_EQ (findStaleTemporaryFiles (file).size(), 1);
    ASSERT_EQ (saveCheckpoint (file, object ({ { "v", 1 } })), juce::String());
    ASSERT_EQ (saveCheckpoint (file, object ({ { "v", 2 } })), juce::String());

    EXPECT_FALSE (stale1.exists());
    EXPECT_FALSE (stale2.exists());
    EXPECT_TRUE (unrelated.exists());
}
