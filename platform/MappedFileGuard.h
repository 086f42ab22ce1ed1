#pragma once

#include <cstddef>

namespace tavolin::platform
{
/** Keeps a shared mapping of a file that another program writes from ending this process when
    that program shortens the file. On Linux a read or write past the file's new end raises
    SIGBUS; inside a guarded region it is answered by a private zero page at that place (reads
    give zeros, writes go nowhere) and a mark that the region was cut. Faults anywhere else end
    the process as before (or reach the handler that was there before). At most eight regions at
    once; a guard that finds no room guards nothing, as isGuarding() says. The guard must end
    before the region is unmapped. */
class MappedFileGuard
{
public:
    MappedFileGuard (const void* start, std::size_t bytes) noexcept;
    ~MappedFileGuard();

    bool isGuarding() const noexcept { return index >= 0; }

    /** Whether an access found the file shorter than the region. Any thread. */
    bool wasCut() const noexcept;

    MappedFileGuard (const MappedFileGuard&) = delete;
    MappedFileGuard& operator= (const MappedFileGuard&) = delete;

private:
    int index = -1;
};
}
