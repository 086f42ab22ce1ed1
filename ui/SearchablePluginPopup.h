#pragma once

#include "ui/SearchablePluginSelector.h"

#include <functional>
#include <vector>

namespace tavolin
{
/** The chooser's search field. Up and Down step the list's selection instead of moving the caret, and
    the hint stays in the empty field while it has the focus: the field takes the focus as soon as the
    chooser opens, and JUCE shows the hint only to an unfocused field. */
class PluginSearchField final : public juce::TextEditor
{
public:
    /** Called with -1 for Up and +1 for Down (without modifiers); the keys are consumed either way. */
    std::function<void (int step)> onStep;

    bool keyPressed (const juce::KeyPress&) override;
    void paintOverChildren (juce::Graphics&) override;
};

/** The content of the plug-in selector's call-out: a search field over a filtered list. Owned by the
    call-out box; message thread only. Only the selector creates it; tests reach it through this header. */
class SearchablePluginPopup final : public juce::Component,
                                    public juce::ListBoxModel
{
public:
    /** `availableHeight` limits the popup's height (see searchPopupHeight). */
    explicit SearchablePluginPopup (SearchablePluginSelector& opener,
                                    int availableHeight = std::numeric_limits<int>::max());
    ~SearchablePluginPopup() override;

    void resized() override;

    int getNumRows() override;
    void paintListBoxItem (int row, juce::Graphics&, int width, int height, bool selected) override;
    void listBoxItemClicked (int row, const juce::MouseEvent&) override;

    /** Rebuilds the visible items from the search text; selects the current plug-in or the first match. */
    void applyPluginFilter();

    /** Selects the row's plug-in in the selector (asynchronous notification), then closes the call-out. */
    void choosePluginRow (int row);

    void dismissCallOut();

    /** Moves the list's selection by `step` rows, kept within the list, and scrolls to show it. */
    void stepSelection (int step);

    /** The selector that opened the chooser; null once it is gone. */
    SearchablePluginSelector* getSelector() const { return selector.getComponent(); }

    juce::TextEditor& getSearchField() { return searchField; }
    juce::ListBox& getPluginList() { return pluginList; }
    juce::Label& getNothingFoundLabel() { return nothingFoundLabel; }
    const std::vector<PluginChoice>& getVisibleItems() const { return visibleItems; }

private:
    juce::Component::SafePointer<SearchablePluginSelector> selector;
    PluginSearchField searchField;
    juce::ListBox pluginList { "VST3" };
    juce::Label nothingFoundLabel;
    std::vector<PluginChoice> allItems;
    std::vector<PluginChoice> visibleItems;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SearchablePluginPopup)
};
}
