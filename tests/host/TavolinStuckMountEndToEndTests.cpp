#include <gtest/gtest.h>

#include "../bridge/BridgeTestClient.h"
#include "fixtures/JsonObjects.h"
#include "fixtures/LoopbackPort.h"
#include "fixtures/Patience.h"
#include "fixtures/SpawnedProgram.h"
#include "fixtures/StuckMount.h"
#include "fixtures/TemporaryFolder.h"
#include "fixtures/TestPlugins.h"

#include <csignal>
#include <cstdio>
#include <fstream>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

// Tavolin with a plug-in folder, or a cached plug-in, on a mount that does not answer (a dead network
// share): the real program under Xvfb, asked over its bridge. A copy of TavolinTestGain lies on the
// mount; the build's own TavolinTestGain and the machine's zam plug-ins lie elsewhere.
namespace tavolin::test
{
namespace
{
class StuckMountRun
{
public:
    StuckMountRun()
    {
        settings.createDirectory();
        backing.getChildFile ("Effects").createDirectory();
        testGainBundle().copyDirectoryTo (backing.getChildFile ("Effects/TavolinTestGain.vst3"));
        mountPoint.createDirectory();
    }

    ~StuckMountRun()
    {
        if (pid > 0)
        {
            ::kill (pid, SIGKILL);
            mount.reset();   // a process held by the mount ends only once the mount goes
            ::waitpid (pid, nullptr, 0);
        }
    }

    /** The copy on the mount, as Tavolin sees it. */
    juce::String pluginOnMount() const { return mountPoint.getChildFile ("Effects/TavolinTestGain.vst3").getFullPathName(); }

    void mountStuck()
    {
        mount.reset();
        mount = std::make_unique<StuckMount> (mountPoint, backing);
        ASSERT_TRUE (mount->isMounted()) << mount->failure();
    }

    void writeSettings (const juce::StringArray& folders, const juce::String& rackOnePlugin, const juce::String& rackTwoPlugin)
    {
        juce::Array<juce::var> racks;

        for (const auto& identifier : { rackOnePlugin, rackTwoPlugin, juce::String() })
            racks.add (object ({ { "targetId", "rack-" + juce::String (racks.size() + 1) }, { "pluginIdentifier", identifier },
                                 { "midiIdentifier", "" }, { "pluginStateA", "" }, { "pluginStateB", "" },
                                 { "loaded", identifier.isNotEmpty() } }));

        juce::Array<juce::var> folderList;

        for (const auto& folder : folders)
            folderList.add (folder);

        const auto root = object ({ { "audioState", "" }, { "rackCount", rackTwoPlugin.isNotEmpty() ? 2 : 1 },
                                    { "racks", racks }, { "pluginFolders", folderList } });
        ASSERT_TRUE (settingsFile().replaceWithText (juce::JSON::toString (root)));
    }

    /** A cache naming the build's TavolinTestGain and the copy on the mount. */
    void writeCache()
    {
        juce::XmlElement cache ("VST3_CACHE");
        cache.setAttribute ("version", 1);

        for (auto* description : describe (testGainBundle()))
        {
            cache.addChildElement (description->createXml().release());
            description->fileOrIdentifier = pluginOnMount();
            cache.addChildElement (description->createXml().release());
        }

        ASSERT_TRUE (cache.writeTo (cacheFile()));
    }

    void start()
    {
        statusReplies = 0;
        const auto program = juce::File (TAVOLIN_BINARY_DIR).getChildFile ("TavolinOnTestPort").getFullPathName().toStdString();
        port = freeLoopbackPort();
        runtime.createDirectory();
        ::chmod (runtime.getFullPathName().toRawUTF8(), 0700);

        std::vector<std::string> added { "XDG_CONFIG_HOME=" + temp.folder.getChildFile ("config").getFullPathName().toStdString(),
                                         "XDG_RUNTIME_DIR=" + runtime.getFullPathName().toStdString(),
                                         "TAVOLIN_TEST_BRIDGE_PORT=" + std::to_string (port), "JACK_NO_START_SERVER=1" };

        // The leak check at exit stops every thread first, and one that waits for the mount never
        // stops: under the sanitizers the quit would wait for the mount after all.
        if (const auto* asan = std::getenv ("ASAN_OPTIONS"))
            added.push_back ("ASAN_OPTIONS=" + std::string (asan) + ":detect_leaks=0");

        pid = spawnProgram (program, environmentWith ({ "XDG_CONFIG_HOME", "XDG_RUNTIME_DIR", "TAVOLIN_TEST_BRIDGE_PORT", "ASAN_OPTIONS" }, added),
                            outputFile().getFullPathName().toStdString());
        ASSERT_GT (pid, 0);
    }

