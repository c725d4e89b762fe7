/*
 * Judges where a sync folder may go, moves or renames it without replacing anything, and edits the
 * small text files that belong to it. A move is first tried as a plain rename; if the target lies
 * on another file system, the tree is copied and lists filled during the copy decide what may be
 * deleted at the source. The ini functions decode a whole UTF-16 file into lines, then search them
 * or change one and write all of them back. Marker, ini and bookmark writes all end in the same
 * helper, which swaps in a finished temporary file.
 */
#include "app/core/sync_folder_ops.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <vector>

#include "ostrel/log.h"
#include "platform/unicode.h"
#include "sync/services/fs_utils.h"

namespace SyncFolderOps {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:folder");

bool lexists(const std::string &path)
{
    // lstat looks at the link itself, so a symbolic link whose target is gone still counts as
    // existing and its name is not taken for free.
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

// rename() that never replaces an existing target (rename alone replaces an empty directory).
int renameNoReplace(const std::string &from, const std::string &to)
{
    // The kernel tests and renames in one step, so nothing can appear at the target in between.
    // Callers tell the cases apart by the returned errno: EEXIST for a taken name, EXDEV for
    // another file system.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    return errno;
}

// Collects the outcome of one recursive copy. It holds references, so the copier and the report
// must outlive the walk.
struct CopyState
{
    const FileCopier &copier;
    MoveReport &report;
    // Source entries that reached the target whole; only these are removed afterwards.
    std::vector<std::string> copiedFiles;
    // Folders whose whole content was copied, children before parents, so that removing them in
    // list order can find each one already emptied.
    std::vector<std::string> copiedDirs;
};

// Counts an item that stays at the source and keeps only the first error code. An error of 0, as
// passed for sockets and pipes, is stored as EIO so that the report does not look successful.
void noteFailure(CopyState &state, const std::string &what, int error)
{
    ++state.report.filesLeft;
    if (!state.report.error)
        state.report.error = error ? error : EIO;
    OSTREL_LOG_WARNING(g_log) << "Could not move " << what << " error: " << error;
}

// Copies the content of one folder into another that must already exist, calling itself for
// subfolders. A failing entry does not stop its neighbours; it is counted and makes this folder,
// and so each one above it, incomplete. Nothing is deleted at the source here.
void copyTree(const std::string &from, const std::string &to, CopyState &state)
{
    DIR *dir = ::opendir(from.c_str());
    if (!dir) {
        noteFailure(state, from, errno);
        return;
    }
    // The names are gathered and the handle closed before any recursion, so even a deep tree keeps
    // only one directory open at a time.
    std::vector<std::string> names;
    while (dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..")
            names.push_back(name);
    }
    ::closedir(dir);
    bool complete = true;
    for (const std::string &name : names) {
        const std::string source = from + "/" + name;
        const std::string target = to + "/" + name;
        struct stat st;
        // With lstat a link to a folder is recreated as a link instead of being walked into, which
        // also keeps link loops from recursing without end.
        if (::lstat(source.c_str(), &st) != 0) {
            noteFailure(state, source, errno);
            complete = false;
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            // Made writable for the copy; the folder's own mode is put back afterwards.
            if (::mkdir(target.c_str(), 0700) != 0) {
                noteFailure(state, source, errno);
                complete = false;
                continue;
            }
            // copyTree returns nothing, so a grown failure count is the sign of trouble below. If
            // it goes from 2 to 3 here, this folder is incomplete too and is not listed for
            // removal.
            const std::uint64_t leftBefore = state.report.filesLeft;
            copyTree(source, target, state);
            ::chmod(target.c_str(), st.st_mode & 07777);
            if (state.report.filesLeft != leftBefore)
                complete = false;
        } else if (S_ISREG(st.st_mode)) {
            // A failed copy may leave part of a file behind, so the target is unlinked. The source
            // is not listed in copiedFiles and therefore survives the later removal.
            if (!state.copier(source, target)) {
                noteFailure(state, source, errno);
                ::unlink(target.c_str());
                complete = false;
                continue;
            }
            ::chmod(target.c_str(), st.st_mode & 07777);
            state.copiedFiles.push_back(source);
        } else if (S_ISLNK(st.st_mode)) {
            // readlink adds no terminator, so the buffer is cut to the returned length. The test
            // for n < 0 comes first because the cast would turn a negative value into a huge
            // length.
            std::string link(4096, '\0');
            const ssize_t n = ::readlink(source.c_str(), &link[0], link.size());
            if (n < 0 || ::symlink(link.substr(0, static_cast<size_t>(n)).c_str(),
                                   target.c_str()) != 0) {
                noteFailure(state, source, errno);
                complete = false;
                continue;
            }
            state.copiedFiles.push_back(source);
        } else {
            // Sockets, pipes and devices are not synchronised; they stay where they are.
            noteFailure(state, source, 0);
            complete = false;
        }
    }
    // Done after the loop, so a folder follows its subfolders: for a/b/c the order is a/b/c, a/b,
    // a.
    if (complete)
        state.copiedDirs.push_back(from);
}

// A conversion that reports failure comes back as empty text, which callers cannot tell from empty
// input.
std::u16string fromUtf8(const std::string &text)
{
    std::u16string out;
    return platform::utf8ToUtf16(text.data(), text.size(), out) ? out : std::u16string();
}

std::string toUtf8(const std::u16string &text)
{
    std::string out;
    return platform::utf16ToUtf8(text.data(), text.size(), out) ? out : std::string();
}

// Changes bytes only on success. An empty file still counts as read and yields no bytes, which the
// byte-order-mark test then turns down.
bool readFile(const std::string &path, std::string &bytes)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::ostringstream out;
    out << in.rdbuf();
    bytes = out.str();
    return true;
}

// Starts at index 2 to skip the mark, so callers check hasByteOrderMark first. Two bytes form one
// unit, low byte first: 41 00 gives 0x0041. The unsigned casts stop bytes from 0x80 up from being
// sign-extended, and a lone last byte is dropped.
std::u16string decodeUtf16(const std::string &bytes)
{
    std::u16string text;
    for (size_t i = 2; i + 1 < bytes.size(); i += 2)
        text.push_back(static_cast<char16_t>(static_cast<unsigned char>(bytes[i]) |
                                             (static_cast<unsigned char>(bytes[i + 1]) << 8)));
    return text;
}

bool hasByteOrderMark(const std::string &bytes)
{
    return bytes.size() >= 2 && static_cast<unsigned char>(bytes[0]) == 0xFF &&
           static_cast<unsigned char>(bytes[1]) == 0xFE;
}

// Takes both LF and CRLF endings. A last line without an ending is kept, while a final line break
// adds no empty line, so reading and rewriting a file does not make it grow.
std::vector<std::u16string> splitLines(const std::u16string &text)
{
    std::vector<std::u16string> lines;
    std::u16string line;
    for (char16_t c : text) {
        if (c == u'\n') {
            if (!line.empty() && line.back() == u'\r')
                line.pop_back();
            lines.push_back(line);
            line.clear();
        } else {
            line.push_back(c);
        }
    }
    if (!line.empty())
        lines.push_back(line);
    return lines;
}

std::u16string trim(const std::u16string &s)
{
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == u' ' || s[b] == u'\t'))
        ++b;
    while (e > b && (s[e - 1] == u' ' || s[e - 1] == u'\t'))
        --e;
    return s.substr(b, e - b);
}

