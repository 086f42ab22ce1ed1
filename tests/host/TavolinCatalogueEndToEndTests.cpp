#include <gtest/gtest.h>

#include "fixtures/HandMadePlugins.h"
#include "fixtures/TestPlugins.h"
#include "platform/ChildProcess.h"
#include "fixtures/Patience.h"

#include <sys/stat.h>
#include <unistd.h>

namespace tavolin::test
{
namespace
{
/** One start of the real Tavolin program with its own settings, runtime and temporary folders.
    Scan result files go to <tmp>/tavolin-<uid>, so that folder shows whether a scanner was run. */
struct TavolinRun
{
    TavolinRun (const juce::File& configHome, const juce::File& root)
        : runtime (root.getChildFile ("runtime")), tmp (root.getChildFile ("tmp"))
    {
        runtime.createDirectory();
        ::chmod (runtime.getFullPathName().toRawUTF8(), 0700);
        tmp.createDirectory();

        const auto program = juce::File (TAVOLIN_BINARY_DIR).getChildFile ("Tavolin").getFullPathName();
        started = process.start ({ "/usr/bin/env",
                                   "XDG_CONFIG_HOME=" + configHome.getFullPathName(),
                                   "XDG_RUNTIME_DIR=" + runtime.getFullPathName(),
                                   "TMPDIR=" + tmp.getFullPathName(),
                                   "JACK_NO_START_SERVER=1",
                                   program });
    }

    juce::File scanFolder() const { return tmp.getChildFile ("tavolin-" + juce::String ((int) ::geteuid())); }

    juce::File runtime, tmp;
    platform::ChildProcess process;  // killed when the run goes
    bool started = false;
};

template <typename Condition>
bool waitFor (Condition condition, platform::ChildProcess& process)
{
    // A scan of every bundle of the machine's folders, one scanner after another.
    const auto end = juce::Time::getMillisecondCounter() + (juce::uint32) (5 * hangGuardMs);

    while (! condition())
    {
        if (juce::Time::getMillisecondCounter() > end || ! process.isRunning())
            return condition();

        juce::Thread::sleep (20);
    }

    return true;
}

juce::StringArray cachedNames (const juce::File& cache)
{
    juce::StringArray names;

    if (auto xml = juce::XmlDocument::parse (cache))
        for (auto* child : xml->getChildIterator())
            names.add (child->getStringAttribute ("name"));

    return names;
}
}

TEST (TavolinCatalogueEndToEnd, FirstStartScansAndWritesTheCacheTheNextStartReadsIt)
{
    TemporaryFolder temp;
    const auto configHome = temp.folder.getChildFile ("config");
    const auto settingsFolder = configHome.getChildFile ("Quorvane/Tavolin");
    const auto cache = settingsFolder.getChildFile ("vst3-cache.xml");
    const auto plugins = temp.folder.getChildFile ("plugins");

    for (const auto* name : { "TavolinHandMadeEffect", "TavolinCrashOnScan", "TavolinTestInstrument" })
        ASSERT_TRUE (handMadeBundle (name).copyDirectoryTo (plugins.getChildFile (juce::String (name) + ".vst3")));

    ASSERT_TRUE (settingsFolder.createDirectory());
    auto* settings = new juce::DynamicObject();
    settings->setProperty ("pluginFolders", juce::Array<juce::var> { plugins.getFullPathName() });
    ASSERT_TRUE (settingsFolder.getChildFile ("settings.json").replaceWithText (juce::JSON::toString (juce::var (settings))));

    {
        // No cache yet: the start-up scan examines the standard folders and the user's folder.
        TavolinRun first (configHome, temp.folder.getChildFile ("first"));
        ASSERT_TRUE (first.started);
        ASSERT_TRUE (waitFor ([&] { return cache.existsAsFile(); }, first.process));

        const auto xml = juce::XmlDocument::parse (cache);
        ASSERT_NE (xml, nullptr);
        EXPECT_EQ (xml->getTagName(), "VST3_CACHE");
        EXPECT_EQ (xml->getStringAttribute ("version"), "1");

        const auto names = cachedNames (cache);
        EXPECT_TRUE (names.contains ("TavolinHandMadeEffect"));
        EXPECT_TRUE (names.contains ("ZamDelay"));
        EXPECT_FALSE (names.contains ("TavolinTestInstrument"));

        // The scanner's result files went to a folder of the user's own and were all removed.
        struct stat info {};
        ASSERT_EQ (::lstat (first.scanFolder().getFullPathName().toRawUTF8(), &info), 0);
        EXPECT_EQ (info.st_mode & 0777, 0700u);
        EXPECT_EQ (first.scanFolder().getNumberOfChildFiles (juce::File::findFilesAndDirectories, "*"), 0);
        EXPECT_TRUE (first.process.isRunning());
    }

    {
        // The cache is read and applied (which writes it again) and no scanner is started.
        const juce::Time old (2001, 0, 1, 0, 0);
        ASSERT_TRUE (cache.setLastModificationTime (old));

        TavolinRun second (configHome, temp.folder.getChildFile ("second"));
        ASSERT_TRUE (second.started);
        ASSERT_TRUE (waitFor ([&] { return cache.getLastModificationTime() != old; }, second.process));
        EXPECT_FALSE (second.scanFolder().exists());
        EXPECT_TRUE (cachedNames (cache).contains ("ZamDelay"));
    }

    {
        // A cache whose every file is gone gives nothing: the start-up scan runs again.
        juce::PluginDescription gone;
        gone.name = "Gone";
        gone.pluginFormatName = "VST3";
        gone.fileOrIdentifier = plugins.getChildFile ("Gone.vst3").getFullPathName();
        gone.uniqueId = 9;
        juce::XmlElement onlyGone ("VST3_CACHE");
        onlyGone.setAttribute ("version", 1);
        onlyGone.addChildElement (gone.createXml().release());
        ASSERT_TRUE (onlyGone.writeTo (cache));

        TavolinRun third (configHome, temp.folder.getChildFile ("third"));
        ASSERT_TRUE (third.started);
        ASSERT_TRUE (waitFor ([&] { return cachedNames (cache).contains ("ZamDelay"); }, third.process));
        EXPECT_FALSE (cachedNames (cache).contains ("Gone"));
        EXPECT_TRUE (third.scanFolder().isDirectory());
    }
}
}
