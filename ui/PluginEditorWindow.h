#pragma once

#include <juce_audio_processors/juce_audio_processors.h>

#include <functional>

namespace tavolin
{
/** Desktop window showing one slot's plug-in editor, or the generic parameter editor when the plug-in
    has none (or its editor is already shown elsewhere). Closing only hides it; the owner deletes it
    before the instance goes. Message thread only. */
class PluginEditorWindow final : public juce::DocumentWindow
{
public:
    /** Builds the editor at once, so the caller must not hold anything the audio thread waits for. */
    PluginEditorWindow (juce::AudioPluginInstance& instance, int rack, bool slotB, std::function<void()> onClose);
    ~PluginEditorWindow() override;

    /** Calls onClose when set, then hides the window; the window and its editor stay. */
    void closeButtonPressed() override;

    /** Shows or hides the window; a plug-in's own editor keeps the plug-in's size on the screen. */
    void setVisible (bool shouldBeVisible) override;

    std::function<void()> onClose;

    JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (PluginEditorWindow)
};

/** "<name> / <rack number><A|B>", the rack counted from 1. */
juce::String pluginEditorWindowTitle (const juce::String& pluginName, int rack, bool slotB);
}