// Folds only A to Z, by adding 32 ('A' 65 becomes 'a' 97), so the result does not depend on the
// locale. Other letters must match exactly.
bool sameIgnoringCase(const std::u16string &a, const std::u16string &b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char16_t x = a[i], y = b[i];
        if (x >= u'A' && x <= u'Z')
            x = static_cast<char16_t>(x + 32);
        if (y >= u'A' && y <= u'Z')
            y = static_cast<char16_t>(y + 32);
        if (x != y)
            return false;
    }
    return true;
}

// Writes the bytes to a temporary file beside the target and renames it into place, so that a
// failure leaves the old file whole.
bool replaceFile(const std::string &path, const std::string &bytes)
{
    // The temporary file goes into the target's own folder because rename works only within one
    // file system.
    std::string temp = parentFolder(path) + "/.kivo-ini-XXXXXX";
    const int fd = ::mkostemp(&temp[0], O_CLOEXEC);
    if (fd < 0)
        return false;
    bool ok = true;
    // write may take only part of the data, so the loop goes on from what is done. A result of 0
    // counts as failure, otherwise the loop could spin forever.
    for (size_t done = 0; ok && done < bytes.size();) {
        const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            ok = false;
        else
            done += static_cast<size_t>(n);
    }
    // mkostemp creates the file for its owner alone, hence the wider mode. Here and in the next
    // two lines the call stands before "&& ok", so the descriptor is closed even after an earlier
    // failure.
    ok = ::fchmod(fd, 0644) == 0 && ok;
    // Flushed before the rename, so that the final name does not point at content still missing on
    // disk.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    if (ok && ::rename(temp.c_str(), path.c_str()) == 0)
        return true;
    ::unlink(temp.c_str());
    return false;
}

}  // namespace

