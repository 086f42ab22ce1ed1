#include "BareXServer.h"
#include "FolderChooserTestSupport.h"
#include "TopLevelMaps.h"
#include "UiTestSupport.h"
#include "fixtures/NonUtf8Names.h"
#include "fixtures/StuckMount.h"
#include "fixtures/TemporaryFolder.h"
#include "ui/Fonts.h"
#include "ui/FolderRead.h"
#include "ui/TavolinSettingsPanel.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

using namespace tavolin;
using namespace tavolin::test;

// The folder chooser behind "Добавить папку…", opened from a settings panel in its dialog on the
// display, with a fresh home of its own.

namespace
{
struct FolderChooserTest : testing::Test
{
    TemporaryFolder temp;
    juce::File home = temp.folder.getChildFile ("home");
    std::unique_ptr<ScopedVariable> homeVariable;
    juce::AudioDeviceManager deviceManager;
    int folderCalls = 0;
    juce::StringArray folders;
    std::unique_ptr<juce::DocumentWindow> mainWindow;
    TavolinSettingsPanel* panel = nullptr;

    void SetUp() override
    {
        ASSERT_TRUE (home.createDirectory());
        homeVariable = std::make_unique<ScopedVariable> ("HOME", home.getFullPathName().toStdString());
    }

    void TearDown() override
    {
        if (auto* mcm = juce::ModalComponentManager::getInstanceWithoutCreating())
            mcm->cancelAllModalComponents();

        pumpUntil ([] { return findOpenFolderChooser() == nullptr; });
        pumpPostedCalls();
        mainWindow.reset();
    }

    /** The settings dialog with the folders given as added ones, over a main window. */
    TavolinSettingsPanel& openDialog (const juce::StringArray& added = {})
    {
        mainWindow = std::make_unique<juce::DocumentWindow> ("Quorvane: Tavolin", juce::Colours::black, 0);
        mainWindow->setSize (1180, 900);
        mainWindow->setVisible (true);

        SettingsPanelValues values;
        values.addedFolders = added;
        SettingsPanelCallbacks callbacks;
        callbacks.onFoldersChanged = [this] (const juce::StringArray& f)
        {
            folders = f;
            ++folderCalls;
        };

        auto owned = std::make_unique<TavolinSettingsPanel> (deviceManager, values, callbacks);
        panel = owned.get();
        launchSettingsDialog (std::move (owned), *mainWindow);
        EXPECT_TRUE (pumpUntil ([this] { return panel->isShowing(); }));
        return *panel;
    }

    FolderChooserPanel& openChooser()
    {
        panel->getAddFolderButton().triggerClick();
        EXPECT_TRUE (pumpUntil ([] { return findOpenFolderChooser() != nullptr; })) << "the folder chooser opens";
        return *findOpenFolderChooser();
    }

    void closeChooser (FolderChooserPanel& chooser)
    {
        chooser.cancel();
        EXPECT_TRUE (pumpUntil ([this] { return findOpenFolderChooser() == nullptr && panel->getFolderChooser() == nullptr; }));
    }
};

bool noteSays (FolderChooserPanel& chooser, const char* text)
{
    return chooser.getNoteLabel().getText().startsWith (utf8 (text));
}

/** Records every glyph drawn, and where, while drawing into an image as usual. */
struct GlyphRecorder final : juce::LowLevelGraphicsSoftwareRenderer
{
    using LowLevelGraphicsSoftwareRenderer::LowLevelGraphicsSoftwareRenderer;

    void drawGlyph (int glyphNumber, const juce::AffineTransform& t) override
    {
        glyphs.push_back ({ glyphNumber, t.getTranslationX() });
        LowLevelGraphicsSoftwareRenderer::drawGlyph (glyphNumber, t);
    }

    std::vector<std::pair<int, float>> glyphs;
};

/** JUCE numbers a glyph by its character and draws the face's "missing" box for a character the face
    does not have: true when the glyph is that box (the shape drawn for an unassigned code point). */
bool isMissingFromTheFace (const juce::Font& font, int glyph)
{
    juce::Path shape, missing;
    font.getTypefacePtr()->getOutlineForGlyph (glyph, shape);
    font.getTypefacePtr()->getOutlineForGlyph (0x0378, missing);
    return ! missing.isEmpty() && shape.toString() == missing.toString();
}

/** The glyphs the font draws for a text, spaces left out as JUCE leaves them undrawn. */
std::vector<int> glyphsOf (const juce::Font& font, const juce::String& text)
{
    juce::Array<int> all;
    juce::Array<float> offsets;
    font.getGlyphPositions (text, all, offsets);
    std::vector<int> glyphs;

    for (int i = 0; i < all.size() && i < text.length(); ++i)
        if (! juce::CharacterFunctions::isWhitespace (text[i]))
            glyphs.push_back (all[i]);

    return glyphs;
}

}

