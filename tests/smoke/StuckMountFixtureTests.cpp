/*
 * Checks that a stuck mount really holds up a stat call, and that the call ends either when the
 * mount is told to answer or when it is removed. Each test starts the stat on another thread, sees
 * it still waiting after 300 ms, then releases it and reads the result.
 */
#include <gtest/gtest.h>

#include "fixtures/StuckMount.h"
#include "fixtures/TemporaryFolder.h"

#include <sys/stat.h>

#include <future>

namespace tavolin::test
{
namespace
{
// The stat runs on a thread of its own: it may wait for as long as the mount does not answer.
std::future<int> statInTheBackground (const juce::File& path)
{
    // The path is copied into a std::string, so the thread does not depend on the caller's File.
    return std::async (std::launch::async, [name = path.getFullPathName().toStdString()]
    {
        struct stat status {};
        // errno belongs to the thread, so it is returned from here as the result.
        return ::stat (name.c_str(), &status) == 0 ? 0 : errno;
    });
}
}

TEST (StuckMountFixture, WaitsUntilToldToAnswerThenShowsItsBackingFolder)
{
    TemporaryFolder temporary;
    const auto mountPoint = temporary.folder.getChildFile ("share");
    const auto backing = temporary.folder.getChildFile ("backing");
    ASSERT_TRUE (mountPoint.createDirectory());
    ASSERT_TRUE (backing.getChildFile ("Plug-ins").createDirectory());

    // Declared after the temporary folder, so it is destroyed before the folder that holds its
    // mount point.
    StuckMount mount (mountPoint, backing);
    ASSERT_TRUE (mount.isMounted()) << mount.failure().toStdString();

    auto waiting = statInTheBackground (mountPoint.getChildFile ("Plug-ins"));
    EXPECT_EQ (waiting.wait_for (std::chrono::milliseconds (300)), std::future_status::timeout)
        << "the mount answered before it was told to";

    mount.answer();
    // get() blocks until the stat returns, so the answer must come first.
    EXPECT_EQ (waiting.get(), 0);
}

TEST (StuckMountFixture, RequestsStillWaitingFailWhenItGoes)
{
    TemporaryFolder temporary;
    const auto mountPoint = temporary.folder.getChildFile ("share");
    ASSERT_TRUE (mountPoint.createDirectory());

    StuckMount mount (mountPoint);
    ASSERT_TRUE (mount.isMounted()) << mount.failure().toStdString();

    auto waiting = statInTheBackground (mountPoint);
    EXPECT_EQ (waiting.wait_for (std::chrono::milliseconds (300)), std::future_status::timeout)
        << "the mount answered before it was told to";

    mount.remove();
    EXPECT_NE (waiting.get(), 0);
    EXPECT_FALSE (mount.isMounted());
}
}
