/*
 * Checks the settings panel at two levels: the rules it rests on (scale steps, folder list,
 * layout) with plain values, and the live panel driven through its JUCE controls. For the live
 * part a fixture builds the panel with callbacks that record into optionals and counters, so a
 * test acts on a control and then reads what the owner was told. Button clicks and the folder
 * chooser work through the message loop, so messages are pumped before the result is read, while
 * combo boxes and text boxes are told to notify synchronously. Tests that use the chooser's rows
 * first point HOME at a temporary folder and wait until the listing has been read.
 */
#include "BareXServer.h"
#include "FolderChooserTestSupport.h"
#include "UiTestSupport.h"
#include "fixtures/NonUtf8Names.h"
#include "fixtures/TemporaryFolder.h"
#include "platform/Utf8.h"
#include "ui/Texts.h"
#include "ui/TavolinLookAndFeel.h"
#include "ui/TavolinSettingsPanel.h"

#include <gtest/gtest.h>

#include <optional>

using namespace tavolin;
using namespace tavolin::test;

// The scale range is cut at 0.93 and 1.08, each belonging to the item above it: 0.929 gives item
// 1, 0.93 gives item 2, 1.07 still gives 2 and 1.08 gives 3. The values are floats because the
// scale is passed as a float, so a comparison in double could move a value across a border.
TEST (SettingsPanelRules, InterfaceSizeThresholdsInSinglePrecision)
{
    // 1.07 read back from a float is just above 1.07 as a double; it still reads as "normal".
    const std::pair<float, int> cases[] { { 0.85f, 1 }, { 0.9f, 1 }, { 0.929f, 1 }, { 0.93f, 2 }, { 1.0f, 2 },
                                          { 1.07f, 2 }, { 1.08f, 3 }, { 1.15f, 3 }, { 2.0f, 3 } };

    for (const auto& [scale, item] : cases)
        EXPECT_EQ (interfaceSizeItemForScale (scale), item) << "scale " << scale;

    EXPECT_FLOAT_EQ (interfaceScaleForItem (1), 0.85f);
    EXPECT_FLOAT_EQ (interfaceScaleForItem (2), 1.0f);
    EXPECT_FLOAT_EQ (interfaceScaleForItem (3), 1.15f);
    // A JUCE combo box reports id 0 when nothing is selected; that must map to the normal size,
    // not to a scale of zero.
    EXPECT_FLOAT_EQ (interfaceScaleForItem (0), 1.0f);

    // The status text gives the percentage of the step the scale falls in, not of the scale
    // itself, so 0.9 reads as 85%.
    EXPECT_EQ (interfaceScaleStatusText (0.9f), utf8 ("Компактный интерфейс, 85%"));
    EXPECT_EQ (interfaceScaleStatusText (1.07f), utf8 ("Обычный интерфейс, 100%"));
    EXPECT_EQ (interfaceScaleStatusText (1.08f), utf8 ("Крупный интерфейс, 115%"));
}

