#pragma once

#include <juce_core/juce_core.h>

#include <cstddef>
#include <cstdint>
#include <utility>

namespace tavolin::platform
{
/** The user's home folder as the framework finds it ($HOME when set, else the password database), or
    File() when there is none or its name is not strict UTF-8. */
juce::File homeFolder();

/** A path that starts with "~" or "~/" with homeFolder in its place; File() when that is needed and
    there is none. Other paths as File takes them. */
juce::File expandHomeFolder (const juce::String& path);

/** Run first in main, before any other thread: $HOME when its name is not strict UTF-8 (or, when it
    is unset, the password database's home folder) becomes empty, and such a $TMPDIR, $XDG_DATA_HOME or
    $JUCE_FONT_PATH is removed, in this process's environment and so in its children's. The framework
    copies these names into a String unchecked, which overruns its buffer on some bytes; an empty $HOME
    reads as no home folder.
    A line to log (without the name) for each change. */
juce::StringArray dropEnvironmentNamesNotUtf8();

/** Run first in main, before any other thread: a working folder whose name is not strict UTF-8 is
    left for "/", and a program name (argv[0]) that is not becomes this program's path when that is
    UTF-8, else its bare file name. JUCE takes both into a String unchecked (the working folder for
    every relative path and for the program's own file, which plug-in hosting asks for; the program
    name through the loader). A line to log (without the name) for each change. */
juce::StringArray makeProgramNameAndFolderUtf8 (char** argv, const char* bareName);

/** The system's standard VST3 folders (on Linux "~/.vst3", "/usr/lib/vst3", "/usr/local/lib/vst3"),
    whether they exist or not; "~/.vst3" only when there is a homeFolder. */
juce::Array<juce::File> standardVst3Folders();

/** A temporary folder that only the current user can enter (mode 0700), created when missing: the
    same for every process of this user unless others hold all of its few names.
    Scan results are written here rather than in the shared temporary folder, where another user
    could plant or read a result file. Returns File() when no such folder can be made safely. */
juce::File privateTemporaryFolder();

enum class NewFileResult
{
    created,
    alreadyExists,
    failed
};

/** Creates an empty file readable only by the current user, failing rather than opening a file that
    already exists, so two processes never both get the same name. */
NewFileResult createNewPrivateFile (const juce::File& file);

/** The whole content of a regular file (links followed) of at most maxBytes bytes. False, and
    nothing read past the limit, for anything else: missing, a folder, a pipe or a device (which
    could block the reader or never end), a longer file, or one that grows while it is read. */
bool readRegularFile (const juce::File& file, std::size_t maxBytes, juce::MemoryBlock& content);

/** What tells one folder apart from every other, whatever name or link reaches it. */
using FolderIdentity = std::pair<std::uint64_t, std::uint64_t>;

/** The identity of the folder a path leads to (links followed); false when it is not a folder. */
bool getFolderIdentity (const juce::File& folder, FolderIdentity& identity);
}