// Without a window manager the window is seen as JUCE shows it; a window manager that prevents focus
// stealing (openbox) put a chooser that belonged to no window under the dialog.
TEST_F (FolderChooserTest, IsShownOnceAtItsSizeCentredOnTheDialogAsItsModalDialog)
{
    auto& settings = openDialog();
    auto* dialog = settings.findParentComponentOfClass<juce::DialogWindow>();
    ASSERT_NE (dialog, nullptr);
    ASSERT_NE (dialog->getPeer(), nullptr);
    ASSERT_TRUE (pumpPostedCalls());

    TopLevelMaps maps;
    ASSERT_TRUE (maps.isOpen());
    auto& chooser = openChooser();
    auto* window = chooser.findParentComponentOfClass<juce::DialogWindow>();
    ASSERT_NE (window, nullptr);
    ASSERT_NE (window->getPeer(), nullptr);
    EXPECT_TRUE (window->isUsingNativeTitleBar());
    const auto native = (unsigned long) window->getPeer()->getNativeHandle();

    std::vector<TopLevelMaps::Shown> shown;
    ASSERT_TRUE (pumpUntil ([&] { shown = maps.shown(); return ! shown.empty(); })) << "the chooser was not shown";
    pumpMessages (100);
    shown = maps.shown();
    ASSERT_EQ (shown.size(), 1u) << "windows shown: " << shown.size();
    EXPECT_EQ (shown[0].window, native);
    EXPECT_EQ (shown[0].size, juce::Point<int> (600, 480));

    EXPECT_EQ (transientOwnerOf (native), (unsigned long) dialog->getPeer()->getNativeHandle())
        << "the chooser belongs to no window";
    EXPECT_TRUE (windowStatesOf (native).contains ("_NET_WM_STATE_MODAL")) << "the chooser is not marked modal";

    const auto centre = window->getScreenBounds().getCentre();
    const auto dialogCentre = dialog->getScreenBounds().getCentre();
    EXPECT_LE (std::abs (centre.x - dialogCentre.x), 1) << centre.toString() << " / " << dialogCentre.toString();
    EXPECT_LE (std::abs (centre.y - dialogCentre.y), 1) << centre.toString() << " / " << dialogCentre.toString();
    closeChooser (chooser);
}

TEST_F (FolderChooserTest, KeysWorkFromTheOpeningAndTabShowsWhereTheyAre)
{
    ASSERT_TRUE (home.getChildFile ("Alpha").getChildFile ("Inner").createDirectory());
    ASSERT_TRUE (home.getChildFile ("Beta").createDirectory());
    openDialog();
    auto& chooser = openChooser();
    ASSERT_TRUE (readingEnds (chooser));
    auto* peer = chooser.getPeer();
    ASSERT_NE (peer, nullptr);

    ASSERT_TRUE (pumpUntil ([&] { return chooser.getList().hasKeyboardFocus (true); })) << "the list has the keys on opening";

    // Down selects the first row, Return opens the row chosen, Backspace goes back up.
    EXPECT_TRUE (peer->handleKeyPress (juce::KeyPress (juce::KeyPress::downKey)));
    EXPECT_EQ (chooser.getList().getSelectedRow(), 0);
    EXPECT_EQ (chooser.getNoteLabel().getText(), utf8 ("Будет добавлена папка: ") + chooser.getChoices().folders[0].getFullPathName());
    chooser.getList().selectRow (rowOf (chooser, "Alpha"));
    EXPECT_TRUE (peer->handleKeyPress (juce::KeyPress (juce::KeyPress::returnKey)));
    EXPECT_EQ (chooser.getShownFolder(), home.getChildFile ("Alpha"));
    ASSERT_TRUE (readingEnds (chooser));
    EXPECT_NE (rowOf (chooser, "Inner"), -1);
    EXPECT_TRUE (peer->handleKeyPress (juce::KeyPress (juce::KeyPress::backspaceKey)));
    EXPECT_EQ (chooser.getShownFolder(), home);
    ASSERT_TRUE (readingEnds (chooser));

    // Tab moves the keys to the path field, and the chooser shows where they went.
    const auto fieldArea = chooser.getPathField().getBounds().expanded (4);
    const auto before = chooser.createComponentSnapshot (fieldArea);
    EXPECT_TRUE (peer->handleKeyPress (juce::KeyPress (juce::KeyPress::tabKey)));
    ASSERT_TRUE (chooser.getPathField().hasKeyboardFocus (false)) << "Tab goes from the list to the path field";
    // Drawn at once: a focus change the X server sends meanwhile (another window of the test taking
    // its turn) would take the keys from the whole chooser.
    const auto after = chooser.createComponentSnapshot (fieldArea);
    int changedOutside = 0;

    // Only the ring around the field counts: the field itself may draw its caret.
    for (int y = 0; y < after.getHeight(); ++y)
        for (int x = 0; x < after.getWidth(); ++x)
            if ((x < 4 || y < 4 || x >= after.getWidth() - 4 || y >= after.getHeight() - 4)
                && before.getPixelAt (x, y) != after.getPixelAt (x, y))
                ++changedOutside;

    EXPECT_GT (changedOutside, 20) << "nothing shows that the path field has the keys";

    // Escape still cancels from the path field.
    EXPECT_TRUE (peer->handleKeyPress (juce::KeyPress (juce::KeyPress::escapeKey)));
    EXPECT_TRUE (pumpUntil ([] { return findOpenFolderChooser() == nullptr; }));
    EXPECT_EQ (folderCalls, 0);
}