const char *const kMarkerFileName = ".accountinfo.ini";

// The size test protects the root: "/a//" becomes "/a", and "//" becomes "/".
std::string stripTrailingSeparators(const std::string &path)
{
    std::string result = path;
    while (result.size() > 1 && result.back() == '/')
        result.pop_back();
    return result;
}

// The root has no name, so "/" gives an empty string; a path without a slash is returned whole.
std::string lastComponent(const std::string &path)
{
    const std::string p = stripTrailingSeparators(path);
    const size_t slash = p.rfind('/');
    return slash == std::string::npos ? p : p.substr(slash + 1);
}

// "/a/b/" gives "/a" and "/a" gives "/". The root is its own parent, so a loop that climbs must
// stop there itself; a bare name gives an empty string.
std::string parentFolder(const std::string &path)
{
    const std::string p = stripTrailingSeparators(path);
    const size_t slash = p.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    return slash == 0 ? std::string("/") : p.substr(0, slash);
}

// A missing path also counts as empty, so a caller that needs the folder to exist must check that
// separately.
bool isEmptyDirectory(const std::string &path)
{
    DIR *dir = ::opendir(path.c_str());
    if (!dir)
        return true;
    bool empty = true;
    while (dirent *entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") {
            empty = false;
            break;
        }
    }
    ::closedir(dir);
    return empty;
}

// Returns the first rule that matches, so their order matters: the top of a FAT volume is reported
// as FAT and not as a volume root. The path need not exist yet.
Location checkLocation(const std::string &path, const std::string &home)
{
    if (path.empty())
        return Location::Empty;
    if (path[0] != '/')
        return Location::NotAbsolute;
    const std::string p = stripTrailingSeparators(path);
    // Compare the objects themselves, so that "/home/me/." or a link to home is caught too.
    struct stat target, root, homeStat;
    // When stat fails, target holds nothing usable; each later look at it is guarded by exists.
    const bool exists = ::stat(p.c_str(), &target) == 0;
    if (p == "/" || (exists && ::stat("/", &root) == 0 && target.st_dev == root.st_dev &&
                     target.st_ino == root.st_ino))
        return Location::SystemRoot;
    if (!home.empty()) {
        if (p == stripTrailingSeparators(home) ||
            (exists && ::stat(home.c_str(), &homeStat) == 0 &&
             target.st_dev == homeStat.st_dev && target.st_ino == homeStat.st_ino))
            return Location::HomeFolder;
    }
    // The file system that would hold the folder: the path itself, or its nearest existing parent.
    std::string probe = p;
    struct statfs fs;
    // Climbs while statfs fails: for a new "/mnt/x/new" it ends at "/mnt/x" if that exists. If
    // even the root gives no answer, the path is accepted.
    while (::statfs(probe.c_str(), &fs) != 0) {
        if (probe == "/" || probe.empty())
            return Location::Acceptable;
        probe = parentFolder(probe);
    }
    if (fs.f_type == MSDOS_SUPER_MAGIC)
        return Location::FatFileSystem;
    // A device number that differs from the parent folder's marks the top of a mounted file
    // system.
    if (exists && S_ISDIR(target.st_mode)) {
        struct stat parent;
        if (::stat(parentFolder(p).c_str(), &parent) == 0 && parent.st_dev != target.st_dev)
            return Location::VolumeRoot;
    }
    return Location::Acceptable;
}

