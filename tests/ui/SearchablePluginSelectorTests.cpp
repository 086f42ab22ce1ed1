/*
 * Checks the plug-in selector and the searchable popup it opens. Plain functions give the popup's
 * height and filter the choices; the popup shows the filtered list and passes the chosen row back
 * to the selector, whose onChange follows later through the message queue. Many tests build a
 * SearchablePluginPopup straight on a selector, without a call-out, and drive its search field and
 * list. The rest put the selector in a real window and open the call-out by key, to check focus,
 * placement and closing. Tests pump messages wherever a step is asynchronous.
 */
#include "BareXServer.h"
#include "UiTestSupport.h"
#include "platform/CharacterLocale.h"
#include "ui/Palette.h"
#include "ui/SearchablePluginPopup.h"

#include <gtest/gtest.h>

#include <functional>

using namespace tavolin;
using namespace tavolin::test;

// The height is 62 plus 38 per row, held between 150 and 430. Nine items give 62 + 342 = 404, ten
// would give 442 and are cut to 430, and two would give 138 and are raised to 150.
TEST (SearchablePluginSelector, PopupHeightFollowsTheItemCount)
{
    EXPECT_EQ (searchPopupHeight (0), 150);
    EXPECT_EQ (searchPopupHeight (1), 150);
    EXPECT_EQ (searchPopupHeight (2), 150);
    EXPECT_EQ (searchPopupHeight (9), 404);
    EXPECT_EQ (searchPopupHeight (10), 430);
    EXPECT_EQ (searchPopupHeight (40), 430);
}

TEST (SearchablePluginSelector, PopupInALowWindowShowsTheWholeRowsThatFit)
{
    // 344 is what a one-rack window (384) leaves inside a call-out's margins: seven rows.
    struct Case { int items, room, height; };
    // A room below 430 is rounded down to whole rows: 344 - 62 = 282 holds seven rows, so 62 + 266
    // = 328. At 429 nine rows fit, which gives 404. The minimum of 150 wins even over a smaller or
    // negative room.
    for (const auto& c : { Case { 40, 344, 328 }, Case { 9, 344, 328 }, Case { 7, 344, 328 }, Case { 2, 344, 150 },
                           Case { 40, 430, 430 }, Case { 40, 429, 404 }, Case { 40, 149, 150 }, Case { 40, -40, 150 } })
        EXPECT_EQ (searchPopupHeight (c.items, c.room), c.height) << c.items << " items in " << c.room;
}

// Up and Left go to the previous item and Right to the next. Down is not among the stepping keys,
// since it opens the popup.
TEST (SearchablePluginSelector, ArrowKeysStepAndModifiedReturnIsNotConsumed)
{
    SearchablePluginSelector selector;
    for (int id = 1; id <= 3; ++id)
        selector.addItem ("Plug-in " + juce::String (id), id);
    selector.setSelectedId (2, juce::dontSendNotification);

    EXPECT_TRUE (selector.keyPressed (juce::KeyPress (juce::KeyPress::upKey)));
    EXPECT_EQ (selector.getSelectedId(), 1);
    EXPECT_TRUE (selector.keyPressed (juce::KeyPress (juce::KeyPress::rightKey)));
    EXPECT_EQ (selector.getSelectedId(), 2);
    EXPECT_TRUE (selector.keyPressed (juce::KeyPress (juce::KeyPress::leftKey)));
    EXPECT_EQ (selector.getSelectedId(), 1);

    // Returning false leaves the key to the parent components, so a shortcut with Shift and Return
    // can still work while the selector has the focus.
    EXPECT_FALSE (selector.keyPressed (juce::KeyPress (juce::KeyPress::returnKey, juce::ModifierKeys::shiftModifier, 0)));
    EXPECT_EQ (selector.getSelectedId(), 1);
}

// The search text is trimmed and matched anywhere in the name without regard to case, so "AMP"
// finds Preamp and CAMPFIRE too. The result keeps the list's order, here ids 4, 2, 5, rather than
// sorting.
TEST (SearchablePluginSelector, FilterKeepsTheOrderAndIgnoresSurroundingSpace)
{
    const std::vector<PluginChoice> items { { 4, "Amp Sim" }, { 9, "ZamDelay" }, { 2, "Preamp" }, { 5, "CAMPFIRE" } };
    const auto found = filterPluginChoices (items, "  AMP ");

    ASSERT_EQ (found.size(), 3u);
    EXPECT_EQ (found[0].itemId, 4);
    EXPECT_EQ (found[1].itemId, 2);
    EXPECT_EQ (found[2].itemId, 5);
}

