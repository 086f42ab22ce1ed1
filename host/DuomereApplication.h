#pragma once

#include "bridge/DuomereServer.h"
#include "platform/QuitSignals.h"
#include "platform/SingleInstance.h"
#include "ui/TavolinLookAndFeel.h"
#include "ui/WindowBufferKeeper.h"
#include "ui/WindowEventDrain.h"

#include <juce_gui_basics/juce_gui_basics.h>

namespace tavolin
{
/** The interface scale stored in "settings.json" (or its backup), for use before any window exists:
    1.0 without one, else limited to 0.85..1.15. */
/** The settings as read at start-up, before the window exists (void when there are none). */
juce::var readStartupSettings();

/** The application object: one instance per user, the log file, the main window with MainComponent as
    its content, and the order in which they go at the end. Message thread only. */
class DuomereApplication : public juce::JUCEApplication
{
public:
    /** The one main window; deleting it deletes MainComponent. */
    class MainWindow final : public juce::DocumentWindow
    {
    public:
        MainWindow (const juce::String& title, int bridgePort, const juce::var& settingsReadAtStart);
        void closeButtonPressed() override;

    private:
        JUCE_DECLARE_NON_COPYABLE_WITH_LEAK_DETECTOR (MainWindow)
    };

    /** The program always uses the standard bridge port; a build for end-to-end tests passes its own. */
    explicit DuomereApplication (int port = DuomereServer::defaultPort);
    ~DuomereApplication() override;

    const juce::String getApplicationName() override;
    const juce::String getApplicationVersion() override;
    bool moreThanOneInstanceAllowed() override;
    void initialise (const juce::String& commandLine) override;
    void shutdown() override;
    void anotherInstanceStarted (const juce::String& commandLine) override;
    void systemRequestedQuit() override;

    /** The exit status when the X server goes away under the running program: it did not end by request. */
    static constexpr int xConnectionLostStatus = 1;

private:
    /** Logs why Tavolin ends and saves the settings as a quit does, on the message thread (waiting up
        to five seconds for it when the loss was met on another). */
    void saveAfterXConnectionLoss();

    class ForgottenChildReaper;

    int bridgePort;
    std::unique_ptr<EmbeddedFontsLookAndFeel> defaultLookAndFeel;
    std::unique_ptr<MainWindow> mainWindow;
    std::unique_ptr<WindowBufferKeeper> windowBufferKeeper;
    std::unique_ptr<ForgottenChildReaper> forgottenChildReaper;
    std::unique_ptr<WindowEventDrain> windowEventDrain;
    std::unique_ptr<juce::FileLogger> logger;
    std::unique_ptr<platform::SingleInstance> singleInstance;
    std::unique_ptr<platform::QuitSignalWatcher> quitSignals;
};
}
