#pragma once

#include "ui/SearchablePluginSelector.h"

#include <vector>

namespace tavolin
{
/** The content of the plug-in selector's call-out: a search field over a filtered list. Owned by the
    call-out box; message thread only. Only the selector creates it; tests reach it through this header. */
class SearchablePluginPopup final : public juce::Component,
                                    public juce::ListBoxModel
{
public:
    explicit SearchablePluginPopup (SearchablePluginSelector& opener);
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

    juce::TextEditor& getSearchField() { return searchField; }
    juce::ListBox& getPluginList() { return pluginList; }
    juce::Label& getNothingFoundLabel() { return nothingFoundLabel; }
    const std::vector<PluginChoice>& getVisibleItems() const { return visibleItems; }

private:
    juce::Component::SafePointer<SearchablePluginSelector> selector;
    juce::TextEditor searchField;
    juce::ListBox pluginList { "VST3" };
    juce::Label nothingFoundLabel;
    std::vector<PluginChoice> allItems;
    std::vector<PluginChoice> visibleItems;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (SearchablePluginPopup)
};
}