namespace
{
struct PopupTest : testing::Test
{
    SearchablePluginSelector selector;
    juce::Component window;
    int changes = 0;

    /** Puts the selector into a window on the desktop, as a rack row's is. */
    void showInWindow (juce::Rectangle<int> windowBounds, juce::Rectangle<int> selectorBounds)
    {
        window.setBounds (windowBounds);
        window.addAndMakeVisible (selector);
        selector.setBounds (selectorBounds);
        // A component can take the keyboard focus only when it is showing in a window on the
        // desktop, which the call-out tests depend on.
        window.addToDesktop (0);
        window.setVisible (true);
    }

    // Ids start at 1, so in an unfiltered list the row is the id minus 1. Every third item is
    // named Amp and the others Delay, which makes the matches predictable: nine items hold Amp 3,
    // 6 and 9.
    void fill (int count)
    {
        for (int id = 1; id <= count; ++id)
            selector.addItem ((id % 3 == 0 ? "Amp " : "Delay ") + juce::String (id), id);
        selector.onChange = [this] { ++changes; };
    }
};
}

TEST_F (PopupTest, SizeFollowsTheNumberOfItems)
{
    for (const auto& [items, height] : { std::pair { 1, 150 }, { 9, 404 }, { 40, 430 } })
    {
        // The selector is reused in each pass, and a ComboBox needs unique ids, so the old items
        // go before fill adds ids from 1 again.
        selector.clear (juce::dontSendNotification);
        fill (items);
        SearchablePluginPopup popup (selector);
        EXPECT_EQ (popup.getWidth(), 420);
        EXPECT_EQ (popup.getHeight(), height) << items << " items";
    }
}

TEST_F (PopupTest, EmptySearchSelectsTheCurrentPluginAndTypingSelectsTheFirstMatch)
{
    fill (9);
    selector.setSelectedId (5, juce::dontSendNotification);
    SearchablePluginPopup popup (selector);

    EXPECT_EQ (popup.getPluginList().getSelectedRow(), 4);

    // With false the field sends no change message, so the filter is run by hand on the next line.
    popup.getSearchField().setText ("  AMP ", false);
    popup.applyPluginFilter();
    ASSERT_EQ (popup.getVisibleItems().size(), 3u);
    EXPECT_EQ (popup.getVisibleItems()[0].itemId, 3);
    // The current plug-in, id 5, is a Delay and not among the matches, so the first match is
    // selected and Return has something to choose.
    EXPECT_EQ (popup.getPluginList().getSelectedRow(), 0);
    EXPECT_TRUE (popup.getPluginList().isVisible());
    EXPECT_FALSE (popup.getNothingFoundLabel().isVisible());
}

TEST_F (PopupTest, OpensScrolledToTheCurrentPlugin)
{
    // Both 17 and 40 items exceed what the tallest popup can show, so rows 16 and 29 are visible
    // only if the list has scrolled. Item 1 covers the case that needs no scrolling.
    for (const auto& [items, current] : { std::pair { 17, 17 }, { 40, 30 }, { 40, 1 } })
    {
        SCOPED_TRACE (juce::String (current) + " of " + juce::String (items));
        selector.clear (juce::dontSendNotification);
        fill (items);
        selector.setSelectedId (current, juce::dontSendNotification);
        SearchablePluginPopup popup (selector);

        auto& list = popup.getPluginList();
        EXPECT_EQ (list.getSelectedRow(), current - 1);
        // getRowPosition with true gives the position relative to the list itself. The whole row
        // has to lie inside, so one cut off at the edge fails.
        EXPECT_TRUE (list.getLocalBounds().contains (list.getRowPosition (current - 1, true))) << "its row is shown";
    }
}

