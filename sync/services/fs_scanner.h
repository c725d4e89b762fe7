#pragma once
// Walker over a set of root directories, reporting files and directories to callbacks.
//
// What it never does: enter a symbolic link (a link to a directory is skipped, or reported as a
// file when "zosync.followsymlink" is off), report a link whose target lies outside the
// boundary (the roots unless set otherwise), report FIFOs, sockets or devices, or report a name
// that is not valid UTF-8 (skipped with a warning). A directory that cannot be read, or whose
// listing fails half-way, makes scan return false, so a caller comparing the walk with a record
// knows the walk is not the whole truth.
#include <functional>
#include <set>
#include <string>

namespace Sync {

class FSScanner
{
public:
    typedef std::function<void(const std::string &)> Callback;
    typedef std::function<bool()> CancelPredicate;

    explicit FSScanner(const std::set<std::string> &roots) : m_roots(roots) {}

    // Links are reported only when their target lies in or below one of these directories
    // (absolute, no trailing "/"); by default the roots.
    void setBoundary(const std::set<std::string> &directories) { m_boundary = directories; }
    // For walks that remove what they find: every entry that is not a directory (links, FIFOs,
    // sockets, devices) is reported as a file as it stands, never resolved, never entered.
    void setReportEveryEntry(bool every) { m_everyEntry = every; }

    // For each root in byte order: reports it to onDirectory when reportRoots is set, then every
    // file and directory below it (all levels when recursive). Stops at the next directory once
    // cancelled returns true. True when every directory walked was read to its end.
    bool scan(const Callback &onFile, const Callback &onDirectory, bool recursive,
              bool reportRoots, const CancelPredicate &cancelled = CancelPredicate());

    // Walks one directory (absolute path); false when it or one below it could not be read.
    bool scanDirectory(const std::string &directory, const Callback &onFile,
                       const Callback &onDirectory, bool recursive,
                       const CancelPredicate &cancelled);

private:
    bool linkStaysInside(const std::string &link) const;

    std::set<std::string> m_roots;
    std::set<std::string> m_boundary;
    bool m_everyEntry = false;
};

// Walks the one directory path without reporting it; see FSScanner::scan. boundary, when not
// empty, replaces the directory as the limit for symbolic links.
bool scanTree(const std::string &path, const FSScanner::Callback &onFile,
              const FSScanner::Callback &onDirectory, bool recursive,
              const FSScanner::CancelPredicate &cancelled = FSScanner::CancelPredicate(),
              const std::set<std::string> &boundary = std::set<std::string>());

// True when text is well-formed UTF-8 (no overlong forms, surrogates or values above U+10FFFF).
bool isValidUtf8(const std::string &text);

}  // namespace Sync
