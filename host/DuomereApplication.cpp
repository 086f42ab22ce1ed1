#include "host/DuomereApplication.h"

#include "platform/CharacterLocale.h"
#include "platform/ChildProcess.h"
#include "platform/XConnectionLoss.h"

#include "host/Checkpoint.h"
#include "host/MainComponent.h"
#include "host/SettingsValues.h"
#include "ui/Palette.h"

#include <cstdlib>
#include <fcntl.h>
#include <iostream>
#include <memory>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace tavolin
{
namespace
{
const juce::String applicationName ("Quorvane: Tavolin");
constexpr juce::int64 logInitialSizeLimit = 128 * 1024;

/** Adds one line to the end of a log that another instance may be writing, without the logger's cut
    to its size limit; never through a link or into another user's file. */
void appendLogLine (const juce::File& logFile, const std::string& line)
{
    const int fd = ::open (logFile.getFullPathName().toRawUTF8(),
                           O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600);

    if (fd < 0)
        return;

    struct stat info {};

    if (::fstat (fd, &info) == 0 && S_ISREG (info.st_mode) && info.st_uid == ::geteuid())
    {
        // One write, so that it lands whole between the running instance's lines.
        const auto text = line + "\r\n";
        [[maybe_unused]] auto written = ::write (fd, text.data(), text.size());
    }

    ::close (fd);
}
}

juce::var readStartupSettings()
{
    return checkpoint::readCheckpointWithFallback (MainComponent::getSettingsFile());
}

/** JUCE asks the desktop for its scale and theme through gsettings (and dconf where it exists) and
    gives each answer a fifth of a second; one that ends later is never waited for. */
class DuomereApplication::ForgottenChildReaper final : public juce::Timer
{
public:
    ForgottenChildReaper() { startTimer (1000); }
    void timerCallback() override { platform::reapEndedChildrenNamed ({ "gsettings", "dconf" }); }
};

//==============================================================================
DuomereApplication::MainWindow::MainWindow (const juce::String& title, int bridgePort, const juce::var& settingsReadAtStart)
    : DocumentWindow (title, palette::window, DocumentWindow::allButtons, false)
{
    // Made whole before it reaches the desktop: each style change of a window already there makes a
    // new one and shows it, so the user would see an empty window come and go while the rest is built.
    setUsingNativeTitleBar (true);
    setResizable (true, false);
    setContentOwned (new MainComponent (bridgePort, settingsReadAtStart), true);
    setResizeLimits (1120, 384, 1680, 900);
    centreWithSize (getWidth(), getHeight());
    addToDesktop();
    setVisible (true);
}

void DuomereApplication::MainWindow::closeButtonPressed()
{
    if (auto* app = juce::JUCEApplication::getInstance())
        app->systemRequestedQuit();
}

//==============================================================================
DuomereApplication::DuomereApplication (int port) : bridgePort (port) {}

DuomereApplication::~DuomereApplication()
{
    forgottenChildReaper.reset();
    logger.reset();
    windowEventDrain.reset();
    windowBufferKeeper.reset();
    mainWindow.reset();
}

const juce::String DuomereApplication::getApplicationName() { return applicationName; }
const juce::String DuomereApplication::getApplicationVersion() { return JUCE_APPLICATION_VERSION_STRING; }

// JUCE 7 on Linux locks a file in the shared /var/tmp for this and never tells the running instance;
// SingleInstance in initialise does the job per user instead.
bool DuomereApplication::moreThanOneInstanceAllowed() { return true; }

void DuomereApplication::initialise (const juce::String&)
{
    // Before any other thread starts: the plug-in search compares Cyrillic without regard to case.
    platform::useUtf8CharacterLocale();

    // Without a display JUCE has no screen to put the window on. Checked before any file is touched, so
    // a start that cannot show anything changes nothing.
    if (juce::Desktop::getInstance().getDisplays().getPrimaryDisplay() == nullptr)
    {
        const char* display = std::getenv ("DISPLAY");
        std::cerr << "Tavolin: not started: no X display: cannot connect to the X server \""
                  << (display != nullptr ? display : "") << "\"" << std::endl;
        setApplicationReturnValue (1);
        quit();
        return;
    }

    // One instance per settings folder: that is what two instances must not share, and on a desktop
    // it is one per user. The lock lives in that folder, so starts that see different runtime
    // folders still meet; programs started with other settings folders (tests) do not.
    const auto settingsFile = MainComponent::getSettingsFile();
    const auto lockFile = settingsFile == juce::File() ? juce::File() : settingsFile.getSiblingFile ("tavolin.lock");
    auto claim = platform::SingleInstance::claim (lockFile, [this] { anotherInstanceStarted ({}); });

    if (claim.outcome == platform::SingleInstance::Outcome::anotherIsRunning)
    {
        // Said where the user looks now and where the running instance keeps its story; a start that
        // could not hand over to a window did not do what was asked of it.
        const std::string message = claim.told
            ? "Tavolin: not started: another Tavolin is running with these settings and was asked to show its window"
            : "Tavolin: not started: another Tavolin is running with these settings but did not answer";
        std::cerr << message << std::endl;
        appendLogLine (settingsFile.getSiblingFile ("tavolin.log"), message);
        setApplicationReturnValue (claim.told ? 0 : 1);
        quit();
        return;
    }

    if (claim.outcome == platform::SingleInstance::Outcome::refused)
    {
        std::cerr << "Tavolin: not started: the lock file " << lockFile.getFullPathName()
                  << " cannot be used (" << claim.problem << "), so another Tavolin may be using these settings."
                  << " If none runs, remove that file and start again." << std::endl;
        setApplicationReturnValue (1);
        quit();
        return;
    }

    singleInstance = std::move (claim.instance);

    // Tavolin runs all the same (on stage a missing window is worse than unsaved settings); said here
    // too, as the log in that folder may be out of reach as well.
    const auto settingsUnwritable = settingsFile == juce::File() ? juce::String() : claim.unwritable;

    if (settingsUnwritable.isNotEmpty())
        std::cerr << "Tavolin: settings cannot be saved in " << settingsFile.getParentDirectory().getFullPathName()
                  << ": " << settingsUnwritable << std::endl;

    // Saves cut short by a killed process leave their hidden temporary files. The lock is ours, so no
    // other instance is writing one now.
    for (const auto& written : { settingsFile, checkpoint::checkpointBackupFile (settingsFile), MainComponent::getVst3CacheFile() })
        checkpoint::removeStaleTemporaryFiles (written);

    // A terminated program quits the way the close button does, so the settings are saved.
    quitSignals = platform::QuitSignalWatcher::install ([this] { systemRequestedQuit(); });

    // JUCE installed its handler as it opened the display above; this one replaces it.
    platform::handleXConnectionLoss ([this] { saveAfterXConnectionLoss(); }, xConnectionLostStatus);

    const juce::String welcome = juce::String ("Tavolin") + " " + getApplicationVersion();

    juce::Logger::setCurrentLogger (nullptr);
    logger.reset();

    if (settingsFile != juce::File())
        logger = std::make_unique<juce::FileLogger> (settingsFile.getSiblingFile ("tavolin.log"), welcome, logInitialSizeLimit);

    juce::Logger::setCurrentLogger (logger.get());

    if (settingsFile == juce::File())
        std::cerr << "Tavolin: no application-data folder; settings and log cannot be written" << std::endl;

    // Read once: the scale is needed before the window exists, the rest by the window.
    const auto startupSettings = readStartupSettings();
    juce::Desktop::getInstance().setGlobalScaleFactor (settings::interfaceScaleFromSettings (startupSettings));

    // Before any text is measured: a font that names no embedded face would otherwise make JUCE list the
    // system's fonts, walking folders whose file names and environment values it reads unchecked.
    defaultLookAndFeel = std::make_unique<EmbeddedFontsLookAndFeel>();
    juce::LookAndFeel::setDefaultLookAndFeel (defaultLookAndFeel.get());

    mainWindow = std::make_unique<MainWindow> (applicationName, bridgePort, startupSettings);

    if (auto* host = dynamic_cast<MainComponent*> (mainWindow->getContentComponent()); host != nullptr && settingsUnwritable.isNotEmpty())
        host->reportSettingsCannotBeSaved (settingsUnwritable);

    forgottenChildReaper = std::make_unique<ForgottenChildReaper>();
    windowBufferKeeper = std::make_unique<WindowBufferKeeper>();
    windowEventDrain = std::make_unique<WindowEventDrain>();
}

void DuomereApplication::shutdown()
{
    forgottenChildReaper.reset();
    windowEventDrain.reset();
    windowBufferKeeper.reset();
    mainWindow.reset();

    juce::LookAndFeel::setDefaultLookAndFeel (nullptr);
    defaultLookAndFeel.reset();

    juce::Logger::setCurrentLogger (nullptr);
    logger.reset();

    quitSignals.reset();
    singleInstance.reset();

    // This object goes next; a display lost after it still ends the program, only without the save.
    platform::handleXConnectionLoss ({}, xConnectionLostStatus);
}

void DuomereApplication::saveAfterXConnectionLoss()
{
    auto save = [this]
    {
        juce::Logger::writeToLog ("Exit: the connection to the X server was lost; the settings are saved as at a quit"
                                  " and Tavolin ends with status " + juce::String (xConnectionLostStatus));

        // Only the file is written: the windows cannot be closed without the display.
        if (mainWindow != nullptr)
            if (auto* content = dynamic_cast<MainComponent*> (mainWindow->getContentComponent()))
                content->saveSettingsAsAtQuit();
    };

    if (juce::MessageManager::existsAndIsCurrentThread())
    {
        save();
        return;
    }

    // Met on another thread: the message thread saves, unless it is itself stuck on the display.
    auto saved = std::make_shared<juce::WaitableEvent>();
    juce::MessageManager::callAsync ([save, saved]
    {
        save();
        saved->signal();
    });
    saved->wait (5000);
}

void DuomereApplication::anotherInstanceStarted (const juce::String&)
{
    if (mainWindow == nullptr)
        return;

    if (mainWindow->isMinimised())
        mainWindow->setMinimised (false);

    mainWindow->setVisible (true);
    mainWindow->toFront (true);
    mainWindow->grabKeyboardFocus();
}

void DuomereApplication::systemRequestedQuit()
{
    quit();
}
}
