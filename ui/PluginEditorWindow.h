#pragma once

// Placeholder until the plug-in editor window lands.

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>

namespace tavolin
{
/** Desktop window showing one slot's plug-in editor. Message thread only. */
class PluginEditorWindow : public juce::DocumentWindow
{
public:
    PluginEditorWindow (juce::AudioPluginInstance& instance, int rack, bool slotB, std::function<void()> onCloseToUse)
        : DocumentWindow (instance.getName() + " / " + juce::String (rack + 1) + (slotB ? "B" : "A"),
                          juce::Colour (0xff202225), DocumentWindow::closeButton),
          onClose (std::move (onCloseToUse)) {}

    void closeButtonPressed() override
    {
        if (onClose)
            onClose();
        setVisible (false);
    }

    std::function<void()> onClose;
};
}
