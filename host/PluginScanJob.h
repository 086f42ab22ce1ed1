#pragma once

#include "host/PluginScanRunner.h"

#include <atomic>
#include <functional>
#include <memory>
#include <optional>

namespace tavolin
{
/** What a scan job found over its whole file list. */
struct ScanJobResults
{
    juce::Array<juce::PluginDescription> effects;
    int instrumentCount = 0;
    int failedCount = 0;
    juce::String firstFailedFile;
    juce::String firstFailedError;
};

using ScanOneFile = std::function<PluginScanResult (const juce::String& pluginFile)>;

/** The body of the scan thread: examines the files one at a time in list order, calls progress
    (file number from 1, file count) for the first file and every tenth, and gathers the results.
    Before each file it looks at hostAlive and gives up (std::nullopt) once the host has gone; a
    scanner already running for the current file is waited for. Runs on the calling thread. */
std::optional<ScanJobResults> runScanJob (const juce::StringArray& files, const ScanOneFile& scanOneFile,
                                          const std::function<void (int, int)>& progress,
                                          const std::atomic<bool>& hostAlive);

/** Called on the message thread, and only while the host is alive. */
struct ScanJobCallbacks
{
    std::function<void (int fileNumber, int fileCount)> onProgress;
    std::function<void (ScanJobResults)> onFinished;
};

/** Held by the host: the flag its scan jobs share, cleared when the host (and this member) goes.
    Jobs read the flag instead of the host's SafePointer, which is not safe to test off the message
    thread. Message thread. */
class ScanJobLifetime
{
public:
    ScanJobLifetime() = default;
    ~ScanJobLifetime() { stop(); }

    std::shared_ptr<std::atomic<bool>> flag() const { return alive; }

    /** Clears the flag and waits (a few seconds at most) until every job thread has ended, so that no
        scan thread outlives the host and the framework it calls. Jobs kill a running scanner as soon as
        they see the flag cleared. */
    void stop();

    /** Counts the job threads still running; launchScanJob holds one count per thread. */
    std::shared_ptr<std::atomic<int>> runningJobs() const { return running; }

private:
    std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>> (true);
    std::shared_ptr<std::atomic<int>> running = std::make_shared<std::atomic<int>> (0);

    JUCE_DECLARE_NON_COPYABLE (ScanJobLifetime)
};

/** Runs work on a thread of its own, counted among the lifetime's running jobs, and hands its result
    to deliver on the message thread while the host is alive. deliver may hold the host's SafePointer:
    the job thread only passes it on. False when no thread could be started. */
template <typename Result>
bool launchHostJob (const ScanJobLifetime& lifetime, std::function<Result()> work, std::function<void (Result)> deliver)
{
    auto running = lifetime.runningJobs();
    ++*running;

    const auto launched = juce::Thread::launch ([alive = lifetime.flag(), running, work = std::move (work),
                                                 deliver = std::make_shared<const std::function<void (Result)>> (std::move (deliver))]
    {
        auto result = std::make_shared<Result> (work());

        if (alive->load())
            juce::MessageManager::callAsync ([alive, deliver, result]
            {
                if (alive->load())
                    (*deliver) (std::move (*result));
            });

        --*running;
    });

    if (! launched)
        --*running;

    return launched;
}

/** Starts runScanJob on a thread of its own and posts its progress and results to the message thread.
    The host owns hostAlive, shares it with the job and sets it to false when it goes away (on the
    message thread); the job never touches the host otherwise. False when no thread could be started. */
bool launchScanJob (juce::StringArray files, std::shared_ptr<std::atomic<bool>> hostAlive, ScanOneFile scanOneFile,
                    ScanJobCallbacks callbacks, std::shared_ptr<std::atomic<int>> runningJobs = {});
}