TEST_F (PopupTest, UpAndDownInTheSearchFieldMoveTheSelectionAndReturnChoosesIt)
{
    fill (12);
    selector.setSelectedId (11, juce::dontSendNotification);
    SearchablePluginPopup popup (selector);
    auto& field = popup.getSearchField();
    auto& list = popup.getPluginList();

    // The keys go straight to the search field's handler, so this test needs neither a window nor
    // the keyboard focus.
    const auto press = [&field] (int key, juce::ModifierKeys modifiers = {})
    { return field.keyPressed (juce::KeyPress (key, modifiers, 0)); };

    // Row 10 is selected; the steps stop at the list's ends and each row stepped to is shown.
    struct Step { int key; int row; };
    for (const auto& step : { Step { juce::KeyPress::downKey, 11 }, { juce::KeyPress::downKey, 11 },
                              { juce::KeyPress::upKey, 10 }, { juce::KeyPress::upKey, 9 } })
    {
        EXPECT_TRUE (press (step.key));
        EXPECT_EQ (list.getSelectedRow(), step.row);
        EXPECT_TRUE (list.getLocalBounds().contains (list.getRowPosition (step.row, true)));
    }

    // Twelve presses from row 9 are more than enough to reach the top, so the last ones check that
    // the selection stays at row 0.
    for (int i = 0; i < 12; ++i)
        press (juce::KeyPress::upKey);
    EXPECT_EQ (list.getSelectedRow(), 0);
    EXPECT_TRUE (list.getLocalBounds().contains (list.getRowPosition (0, true)));

    // In a filtered list too; the typed text stays as it is.
    field.setText ("Amp", true);
    // This time setText sends a change message, and pumping it runs the filter. Twelve items hold
    // Amp 3, 6, 9 and 12, hence four matches.
    pumpMessages();
    EXPECT_EQ (popup.getVisibleItems().size(), 4u);
    press (juce::KeyPress::downKey);
    press (juce::KeyPress::downKey);
    // Filtering selected row 0, and two steps down lead to row 2, which is id 9. Rows count within
    // the filtered list, not the full one.
    EXPECT_EQ (list.getSelectedRow(), 2);
    EXPECT_EQ (field.getText(), "Amp");

    EXPECT_TRUE (press (juce::KeyPress::returnKey));
    pumpMessages();
    EXPECT_EQ (selector.getSelectedId(), 9) << "Return chooses the selected row: Amp 3, 6, 9";
    EXPECT_EQ (changes, 1);
}

TEST_F (PopupTest, NoMatchShowsTheLabelAndReturnLeavesTheSelection)
{
    fill (4);
    selector.setSelectedId (2, juce::dontSendNotification);
    SearchablePluginPopup popup (selector);

    popup.getSearchField().setText (utf8 ("Реверб"), false);
    popup.applyPluginFilter();
    EXPECT_TRUE (popup.getVisibleItems().empty());
    EXPECT_TRUE (popup.getNothingFoundLabel().isVisible());
    EXPECT_FALSE (popup.getPluginList().isVisible());
    EXPECT_EQ (popup.getNothingFoundLabel().getText(), utf8 ("Ничего не найдено"));
    // With no matches the list has no selected row, which JUCE reports as -1.
    EXPECT_EQ (popup.getPluginList().getSelectedRow(), -1);

    // Return in an empty list ends in this call with -1, so choosePluginRow has to ignore a row
    // outside the list.
    popup.choosePluginRow (popup.getPluginList().getSelectedRow());
    pumpMessages();
    EXPECT_EQ (selector.getSelectedId(), 2);
    EXPECT_EQ (changes, 0);
}

TEST_F (PopupTest, ChoosingARowNotifiesTheSelectorOnceAndLater)
{
    fill (4);
    selector.setSelectedId (1, juce::dontSendNotification);
    SearchablePluginPopup popup (selector);

    // Row 2 is the third item, id 3. The selector takes the new id at once, while onChange waits
    // in the message queue.
    popup.choosePluginRow (2);
    EXPECT_EQ (selector.getSelectedId(), 3);
    EXPECT_EQ (changes, 0) << "the change callback runs after the click handler has returned";
    pumpMessages();
    EXPECT_EQ (changes, 1);

    popup.choosePluginRow (2);
    pumpMessages();
    EXPECT_EQ (changes, 1) << "choosing the selected item again sends nothing";
}

TEST_F (PopupTest, SearchFieldTakesAtMostAHundredCharacters)
{
    fill (2);
    SearchablePluginPopup popup (selector);
    auto& field = popup.getSearchField();

    // One key press more than the limit: the last character is dropped and the first hundred stay.
    for (int i = 0; i < 101; ++i)
        field.keyPressed (juce::KeyPress ('x', juce::ModifierKeys(), 'x'));

    EXPECT_EQ (field.getText().length(), 100);
}

TEST_F (PopupTest, DeletedSelectorOnlyClosesAndFilterFallsBackToTheFirstRow)
{
    auto owned = std::make_unique<SearchablePluginSelector>();
    for (int id = 1; id <= 3; ++id)
        owned->addItem ("P" + juce::String (id), id);
    owned->setSelectedId (3, juce::dontSendNotification);

    SearchablePluginPopup popup (*owned);
    EXPECT_EQ (popup.getPluginList().getSelectedRow(), 2);

    // The popup may outlive its selector. Filtering still works, so the popup cannot read the
    // items from the selector, and with no current plug-in to look up it selects row 0.
    owned.reset();
    popup.applyPluginFilter();
    EXPECT_EQ (popup.getPluginList().getSelectedRow(), 0);
    popup.choosePluginRow (1);   // must not touch the deleted selector
}