    /** Asks "status" until the condition holds; false when a reply did not come or the time ran out. */
    bool askStatusUntil (const std::function<bool (const juce::var&)>& condition)
    {
        const auto deadline = juce::Time::getMillisecondCounterHiRes() + hangGuardMs;

        while (juce::Time::getMillisecondCounterHiRes() < deadline)
        {
            if (! isRunning())
                return false;

            BridgeTestClient client (port, false);

            if (client.isOpen())
            {
                lastStatus = client.request (R"({"command": "status"})", hangGuardMs);

                if (lastStatus.isVoid())
                    return false;

                ++statusReplies;

                if (condition (lastStatus))
                    return true;
            }

            juce::Thread::sleep (200);
        }

        return false;
    }

    bool isRunning()
    {
        int status = 0;

        if (pid > 0 && ::waitpid (pid, &status, WNOHANG) == pid)
        {
            exitStatus = status;
            pid = -1;
        }

        return pid > 0;
    }

    /** Its main thread has ended: reaped, or a zombie whose last thread still waits for the mount. */
    bool hasQuit()
    {
        if (! isRunning())
            return true;

        std::ifstream stat ("/proc/" + std::to_string (pid) + "/stat");
        std::string text ((std::istreambuf_iterator<char> (stat)), std::istreambuf_iterator<char>());
        const auto end = text.rfind (')');
        return end != std::string::npos && end + 2 < text.size() && text[end + 2] == 'Z';
    }

    /** Sends SIGTERM; the milliseconds until its main thread ended, or -1. */
    double quit()
    {
        const auto started = juce::Time::getMillisecondCounterHiRes();
        ::kill (pid, SIGTERM);

        if (! waitFor ([&] { return hasQuit(); }, hangGuardMs))
            return -1.0;

        return juce::Time::getMillisecondCounterHiRes() - started;
    }

    /** A quit with the mount answering (it stays: a plug-in loaded from it is mapped from it). */
    bool stop()
    {
        ::kill (pid, SIGTERM);
        return waitFor ([&] { return ! isRunning(); }, hangGuardMs) && WIFEXITED (exitStatus) && WEXITSTATUS (exitStatus) == 0
               && ! endedWithComplaints();
    }

    /** A JUCE assertion, or an object a callback still waiting for the mount kept at exit. */
    bool endedWithComplaints() const
    {
        return output().contains ("JUCE Assertion") || output().contains ("Leaked objects");
    }

    /** Waits for the end of the process, which the mount may hold until it goes. */
    bool reap()
    {
        if (mount != nullptr)
            mount->remove();

        return waitFor ([&] { return ! isRunning(); }, hangGuardMs);
    }

    juce::StringArray cachedPaths() const
    {
        juce::StringArray paths;

        if (auto xml = juce::XmlDocument::parse (cacheFile()))
            for (auto* child : xml->getChildIterator())
                paths.add (child->getStringAttribute ("file"));

        return paths;
    }

    juce::var savedSettings() const { return juce::JSON::parse (settingsFile()); }
    juce::File settingsFile() const { return settings.getChildFile ("settings.json"); }
    juce::File cacheFile() const { return settings.getChildFile ("vst3-cache.xml"); }
    juce::File outputFile() const { return temp.folder.getChildFile ("tavolin-output.txt"); }
    juce::String output() const { return outputFile().loadFileAsString(); }

