#pragma once
// The line of one transfer job in the queue listing, shared with the tests.
#include <cstdint>
#include <iosfwd>

#include "sync/transfer/file_queue.h"

namespace Sync {
class PathMapper;
class TransferJob;
}  // namespace Sync

namespace SyncCommands {

// How the queue command lists jobs.
struct QueueListOptions
{
    bool verbose = false;
    bool errorsOnly = false;
    bool humanSizes = true;
    // Jobs still to be printed; a negative limit, sign-extended, never runs out.
    std::uint64_t remaining = 0;
    Sync::FileQueue::QueueType subQueue = Sync::FileQueue::PENDING;
};

// Writes the job's line without its stime part and line end. now: the jobs' microsecond clock.
void printQueueJob(std::ostream &os, const Sync::TransferJob &job, const Sync::PathMapper &mapper,
                   const QueueListOptions &options, std::uint64_t now);

}  // namespace SyncCommands
