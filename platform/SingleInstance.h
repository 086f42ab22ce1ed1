#pragma once

#include <juce_core/juce_core.h>

#include <functional>
#include <memory>

namespace tavolin::platform
{
/** Keeps a program to one running instance per lock file. The first instance holds the lock file and
    listens on a local socket in the user's runtime folder ($XDG_RUNTIME_DIR, else a private 0700
    temporary folder), whose path it writes into the lock file; a later start finds the lock taken,
    reads that path, tells the running instance through the socket and gets none back, so that it can
    end. The lock file, not the environment, decides which starts meet: two starts with different
    runtime folders still find each other. JUCE 7 has no instance messaging on Linux. The running
    instance's callback runs on the message thread. Created and destroyed on the message thread.
    As a lock belongs to the open file, not its name, the first instance also holds a name derived from
    the lock file's folder in the abstract socket namespace for as long as it lives: a later start whose
    lock file was removed or replaced meanwhile finds that name taken and tells the running instance
    through it. The name carries the user id, and a holder counts only when it runs as this user and
    answers: a name another user took (any user can bind any such name) leaves the lock file, and the
    running instance's socket in the runtime folder, on guard, and the start goes on. */
class SingleInstance
{
public:
    enum class Outcome
    {
        first,           // this process is the one instance; keep the returned object
        anotherIsRunning, // the running instance was told (when it could be); this process should end
        refused           // the lock file cannot be used safely, so nobody can tell; this process should end
    };

    struct Claim
    {
        Outcome outcome = Outcome::first;
        std::unique_ptr<SingleInstance> instance; // set for `first` when the lock could be taken
        juce::String problem;                     // for `refused`: what is wrong with the lock file
        bool told = false;                        // for `anotherIsRunning`: the running instance was reached
        juce::String unwritable;                  // for `first`: why the lock file's folder cannot be written
                                                  // (read-only, no space left), empty when it can
    };

    /** `lockFile` names what the instances must not share (its folder is created when missing);
        `onAnotherInstanceStarted` runs in the first instance each time a later start tells it. A lock
        file that cannot be opened as a regular file of its own (a symbolic link, a folder, another
        user's file) may be another instance's, so the outcome is `refused`. A folder on a read-only or
        full file system, where no lock file can be made or written, is no reason to refuse: the
        folder's name and the runtime socket still keep to one instance, and `unwritable` says why
        nothing can be written there. Without a lock file (File()) the outcome is `first` without an
        object: there is nothing to share. */
    static Claim claim (const juce::File& lockFile, std::function<void()> onAnotherInstanceStarted);

    /** The folder that holds the socket, File() when there is none. */
    static juce::File runtimeFolder();

    ~SingleInstance();

private:
    SingleInstance() = default;

    struct State;
    std::shared_ptr<State> state;
};
}