TEST_F (PopupTest, DownArrowOpensTheCallOutAndEscapeClearsThenCloses)
{
    fill (5);
    showInWindow ({ 0, 0, 600, 500 }, { 20, 20, 250, 38 });

    EXPECT_TRUE (selector.keyPressed (juce::KeyPress (juce::KeyPress::downKey)));
    // The call-out opens asynchronously, so the test waits for it with a limit instead of looking
    // once.
    ASSERT_TRUE (pumpUntil ([] { return findModalCallOut() != nullptr; }));

    auto* box = findModalCallOut();
    auto* popup = dynamic_cast<SearchablePluginPopup*> (box->getChildComponent (0));
    ASSERT_NE (popup, nullptr);
    // Escape will delete the box, after which the raw pointer dangles; the SafePointer turns null
    // instead. The popup pointer is likewise used only while the box is open.
    juce::Component::SafePointer<juce::CallOutBox> safeBox (box);
    EXPECT_TRUE (pumpUntil ([&] { return popup->getSearchField().hasKeyboardFocus (false); }))
        << "the search field takes the focus";

    // The hint stays in the empty field although it has the focus.
    const auto image = popup->getSearchField().createComponentSnapshot (popup->getSearchField().getLocalBounds());
    // Only pixels of exactly the hint's colour count. Smoothed glyph edges blend with the
    // background, so the check asks for more than zero rather than a fixed number.
    auto hintPixels = 0;
    for (int y = 0; y < image.getHeight(); ++y)
        for (int x = 0; x < image.getWidth(); ++x)
            hintPixels += image.getPixelAt (x, y) == palette::muted ? 1 : 0;
    EXPECT_GT (hintPixels, 0) << "\"Поиск плагина...\" is drawn";

    popup->getSearchField().setText ("Amp", true);
    pumpMessages();
    // Of five items only id 3 is named Amp.
    EXPECT_EQ (popup->getVisibleItems().size(), 1u);

    popup->getSearchField().keyPressed (juce::KeyPress (juce::KeyPress::escapeKey));
    pumpMessages();
    ASSERT_NE (safeBox, nullptr) << "the first Escape only empties the search";
    EXPECT_EQ (popup->getSearchField().getText(), "");
    EXPECT_EQ (popup->getVisibleItems().size(), 5u);

    popup->getSearchField().keyPressed (juce::KeyPress (juce::KeyPress::escapeKey));
    pumpUntil ([&] { return safeBox == nullptr; });
    EXPECT_EQ (safeBox, nullptr);
    // Nothing was selected at the start, and closing with Escape leaves it so, although the list
    // had a selected row.
    EXPECT_EQ (selector.getSelectedId(), 0);
    EXPECT_TRUE (pumpUntil ([&] { return selector.hasKeyboardFocus (false); })) << "the keys go back to the selector";
}

