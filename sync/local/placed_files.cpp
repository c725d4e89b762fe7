/*
 * Keeps a map from path to file identity and a queue of notes that decides which entry goes first.
 * Each note gets a new serial, stored in both, which tells a current queue entry from a stale one.
 * One mutex guards map, queue and serial together.
 */
#include "sync/local/placed_files.h"

namespace Sync {

namespace {

bool sameTime(const struct timespec &a, const struct timespec &b)
{
    return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

void PlacedFiles::note(const std::string &path)
{
    struct stat st;
    // When lstat fails, an earlier record of the path stays.
    if (::lstat(path.c_str(), &st) == 0)
        note(path, st);
}

void PlacedFiles::note(const std::string &path, const struct stat &st)
{
    if (!S_ISREG(st.st_mode))
        return;
    std::lock_guard<std::mutex> lock(m_mutex);
    const std::uint64_t serial = ++m_serial;
    m_files[path] = Identity{st.st_dev, st.st_ino, st.st_size, st.st_mtim, st.st_ctim, serial};
    m_order.emplace_back(path, serial);
    // Stale queue entries (paths noted again or forgotten) count too, so the queue stays bounded.
    while (m_order.size() > kCapacity) {
        // If "a" was noted with serials 1 and 2, dropping the entry with 1 leaves the newer record
        // alone.
        auto it = m_files.find(m_order.front().first);
        if (it != m_files.end() && it->second.serial == m_order.front().second)
            m_files.erase(it);
        m_order.pop_front();
    }
}

bool PlacedFiles::isUnchanged(const std::string &path, const struct stat &st)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    auto it = m_files.find(path);
    if (it == m_files.end())
        return false;
    const Identity &placed = it->second;
    if (S_ISREG(st.st_mode) && st.st_dev == placed.device && st.st_ino == placed.inode &&
        st.st_size == placed.size && sameTime(st.st_mtim, placed.mtime) &&
        sameTime(st.st_ctim, placed.ctime))
        return true;
    // The queue entry stays behind as a stale one, and the path answers false until it is noted
    // again.
    m_files.erase(it);
    return false;
}

std::size_t PlacedFiles::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_files.size();
}

}  // namespace Sync