// The report starts as Failed, so early returns only set the error. filesMoved counts files that
// were copied and then removed; after a plain rename it stays 0.
MoveReport moveDirectory(const std::string &sourcePath, const std::string &targetPath,
                         const FileCopier &copier)
{
    MoveReport report;
    const std::string source = stripTrailingSeparators(sourcePath);
    const std::string target = stripTrailingSeparators(targetPath);
    if (lexists(target)) {
        report.error = EEXIST;
        OSTREL_LOG_WARNING(g_log) << "Folder move refused: " << target << " exists";
        return report;
    }
    const std::string parent = parentFolder(target);
    if (!parent.empty() && parent != "/")
        Sync::mkdir_p(parent);
    int err = renameNoReplace(source, target);
    if (err == 0) {
        report.result = MoveResult::Moved;
        return report;
    }
    // Only EXDEV leads to copying. Other errors end here with the source untouched.
    if (err != EXDEV) {
        report.error = err;
        OSTREL_LOG_WARNING(g_log) << "Folder move failed.  result: " << err;
        return report;
    }
    // Another file system: copy everything first, then remove at the source only what arrived.
    struct stat st;
    if (::stat(source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        ::mkdir(target.c_str(), 0700) != 0) {
        report.error = errno;
        OSTREL_LOG_WARNING(g_log) << "Folder move failed.  result: " << report.error;
        return report;
    }
    // Kept in a named local because CopyState stores only a reference to it.
    const FileCopier copy = copier ? copier : FileCopier(Sync::copyFile);
    CopyState state{copy, report, {}, {}};
    // The whole copy ends before anything is deleted, so stopping midway leaves the source
    // complete. The folder's real mode follows afterwards, since a read-only one could refuse new
    // entries.
    copyTree(source, target, state);
    ::chmod(target.c_str(), st.st_mode & 07777);
    for (const std::string &file : state.copiedFiles) {
        if (::unlink(file.c_str()) == 0) {
            ++report.filesMoved;
        } else {
            // Both copies stay: the file is not lost, only not moved.
            ++report.filesLeft;
            if (!report.error)
                report.error = errno;
        }
    }
    // Deepest first (copyTree records a folder after everything below it).
    for (const std::string &dir : state.copiedDirs)
        ::rmdir(dir.c_str());
    // The rmdir results are not tested; looking for the source covers them. A file added to it
    // during the move keeps its folder alive, giving Partial even with filesLeft at 0.
    report.result = report.filesLeft == 0 && !lexists(source) ? MoveResult::Moved
                                                               : MoveResult::Partial;
    if (report.result == MoveResult::Partial) {
        OSTREL_LOG_WARNING(g_log) << "Folder move across file systems incomplete: "
                                  << report.filesLeft << " item(s) left at " << source;
    }
    return report;
}

std::string renameAside(const std::string &pathIn,
                        const std::function<std::string(unsigned)> &namer)
{
    const std::string path = stripTrailingSeparators(pathIn);
    // namer must give a complete path, as its result goes straight to the rename. The bound ends
    // the search if every name is taken.
    for (unsigned n = 0; n < 100000; ++n) {
        const std::string candidate = namer(n);
        if (lexists(candidate))
            continue;
        const int err = renameNoReplace(path, candidate);
        if (err == 0)
            return candidate;
        if (err == EEXIST)
            continue;  // taken meanwhile: try the next name
        OSTREL_LOG_ERROR(g_log) << "Failed to rename folder " << path << " to " << candidate
                                << " - error: " << err;
        return std::string();
    }
    return std::string();
}

// Returns the first match. A missing file, section or key gives the same empty result as an empty
// value. Keys ahead of the first section header are ignored.
std::string readIniValue(const std::string &file, const std::string &section,
                         const std::string &key)
{
    std::string bytes;
    if (!readFile(file, bytes) || !hasByteOrderMark(bytes))
        return std::string();
    const std::u16string wantSection = fromUtf8(section), wantKey = fromUtf8(key);
    bool inSection = false;
    for (const std::u16string &raw : splitLines(decodeUtf16(bytes))) {
        const std::u16string line = trim(raw);
        if (!line.empty() && line.front() == u'[') {
            // For "[account]" close is 8, so the seven characters from index 1 are compared. A
            // header without "]" matches nothing and ends the current section.
            const size_t close = line.find(u']');
            inSection = close != std::u16string::npos &&
                        sameIgnoringCase(trim(line.substr(1, close - 1)), wantSection);
            continue;
        }
        // Splits at the first "=", so the value itself may contain more of them.
        const size_t eq = line.find(u'=');
        if (inSection && eq != std::u16string::npos &&
            sameIgnoringCase(trim(line.substr(0, eq)), wantKey))
            return toUtf8(trim(line.substr(eq + 1)));
    }
    return std::string();
}

// Replaces the key's line if the section has it, else adds it to that section, else appends a new
// section. Other lines are carried over. A file that is missing or lacks the mark starts from no
// lines.
bool writeIniValue(const std::string &file, const std::string &section, const std::string &key,
                   const std::string &value)
{
    std::string bytes;
    std::vector<std::u16string> lines;
    if (readFile(file, bytes) && hasByteOrderMark(bytes))
        lines = splitLines(decodeUtf16(bytes));
    const std::u16string wantSection = fromUtf8(section), wantKey = fromUtf8(key);
    const std::u16string entry = wantKey + u"=" + fromUtf8(value);
    bool inSection = false, sectionSeen = false, written = false;
    size_t insertAt = lines.size();
    for (size_t i = 0; i < lines.size() && !written; ++i) {
        const std::u16string line = trim(lines[i]);
        if (!line.empty() && line.front() == u'[') {
            // The next header ends the wanted section, so a new key belongs before it. With "[a]",
            // "x=1", a blank line and "[b]", insertAt becomes 3, then steps back over the blank to
            // 2, and the key lands right below "x=1".
            if (inSection) {
                insertAt = i;
                break;
            }
            const size_t close = line.find(u']');
            inSection = close != std::u16string::npos &&
                        sameIgnoringCase(trim(line.substr(1, close - 1)), wantSection);
            sectionSeen = sectionSeen || inSection;
            if (inSection)
                insertAt = lines.size();
            continue;
        }
        const size_t eq = line.find(u'=');
        if (inSection && eq != std::u16string::npos &&
            sameIgnoringCase(trim(line.substr(0, eq)), wantKey)) {
            lines[i] = entry;
            written = true;
        }
    }
    if (!written) {
        if (sectionSeen) {
            // Drop blank lines at the end of the section so the key joins it.
            while (insertAt > 0 && trim(lines[insertAt - 1]).empty())
                --insertAt;
            lines.insert(lines.begin() + static_cast<long>(insertAt), entry);
        } else {
            lines.push_back(u"[" + wantSection + u"]");
            lines.push_back(entry);
        }
    }
    // The length is given explicitly so that exactly the two mark bytes are taken. Each unit then
    // goes out low byte first, matching decodeUtf16, and each line ends in CRLF.
    std::string out("\xFF\xFE", 2);
    for (const std::u16string &line : lines) {
        for (char16_t c : line + u"\r\n") {
            out.push_back(static_cast<char>(c & 0xFF));
            out.push_back(static_cast<char>(c >> 8));
        }
    }
    return replaceFile(file, out);
}

std::string readAccountMarker(const std::string &folder)
{
    return readIniValue(stripTrailingSeparators(folder) + "/" + kMarkerFileName, "account",
                        "username");
}

bool writeAccountMarker(const std::string &folder, const std::string &user)
{
    const std::string file = stripTrailingSeparators(folder) + "/" + kMarkerFileName;
    std::string bytes;
    if (!readFile(file, bytes) || !hasByteOrderMark(bytes)) {
        // A marker another program wrote without the mark is started afresh as UTF-16 text.
        if (!replaceFile(file, std::string("\xFF\xFE", 2)))
            return false;
    }
    return writeIniValue(file, "account", "username", user);
}

}  // namespace SyncFolderOps

