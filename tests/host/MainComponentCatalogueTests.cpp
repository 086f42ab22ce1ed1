#include <gtest/gtest.h>

#include "fixtures/HandMadePlugins.h"
#include "fixtures/NonUtf8Names.h"
#include "fixtures/TestPlugins.h"
#include "fixtures/MainComponentTestAccess.h"
#include "fixtures/StuckMount.h"
#include "host/PluginCatalogue.h"

#include <cstdlib>
#include <string>
#include <unistd.h>

namespace tavolin::test
{
namespace
{
juce::String utf8 (const char* text) { return juce::String::fromUTF8 (text); }

/** A settings folder of its own (XDG_CONFIG_HOME) and a user plug-in folder with hand-made bundles. */
struct CatalogueHost
{
    CatalogueHost()
    {
        ::setenv ("XDG_CONFIG_HOME", temp.folder.getChildFile ("config").getFullPathName().toRawUTF8(), 1);
        plugins.createDirectory();

        for (const auto* name : { "TavolinCrashOnScan", "TavolinHandMadeEffect", "TavolinNoEffect", "TavolinTestInstrument" })
            handMadeBundle (name).copyDirectoryTo (plugins.getChildFile (juce::String (name) + ".vst3"));
    }

    std::unique_ptr<MainComponent> makeHost()
    {
        auto host = std::make_unique<MainComponent>();
        testAccess (*host).pluginFolders = { plugins.getFullPathName() };
        return host;
    }

    static void dispatchUntil (const std::function<bool()>& condition)
    {
        // A whole scan of the standard folder starts a scanner per plug-in: minutes under the sanitizers
        // on a loaded machine. The bound guards against a hang only.
        const auto end = juce::Time::getMillisecondCounter() + 900000;

        while (! condition() && juce::Time::getMillisecondCounter() < end)
            juce::MessageManager::getInstance()->runDispatchLoopUntil (10);

        ASSERT_TRUE (condition());
    }

