#include "platform/Folders.h"

#include "platform/Utf8.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pwd.h>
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

/** The bytes of an absolute path as a File, or File() when they are missing, relative or not UTF-8. */
juce::File absoluteFolderIfUtf8 (const char* bytes)
{
    if (bytes == nullptr || bytes[0] != '/' || ! isValidUtf8 (bytes, std::strlen (bytes)))
        return {};

    return juce::File (juce::String::fromUTF8 (bytes, (int) std::strlen (bytes)));
}

/** Where the framework looks for the home folder: $HOME when set, else the password database. */
const char* frameworkHomeBytes()
{
    if (const char* home = std::getenv ("HOME"))
        return home;

    const auto* entry = ::getpwuid (::getuid());
    return entry != nullptr ? entry->pw_dir : nullptr;
}

juce::File sharedTemporaryFolder()
{
    // As the framework's: $TMPDIR, else /tmp; but a name that is not UTF-8 never becomes a String.
    const auto fromEnvironment = absoluteFolderIfUtf8 (std::getenv ("TMPDIR"));
    return fromEnvironment != juce::File() ? fromEnvironment : juce::File ("/tmp");
}
}

juce::File homeFolder()
{
    return absoluteFolderIfUtf8 (frameworkHomeBytes());
}

juce::File expandHomeFolder (const juce::String& path)
{
    if (path != "~" && ! path.startsWith ("~/"))
        return juce::File (path);

    const auto home = homeFolder();
    return home == juce::File() ? juce::File() : juce::File (home.getFullPathName() + path.substring (1));
}

juce::StringArray dropEnvironmentNamesNotUtf8()
{
    juce::StringArray changes;
    const auto* home = frameworkHomeBytes();

    if (home != nullptr && ! isValidUtf8 (home, std::strlen (home)))
    {
        ::setenv ("HOME", "", 1);
        changes.add ("The home folder's name is not UTF-8: used as no home folder");
    }

    if (const char* temporary = std::getenv ("TMPDIR"); temporary != nullptr && ! isValidUtf8 (temporary, std::strlen (temporary)))
    {
        ::unsetenv ("TMPDIR");
        changes.add ("TMPDIR is not UTF-8: left out, /tmp used");
    }

    // Read by JUCE's font list only, which Tavolin's embedded fonts never make, but also by any copy of
    // JUCE in a plug-in.
    for (const char* name : { "XDG_DATA_HOME", "JUCE_FONT_PATH" })
    {
        if (const char* value = std::getenv (name); value != nullptr && ! isValidUtf8 (value, std::strlen (value)))
        {
            ::unsetenv (name);
            changes.add (juce::String (name) + " is not UTF-8: left out");
        }
    }

    return changes;
}

juce::StringArray makeProgramNameAndFolderUtf8 (char** argv, const char* bareName)
{
    juce::StringArray changes;

    if (char* folder = ::getcwd (nullptr, 0))
    {
        if (! isValidUtf8 (folder, std::strlen (folder)) && ::chdir ("/") == 0)
            changes.add ("The working folder's name is not UTF-8: / used instead");

        std::free (folder);
    }

    if (argv == nullptr || argv[0] == nullptr || isValidUtf8 (argv[0], std::strlen (argv[0])))
        return changes;

    // The loader answers the program's own name with argv[0], the same array: a lasting copy goes in.
    static char path[4096];
    const auto length = ::readlink ("/proc/self/exe", path, sizeof (path) - 1);
    const bool usable = length > 0 && isValidUtf8 (path, (std::size_t) length);
    path[usable ? length : 0] = '\0';

    argv[0] = usable ? path : const_cast<char*> (bareName);
    changes.add ("The program's name is not UTF-8: its path or bare name used instead");
    return changes;
}

juce::Array<juce::File> standardVst3Folders()
{
    juce::Array<juce::File> folders;
    const auto home = homeFolder();

    if (home != juce::File())
        folders.add (home.getChildFile (".vst3"));

    folders.add (juce::File ("/usr/lib/vst3"));
    folders.add (juce::File ("/usr/local/lib/vst3"));
    return folders;
}

juce::File privateTemporaryFolder()
{
    const auto shared = sharedTemporaryFolder();
    const auto usual = "tavolin-" + juce::String ((int) ::geteuid());

    // Anybody may make folders here, and another user may hold the usual name: then the first of a few
    // further names that is (or can become) ours, the same for every process of this user, so that
    // they still meet there.
    for (int number = 0; number < 8; ++number)
    {
        const auto named = makePrivateFolder (shared.getChildFile (number == 0 ? usual : usual + "-" + juce::String (number)));

        if (named != juce::File())
            return named;
    }

    // Every one of them taken: a fresh folder of our own for this process.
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
