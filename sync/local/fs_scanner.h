#pragma once
// Walker over a set of root directories. Symbolic links are reported as files and never entered,
// so a walk never leaves its roots.
#include <functional>
#include <string>
#include <vector>

namespace Sync {

class FSScanner
{
public:
    typedef std::function<void(const std::string &)> Callback;
    typedef std::function<bool()> CancelPredicate;

    explicit FSScanner(const std::vector<std::string> &roots) : m_roots(roots) {}

    // Reports each root to onDirectory when reportRoots is set, then every file and directory below
    // it (all levels when recurse is set). Stops early when cancelled returns true.
    void scan(const Callback &onFile, const Callback &onDirectory, bool recurse, bool reportRoots,
              const CancelPredicate &cancelled = CancelPredicate());

private:
    void scanDirectory(const std::string &directory, const Callback &onFile,
                       const Callback &onDirectory, bool recurse, const CancelPredicate &cancelled);

    std::vector<std::string> m_roots;
};

}  // namespace Sync