    TemporaryFolder temp;
    juce::File plugins = temp.folder.getChildFile ("plugins");
};

juce::StringArray chooserTexts (juce::ComboBox& box)
{
    juce::StringArray texts;

    for (int i = 0; i < box.getNumItems(); ++i)
        texts.add (juce::String (box.getItemId (i)) + ":" + box.getItemText (i));

    return texts;
}
}

TEST (MainComponentCatalogue, ScanFillsCatalogueChoosersCacheAndStatus)
{
    CatalogueHost fixture;
    auto host = fixture.makeHost();
    const auto effectPath = fixture.plugins.getChildFile ("TavolinHandMadeEffect.vst3").getFullPathName();
    testAccess (*host).rackPluginIdentifiers[0] = effectPath;

    host->scanForPlugins (false);
    ASSERT_TRUE (testAccess (*host).scanInProgress);
    EXPECT_FALSE (testAccess (*host).rescanButton.isEnabled());

    // The folders are walked on a job thread; the count comes when the scanners start, and the
    // progress of the first file right after it.
    CatalogueHost::dispatchUntil ([&]
    {
        const auto text = testAccess (*host).statusMessageLabel.getText();
        return text.startsWith (utf8 ("Безопасная проверка VST3: ")) || text.startsWith (utf8 ("Проверка VST3: 1 / "))
               || ! testAccess (*host).scanInProgress;
    });
    EXPECT_TRUE (testAccess (*host).scanInProgress);

    // A second request while the scan runs changes nothing.
    testAccess (*host).statusMessageLabel.setText ("marker", juce::dontSendNotification);
    host->scanForPlugins (false);
    EXPECT_EQ (testAccess (*host).statusMessageLabel.getText(), "marker");

    CatalogueHost::dispatchUntil ([&] { return ! testAccess (*host).scanInProgress; });

    EXPECT_TRUE (testAccess (*host).catalogueApplied);
    EXPECT_FALSE (testAccess (*host).startupCatalogueApplied);
    EXPECT_TRUE (testAccess (*host).rescanButton.isEnabled());

    // Every zam effect from the standard folder and the one hand-made effect; no instrument.
    juce::StringArray names;

    for (const auto& d : testAccess (*host).knownPlugins)
    {
        names.add (d.name);
        EXPECT_FALSE (d.isInstrument);
    }

    EXPECT_TRUE (names.contains ("TavolinHandMadeEffect"));
    EXPECT_TRUE (names.contains ("ZamDelay"));
    EXPECT_FALSE (names.contains ("TavolinTestInstrument"));

    auto sorted = testAccess (*host).knownPlugins;
    catalogue::sortCatalogue (sorted);

    for (int i = 0; i < sorted.size(); ++i)
        EXPECT_EQ (sorted[i].name, testAccess (*host).knownPlugins[i].name);

    const auto texts = chooserTexts (testAccess (*host).rackRows[0]->pluginSelector);
    ASSERT_EQ (texts.size(), testAccess (*host).knownPlugins.size());
    EXPECT_EQ (texts[0], "1:" + testAccess (*host).knownPlugins[0].name + " / VST3");

    // Rack 1 had the hand-made effect: it is selected and can be loaded; rack 2 had nothing.
    const auto effectId = catalogue::chooserIdForPlugin (testAccess (*host).knownPlugins, effectPath);
    EXPECT_GT (effectId, 0);
    EXPECT_EQ (testAccess (*host).rackRows[0]->pluginSelector.getSelectedId(), effectId);
    EXPECT_TRUE (testAccess (*host).rackRows[0]->loadButton.isEnabled());
    EXPECT_EQ (testAccess (*host).rackRows[1]->pluginSelector.getSelectedId(), 0);
    EXPECT_FALSE (testAccess (*host).rackRows[1]->loadButton.isEnabled());

    EXPECT_EQ (testAccess (*host).statusMessageLabel.getText(),
               utf8 ("Найдено VST3: ") + juce::String (testAccess (*host).knownPlugins.size())
                   + utf8 (". Не проверено: 2. TavolinCrashOnScan.vst3: сбой при загрузке плагина (SIGSEGV)"));
    EXPECT_EQ (testAccess (*host).statusMessageLabel.findColour (juce::Label::textColourId), juce::Colour (0xffd99b3e));

    const auto cache = MainComponent::getVst3CacheFile();
    ASSERT_TRUE (cache.existsAsFile());
    const auto xml = juce::XmlDocument::parse (cache);
    ASSERT_NE (xml, nullptr);
    EXPECT_EQ (xml->getTagName(), "VST3_CACHE");
    EXPECT_EQ (xml->getStringAttribute ("version"), "1");
    EXPECT_EQ (xml->getNumChildElements(), testAccess (*host).knownPlugins.size());
}

TEST (MainComponentCatalogue, CacheIsReadBackAtTheNextStartAndDroppedWhenItsFilesAreGone)
{
    CatalogueHost fixture;
    const auto cache = MainComponent::getVst3CacheFile();
    ASSERT_NE (cache, juce::File());

    const auto effect = fixture.plugins.getChildFile ("TavolinHandMadeEffect.vst3");
    juce::PluginDescription description;
    description.name = "TavolinHandMadeEffect";
    description.pluginFormatName = "VST3";
    description.fileOrIdentifier = effect.getFullPathName();
    description.uniqueId = 6;
    ASSERT_TRUE (catalogue::writeCacheFile (cache, { description }));

    {
        auto host = fixture.makeHost();
        host->loadVst3Cache();
        CatalogueHost::dispatchUntil ([&] { return ! testAccess (*host).scanInProgress; });
        EXPECT_TRUE (testAccess (*host).catalogueApplied);
        EXPECT_TRUE (testAccess (*host).startupCatalogueApplied);
        EXPECT_FALSE (testAccess (*host).scanInProgress);
        ASSERT_EQ (testAccess (*host).knownPlugins.size(), 1);
        EXPECT_EQ (testAccess (*host).statusMessageLabel.getText(), utf8 ("Найдено VST3: 1"));
        EXPECT_EQ (chooserTexts (testAccess (*host).rackRows[2]->pluginSelector).joinIntoString ("|"), "1:TavolinHandMadeEffect / VST3");
    }

    // The only file named by the cache is gone: the cache gives nothing and start-up scans.
    ASSERT_TRUE (effect.deleteRecursively());
    auto host = fixture.makeHost();
    host->loadVst3Cache();
    CatalogueHost::dispatchUntil ([&] { return testAccess (*host).catalogueApplied; });

    juce::StringArray names;

    for (const auto& d : testAccess (*host).knownPlugins)
        names.add (d.name);

    EXPECT_TRUE (names.contains ("ZamDelay")) << "no start-up scan ran";
    EXPECT_FALSE (names.contains ("TavolinHandMadeEffect"));
    EXPECT_TRUE (testAccess (*host).startupCatalogueApplied);
}

// A plug-in folder named through a UTF-16 settings file (a lone surrogate, bytes S ED B3 A9) is kept
// for the run; its plug-in came back from the scanner as "S\ufffd/…", a path that does not exist, in
// the catalogue and the cache, and the rack said "Не загружен".
TEST (MainComponentCatalogue, NoEntryNamesAPathThatDoesNotExist)
{
    CatalogueHost fixture;
    const std::string badName = "S\xed\xb3\xa9";
    ASSERT_TRUE (makeEntryNamedByBytes (fixture.temp.folder, badName, true));
    const auto badPath = fixture.temp.folder.getFullPathName().toStdString() + "/" + badName;
    const auto bundle = handMadeBundle ("TavolinHandMadeEffect").getFullPathName().toStdString();
    ASSERT_EQ (::symlink (bundle.c_str(), (badPath + "/TavolinHandMadeEffect.vst3").c_str()), 0);

    auto host = fixture.makeHost();
    // The bytes as they are, as the settings reader keeps such a folder for the run.
    testAccess (*host).pluginFolders.add (juce::String (juce::CharPointer_UTF8 (badPath.data()),
                                                        juce::CharPointer_UTF8 (badPath.data() + badPath.size())));
    host->scanForPlugins (false);
    CatalogueHost::dispatchUntil ([&] { return ! testAccess (*host).scanInProgress; });

    ASSERT_FALSE (testAccess (*host).knownPlugins.isEmpty());

    for (const auto& d : testAccess (*host).knownPlugins)
    {
        EXPECT_TRUE (juce::File (d.fileOrIdentifier).exists()) << d.fileOrIdentifier;
        EXPECT_FALSE (d.fileOrIdentifier.startsWith (fixture.temp.folder.getChildFile ("S").getFullPathName()))
            << d.fileOrIdentifier;
    }

    const auto cached = catalogue::readCacheFile (MainComponent::getVst3CacheFile());
    ASSERT_TRUE (cached.has_value());
    EXPECT_EQ (cached->size(), testAccess (*host).knownPlugins.size()) << "the cache names only files that exist";
}
}

