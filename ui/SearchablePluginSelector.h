#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

#include <limits>

namespace tavolin
{
/** One entry of the plug-in chooser, copied out of the combo box. */
struct PluginChoice
{
    int itemId = 0;
    juce::String itemText;
};

/** The rack row's plug-in combo box. Opening it shows a call-out with a search field and a filtered
    list instead of a drop-down menu; a choice is written back as an ordinary asynchronous selection.
    Message thread only. */
class SearchablePluginSelector : public juce::ComboBox
{
public:
    using juce::ComboBox::ComboBox;

    void mouseDown (const juce::MouseEvent&) override;
    bool keyPressed (const juce::KeyPress&) override;

private:
    void showSearchPopup();
};

/** The items whose text contains the trimmed search text in any letter case, in their order.
    Needs a UTF-8 character locale for Cyrillic (see platform/CharacterLocale.h). */
std::vector<PluginChoice> filterPluginChoices (const std::vector<PluginChoice>& allItems,
                                               const juce::String& searchText);

/** Height of the search call-out for a number of listed items; where that is more than the room
    available, as many whole rows as fit there (the list scrolls), but never less than 150. */
int searchPopupHeight (int visibleItemCount, int availableHeight = std::numeric_limits<int>::max());

/** Whether a call-out around `content`, with `border` on every side, fits into `parentArea` whole. */
bool callOutFitsInside (juce::Rectangle<int> parentArea, juce::Rectangle<int> content, int border);
}
