#include "platform/Folders.h"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavolin::platform
{
namespace
{
bool isPrivateFolderOfOurs (const juce::File& folder)
{
    struct stat info {};

    // lstat: a symbolic link planted in place of the folder must not be followed.
    if (::lstat (folder.getFullPathName().toRawUTF8(), &info) != 0)
        return false;

    if (! S_ISDIR (info.st_mode) || info.st_uid != ::geteuid())
        return false;

    return (info.st_mode & 077) == 0 || ::chmod (folder.getFullPathName().toRawUTF8(), 0700) == 0;
}

juce::File makePrivateFolder (const juce::File& folder)
{
    const auto path = folder.getFullPathName();

    if (::mkdir (path.toRawUTF8(), 0700) != 0 && errno != EEXIST)
        return {};

    return isPrivateFolderOfOurs (folder) ? folder : juce::File();
}
}

juce::Array<juce::File> standardVst3Folders()
{
    return { juce::File ("~/.vst3"), juce::File ("/usr/lib/vst3"), juce::File ("/usr/local/lib/vst3") };
}

juce::File privateTemporaryFolder()
{
    const auto shared = juce::File::getSpecialLocation (juce::File::tempDirectory);
    const auto named = makePrivateFolder (shared.getChildFile ("tavolin-" + juce::String ((int) ::geteuid())));

    if (named != juce::File())
        return named;

    // Someone else holds the usual name: fall back to a fresh folder of our own for this process.
    static const juce::File fallback = [shared]
    {
        auto pattern = shared.getChildFile ("tavolin-XXXXXX").getFullPathName().toStdString();
        return ::mkdtemp (pattern.data()) != nullptr ? juce::File (juce::String (pattern)) : juce::File();
    }();

    return fallback;
}
NewFileResult createNewPrivateFile (const juce::File& file)
{
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);

    if (fd >= 0)
    {
        ::close (fd);
        return NewFileResult::created;
    }

    return errno == EEXIST ? NewFileResult::alreadyExists : NewFileResult::failed;
}

bool readRegularFile (const juce::File& file, std::size_t maxBytes, juce::MemoryBlock& content)
{
    content.reset();

    // Non-blocking: opening a pipe must not wait for a writer before the type can be checked.
    const int fd = ::open (file.getFullPathName().toRawUTF8(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);

    if (fd < 0)
        return false;

    struct stat info {};
    bool ok = ::fstat (fd, &info) == 0 && S_ISREG (info.st_mode) && (std::uint64_t) info.st_size <= maxBytes;

    if (ok)
    {
        // One byte more than fstat said: a file that grows while it is read counts as unreadable.
        content.setSize ((size_t) info.st_size + 1);
        std::size_t filled = 0;

        while (filled < content.getSize())
        {
            const auto got = ::read (fd, static_cast<char*> (content.getData()) + filled, content.getSize() - filled);

            if (got < 0 && errno == EINTR)
                continue;

            if (got <= 0)
            {
                ok = got == 0;
                break;
            }

            filled += (std::size_t) got;
        }

        ok = ok && filled <= (size_t) info.st_size;
        content.setSize (ok ? filled : 0);
    }

    ::close (fd);
    return ok;
}

bool getFolderIdentity (const juce::File& folder, FolderIdentity& identity)
{
    struct stat info {};

    if (::stat (folder.getFullPathName().toRawUTF8(), &info) != 0 || ! S_ISDIR (info.st_mode))
        return false;

    identity = { (std::uint64_t) info.st_dev, (std::uint64_t) info.st_ino };
    return true;
}
}
