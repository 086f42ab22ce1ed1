/*
 * Scans plug-in files one after another on a background thread and brings the outcome back to the
 * message thread. launchScanJob starts the thread, which runs runScanJob and posts progress and
 * final results through callAsync. The shared hostAlive flag is tested before each file and again
 * inside each posted call, so clearing it ends the job early and silences callbacks still queued.
 * ScanJobLifetime::stop clears its flag, then waits for the count of running jobs to drop to zero.
 */
#include "host/PluginScanJob.h"

namespace tavolin
{
std::optional<ScanJobResults> runScanJob (const juce::StringArray& files, const ScanOneFile& scanOneFile,
                                          const std::function<void (int, int)>& progress,
                                          const std::atomic<bool>& hostAlive)
{
    ScanJobResults results;
    const auto count = files.size();

    for (int i = 0; i < count; ++i)
    {
        if (! hostAlive.load())
            return std::nullopt;

        if (i % 10 == 0 && progress)
            progress (i + 1, count);

        const auto& file = files[i];
        const auto scanned = scanOneFile (file);

        // A file that scans without error but yields no descriptions counts as failed too.
        if (scanned.ok && ! scanned.descriptions.isEmpty())
        {
            for (const auto& description : scanned.descriptions)
            {
                if (description.isInstrument)
                {
                    // Instruments are only counted, so a file holding nothing else is not a
                    // failure.
                    ++results.instrumentCount;
                    continue;
                }

                // One file can hold several plug-ins, so an equal path alone does not make a
                // duplicate; uniqueId has to match as well.
                const auto alreadyFound = std::any_of (results.effects.begin(), results.effects.end(),
                                                       [&] (const juce::PluginDescription& found)
                                                       {
                                                           return found.fileOrIdentifier == description.fileOrIdentifier
                                                                  && found.uniqueId == description.uniqueId;
                                                       });

                if (! alreadyFound)
                    results.effects.add (description);
            }
        }
        else if (++results.failedCount == 1)
        {
            results.firstFailedFile = juce::File (file).getFileName();
            results.firstFailedError = scanned.error.isNotEmpty()
                                           ? scanned.error
                                           : juce::String::fromUTF8 ("сканер не получил сведения о плагине");
        }
    }

    return results;
}

void ScanJobLifetime::stop()
{
    alive->store (false);

    // Polls at most 1000 times with 5 ms sleeps, about 5 s, then returns even if a job is still
    // running.
    for (int i = 0; i < 1000 && running->load() > 0; ++i)
        juce::Thread::sleep (5);
}

bool launchScanJob (juce::StringArray files, std::shared_ptr<std::atomic<bool>> hostAlive, ScanOneFile scanOneFile,
                    ScanJobCallbacks callbacks, std::shared_ptr<std::atomic<int>> runningJobs)
{
    // The callbacks may hold the host's SafePointer: the job thread only passes this pointer on and
    // never looks inside, so the SafePointer is tested on the message thread alone.
    auto shared = std::make_shared<const ScanJobCallbacks> (std::move (callbacks));

    // Counted before the launch, so stop() cannot see zero while the new thread has yet to begin;
    // a failed launch takes the count back below.
    if (runningJobs != nullptr)
        ++*runningJobs;

    const auto launched = juce::Thread::launch ([files = std::move (files), hostAlive, scanOneFile = std::move (scanOneFile),
                                                 shared, runningJobs]
    {
        struct Finished
        {
            std::shared_ptr<std::atomic<int>> count;
            // Runs on every way out of the job, including the early return once the host has gone.
            ~Finished() { if (count != nullptr) --*count; }
        } finished { runningJobs };

        auto progress = [&] (int fileNumber, int fileCount)
        {
            juce::MessageManager::callAsync ([hostAlive, shared, fileNumber, fileCount]
            {
                if (hostAlive->load() && shared->onProgress)
                    shared->onProgress (fileNumber, fileCount);
            });
        };

        auto results = runScanJob (files, scanOneFile, progress, *hostAlive);

        if (! results.has_value())
            return;

        juce::MessageManager::callAsync ([hostAlive, shared, results = std::move (*results)]() mutable
        {
            if (hostAlive->load() && shared->onFinished)
                shared->onFinished (std::move (results));
        });
    });

    if (! launched && runningJobs != nullptr)
        --*runningJobs;

    return launched;
}
}