TEST_F (FolderChooserTest, PathFieldAndHomeGoWhereAskedAndSayWhatIsNoFolder)
{
    ASSERT_TRUE (home.getChildFile (".vst3").getChildFile ("Zam").createDirectory());
    ASSERT_TRUE (home.getChildFile ("notes.txt").replaceWithText ("x"));
    const auto elsewhere = temp.folder.getChildFile ("elsewhere");
    ASSERT_TRUE (elsewhere.getChildFile ("Plugins").createDirectory());
    openDialog();
    auto& chooser = openChooser();
    ASSERT_TRUE (readingEnds (chooser));

    struct Case
    {
        juce::String typed;
        juce::File expected;
        const char* note;   // the start of the line under the list
    };

    const Case cases[] {
        { "~/.vst3", home.getChildFile (".vst3"), "Будет добавлена папка: " },
        { elsewhere.getFullPathName(), elsewhere, "Будет добавлена папка: " },
        { "Plugins", elsewhere.getChildFile ("Plugins"), "Будет добавлена папка: " },
        { "  ~  ", home, "Будет добавлена папка: " },
        { "notes.txt", home.getChildFile ("notes.txt"), "Это не папка: " },
        { home.getChildFile ("missing").getFullPathName(), home.getChildFile ("missing"), "Такой папки нет: " },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.typed);
        chooser.getPathField().setText (c.typed, true);
        chooser.getPathField().keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
        pumpPostedCalls();
        EXPECT_EQ (chooser.getShownFolder(), c.expected);
        ASSERT_TRUE (readingEnds (chooser));
        EXPECT_TRUE (noteSays (chooser, c.note)) << chooser.getNoteLabel().getText();
        EXPECT_EQ (chooser.getAddButton().isEnabled(), utf8 (c.note).startsWith (utf8 ("Будет")));
        EXPECT_EQ (chooser.getPathField().getText(), c.expected.getFullPathName());
    }

    chooser.getHomeButton().triggerClick();
    pumpPostedCalls();
    EXPECT_EQ (chooser.getShownFolder(), home);
    ASSERT_TRUE (readingEnds (chooser));
    EXPECT_NE (rowOf (chooser, ".vst3"), -1);

    // What is added is the folder the line names.
    chooser.getList().selectRow (rowOf (chooser, ".vst3"));
    chooser.getAddButton().triggerClick();
    ASSERT_TRUE (pumpUntilGuard ([this] { return folderCalls > 0; }));
    EXPECT_EQ (folders, juce::StringArray (home.getChildFile (".vst3").getFullPathName()));
}

// A name in another encoding is shown with a stand-in the embedded font has (it has no U+FFFD, which
// JUCE drew as an empty box), and a long one gives way to the remark after it.
TEST_F (FolderChooserTest, NamesNotInUtf8AreDrawnWithStandInsAndTheirRemarkWhole)
{
    ASSERT_TRUE (makeEntryNamedByBytes (home, "Caf\xe9", true));
    ASSERT_TRUE (makeEntryNamedByBytes (home, "Long \x80" + std::string (200, 'n'), true));
    openDialog();
    auto& chooser = openChooser();
    ASSERT_TRUE (readingEnds (chooser));
    ASSERT_EQ (chooser.getChoices().foldersNotUtf8.size(), 2);

    const auto font = getUiFont (15.0f);
    const auto remark = glyphsOf (font, utf8 ("(имя не в UTF-8)"));
    auto* model = chooser.getList().getModel();
    const int width = chooser.getList().getVisibleRowWidth();

    for (int row = chooser.getChoices().folders.size(); row < model->getNumRows(); ++row)
    {
        SCOPED_TRACE (row);
        juce::Image image (juce::Image::ARGB, width, 28, true);
        GlyphRecorder recorder (image);
        juce::Graphics g (recorder);
        model->paintListBoxItem (row, g, width, 28, false);

        std::vector<int> drawn;

        for (const auto& [glyph, x] : recorder.glyphs)
        {
            drawn.push_back (glyph);
            EXPECT_FALSE (isMissingFromTheFace (font, glyph)) << "U+" << juce::String::toHexString (glyph) << " is not in the face";
            EXPECT_GE (x, 0.0f);
            EXPECT_LT (x, (float) width);
        }

        EXPECT_NE (std::search (drawn.begin(), drawn.end(), remark.begin(), remark.end()), drawn.end())
            << "the remark is not drawn whole";
    }
}

