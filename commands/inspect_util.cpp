/*
 * Answers small questions about an object's listed versions and about local paths, and prints rows
 * of cells. The path helpers keep nothing between calls: each looks at the file system afresh, so
 * a path may change from one to the next. That is why canReadRegularFile judges the descriptor it
 * opened, not an earlier answer.
 */
#include "commands/inspect_util.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>

#include "kelvane/namedobject.h"

namespace SyncCommands {

boost::program_options::positional_options_description pathPositional()
{
    boost::program_options::positional_options_description p;
    p.add("path", 1);
    return p;
}

std::string metadataValue(const Kelvane::ObjectVersion &version, const std::string &key)
{
    auto it = version.metadata.find(key);
    return it == version.metadata.end() ? std::string() : it->second;
}

const Kelvane::ObjectVersion *newestVersion(const Kelvane::NamedObject &object)
{
    // This index is ordered by storage time, so its last element is the newest. The pointer leads
    // into the object and must not outlive it.
    const auto &byStime = object.versions.get<Kelvane::NamedObject::ByStime>();
    return byStime.empty() ? nullptr : &*byStime.rbegin();
}

LocalKind localKind(const std::string &path)
{
    struct stat st;
    // Every stat failure counts as missing, including a directory on the way that may not be
    // searched.
    if (::stat(path.c_str(), &st) != 0)
        return LOCAL_MISSING;
    if (S_ISDIR(st.st_mode))
        return LOCAL_DIRECTORY;
    return S_ISREG(st.st_mode) ? LOCAL_REGULAR : LOCAL_SPECIAL;
}

std::string specialKindName(const std::string &path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISFIFO(st.st_mode))
            return "FIFO";
        if (S_ISSOCK(st.st_mode))
            return "socket";
        if (S_ISCHR(st.st_mode))
            return "character device";
        if (S_ISBLK(st.st_mode))
            return "block device";
    }
    // Also reached when the path has vanished or changed kind since localKind looked at it.
    return "special file";
}

bool canReadRegularFile(const std::string &path)
{
    // O_NONBLOCK: should the path have become a FIFO since it was looked at, the open returns at
    // once instead of waiting for a writer; fstat then tells what was opened.
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0)
        return false;
    struct stat st;
    bool regular = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode);
    ::close(fd);
    return regular;
}

bool storedSizesListed(const Kelvane::NamedObject &object)
{
    // A size of all one bits means that none was given. Deleted versions are passed over, and an
    // object without versions yields true.
    for (const Kelvane::ObjectVersion &v : object.versions)
        if (!v.deleted && v.patchSize == ~0ull)
            return false;
    return true;
}

namespace {

bool standsAlone(const std::string &cell) { return cell == "\t" || cell == "\n"; }

}  // namespace

void printRow(std::ostream &os, const std::vector<std::string> &cells)
{
    // The cells "a", "\t", "b" come out as a, two tabs, b, one tab.
    for (const std::string &cell : cells) {
        os << cell;
        if (!standsAlone(cell))
            os << '\t';
    }
    os << std::endl;
}

void printTableRow(std::ostream &os, const std::vector<std::string> &cells,
                   const std::vector<int> &widths)
{
    for (size_t i = 0; i < cells.size(); ++i) {
        // Columns beyond the given widths get no padding. Widths count bytes: "abc" at width 5
        // gains two blanks.
        const size_t width = i < widths.size() ? static_cast<size_t>(widths[i]) : 0;
        os << cells[i];
        // The test also keeps the unsigned subtraction from wrapping round for a cell longer than
        // its column.
        if (cells[i].size() < width)
            os << std::string(width - cells[i].size(), ' ');
        if (!standsAlone(cells[i]))
            os << '\t';
    }
    os << std::endl;
}

}  // namespace SyncCommands
