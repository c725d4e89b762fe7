/*
 * Keeps transfer jobs in a map keyed by path and answers three kinds of question from it: exact
 * lookups, walks over a path prefix, and totals for the statistics. Size order is not maintained
 * in the map; sortBySize() builds a fresh view through JobSizeCompare, and forEach() visits that
 * view. The prefix walks of hasUnfinishedUnder() and collectQueuedPaths() share forEachUnder(),
 * which relies on fs_less keeping the keys of one folder close together. addCounts() adds to the
 * totals it is given, so one TransferCounts can gather several sub-queues.
 */
#include "sync/transfer/fast_lookup_queue.h"

#include "sync/transfer/recv_job.h"
#include "sync/transfer/send_job.h"

namespace Sync {

namespace {

// Expired pointers first; then the job order of the type.
template <class Job, class Less>
bool compareAlive(const boost::weak_ptr<Job> &x, const boost::weak_ptr<Job> &y, Less less)
{
    // Locking both pointers keeps the jobs alive while less reads them. Two expired pointers
    // compare as equal, which a strict ordering needs.
    boost::shared_ptr<Job> a = x.lock(), b = y.lock();
    if (!a)
        return static_cast<bool>(b);
    if (!b)
        return false;
    return less(*a, *b);
}

bool beginsWith(const std::string &text, const std::string &prefix)
{
    return text.size() >= prefix.size() && text.compare(0, prefix.size(), prefix) == 0;
}

// Walks the keys that can lie below prefix: from the first key not below it, while the key's
// case-blind form begins with the prefix's. Keys of a case variant of the prefix ("/A/x" for
// "/a/") sort among them without being below it on a case-sensitive file system: they are
// skipped, not taken as the end of the range.
template <class Map, class F>
void forEachUnder(const Map &jobs, const std::string &prefix, F f)
{
    std::string lowerPrefix = lowerPath(prefix);
    for (auto it = jobs.lower_bound(prefix); it != jobs.end(); ++it) {
        if (!beginsWith(lowerPath(it->first), lowerPrefix))
            break;
        // Only an exact match reaches f, and f ends the walk by returning false.
        if (beginsWith(it->first, prefix) && !f(*it))
            break;
    }
}

// The encoded size wins once it is above zero; until then the plain size stands in. A deletion's
// size of -1 becomes 0, since the bare cast would turn it into 18446744073709551615.
std::uint64_t uploadBytes(const SendJob &job)
{
    std::uint64_t encoded = job.encodedSize.load();
    if (encoded > 0)
        return encoded;
    std::int64_t size = job.size.load();
    return size < 0 ? 0 : static_cast<std::uint64_t>(size);
}

}  // namespace

// Deletions carry size -1 and so sort ahead of uploads. With file deletion "/a/f", directory
// deletions "/a" and "/a/b", and uploads of 300 and 20 bytes, the order is "/a/f", "/a/b", "/a",
// 20, 300: a folder's contents go before the folder.
template <>
bool JobSizeCompare<SendJob>::operator()(const boost::weak_ptr<SendJob> &x,
                                         const boost::weak_ptr<SendJob> &y) const
{
    return compareAlive(x, y, [](const SendJob &a, const SendJob &b) {
        bool aDel = a.isDeletion(), bDel = b.isDeletion();
        if (!(aDel && bDel))
            return a.size.load() < b.size.load();
        if (a.isDirectory != b.isDirectory)
            return !a.isDirectory;
        // Two file deletions tie, so the multiset leaves them in key order.
        if (!a.isDirectory)
            return false;
        // A directory's deletion before its parent's.
        return fs_less()(b.remotePath, a.remotePath);
    });
}

template <>
bool JobSizeCompare<RecvJob>::operator()(const boost::weak_ptr<RecvJob> &x,
                                         const boost::weak_ptr<RecvJob> &y) const
{
    return compareAlive(
        x, y, [](const RecvJob &a, const RecvJob &b) { return a.size.load() < b.size.load(); });
}

template <class Job>
typename FastLookupJobQueue<Job>::JobPtr FastLookupJobQueue<Job>::find(const std::string &path) const
{
    auto it = m_jobs.find(path);
    return it == m_jobs.end() ? JobPtr() : it->second;
}

template <class Job>
typename FastLookupJobQueue<Job>::JobPtr
FastLookupJobQueue<Job>::findUnfinished(const std::string &path) const
{
    JobPtr job = find(path);
    if (job && job->state.load() <= TransferJob::CACHED)
        return job;
    return JobPtr();
}

template <class Job>
void FastLookupJobQueue<Job>::insert(const JobPtr &job, const std::string &path)
{
    m_jobs.emplace(path, job);
}

template <class Job>
void FastLookupJobQueue<Job>::remove(const std::string &path)
{
    m_jobs.erase(path);
}

// The prefix is used as given, unlike in collectQueuedPaths(): "/a" also matches "/ab/x", so a
// caller that means a folder passes "/a/".
template <class Job>
bool FastLookupJobQueue<Job>::hasUnfinishedUnder(const std::string &prefix) const
{
    bool found = false;
    forEachUnder(m_jobs, prefix, [&found](const typename JobMap::value_type &entry) {
        if (entry.second->state.load() < TransferJob::RECORDED)
            found = true;
        // Stops the walk at the first unfinished job.
        return !found;
    });
    return found;
}

template <class Job>
bool FastLookupJobQueue<Job>::hasDeletion() const
{
    for (const auto &entry : m_jobs)
        if (entry.second->size.load() == -1)
            return true;
    return false;
}

// The view is a snapshot: jobs inserted into the queue afterwards do not appear in it. Filling it
// in key order is what gives equal sizes their key order.
template <class Job>
void FastLookupJobQueue<Job>::sortBySize(SizeView &view) const
{
    view.clear();
    for (const auto &entry : m_jobs)
        view.insert(JobWeakPtr(entry.second));
}

// Iterates over the view and not the map, so a visitor may remove jobs from the queue without
// breaking the loop. A job removed that way can still be visited, possibly as an expired pointer.
template <class Job>
void FastLookupJobQueue<Job>::forEach(const Visitor &visitor) const
{
    SizeView view;
    sortBySize(view);
    for (const JobWeakPtr &job : view) {
        JobWeakPtr copy(job);
        if (!visitor(copy))
            break;
    }
}

// The template bodies live in this source file, so these instantiations supply what the header
// declares extern. Another job type would need its own line here and its own JobSizeCompare.
template class FastLookupJobQueue<SendJob>;
template class FastLookupJobQueue<RecvJob>;

void FastLookupSendQueue::addCounts(TransferCounts &counts, FileQueue::QueueType which) const
{
    for (const auto &entry : m_jobs) {
        const SendJob &job = *entry.second;
        std::int32_t state = job.state.load();
        bool deletion = job.isDeletion();
        switch (which) {
        case FileQueue::ACTIVE:
            // Deletions and directory jobs have no bytes to measure, so state alone decides
            // whether they still count. A directory's deletion adds to uploadFiles but not to
            // uploadDeletes here, whereas the pending case counts it in both.
            if (deletion || job.isDirectory) {
                if (state < TransferJob::COMPLETE) {
                    ++counts.uploadFiles;
                    if (deletion && !job.isDirectory)
                        ++counts.uploadDeletes;
                }
            } else if (job.cancelRequest.load() == TransferJob::CANCEL_NONE &&
                       state < TransferJob::FAILED) {
                std::uint64_t bytes = uploadBytes(job), done = job.progress.load();
                // A file of 1000 bytes with 400 sent adds 600; one with nothing left to send is
                // not counted at all. The test also keeps the unsigned subtraction from wrapping
                // when progress exceeds the size.
                if (bytes > done) {
                    ++counts.uploadFiles;
                    counts.uploadBytes += static_cast<std::int64_t>(bytes - done);
                }
            }
            break;
        case FileQueue::PENDING:
            ++counts.uploadFiles;
            if (deletion)
                ++counts.uploadDeletes;
            else
                counts.uploadBytes += static_cast<std::int64_t>(uploadBytes(job));
            break;
        case FileQueue::RETRY: {
            std::int32_t error = job.errorCode.load();
            // These breaks leave the switch, not the loop: the job is left out of the retry totals
            // and the next one is examined. A sharing violation starts to count at its sixth
            // retry.
            if (error == TransferErrors::DELAYED_NO_CONNECTION || error == TransferErrors::DEFERRED)
                break;
            if (error == TransferErrors::SHARING_VIOLATION && job.retryCount.load() <= 5)
                break;
            ++counts.uploadRetryFiles;
            counts.uploadRetryBytes += static_cast<std::int64_t>(uploadBytes(job));
            break;
        }
        }
    }
}

void FastLookupSendQueue::collectQueuedPaths(const std::string &remotePrefix,
                                             std::map<std::string, std::int64_t, fs_less> &files,
                                             std::set<std::string, fs_less> &directories) const
{
    auto collect = [&files, &directories](const JobMap::value_type &entry) {
        const SendJob &job = *entry.second;
        if (job.isDeletion())
            return true;
        if (job.isDirectory)
            directories.insert(job.localPath);
        else
            files.emplace(job.localPath, job.mtime.load());
        return true;
    };
    // Handled apart because back() needs a non-empty string, and an added slash would limit the
    // walk to keys that start with one.
    if (remotePrefix.empty()) {
        for (const auto &entry : m_jobs)
            collect(entry);
        return;
    }
    std::string prefix = remotePrefix;
    // The slash keeps "/a" from matching "/ab"; a job keyed "/a" itself is left out too.
    if (prefix.back() != '/')
        prefix += '/';
    forEachUnder(m_jobs, prefix, collect);
}

void FastLookupRecvQueue::addCounts(TransferCounts &counts, FileQueue::QueueType which) const
{
    for (const auto &entry : m_jobs) {
        const RecvJob &job = *entry.second;
        std::int64_t size = job.size.load();
        switch (which) {
        case FileQueue::ACTIVE:
            // Unlike an active file upload, an unfinished download counts as a file even when no
            // bytes remain.
            if (job.state.load() < TransferJob::COMPLETE) {
                ++counts.downloadFiles;
                std::uint64_t bytes = job.transferSize(), done = job.progress.load();
                if (bytes > done)
                    counts.downloadBytes += static_cast<std::int64_t>(bytes - done);
            }
            break;
        case FileQueue::PENDING:
            ++counts.downloadFiles;
            counts.downloadBytes += size;
            break;
        // Every job here counts, with no filter by error as uploads have.
        case FileQueue::RETRY:
            ++counts.downloadRetryFiles;
            counts.downloadRetryBytes += size;
            break;
        }
    }
}

}  // namespace Sync
