#pragma once
// A transfer queue's sub-queue (pending, active or retry): jobs by remote path for one-lookup
// rules, and views ordered by size built on demand for batches, retry passes and visits.
//
// A sub-queue has no lock: every operation runs under the owning queue's lock. Keys are ordered by
// fs_less: case-blind, but two paths that differ only in case stay two entries, since a POSIX file
// system holds both. Views hold weak pointers: a view may outlive the jobs it names.
#include <cstdint>
#include <map>
#include <set>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/weak_ptr.hpp>

#include "sync/db/fs_less.h"
#include "sync/transfer/file_queue.h"

namespace Sync {

class RecvJob;
class SendJob;

// The queues' statistics: uploads in the active and pending sub-queues (deletions and directory
// jobs included), bytes still to send, retry-list uploads that count as pending retries; the same
// for downloads.
struct TransferCounts
{
    std::int64_t uploadFiles = 0;
    std::int64_t uploadDeletes = 0;
    std::int64_t uploadBytes = 0;
    std::int64_t uploadRetryFiles = 0;
    std::int64_t uploadRetryBytes = 0;
    std::int64_t downloadFiles = 0;
    std::int64_t downloadBytes = 0;
    std::int64_t downloadRetryFiles = 0;
    std::int64_t downloadRetryBytes = 0;
};

// Size order of the views; ties keep insertion (key) order.
template <class Job>
struct JobSizeCompare
{
    bool operator()(const boost::weak_ptr<Job> &x, const boost::weak_ptr<Job> &y) const;
};

template <class Job>
class FastLookupJobQueue
{
public:
    typedef boost::shared_ptr<Job> JobPtr;
    typedef boost::weak_ptr<Job> JobWeakPtr;
    typedef JobSizeCompare<Job> size_compare;
    typedef std::multiset<JobWeakPtr, size_compare> SizeView;
    typedef std::map<std::string, JobPtr, fs_less> JobMap;
    typedef boost::function<bool(const JobWeakPtr &)> Visitor;

    virtual ~FastLookupJobQueue() {}

    JobPtr find(const std::string &path) const;
    // The job of the path while its state is at most CACHED.
    JobPtr findUnfinished(const std::string &path) const;
    // A path already present keeps its job; the new one is not added.
    void insert(const JobPtr &job, const std::string &path);
    void remove(const std::string &path);
    void clear() { m_jobs.clear(); }
    std::size_t size() const { return m_jobs.size(); }
    bool empty() const { return m_jobs.empty(); }
    // Some job below the prefix (its key begins with the prefix, byte for byte) is not yet
    // recorded (state below RECORDED).
    bool hasUnfinishedUnder(const std::string &prefix) const;
    // Some job is a deletion (size -1).
    bool hasDeletion() const;
    void sortBySize(SizeView &view) const;
    // Visits the jobs in size order until the visitor returns false.
    void forEach(const Visitor &visitor) const;
    virtual void addCounts(TransferCounts &counts, FileQueue::QueueType which) const = 0;

    const JobMap &jobs() const { return m_jobs; }

protected:
    JobMap m_jobs;
};

class FastLookupSendQueue : public FastLookupJobQueue<SendJob>
{
public:
    typedef boost::shared_ptr<FastLookupSendQueue> ptr;
    void addCounts(TransferCounts &counts, FileQueue::QueueType which) const override;
    // The local paths this (active) sub-queue uploads below a remote prefix ("" for all): file
    // uploads with their mtime into files (an entry already there stays), directory jobs into
    // directories; deletions are skipped.
    void collectQueuedPaths(const std::string &remotePrefix,
                            std::map<std::string, std::int64_t, fs_less> &files,
                            std::set<std::string, fs_less> &directories) const;
};

class FastLookupRecvQueue : public FastLookupJobQueue<RecvJob>
{
public:
    typedef boost::shared_ptr<FastLookupRecvQueue> ptr;
    void addCounts(TransferCounts &counts, FileQueue::QueueType which) const override;
};

template <>
bool JobSizeCompare<SendJob>::operator()(const boost::weak_ptr<SendJob> &x,
                                         const boost::weak_ptr<SendJob> &y) const;
template <>
bool JobSizeCompare<RecvJob>::operator()(const boost::weak_ptr<RecvJob> &x,
                                         const boost::weak_ptr<RecvJob> &y) const;

extern template class FastLookupJobQueue<SendJob>;
extern template class FastLookupJobQueue<RecvJob>;

}  // namespace Sync