    TemporaryFolder temp;
    const juce::File settings = temp.folder.getChildFile ("config/Quorvane/Tavolin");
    const juce::File backing = temp.folder.getChildFile ("backing");
    const juce::File mountPoint = temp.folder.getChildFile ("share");
    const juce::File runtime = temp.folder.getChildFile ("runtime");
    std::unique_ptr<StuckMount> mount;
    juce::var lastStatus;
    int statusReplies = 0;
    int port = 0;
    pid_t pid = -1;
    int exitStatus = 0;

private:
    template <typename Condition>
    static bool waitFor (Condition condition, int timeoutMs)
    {
        const auto end = juce::Time::getMillisecondCounterHiRes() + timeoutMs;

        while (! condition())
        {
            if (juce::Time::getMillisecondCounterHiRes() > end)
                return false;

            juce::Thread::sleep (20);
        }

        return true;
    }
};

bool isRackReady (const juce::var& status, int rack)
{
    return status["targets"].size() > rack && (bool) status["targets"][rack]["pluginsReady"];
}

/** The quit while the mount still does not answer: quick, with the settings saved, and the process
    gone once the mount is. */
void expectQuickQuitWithSettingsSaved (StuckMountRun& run)
{
    // Whatever is on disk now is gone: the file after the quit is the quit's own save.
    ASSERT_TRUE (run.settingsFile().deleteFile());

    const auto quitMs = run.quit();
    std::printf ("quit with the mount not answering took %.0f ms%s\n", quitMs,
                 run.isRunning() ? ", the process left as a zombie until the mount goes" : "");
    ASSERT_GE (quitMs, 0.0) << "Tavolin did not quit after SIGTERM\n" << run.output();
    EXPECT_TRUE (run.savedSettings()["pluginFolders"].isArray()) << "the settings were not saved on the way out";

    ASSERT_TRUE (run.reap()) << "Tavolin did not end once the mount went";
    EXPECT_TRUE (WIFEXITED (run.exitStatus) && WEXITSTATUS (run.exitStatus) == 0) << "wait status " << run.exitStatus;
    EXPECT_FALSE (run.endedWithComplaints()) << run.output();
}
}

TEST (TavolinStuckMount, FolderThatDoesNotAnswerLeavesTheRestListedAndItsPluginsComeOnceItAnswers)
{
    StuckMountRun run;
    run.writeSettings ({ run.mountPoint.getFullPathName(), testGainBundle().getFullPathName() }, {}, {});
    run.mountStuck();
    run.start();

    // The start-up scan lists the plug-ins elsewhere while the bridge keeps answering.
    ASSERT_TRUE (run.askStatusUntil ([&] (const juce::var&) { return run.cachedPaths().contains (testGainBundle().getFullPathName()); }))
        << "replies: " << run.statusReplies << "\n" << run.output();
    EXPECT_TRUE (run.cachedPaths().contains (zamBundle ("ZamDelay").getFullPathName()));
    EXPECT_FALSE (run.cachedPaths().contains (run.pluginOnMount()));
    EXPECT_TRUE (run.askStatusUntil ([] (const juce::var& status) { return (bool) status["ok"]; }));
    EXPECT_TRUE (run.output().contains ("the folder does not answer")) << run.output();

    // Once the mount answers, a scan runs again and takes its plug-in in.
    run.mount->answer();
    EXPECT_TRUE (run.askStatusUntil ([&] (const juce::var&) { return run.cachedPaths().contains (run.pluginOnMount()); }))
        << run.output();
    EXPECT_TRUE (run.cachedPaths().contains (testGainBundle().getFullPathName()));
    ASSERT_TRUE (run.stop()) << "wait status " << run.exitStatus << "\n" << run.output();

    // Without the cache the next start walks the folder again, which does not answer; it quits at once.
    ASSERT_TRUE (run.cacheFile().deleteFile());
    run.mountStuck();
    run.start();
    ASSERT_TRUE (run.askStatusUntil ([&] (const juce::var&)
    {
        return run.statusReplies >= 3 && run.cachedPaths().contains (testGainBundle().getFullPathName());
    })) << "replies: " << run.statusReplies << "\n" << run.output();
    expectQuickQuitWithSettingsSaved (run);
}

TEST (TavolinStuckMount, CachedPluginThatDoesNotAnswerLeavesTheRestLoadedAndComesOnceItAnswers)
{
    StuckMountRun run;
    // Rack 1 holds the plug-in on the mount, rack 2 the one elsewhere.
    run.writeSettings ({}, run.pluginOnMount(), testGainBundle().getFullPathName());
    run.writeCache();
    run.mountStuck();
    run.start();

    ASSERT_TRUE (run.askStatusUntil ([] (const juce::var& status) { return isRackReady (status, 1); }))
        << "replies: " << run.statusReplies << "\n" << run.output();
    EXPECT_FALSE (isRackReady (run.lastStatus, 0));
    EXPECT_TRUE (run.cachedPaths().contains (run.pluginOnMount())) << "the cache lost the plug-in that did not answer";

    // Once the mount answers, its plug-in joins the catalogue and its rack loads.
    run.mount->answer();
    EXPECT_TRUE (run.askStatusUntil ([] (const juce::var& status) { return isRackReady (status, 0) && isRackReady (status, 1); }))
        << run.output();
    ASSERT_TRUE (run.stop()) << "wait status " << run.exitStatus << "\n" << run.output();

    // The next start with the mount not answering again: the rack elsewhere loads, and the quit is quick.
    run.mountStuck();
    run.start();
    ASSERT_TRUE (run.askStatusUntil ([&] (const juce::var& status) { return run.statusReplies >= 3 && isRackReady (status, 1); }))
        << "replies: " << run.statusReplies << "\n" << run.output();
    EXPECT_FALSE (isRackReady (run.lastStatus, 0));
    expectQuickQuitWithSettingsSaved (run);
    EXPECT_EQ (run.savedSettings()["racks"][0]["pluginIdentifier"].toString(), run.pluginOnMount())
        << "the rack on the mount lost its plug-in";
}
}