TEST_F (PopupTest, CallOutOpensInsideTheWindowWheneverTheSmallestChooserFits)
{
    // The main window is 384 high with one rack and 556 with three; a call-out's margins take 40. A list
    // that is too long for the window shows fewer rows and scrolls to the current plug-in; only a window
    // too low for the smallest chooser (150) puts the call-out on the desktop.
    struct Case { int windowHeight, items, popupHeight; bool inside; };
    // The room is the window height less 40. A height of 384 leaves 344, so seven rows and 328;
    // 556 leaves 516, enough for the full 430; 180 leaves 140, which is less than 150, so the
    // call-out goes to the desktop.
    for (const auto& c : { Case { 384, 40, 328, true }, Case { 556, 40, 430, true }, Case { 384, 2, 150, true },
                           Case { 180, 40, 150, false } })
    {
        SCOPED_TRACE (juce::String (c.items) + " items, window " + juce::String (c.windowHeight) + " high");
        selector.clear (juce::dontSendNotification);
        fill (c.items);
        selector.setSelectedId (c.items, juce::dontSendNotification);
        // The selector sits near the bottom edge: 104 less its height of 38 leaves 66 below it, so
        // the popup cannot simply hang under it.
        showInWindow ({ 100, 100, 1180, c.windowHeight }, { 200, c.windowHeight - 104, 255, 38 });

        EXPECT_TRUE (selector.keyPressed (juce::KeyPress (juce::KeyPress::returnKey)));
        ASSERT_TRUE (pumpUntil ([] { return findModalCallOut() != nullptr; }));
        auto* box = findModalCallOut();
        auto* popup = dynamic_cast<SearchablePluginPopup*> (box->getChildComponent (0));
        ASSERT_NE (popup, nullptr);

        // Inside means that the call-out is a child of the window; otherwise it has a desktop
        // window of its own and no parent.
        EXPECT_EQ (box->getParentComponent() == &window, c.inside);
        EXPECT_EQ (box->isOnDesktop(), ! c.inside);

        // Every ancestor, up to the desktop's display, holds the whole popup.
        const auto popupOnScreen = popup->getScreenBounds();
        EXPECT_EQ (popupOnScreen.getHeight(), c.popupHeight);
        // For a call-out on the desktop this walk ends at the box itself, so the display is
        // checked separately below.
        for (juce::Component* comp = popup; comp != nullptr; comp = comp->getParentComponent())
            EXPECT_TRUE (comp->getScreenBounds().contains (popupOnScreen)) << comp->getName();

        const auto* display = juce::Desktop::getInstance().getDisplays().getDisplayForRect (popupOnScreen);
        ASSERT_NE (display, nullptr);
        EXPECT_TRUE (display->userArea.contains (popupOnScreen));

        auto& list = popup->getPluginList();
        // The last item is the current one, so a long list passes only when it has scrolled right
        // to its end.
        EXPECT_EQ (list.getSelectedRow(), c.items - 1);
        EXPECT_TRUE (list.getLocalBounds().contains (list.getRowPosition (c.items - 1, true))) << "the current plug-in's row is shown";

        // The box has to be gone before the next pass, or findModalCallOut could return the old
        // one.
        box->dismiss();
        pumpUntil ([] { return findModalCallOut() == nullptr; });
    }
}

TEST_F (PopupTest, TypedCyrillicInAnyLetterCaseFilters)
{
    // Matching Cyrillic regardless of case relies on the C library's character functions, which
    // depend on the process locale, so the locale is set before any filtering.
    platform::useUtf8CharacterLocale();
    selector.addItem (utf8 ("Студийный Делей"), 1);
    selector.addItem ("ZamDelay", 2);
    selector.addItem (utf8 ("ДЕЛЕЙ плюс"), 3);
    SearchablePluginPopup popup (selector);

    // The text arrives one key at a time, as in real typing, and the leading space must not spoil
    // the match.
    for (auto c : utf8 (" дЕлЕй"))
        popup.getSearchField().keyPressed (juce::KeyPress ((int) c, juce::ModifierKeys(), c));
    pumpMessages();

    // Ids 1 and 3 differ in letter case and in where the word stands. ZamDelay drops out because
    // its name is in Latin letters.
    ASSERT_EQ (popup.getVisibleItems().size(), 2u);
    EXPECT_EQ (popup.getVisibleItems()[0].itemId, 1);
    EXPECT_EQ (popup.getVisibleItems()[1].itemId, 3);
    EXPECT_EQ (popup.getPluginList().getSelectedRow(), 0);
}

TEST_F (PopupTest, DisabledOrEmptySelectorOpensNothing)
{
    // The selector is showing in a window from the start, so the missing items, and later the
    // disabled state, are what keeps the popup closed.
    showInWindow ({ 0, 0, 600, 500 }, { 20, 20, 250, 38 });

    selector.keyPressed (juce::KeyPress (juce::KeyPress::returnKey));
    pumpMessages();
    EXPECT_EQ (findModalCallOut(), nullptr) << "no items";

    fill (2);
    selector.setEnabled (false);
    selector.keyPressed (juce::KeyPress (juce::KeyPress::spaceKey));
    pumpMessages();
    EXPECT_EQ (findModalCallOut(), nullptr) << "disabled";

    // The same key now opens the popup, which shows that the two checks above did not pass merely
    // because the key does nothing.
    selector.setEnabled (true);
    selector.keyPressed (juce::KeyPress (juce::KeyPress::spaceKey));
    ASSERT_TRUE (pumpUntil ([] { return findModalCallOut() != nullptr; })) << "enabled with items";
    findModalCallOut()->dismiss();
    // Waiting here lets the call-out go before the fixture destroys the selector and the window.
    pumpUntil ([] { return findModalCallOut() == nullptr; });
}