namespace SyncFolderOps {

// A relative XDG_CONFIG_HOME is passed over in favour of HOME.
std::string bookmarksFilePath()
{
    const char *config = std::getenv("XDG_CONFIG_HOME");
    if (config && *config == '/')
        return std::string(config) + "/gtk-3.0/bookmarks";
    const char *home = std::getenv("HOME");
    if (!home || !*home)
        return std::string();
    return std::string(home) + "/.config/gtk-3.0/bookmarks";
}

bool updateBookmark(const std::string &bookmarksFile, const std::string &url,
                    const std::string &label)
{
    // The first space separates URL from label and a line break ends the entry, so a URL with
    // either, or a label with a line break, would corrupt the list.
    if (bookmarksFile.empty() || url.find_first_of(" \r\n") != std::string::npos ||
        label.find_first_of("\r\n") != std::string::npos)
        return false;
    std::string bytes;
    readFile(bookmarksFile, bytes);
    std::istringstream in(bytes);
    std::string out, line;
    const std::string suffix = " " + label;
    while (std::getline(in, line)) {
        const bool ours = line.size() > suffix.size() &&
                          line.compare(line.size() - suffix.size(), suffix.size(), suffix) == 0 &&
                          line.find(' ') == line.size() - suffix.size();
        if (!ours && !line.empty())
            out += line + "\n";
    }
    out += url + suffix + "\n";
    Sync::mkdir_p(parentFolder(bookmarksFile));
    return replaceFile(bookmarksFile, out);
}

}  // namespace SyncFolderOps
