#pragma once

#include <juce_gui_basics/juce_gui_basics.h>

namespace tavolin
{
/** The application's single top-level window. Message thread only. */
class MainWindow final : public juce::DocumentWindow
{
public:
    explicit MainWindow (const juce::String& title);

    void closeButtonPressed() override;

private:
    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
};
}