namespace tavolin::test
{
// JUCE creates a VST3 on the message thread and looks at its bundle there: a plug-in on a dead network
// share held the window for good.
TEST (MainComponentCatalogue, RackWhosePluginDoesNotAnswerFailsToLoadWithoutHoldingTheWindow)
{
    CatalogueHost fixture;
    const auto share = fixture.temp.folder.getChildFile ("share");
    ASSERT_TRUE (share.createDirectory());
    StuckMount mount (share);
    ASSERT_TRUE (mount.isMounted()) << mount.failure();

    auto host = fixture.makeHost();
    testAccess (*host).deferredStartupDone = true;  // no start-up scan to replace the catalogue

    juce::PluginDescription onShare;
    onShare.name = "OnShare";
    onShare.pluginFormatName = "VST3";
    onShare.fileOrIdentifier = share.getChildFile ("OnShare.vst3").getFullPathName();
    onShare.uniqueId = 7;
    host->applyScanResults ({ onShare }, false, 0, 0, {}, {});
    testAccess (*host).rackRows[0]->pluginSelector.setSelectedId (1, juce::dontSendNotification);

    host->loadSelectedPluginIntoRack (0);
    EXPECT_TRUE (testAccess (*host).rackLoading[0]);
    CatalogueHost::dispatchUntil ([&] { return ! testAccess (*host).rackLoading[0]; });

    EXPECT_EQ (testAccess (*host).statusMessageLabel.getText(),
               utf8 ("Не удалось загрузить плагин 1, слот A: папка плагина не отвечает"));
    EXPECT_TRUE (testAccess (*host).rackRows[0]->loadButton.isEnabled());
    EXPECT_FALSE (testAccess (*host).rackLoaded[0]);
}
}