TEST (SettingsPanelRules, FolderListHeadingsIdsAndSelection)
{
    using Kind = FolderListEntry::Kind;
    struct Case
    {
        const char* name;
        juce::StringArray defaults, added;
        juce::String pathToSelect;
        // Only folders carry an id; headings and separators have 0, which JUCE keeps for "nothing
        // selected", so neither can be mistaken for a choice.
        std::vector<std::pair<Kind, int>> entries;   // kind and id
        // 0 means that no folder is selected.
        int selectedId;
    };

    // A standard folder's id is its index plus 1, an added folder's its index plus 1000, so an id
    // alone tells the two kinds apart. In the row with empty texts "/usr/lib/vst3" is at index 1
    // and gets 2, "/opt/a" is at index 1 and gets 1001. A path that matches nothing falls back to
    // the first standard folder, id 1, or to 0 when there is none. The added section begins with a
    // separator even if no standard section precedes it.
    const Case cases[] {
        { "nothing at all", {}, {}, {}, {}, 0 },
        { "standard only", { "/usr/lib/vst3", "/home/u/.vst3" }, {}, {},
          { { Kind::heading, 0 }, { Kind::folder, 1 }, { Kind::folder, 2 } }, 1 },
        { "both, added one chosen", { "/usr/lib/vst3" }, { "/opt/a", "/opt/b" }, "/opt/b",
          { { Kind::heading, 0 }, { Kind::folder, 1 }, { Kind::separator, 0 }, { Kind::heading, 0 },
            { Kind::folder, 1000 }, { Kind::folder, 1001 } }, 1001 },
        { "a trailing separator names the same folder", { "/usr/lib/vst3" }, { "/opt/a" }, "/opt/a/",
          { { Kind::heading, 0 }, { Kind::folder, 1 }, { Kind::separator, 0 }, { Kind::heading, 0 },
            { Kind::folder, 1000 } }, 1000 },
        { "letter case differs: another folder on Linux", { "/usr/lib/vst3" }, { "/opt/Plugins" }, "/opt/plugins",
          { { Kind::heading, 0 }, { Kind::folder, 1 }, { Kind::separator, 0 }, { Kind::heading, 0 },
            { Kind::folder, 1000 } }, 1 },
        { "empty texts are skipped but use up their ids", { "", "/usr/lib/vst3" }, { "", "/opt/a" }, "/opt/a",
          { { Kind::heading, 0 }, { Kind::folder, 2 }, { Kind::separator, 0 }, { Kind::heading, 0 },
            { Kind::folder, 1001 } }, 1001 },
        { "added only: nothing chosen unless named", {}, { "/opt/a" }, {},
          { { Kind::separator, 0 }, { Kind::heading, 0 }, { Kind::folder, 1000 } }, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        const auto list = buildFolderList (c.defaults, c.added, c.pathToSelect);
        // Has to be an ASSERT: the loop below indexes both lists by the expected size and would
        // run past the end of a shorter result.
        ASSERT_EQ (list.entries.size(), c.entries.size());

        for (size_t i = 0; i < c.entries.size(); ++i)
        {
            EXPECT_EQ (list.entries[i].kind, c.entries[i].first) << "entry " << i;
            EXPECT_EQ (list.entries[i].itemId, c.entries[i].second) << "entry " << i;
        }

        EXPECT_EQ (list.selectedId, c.selectedId);
    }

    // Entries here are heading, folder, separator, heading, folder, so the second heading is at
    // index 3 and the added folder at 4.
    const auto headed = buildFolderList ({ "/a" }, { "/b" }, {});
    EXPECT_EQ (headed.entries[0].text, utf8 ("Стандартные папки"));
    EXPECT_EQ (headed.entries[3].text, utf8 ("Добавленные папки"));
    EXPECT_EQ (headed.entries[4].text, "/b");
}

TEST (SettingsPanelRules, LayoutAtFullSizeAndClampedWhenSmall)
{
    // The margin is 28 on each side, leaving 700 - 56 = 644. A row with a label splits that into
    // 300 for the label and 344 for the control, which therefore starts at 28 + 300 = 328. The
    // folder buttons follow each other with gaps of 8: 28 + 160 + 8 = 196, then 196 + 85 + 8 =
    // 289.
    const auto l = computeSettingsPanelLayout ({ 0, 0, 700, 780 });
    EXPECT_EQ (l.deviceSelector, juce::Rectangle<int> (28, 28, 644, 300));
    EXPECT_EQ (l.interfaceSizeLabel, juce::Rectangle<int> (28, 340, 300, 40));
    EXPECT_EQ (l.interfaceSizeBox, juce::Rectangle<int> (328, 340, 344, 40));
    EXPECT_EQ (l.muteInactiveToggle, juce::Rectangle<int> (28, 392, 644, 44));
    EXPECT_EQ (l.preserveTailsToggle, juce::Rectangle<int> (28, 436, 644, 44));
    EXPECT_EQ (l.maxTailSlider, juce::Rectangle<int> (328, 484, 344, 40));
    EXPECT_EQ (l.crossfadeLabel, juce::Rectangle<int> (28, 532, 300, 40));
    EXPECT_EQ (l.bankCrossfadeSlider, juce::Rectangle<int> (328, 580, 344, 40));
    EXPECT_EQ (l.foldersLabel, juce::Rectangle<int> (28, 634, 644, 24));
    EXPECT_EQ (l.foldersBox, juce::Rectangle<int> (28, 658, 644, 40));
    EXPECT_EQ (l.addFolderButton, juce::Rectangle<int> (28, 706, 160, 40));
    EXPECT_EQ (l.removeFolderButton, juce::Rectangle<int> (196, 706, 85, 40));
    EXPECT_EQ (l.rescanButton, juce::Rectangle<int> (289, 706, 220, 40));

    // At width 250 the space inside the margins is 194. The label wants 300 and takes all of it,
    // leaving 0 for the box. In the button row the first button keeps 160, the second gets 194 -
    // 160 - 8 = 26 and the third gets nothing.
    const auto small = computeSettingsPanelLayout ({ 0, 0, 250, 400 });
    EXPECT_EQ (small.interfaceSizeLabel.getWidth(), 194) << "the label column shrinks with the panel";
    EXPECT_EQ (small.interfaceSizeBox.getWidth(), 0);
    EXPECT_EQ (small.removeFolderButton.getWidth(), 26);
    EXPECT_EQ (small.rescanButton.getWidth(), 0);

    // Whatever no longer fits must shrink to zero, not turn negative or reach into the bottom
    // margin, which begins at 400 - 28 = 372.
    for (auto r : { small.foldersBox, small.addFolderButton, small.rescanButton, small.bankCrossfadeSlider })
    {
        EXPECT_GE (r.getWidth(), 0);
        EXPECT_GE (r.getHeight(), 0);
        EXPECT_LE (r.getBottom(), 400 - 28);
    }
}

namespace
{
/** The panel built on a fresh device manager, with every callback recorded. */
struct SettingsPanelTest : testing::Test
{
    // Declared before panel, so it is destroyed after it; the panel works on this very manager,
    // since JUCE does not allow one to be copied.
    juce::AudioDeviceManager deviceManager;
    // Empty means the callback has not run, which a plain bool could not tell apart from being
    // called with false.
    std::optional<bool> muted, tails;
    std::optional<double> maxTail, crossfade, bankCrossfade;
    std::optional<float> scale;
    std::optional<juce::StringArray> folders;
    // Counted besides storing the list, because a second call with an equal list would leave no
    // trace in the optional.
    int folderCalls = 0, rescans = 0;
    // Taken inside the tails callback, since a look at the slider afterwards could not show which
    // came first, enabling it or telling the owner.
    bool sliderEnabledWhenTold = false;
    // Held by pointer so that a test can build the panel again with other values, or destroy it
    // while its chooser is still open.
    std::unique_ptr<TavolinSettingsPanel> panel;

    // The lambdas write into the fixture. That holds until the end because panel is declared after
    // the fields they write to and so is destroyed before them.
    SettingsPanelCallbacks recordingCallbacks()
    {
        SettingsPanelCallbacks c;
        c.onMuteInactiveRacksChanged = [this] (bool on) { muted = on; };
        c.onPreserveTailsChanged = [this] (bool on)
        {
            tails = on;
            // Reads through the panel pointer, which is set only once the constructor has
            // returned, so this callback must not run during construction.
            sliderEnabledWhenTold = panel->getMaxTailSlider().isEnabled() && panel->getMaxTailLabel().isEnabled();
        };
        c.onMaxTailChanged = [this] (double s) { maxTail = s; };
        c.onCrossfadeChanged = [this] (double ms) { crossfade = ms; };
        c.onBankCrossfadeChanged = [this] (double ms) { bankCrossfade = ms; };
        c.onInterfaceScaleChanged = [this] (float s) { scale = s; };
        c.onFoldersChanged = [this] (const juce::StringArray& f) { folders = f; ++folderCalls; };
        c.onRescan = [this] { ++rescans; };
        return c;
    }

    // On a second call the new panel is complete before the assignment destroys the old one. What
    // was recorded earlier is kept, so a test that builds twice must not take old values for new
    // ones.
    void build (SettingsPanelValues values)
    {
        panel = std::make_unique<TavolinSettingsPanel> (deviceManager, std::move (values), recordingCallbacks());
    }

    bool nothingCalled() const
    {
        // Asks whether each optional holds anything, not what it holds: a recorded false or 0.0
        // counts as a call.
        return ! muted && ! tails && ! maxTail && ! crossfade && ! bankCrossfade && ! scale && folderCalls == 0
            && rescans == 0;
    }

    // Provides just a unique path at first; a test that needs a folder there has to call
    // createDirectory itself.
    juce::TemporaryFile scratch;
};

// Sets the text of the slider's value label with a synchronous notification, which takes the path
// of typed input: the slider parses the text, snaps it to its range and step, and reports the
// result before this returns. The ASSERT leaves this helper only, so the caller goes on and must
// check that a value was reported.
void typeIntoTextBox (juce::Slider& slider, const juce::String& text)
{
    auto* box = findDescendant<juce::Label> (slider);
    ASSERT_NE (box, nullptr);
    box->setText (text, juce::sendNotificationSync);
}
}

TEST_F (SettingsPanelTest, StartsFromTheValuesWithoutCallingBack)
{
    // The numbers lie on the steps and inside the ranges of their sliders (4.5 on a step of 0.5,
    // for example), so they must come back exactly as given.
    SettingsPanelValues values;
    values.muteInactiveRacks = false;
    values.preserveTails = false;
    values.maxTailSeconds = 4.5;
    values.crossfadeMs = 120.0;
    values.bankCrossfadeMs = 9.0;
    values.defaultFolders = { "/usr/lib/vst3" };
    build (values);

    // Filling the controls from saved values must not look like a change by the user, or opening
    // the panel would make the owner save or apply settings again.
    EXPECT_TRUE (nothingCalled());
    EXPECT_EQ (panel->getWidth(), 700);
    EXPECT_EQ (panel->getHeight(), 780);
    EXPECT_TRUE (panel->isOpaque());
    EXPECT_FALSE (panel->getMuteInactiveToggle().getToggleState());
    EXPECT_FALSE (panel->getMaxTailSlider().isEnabled()) << "tails off: the maximum tail is disabled";
    EXPECT_FALSE (panel->getMaxTailLabel().isEnabled());
    EXPECT_DOUBLE_EQ (panel->getMaxTailSlider().getValue(), 4.5);
    EXPECT_DOUBLE_EQ (panel->getCrossfadeSlider().getValue(), 120.0);
    EXPECT_DOUBLE_EQ (panel->getBankCrossfadeSlider().getValue(), 9.0);
    // With no added folders the first standard one is selected. The tooltip carries its path, and
    // Remove is off because only added folders can be removed.
    EXPECT_EQ (panel->getFoldersBox().getSelectedId(), 1);
    EXPECT_EQ (panel->getFoldersBox().getTooltip(), "/usr/lib/vst3");
    EXPECT_FALSE (panel->getRemoveFolderButton().isEnabled());
    for (auto* button : { &panel->getAddFolderButton(), &panel->getRemoveFolderButton(), &panel->getRescanButton() })
        EXPECT_EQ (button->getComponentID(), "utility-button");
    EXPECT_EQ (panel->getAddFolderButton().getButtonText(), utf8 ("Добавить папку…"));
}

TEST_F (SettingsPanelTest, InterfaceSizeBoxOpensOnTheThresholdsAndReportsTheScale)
{
    // Saved scales need not equal one of the three offered sizes: 0.9 opens on item 1 although
    // that item stands for 0.85.
    for (const auto& [saved, item] : { std::pair { 0.9f, 1 }, { 1.07f, 2 }, { 1.08f, 3 } })
    {
        SettingsPanelValues values;
        values.interfaceScale = saved;
        build (values);
        EXPECT_EQ (panel->getInterfaceSizeBox().getSelectedId(), item) << "scale " << saved;
    }

    // Takes an index counted from 0, whereas setSelectedId below takes the item's id, counted from
    // 1.
    EXPECT_EQ (panel->getInterfaceSizeBox().getItemText (0), utf8 ("Компактный, 85%"));
    // The last panel built above has item 3 selected, so going 1, 2, 3 makes each step a real
    // change; JUCE sends nothing when the id stays the same. The optional is not emptied between
    // steps, so from the second on it is the differing expected values that show a new call
    // arrived.
    for (const auto& [item, expected] : { std::pair { 1, 0.85f }, { 2, 1.0f }, { 3, 1.15f } })
    {
        panel->getInterfaceSizeBox().setSelectedId (item, juce::sendNotificationSync);
        ASSERT_TRUE (scale.has_value());
        EXPECT_FLOAT_EQ (*scale, expected) << "item " << item;
    }
}

TEST_F (SettingsPanelTest, TogglesReportTheirNewStateAndTailsEnableTheSliderFirst)
{
    // Both start values are set explicitly because a click reports the opposite: muting goes from
    // true to false, tails from false to true.
    SettingsPanelValues values;
    values.muteInactiveRacks = true;
    values.preserveTails = false;
    build (values);

    panel->getMuteInactiveToggle().triggerClick();
    // triggerClick only posts a message, so the callback cannot have run until messages are
    // pumped.
    pumpUntil ([&] { return muted.has_value(); });
    EXPECT_EQ (muted, std::optional<bool> (false));

    panel->getPreserveTailsToggle().triggerClick();
    pumpUntil ([&] { return tails.has_value(); });
    EXPECT_EQ (tails, std::optional<bool> (true));
    EXPECT_TRUE (sliderEnabledWhenTold) << "the maximum tail is enabled before the owner is told";

    panel->getPreserveTailsToggle().triggerClick();
    // tails still holds true from the first click, so the wait is for the value false; waiting for
    // has_value would end at once.
    pumpUntil ([&] { return tails == std::optional<bool> (false); });
    EXPECT_FALSE (panel->getMaxTailSlider().isEnabled());
}

TEST_F (SettingsPanelTest, SlidersHaveTheirRangesAndReportEveryValue)
{
    build ({});

    struct Case
    {
        juce::Slider& slider;
        double minimum, maximum, interval;
        const char* suffix;
        // A reference to the fixture's field, so that the loop sees what the callback stores after
        // this table was made.
        std::optional<double>& reported;
        double typedValue, expected;
    };

    // Each row types a value the slider cannot hold and expects the nearest it can: 20 is cut to
    // 10, 0.1 and 1 are raised to the minimum, and 250.4 goes to 250 on a step of 1. The maximum
    // tail has two rows sharing one optional, whose second value, 0.5, differs from the first, so
    // a missing report would show.
    Case cases[] {
        { panel->getMaxTailSlider(), 0.5, 10.0, 0.5, " с", maxTail, 20.0, 10.0 },
        { panel->getMaxTailSlider(), 0.5, 10.0, 0.5, " с", maxTail, 0.1, 0.5 },
        { panel->getCrossfadeSlider(), 10.0, 500.0, 1.0, " мс", crossfade, 250.4, 250.0 },
        { panel->getBankCrossfadeSlider(), 2.0, 30.0, 1.0, " мс", bankCrossfade, 1.0, 2.0 },
    };

    // Enabled by hand because its state otherwise follows the tails toggle, and these rows should
    // not depend on how that starts.
    panel->getMaxTailSlider().setEnabled (true);

    for (auto& c : cases)
    {
        SCOPED_TRACE (c.suffix + juce::String (c.typedValue));
        EXPECT_DOUBLE_EQ (c.slider.getMinimum(), c.minimum);
        EXPECT_DOUBLE_EQ (c.slider.getMaximum(), c.maximum);
        EXPECT_DOUBLE_EQ (c.slider.getInterval(), c.interval);
        EXPECT_EQ (c.slider.getTextValueSuffix(), utf8 (c.suffix));
        EXPECT_EQ (c.slider.getSliderStyle(), juce::Slider::LinearHorizontal);
        EXPECT_EQ (c.slider.getTextBoxPosition(), juce::Slider::TextBoxRight);
        EXPECT_EQ (c.slider.getTextBoxWidth(), 72);
        EXPECT_EQ (c.slider.getTextBoxHeight(), 28);

        typeIntoTextBox (c.slider, juce::String (c.typedValue));
        ASSERT_TRUE (c.reported.has_value());
        EXPECT_DOUBLE_EQ (*c.reported, c.expected);
    }
}

TEST_F (SettingsPanelTest, AddingFoldersComparesPathsAsTheFileSystemDoes)
{
    // Makes two real folders that differ only in letter case, which needs a file system that tells
    // them apart.
    ASSERT_TRUE (scratch.getFile().createDirectory());
    const auto upper = scratch.getFile().getChildFile ("Plugins");
    const auto lower = scratch.getFile().getChildFile ("plugins");
    ASSERT_TRUE (upper.createDirectory());
    ASSERT_TRUE (lower.createDirectory());

    SettingsPanelValues values;
    values.defaultFolders = { "/usr/lib/vst3" };
    build (values);

    panel->addChosenFolder (upper);
    ASSERT_EQ (folderCalls, 1);
    EXPECT_EQ (*folders, juce::StringArray (upper.getFullPathName()));
    EXPECT_EQ (panel->getFoldersBox().getSelectedId(), 1000);
    EXPECT_EQ (panel->getFoldersBox().getTooltip(), upper.getFullPathName());
    EXPECT_TRUE (panel->getRemoveFolderButton().isEnabled());

    // Moves the selection away first, so that adding the same folder again has to bring it back to
    // 1000.
    panel->getFoldersBox().setSelectedId (1, juce::sendNotificationSync);
    EXPECT_FALSE (panel->getRemoveFolderButton().isEnabled());

    panel->addChosenFolder (upper);
    EXPECT_EQ (folderCalls, 2) << "an added folder again still saves";
    EXPECT_EQ (folders->size(), 1) << "but is not listed twice";
    EXPECT_EQ (panel->getFoldersBox().getSelectedId(), 1000) << "and is selected";

    // Second in the added list, index 1, hence id 1001.
    panel->addChosenFolder (lower);
    EXPECT_EQ (folders->size(), 2) << "another letter case is another folder on Linux";
    EXPECT_EQ (panel->getFoldersBox().getSelectedId(), 1001);

    // An empty File stands for no choice; the count stays at the 3 reached by the additions above.
    panel->addChosenFolder (juce::File());
    EXPECT_EQ (folderCalls, 3) << "a cancelled chooser changes nothing";
}

TEST_F (SettingsPanelTest, RemovingTheOnlyAddedFolderDropsItsSectionAndSelectsTheFirstStandardFolder)
{
    ASSERT_TRUE (scratch.getFile().createDirectory());
    SettingsPanelValues values;
    values.defaultFolders = { "/usr/lib/vst3", "/usr/local/lib/vst3" };
    values.addedFolders = { scratch.getFile().getFullPathName() };
    build (values);

    // The reference is kept across the removal, so the panel must refill this box, not replace it.
    // The count of 3 covers the two standard folders and the added one; headings and the separator
    // are not counted.
    auto& box = panel->getFoldersBox();
    EXPECT_EQ (box.getNumItems(), 3);
    // Called directly because the disabled button would not pass a click on; the method has to
    // check the kind of the selected folder itself.
    panel->removeSelectedFolder();
    EXPECT_EQ (folderCalls, 0) << "a standard folder is selected: nothing to remove";

    box.setSelectedId (1000, juce::sendNotificationSync);
    panel->getRemoveFolderButton().triggerClick();
    pumpUntil ([&] { return folderCalls > 0; });

    ASSERT_EQ (folderCalls, 1);
    EXPECT_TRUE (folders->isEmpty());
    // With the last added folder gone its heading and separator go too, and the selection returns
    // to the first standard folder instead of staying on an id that no longer exists.
    EXPECT_EQ (box.getNumItems(), 2);
    EXPECT_EQ (box.getSelectedId(), 1);
    EXPECT_FALSE (panel->getRemoveFolderButton().isEnabled());
    EXPECT_TRUE (panel->getAddedFolders().isEmpty());
}

TEST_F (SettingsPanelTest, WithoutFoldersTheBoxAsksForOneAndRemoveIsOff)
{
    build ({});
    EXPECT_EQ (panel->getFoldersBox().getNumItems(), 0);
    EXPECT_EQ (panel->getFoldersBox().getSelectedId(), 0);
    EXPECT_EQ (panel->getFoldersBox().getText(), "");
    // The prompt is not an item: the selected id stays 0 and the text stays empty, so it cannot be
    // read back as a path.
    EXPECT_EQ (panel->getFoldersBox().getTextWhenNothingSelected(), utf8 ("Выберите папку"));
    EXPECT_FALSE (panel->getRemoveFolderButton().isEnabled());
    EXPECT_EQ (panel->getFoldersBox().getTooltip(), "");
}

TEST_F (SettingsPanelTest, RescanCallsBackAndEmptyCallbacksAreSkipped)
{
    build ({});
    panel->getRescanButton().triggerClick();
    pumpUntil ([&] { return rescans > 0; });
    EXPECT_EQ (rescans, 1);

    // A panel with default callbacks has nobody to tell. Nothing is compared afterwards; the test
    // passes if each control can be used without an attempt to call an empty callback.
    TavolinSettingsPanel silent (deviceManager, {}, {});
    silent.getRescanButton().triggerClick();
    silent.getMuteInactiveToggle().triggerClick();
    silent.getInterfaceSizeBox().setSelectedId (3, juce::sendNotificationSync);
    silent.getCrossfadeSlider().setValue (100.0, juce::sendNotificationSync);
    // The two clicks above were only posted, so they are handled here, while silent still exists.
    pumpMessages();
}

TEST_F (SettingsPanelTest, DeviceSelectorSpeaksRussianThroughTheTable)
{
    // Installed before the panel is built, because the JUCE selector translates its label texts
    // when it creates the labels.
    installTranslations();
    build ({});

    auto* typeLabel = findDescendant<juce::Label> (panel->getDeviceSelector(), [] (juce::Label& label)
                                                   { return label.getText() == utf8 ("Тип аудиоустройства:"); });
    // Removed once the label has been looked for, so later tests do not inherit the table; the
    // labels already made keep their text.
    removeTranslations();

    // JACK and ALSA are both built in, so the selector offers a device type.
    EXPECT_NE (typeLabel, nullptr);
    // Finding no English label shows that the text was translated, not merely joined by a Russian
    // one.
    EXPECT_EQ (findDescendant<juce::Label> (panel->getDeviceSelector(), [] (juce::Label& label)
                                            { return label.getText() == "Audio device type:"; }),
               nullptr);
}

TEST_F (SettingsPanelTest, FolderChooserAddsTheFolderItIsLeftIn)
{
    ASSERT_TRUE (scratch.getFile().createDirectory());
    ASSERT_TRUE (scratch.getFile().getChildFile ("Plugins").createDirectory());
    // Set before the chooser opens, as HOME decides where it starts when there is no added folder.
    ScopedVariable home ("HOME", scratch.getFile().getFullPathName().toStdString());
    SettingsPanelValues values;
    values.defaultFolders = { "/usr/lib/vst3" };
    build (values);

    panel->getAddFolderButton().triggerClick();
    ASSERT_TRUE (pumpUntil ([] { return findOpenFolderChooser() != nullptr; })) << "the folder chooser opens";
    auto* chooser = findOpenFolderChooser();
    EXPECT_EQ (chooser->getShownFolder(), scratch.getFile()) << "with no added folder it starts at home";
    // A folder is listed asynchronously, so rows can be looked up only when reading has ended.
    // Each change of folder below starts another reading and needs another wait.
    ASSERT_TRUE (readingEnds (*chooser));

    // Return opens a folder; with no row selected, "Добавить" adds the folder shown.
    const auto row = rowOf (*chooser, "Plugins");
    // rowOf gives -1 for a name that is not listed, and selecting that row would test nothing.
    ASSERT_GE (row, 0);
    chooser->getList().selectRow (row);
    EXPECT_TRUE (chooser->getList().keyPressed (juce::KeyPress (juce::KeyPress::returnKey)));
    EXPECT_EQ (chooser->getShownFolder(), scratch.getFile().getChildFile ("Plugins"));
    ASSERT_TRUE (readingEnds (*chooser));
    chooser->getAddButton().triggerClick();

    ASSERT_TRUE (pumpUntil ([&] { return folderCalls > 0; }));
    EXPECT_EQ (*folders, juce::StringArray (scratch.getFile().getChildFile ("Plugins").getFullPathName()));
    EXPECT_EQ (panel->getFoldersBox().getSelectedId(), 1000);
    // Waits for both the window to go and the panel to let go of its chooser before asking for the
    // next one. The old pointer must not be used after this, which is why chooser is looked up
    // again below.
    EXPECT_TRUE (pumpUntil ([this] { return findOpenFolderChooser() == nullptr && panel->getFolderChooser() == nullptr; }));

    // The next chooser starts in the folder added last; "Вверх" goes to its parent.
    panel->chooseFolder();
    ASSERT_TRUE (pumpUntil ([] { return findOpenFolderChooser() != nullptr; }));
    chooser = findOpenFolderChooser();
    EXPECT_EQ (chooser->getShownFolder(), scratch.getFile().getChildFile ("Plugins"));
    ASSERT_TRUE (readingEnds (*chooser));
    chooser->getUpButton().triggerClick();
    pumpPostedCalls();
    EXPECT_EQ (chooser->getShownFolder(), scratch.getFile());
    ASSERT_TRUE (readingEnds (*chooser));
    EXPECT_NE (rowOf (*chooser, "Plugins"), -1);
    chooser->getCancelButton().triggerClick();
    EXPECT_TRUE (pumpUntil ([] { return findOpenFolderChooser() == nullptr; }));
    // Lets a late answer from the cancelled chooser arrive, so that the count below is not read
    // too early.
    pumpPostedCalls();
    EXPECT_EQ (folderCalls, 1) << "a cancelled chooser adds nothing";
}

// A home holding names in other encodings (archives made on Windows leave them): JUCE's file browser
// overran a String's buffer on them and then added the home folder, or nothing, without a word.
TEST_F (SettingsPanelTest, FolderChooserListsAHomeHoldingAnyBytesAndAddsOnlyTheFolderClicked)
{
    // Removed without JUCE, which would copy the bad names into Strings.
    TemporaryFolder temp;
    const auto home = temp.folder;
    ASSERT_TRUE (home.getChildFile ("Caf").createDirectory());
    ASSERT_TRUE (home.getChildFile ("Zam").createDirectory());
    // A file, not a folder: its name has a stray byte as well, and it must not show up in either
    // list.
    ASSERT_TRUE (makeEntryNamedByBytes (home, "Invoice 100\x80 March 2026.pdf"));

    for (const auto& name : nonUtf8Names (""))
        ASSERT_TRUE (makeEntryNamedByBytes (home, name, true)) << name;

    // Even numbers make folders and odd ones files, giving 20 of each. The long tail makes names
    // of 123 or 124 bytes, still below the 255 that Linux file systems commonly allow.
    for (int i = 0; i < 40; ++i)
        ASSERT_TRUE (makeEntryNamedByBytes (home, "A\x80" + std::to_string (i) + std::string (120, 'n'), i % 2 == 0));

    ScopedVariable homeVariable ("HOME", home.getFullPathName().toStdString());
    build ({});
    panel->getAddFolderButton().triggerClick();
    ASSERT_TRUE (pumpUntil ([] { return findOpenFolderChooser() != nullptr; })) << "the folder chooser opens";
    auto* chooser = findOpenFolderChooser();
    ASSERT_TRUE (readingEnds (*chooser));

    const auto& choices = chooser->getChoices();
    juce::StringArray names;

    // Hidden folders are listed too; the framework may make some in a fresh home.
    for (const auto& folder : choices.folders)
        if (! folder.getFileName().startsWithChar ('.'))
            names.add (folder.getFileName());

    EXPECT_EQ (names, juce::StringArray ("Caf", "Zam")) << "only folders, by name";
    // The 20 are the even-numbered folders made in the loop above; the files beside them must not
    // be counted.
    EXPECT_EQ (choices.foldersNotUtf8.size(), (int) nonUtf8Names ("").size() + 20) << "every folder is listed";
    // Rows show the folders with valid names first and the others after them, so
    // choices.folders.size() is the row where the loop further down begins.
    EXPECT_EQ (chooser->getList().getModel()->getNumRows(), choices.folders.size() + choices.foldersNotUtf8.size());

    for (const auto& shown : choices.foldersNotUtf8)
        EXPECT_TRUE (platform::isValidUtf8 (shown)) << "shown with stand-ins for the bad bytes";

    // A folder whose name is not UTF-8 is shown, cannot be added, and the chooser says why.
    for (int row = choices.folders.size(); row < chooser->getList().getModel()->getNumRows(); ++row)
    {
        chooser->getList().selectRow (row);
        EXPECT_FALSE (chooser->folderToAdd().has_value()) << row;
        EXPECT_FALSE (chooser->getAddButton().isEnabled()) << row;
        EXPECT_EQ (chooser->getNoteLabel().getText(), utf8 ("Имя этой папки не в UTF-8: Tavolin не может её добавить"));
        // Goes round the disabled button, since the chooser has to refuse such a folder itself and
        // not rely on the button's state.
        chooser->addSelected();
    }

    // An unwanted addition could still be waiting in the message queue, so it is given the chance
    // to show before the count is checked.
    pumpPostedCalls();
    EXPECT_EQ (folderCalls, 0);
    EXPECT_EQ (findOpenFolderChooser(), chooser) << "the chooser stays open";

    // The folder clicked is the folder added, the next one along too.
    chooser->getList().selectRow (rowOf (*chooser, "Caf"));
    EXPECT_EQ (chooser->getNoteLabel().getText(), utf8 ("Будет добавлена папка: ") + home.getChildFile ("Caf").getFullPathName());
    ASSERT_TRUE (chooser->getAddButton().isEnabled());
    chooser->getAddButton().triggerClick();
    ASSERT_TRUE (pumpUntil ([&] { return folderCalls > 0; }));
    EXPECT_EQ (*folders, juce::StringArray (home.getChildFile ("Caf").getFullPathName()));
    EXPECT_TRUE (pumpUntil ([] { return findOpenFolderChooser() == nullptr; }));
}

TEST_F (SettingsPanelTest, FolderChooserSaysWhyAFolderGoneMeanwhileIsNotAddedAndAddsNothingUntilChosenAgain)
{
    TemporaryFolder temp;
    const auto home = temp.folder;
    ASSERT_TRUE (home.getChildFile ("Soon gone").createDirectory());
    ASSERT_TRUE (home.getChildFile ("Other").createDirectory());
    ScopedVariable homeVariable ("HOME", home.getFullPathName().toStdString());
    build ({});
    panel->chooseFolder();
    ASSERT_TRUE (pumpUntil ([] { return findOpenFolderChooser() != nullptr; }));
    auto* chooser = findOpenFolderChooser();
    ASSERT_TRUE (readingEnds (*chooser));

    chooser->getList().selectRow (rowOf (*chooser, "Soon gone"));
    // Deleted between selecting and pressing, so the row and the enabled button still offer a
    // folder that no longer exists; only a check made at the moment of adding can notice.
    ASSERT_TRUE (home.getChildFile ("Soon gone").deleteRecursively());
    chooser->getAddButton().triggerClick();
    // The click has to be delivered first, as it starts the check and the new reading; waiting for
    // the reading before that would find nothing under way.
    pumpPostedCalls();
    ASSERT_TRUE (readingEnds (*chooser));

    EXPECT_EQ (chooser->getNoteLabel().getText(),
               utf8 ("Папка недоступна, её нельзя добавить: ") + home.getChildFile ("Soon gone").getFullPathName());
    EXPECT_EQ (rowOf (*chooser, "Soon gone"), -1) << "the listing is read again";
    pumpPostedCalls();
    EXPECT_EQ (folderCalls, 0);
    EXPECT_EQ (findOpenFolderChooser(), chooser);

    // A second press adds nothing either: the folder shown was never chosen.
    EXPECT_FALSE (chooser->getAddButton().isEnabled());
    EXPECT_FALSE (chooser->folderToAdd().has_value());
    chooser->getAddButton().triggerClick();
    chooser->addSelected();
    pumpPostedCalls();
    EXPECT_FALSE (chooser->isReading()) << "nothing is being checked";
    EXPECT_EQ (folderCalls, 0);
    // The refused second press must leave the explanation standing, not clear it or replace it
    // with a promise to add something.
    EXPECT_EQ (chooser->getNoteLabel().getText(),
               utf8 ("Папка недоступна, её нельзя добавить: ") + home.getChildFile ("Soon gone").getFullPathName());

    // Choosing again says what would be added.
    chooser->getList().selectRow (rowOf (*chooser, "Other"));
    EXPECT_EQ (chooser->getNoteLabel().getText(), utf8 ("Будет добавлена папка: ") + home.getChildFile ("Other").getFullPathName());
    EXPECT_TRUE (chooser->getAddButton().isEnabled());

    // Escape is "Отмена".
    ASSERT_NE (panel->getFolderChooser(), nullptr);
    // Calls keyPressed through juce::Component, the interface by which JUCE hands over keys.
    EXPECT_TRUE (static_cast<juce::Component*> (panel->getFolderChooser())->keyPressed (juce::KeyPress (juce::KeyPress::escapeKey)));
    EXPECT_TRUE (pumpUntil ([this] { return findOpenFolderChooser() == nullptr && panel->getFolderChooser() == nullptr; }));
    EXPECT_EQ (folderCalls, 0);
}

// A folder kept for the run from a settings file in UTF-16 can be named by bytes that are not UTF-8.
TEST_F (SettingsPanelTest, AnAddedFolderNotInUtf8IsShownWithStandInsAndNeverStartsTheChooser)
{
    TemporaryFolder temp;
    const std::string badName = "S\xed\xb3\xa9";
    ASSERT_TRUE (makeEntryNamedByBytes (temp.folder, badName, true));
    const auto badPath = temp.folder.getFullPathName().toStdString() + "/" + badName;
    // Built from the byte range up to its end, so the String holds the path with its invalid
    // bytes, as the settings would supply it.
    const juce::String bad (juce::CharPointer_UTF8 (badPath.data()), juce::CharPointer_UTF8 (badPath.data() + badPath.size()));
    ScopedVariable homeVariable ("HOME", temp.folder.getFullPathName().toStdString());

    SettingsPanelValues values;
    values.addedFolders = { bad };
    build (values);

    auto& box = panel->getFoldersBox();
    ASSERT_EQ (box.getNumItems(), 1);
    // Each of the three bytes after S is shown as one question mark. This concerns the displayed
    // text only; the entry still stands for the real path, which the removal below depends on.
    EXPECT_EQ (box.getItemText (0), temp.folder.getFullPathName() + "/S???") << "stand-ins the embedded font draws";

    panel->chooseFolder();
    ASSERT_TRUE (pumpUntil ([] { return findOpenFolderChooser() != nullptr; }));
    // An added folder would normally be the starting point, but this one cannot be used as such,
    // so the chooser falls back to HOME.
    EXPECT_EQ (findOpenFolderChooser()->getShownFolder(), temp.folder) << "the home folder, not the one so named";
    findOpenFolderChooser()->cancel();
    ASSERT_TRUE (pumpUntil ([] { return findOpenFolderChooser() == nullptr; }));

    // Skips the chooser to show that the panel checks the path itself and does not rely on the
    // chooser having refused it.
    panel->addChosenFolder (juce::File (bad));
    pumpPostedCalls();
    EXPECT_EQ (folderCalls, 0) << "a path that is not UTF-8 is not added";

    // There is no standard folder here and an added one is not selected by itself, so it has to be
    // chosen before it can be removed.
    box.setSelectedId (1000, juce::sendNotificationSync);
    panel->removeSelectedFolder();
    ASSERT_EQ (folderCalls, 1);
    EXPECT_TRUE (folders->isEmpty()) << "but it can be removed";
}

TEST_F (SettingsPanelTest, PanelGoneWhileTheChooserIsOpenDropsTheAnswer)
{
    build ({});
    panel->chooseFolder();
    ASSERT_TRUE (pumpUntil ([] { return findOpenFolderChooser() != nullptr; }));

    // The chooser reports back to the panel, so it must not outlive it; it may close only after
    // messages are pumped, hence the wait below.
    panel.reset();
    EXPECT_TRUE (pumpUntil ([] { return findOpenFolderChooser() == nullptr; })) << "the chooser goes with the panel";
    EXPECT_EQ (folderCalls, 0);
}

TEST_F (SettingsPanelTest, FolderChooserShowsItsTextsWholeInTheDialogsLook)
{
    TavolinLookAndFeel look;
    build ({});
    // Set before the chooser opens, so the check below shows that the chooser takes its look from
    // the panel and not from the JUCE default.
    panel->setLookAndFeel (&look);

    panel->getAddFolderButton().triggerClick();
    ASSERT_TRUE (pumpUntil ([] { return findOpenFolderChooser() != nullptr; })) << "the folder chooser opens";
    auto* chooser = findOpenFolderChooser();
    EXPECT_EQ (&chooser->getLookAndFeel(), &look);

    for (auto* button : { &chooser->getUpButton(), &chooser->getHomeButton(), &chooser->getAddButton(), &chooser->getCancelButton() })
    {
        SCOPED_TRACE (button->getButtonText());
        // Asks the look for the font it would use at the button's actual height, so the width
        // measured is that of the text as drawn, with at least 8 pixels to spare.
        const auto font = look.getTextButtonFont (*button, button->getHeight());
        EXPECT_GE ((float) button->getWidth(), font.getStringWidthFloat (button->getButtonText()) + 8.0f);
        EXPECT_TRUE (chooser->getLocalBounds().contains (button->getBounds()));
    }

    EXPECT_EQ (chooser->getUpButton().getButtonText(), utf8 ("Вверх"));
    EXPECT_EQ (chooser->getHomeButton().getButtonText(), utf8 ("Домой"));
    EXPECT_EQ (chooser->getAddButton().getButtonText(), utf8 ("Добавить"));
    EXPECT_EQ (chooser->getCancelButton().getButtonText(), utf8 ("Отмена"));

    // look is local to the test body and is destroyed before the fixture's members. The panel and
    // its chooser use it, so both have to be gone before this scope ends.
    panel.reset();
    EXPECT_TRUE (pumpUntil ([] { return findOpenFolderChooser() == nullptr; }));
}
