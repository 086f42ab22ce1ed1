/*
 * Exercises a guard that keeps a shared file mapping readable after the file behind it is cut
 * short, and checks that unrelated bus errors still kill the process. The tests map a three-page
 * temporary file, guard the mapping by address and length, cut the file through its descriptor and
 * then touch the mapping. A guard is declared after the file it covers, so on normal scope exit it
 * ends before the mapping is removed.
 */
#include <gtest/gtest.h>

#include "platform/MappedFileGuard.h"

#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

namespace tavolin::platform
{
namespace
{
// Touching a mapping past the end of its file raises SIGBUS only from the next whole page on, so
// lengths and cuts are counted in pages.
const std::size_t page = (std::size_t) sysconf (_SC_PAGESIZE);

/** A temporary file of three pages of 0x5a, mapped shared as another program's file would be. */
struct SharedFile
{
    SharedFile()
    {
        char name[] = "/tmp/tavolin-mapped-XXXXXX";
        descriptor = mkstemp (name);
        path = name;
        const std::vector<unsigned char> bytes (3 * page, 0x5a);
        EXPECT_EQ (write (descriptor, bytes.data(), bytes.size()), (ssize_t) bytes.size());
        // MAP_SHARED lets changes made through the descriptor show in the mapping.
        data = static_cast<volatile unsigned char*> (mmap (nullptr, 3 * page, PROT_READ | PROT_WRITE, MAP_SHARED, descriptor, 0));
        EXPECT_NE ((void*) data, MAP_FAILED);
    }

    ~SharedFile()
    {
        munmap ((void*) data, 3 * page);
        close (descriptor);
        unlink (path.c_str());
    }

    void shortenTo (std::size_t bytes) { EXPECT_EQ (ftruncate (descriptor, (off_t) bytes), 0); }

    int descriptor = -1;
    std::string path;
    // Volatile, because the accesses themselves are under test and the compiler must not drop or
    // merge them.
    volatile unsigned char* data = nullptr;
};
}

TEST (MappedFileGuard, AFileShortenedUnderItsMappingReadsAsZerosPastItsEnd)
{
    SharedFile file;
    const MappedFileGuard guard ((const void*) file.data, 3 * page);
    ASSERT_TRUE (guard.isGuarding());
    EXPECT_EQ (file.data[2 * page], 0x5a);
    EXPECT_FALSE (guard.wasCut());

    file.shortenTo (page);

    EXPECT_EQ (file.data[2 * page + 7], 0) << "past the new end";
    file.data[page + 3] = 0x11; // a write past the end goes nowhere
    EXPECT_TRUE (guard.wasCut());

    // The page still inside the file is still the file's.
    EXPECT_EQ (file.data[10], 0x5a);
    // Written through the descriptor: a private copy of the first page would still show 0x5a.
    const unsigned char fresh = 0x77;
    EXPECT_EQ (pwrite (file.descriptor, &fresh, 1, 10), 1);
    EXPECT_EQ (file.data[10], 0x77);
}

TEST (MappedFileGuard, OtherBusErrorsStillEndTheProcess)
{
    GTEST_FLAG_SET (death_test_style, "threadsafe");

    struct Case { const char* name; void (*run)(); };
    const Case cases[] = {
        { "a fault in a mapping nobody guards", []
          {
              const SharedFile guarded, unguarded;
              const MappedFileGuard guard ((const void*) guarded.data, 3 * page);
              ftruncate (unguarded.descriptor, 0);
              // The read should fault before exit is reached. If it were answered with zero, the
              // child would leave with code 100 and the expected signal would be missing.
              std::exit (unguarded.data[page] + 100);
          } },
        { "a fault in a region whose guard has ended", []
          {
              const SharedFile file;
              { const MappedFileGuard guard ((const void*) file.data, 3 * page); }
              ftruncate (file.descriptor, 0);
              std::exit (file.data[page] + 100);
          } },
        { "a bus error somebody sends", []
          {
              const SharedFile file;
              const MappedFileGuard guard ((const void*) file.data, 3 * page);
              // A sent signal comes from no access to the region, so an active guard must not
              // swallow it.
              raise (SIGBUS);
              std::exit (100);
          } },
    };

    for (const auto& c : cases)
    {
        SCOPED_TRACE (c.name);
        EXPECT_EXIT (c.run(), testing::KilledBySignal (SIGBUS), "");
    }
}

TEST (MappedFileGuard, EightRegionsAtOnceAndNoMore)
{
    std::vector<std::unique_ptr<SharedFile>> files;
    std::vector<std::unique_ptr<MappedFileGuard>> guards;

    for (int i = 0; i < 9; ++i)
    {
        files.push_back (std::make_unique<SharedFile>());
        guards.push_back (std::make_unique<MappedFileGuard> ((const void*) files.back()->data, 3 * page));
        // Guards 0 to 7 take all the entries; the ninth object is still constructed but reports
        // that it guards nothing.
        EXPECT_EQ (guards.back()->isGuarding(), i < 8) << i;
    }

    // An entry set free serves the next guard, which starts uncut.
    files[3]->shortenTo (0);
    EXPECT_EQ (files[3]->data[0], 0);
    EXPECT_TRUE (guards[3]->wasCut());
    guards[3].reset();
    guards[8] = std::make_unique<MappedFileGuard> ((const void*) files[8]->data, 3 * page);
    EXPECT_TRUE (guards[8]->isGuarding());
    EXPECT_FALSE (guards[8]->wasCut());
}
}
