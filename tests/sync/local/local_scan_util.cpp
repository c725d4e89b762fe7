/*
 * Records what a change detector reports and builds a temporary sync folder whose snapshot can be
 * filled to match the disk or to differ from it. The callbacks turn each report into one line of
 * text under a mutex, so a test can poll from its own thread while scans still add lines. The
 * tree's record methods write snapshot rows directly, and recordAll goes through the single-entry
 * ones.
 */
#include "sync/local/local_scan_util.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <stdexcept>

#include "sync/services/fs_scanner.h"
#include "sync/services/fs_utils.h"

namespace localtest {

namespace {

std::string describe(const char *kind, const std::string &path)
{
    return std::string(kind) + " " + path;
}

}  // namespace

Sync::LocalChangeDetector::ChangeCallback Reports::files()
{
    // The callback holds a bare pointer to this recorder, which must therefore outlive whatever
    // was given it. A null stat means the path is gone: "-f path" instead of "+f path".
    return [this](const std::string &p, const Sync::StatBuf *st) {
        add(describe(st ? "+f" : "-f", p));
    };
}

Sync::LocalChangeDetector::ChangeCallback Reports::directories()
{
    return [this](const std::string &p, const Sync::StatBuf *st) {
        add(describe(st ? "+d" : "-d", p));
    };
}

void Reports::add(const std::string &text)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reports.push_back(text);
}

std::vector<std::string> Reports::all() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reports;
}

std::size_t Reports::size() const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_reports.size();
}

std::size_t Reports::count(const std::string &report) const
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // Only whole lines match, so "+f /r/a" does not count "+f /r/ab".
    return std::count(m_reports.begin(), m_reports.end(), report);
}

void Reports::clear()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    m_reports.clear();
}

SyncTree::SyncTree() : m_root(m_dir.path() + "/root"), m_mapper("/sync")
{
    if (::mkdir(m_root.c_str(), 0755) != 0)
        throw std::runtime_error("cannot make " + m_root);
    // The state file lies beside the root, not in it, so scans of the root do not meet it.
    m_snapshot = Sync::createSnapshot(m_dir.path() + "/state.dat", "u", std::function<void()>());
    m_mapper.addLocalRoot(m_root);
}

void SyncTree::mkdir(const std::string &relative)
{
    if (!Sync::mkdir_p(path(relative)))
        throw std::runtime_error("cannot make " + relative);
}

void SyncTree::write(const std::string &relative, const std::string &data)
{
    writeFile(path(relative), data);
}

void SyncTree::recordFile(const std::string &relative)
{
    Sync::StatBuf st;
    if (Sync::statPath(path(relative), st) != 0)
        throw std::runtime_error("cannot stat " + relative);
    recordFile(relative, st.size, st.mtime);
}

void SyncTree::recordFile(const std::string &relative, std::uint64_t size, std::int64_t mtime,
                          const std::string &sha1)
{
    Sync::Snapshot::FileInfo info;
    info.size = size;
    info.mtime = mtime;
    info.stime = 1;
    info.sha1 = sha1;
    m_snapshot->setFile(path(relative), &info);
}

void SyncTree::recordDirectory(const std::string &relative)
{
    // path("") would end in a slash and so name a different key than the root.
    m_snapshot->putDirectory(relative.empty() ? m_root : path(relative), 1, 0);
}

void SyncTree::recordAll()
{
    recordDirectory("");
    std::vector<std::string> files, directories;
    Sync::scanTree(
        m_root, [&](const std::string &p) { files.push_back(p); },
        [&](const std::string &p) { directories.push_back(p); }, true);
    // A parent is a prefix of its children and sorts first, so it is recorded before them.
    std::sort(directories.begin(), directories.end());
    for (const std::string &d : directories)
        recordDirectory(d.substr(m_root.size() + 1));
    for (const std::string &f : files)
        recordFile(f.substr(m_root.size() + 1));
}

}  // namespace localtest