// A dead network share stood in for by a mount that does not answer: neither the folder added last
// (where the chooser starts) nor the mount point in the folder above it holds the chooser.
TEST_F (FolderChooserTest, AMountThatDoesNotAnswerHoldsNeitherTheChooserNorALaterOpening)
{
    const auto share = home.getChildFile ("share");
    ASSERT_TRUE (share.createDirectory());
    ASSERT_TRUE (home.getChildFile ("Plugins").createDirectory());
    StuckMount mount (share);
    ASSERT_TRUE (mount.isMounted()) << mount.failure().toStdString();
    const auto runningBefore = FolderRead::countRunning();

    openDialog ({ share.getFullPathName() });

    for (int opening = 1; opening <= 3; ++opening)
    {
        SCOPED_TRACE (opening);
        auto& chooser = openChooser();
        EXPECT_EQ (chooser.getShownFolder(), share) << "it starts at the folder added last";
        ASSERT_TRUE (pumpUntilGuard ([&] { return noteSays (chooser, "Папка не отвечает"); }))
            << chooser.getNoteLabel().getText();
        EXPECT_FALSE (chooser.getAddButton().isEnabled());
        EXPECT_TRUE (chooser.getUpButton().isEnabled());
        EXPECT_TRUE (chooser.getHomeButton().isEnabled());

        // The folder above lists the mount point without asking it anything.
        chooser.getUpButton().triggerClick();
        pumpPostedCalls();
        EXPECT_EQ (chooser.getShownFolder(), home);
        ASSERT_TRUE (readingEnds (chooser)) << chooser.getNoteLabel().getText();
        EXPECT_NE (rowOf (chooser, "share"), -1);
        EXPECT_NE (rowOf (chooser, "Plugins"), -1);

        // Adding it is refused once it has not answered.
        chooser.getList().selectRow (rowOf (chooser, "share"));
        chooser.getAddButton().triggerClick();
        ASSERT_TRUE (pumpUntilGuard ([&] { return noteSays (chooser, "Папка не отвечает, её нельзя добавить: "); }))
            << chooser.getNoteLabel().getText();
        EXPECT_FALSE (chooser.getAddButton().isEnabled());

        // The mount point is opened again and left by typing a path.
        chooser.getList().selectRow (rowOf (chooser, "share"));
        EXPECT_TRUE (chooser.getList().keyPressed (juce::KeyPress (juce::KeyPress::returnKey)));
        EXPECT_EQ (chooser.getShownFolder(), share);
        chooser.getPathField().setText ("~/Plugins", true);
        chooser.goToTypedPath();
        ASSERT_TRUE (readingEnds (chooser));
        EXPECT_EQ (chooser.getShownFolder(), home.getChildFile ("Plugins"));
        closeChooser (chooser);
    }

    pumpPostedCalls();
    EXPECT_EQ (folderCalls, 0);

    // One read of the mount point is left waiting, however often it was asked for.
    const auto left = FolderRead::countRunning() - runningBefore;
    std::cout << "reads left waiting on the mount: " << left << std::endl;
    EXPECT_EQ (left, 1);

    mount.answer();
    EXPECT_TRUE (pumpUntilGuard ([&] { return FolderRead::countRunning() == runningBefore; }))
        << "a read did not come back once the mount answered";
}

TEST_F (FolderChooserTest, AddingAFolderAsksNothingOfItsFileSystem)
{
    const auto share = home.getChildFile ("share");
    ASSERT_TRUE (share.createDirectory());
    StuckMount mount (share);
    ASSERT_TRUE (mount.isMounted()) << mount.failure().toStdString();

    // Should the panel ask the mount, only the mount's answer would let it return.
    std::atomic<bool> returned { false }, answered { false };
    std::thread guard ([&]
    {
        for (int waited = 0; waited < 5000 && ! returned; waited += 10)
            std::this_thread::sleep_for (std::chrono::milliseconds (10));

        if (! returned)
        {
            answered = true;
            mount.answer();
        }
    });

    auto& settings = openDialog();
    settings.addChosenFolder (share);
    returned = true;
    guard.join();

    EXPECT_FALSE (answered) << "adding the folder waited for its mount";
    EXPECT_EQ (folderCalls, 1);
    EXPECT_EQ (folders, juce::StringArray (share.getFullPathName()));
}
