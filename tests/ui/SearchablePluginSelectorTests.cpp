#include "ui/SearchablePluginSelector.h"

#include <gtest/gtest.h>

using namespace tavolin;

TEST (SearchablePluginSelector, PopupHeightFollowsTheItemCount)
{
    EXPECT_EQ (searchPopupHeight (0), 150);
    EXPECT_EQ (searchPopupHeight (1), 150);
    EXPECT_EQ (searchPopupHeight (2), 150);
    EXPECT_EQ (searchPopupHeight (9), 404);
    EXPECT_EQ (searchPopupHeight (10), 430);
    EXPECT_EQ (searchPopupHeight (40), 430);
}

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

    EXPECT_FALSE (selector.keyPressed (juce::KeyPress (juce::KeyPress::returnKey, juce::ModifierKeys::shiftModifier, 0)));
    EXPECT_EQ (selector.getSelectedId(), 1);
}

TEST (SearchablePluginSelector, FilterKeepsTheOrderAndIgnoresSurroundingSpace)
{
    const std::vector<PluginChoice> items { { 4, "Amp Sim" }, { 9, "ZamDelay" }, { 2, "Preamp" }, { 5, "CAMPFIRE" } };
    const auto found = filterPluginChoices (items, "  AMP ");

    ASSERT_EQ (found.size(), 3u);
    EXPECT_EQ (found[0].itemId, 4);
    EXPECT_EQ (found[1].itemId, 2);
    EXPECT_EQ (found[2].itemId, 5);
}
