/*
 * Runs platform::readRegularFile with a limit of 100 bytes against a table of file kinds made in a
 * temporary folder. A row's make function creates its entry when the loop reaches it, and the row
 * says whether the read should succeed and how many bytes the block should hold afterwards. The
 * file at the limit is made before the table, because the link row and the content check both need
 * it.
 */
#include <gtest/gtest.h>

#include "fixtures/TemporaryFolder.h"
#include "platform/Folders.h"

#include <functional>
#include <sys/stat.h>

namespace tavolin::test
{
TEST (ReadRegularFile, ReadsWholeFilesUpToTheLimitAndNothingElse)
{
    TemporaryFolder temporary;
    const auto folder = temporary.folder;
    const auto atLimit = folder.getChildFile ("at-limit");
    ASSERT_TRUE (atLimit.replaceWithText (juce::String::repeatedString ("x", 100)));

    struct Case
    {
        const char* what;
        std::function<juce::File()> make;
        bool readable;
        int size;
    };

    const Case cases[] = {
        { "a file at the limit", [&] { return atLimit; }, true, 100 },
        { "a link to it", [&]
          {
              const auto link = folder.getChildFile ("link");
              atLimit.createSymbolicLink (link, true);
              return link;
          }, true, 100 },
        { "an empty file", [&]
          {
              const auto empty = folder.getChildFile ("empty");
              empty.create();
              return empty;
          }, true, 0 },
        { "one byte over", [&]
          {
              const auto over = folder.getChildFile ("over");
              over.replaceWithText (juce::String::repeatedString ("x", 101));
              return over;
          }, false, 0 },
        { "a folder", [&] { return folder; }, false, 0 },
        { "a missing file", [&] { return folder.getChildFile ("missing"); }, false, 0 },
        // Opening a pipe for reading normally waits for a writer: the test would hang.
        { "a pipe nobody writes to", [&]
          {
              const auto pipe = folder.getChildFile ("pipe");
              ::mkfifo (pipe.getFullPathName().toRawUTF8(), 0600);
              return pipe;
          }, false, 0 },
        { "an endless device", [] { return juce::File ("/dev/zero"); }, false, 0 },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.what);
        // The block starts with nine bytes, so a size of 0 shows that old content is gone, after a
        // refusal as well as after an empty file.
        juce::MemoryBlock content ("left over", 9);
        EXPECT_EQ (platform::readRegularFile (c.make(), 100, content), c.readable);
        EXPECT_EQ ((int) content.getSize(), c.size);

        if (c.readable && c.size > 0)
        {
            // Both non-empty readable rows lead to the same 100 bytes, so one comparison serves
            // the link too.
            EXPECT_EQ (content.toString(), atLimit.loadFileAsString());
        }
    }
}
}
