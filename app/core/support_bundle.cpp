/*
 * Gathers logs, crash dumps, database copies and the output of a few system commands into one ZIP
 * file in a folder the user picks. collectLogFiles asks for the folder and passes it to build,
 * which fills in the defaults, opens a hidden temporary file there and streams the entries through
 * one ZipWriter. Databases go through copyDatabase inside a ScratchFolder first, commands through
 * runCommandCapture with a limit on time and output. An input that cannot be opened leaves its
 * entry out, while an exception from the writer drops the whole archive. The archive is finished,
 * synced and closed before it gets its final name.
 */
#include "app/core/support_bundle.h"

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <stdexcept>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "app/core/os_utils.h"
#include "app/core/resource_library.h"
#include "app/core/support_bundle_zip.h"
#include "ostrel/log.h"
#include "ostrel/string.h"
#include "platform/shellfolder.h"
#include "sync/db/sqlitexx.h"

namespace SupportBundle {

namespace {
Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:main");

// The text that tells the user where the bundle is, what it holds and what it never holds.
const unsigned kBundleHoldsText = 21420;
const unsigned kChooseFolderText = 127;
}  // namespace

namespace {

// Columns of the snapshot whose values let someone act for the user: the address of an upload
// in progress (a signed address the service accepts the rest of the file at) and the key
// fingerprint of a download in progress (a check value of the encryption key, enough to test
// guessed pass phrases against). They are emptied in the bundle's copy.
struct BlankedColumn
{
    // Table and column go into the SQL text unquoted and unbound, so they have to be plain
    // identifiers fixed in the source.
    const char *table;
    const char *column;
    const char *value;  // SQL literal put in its place (a NOT NULL column keeps a value)
};
// build passes this list for state.dat only; metrics.dat is copied with no columns to empty. A
// pair whose table or column does not exist is skipped, so a stale row here blanks nothing and
// raises no error.
const BlankedColumn kSnapshotSecrets[] = {
    {"resume_put", "resume_token", "X''"},
    {"resume_get", "key_fingerprint", "NULL"},
};

// An empty folder stays empty instead of turning into "/", which would name the root folder.
std::string withSlash(std::string folder)
{
    if (!folder.empty() && folder.back() != '/')
        folder += '/';
    return folder;
}

// For log lines only: arguments are joined by spaces without quoting, so the text does not show
// where one argument ends and it is not what gets run.
std::string commandText(const std::vector<std::string> &argv)
{
    std::string text;
    for (const std::string &a : argv) {
        if (!text.empty())
            text += ' ';
        text += a;
    }
    return text;
}

// Appends to lines without clearing it. A final newline does not add an empty line, but an empty
// line in the middle is kept: "a\r\n\nb" gives "a", "" and "b". A last line without a newline, as
// left when output is cut at its cap, is kept too.
void splitLines(const std::string &data, std::vector<std::string> &lines)
{
    std::size_t start = 0;
    while (start < data.size()) {
        std::size_t end = data.find('\n', start);
        std::size_t stop = end == std::string::npos ? data.size() : end;
        std::string line = data.substr(start, stop - start);
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        lines.push_back(line);
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
}

// A file descriptor closed when the holder goes.
struct Fd
{
    int fd = -1;
    Fd() = default;
    explicit Fd(int f) : fd(f) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    // Closes what is held before taking the new descriptor. Calling it again with no argument does
    // nothing because fd is then -1, so build can close early and still leave the destructor to
    // run.
    void reset(int f = -1)
    {
        if (fd >= 0)
            ::close(fd);
        fd = f;
    }
};

// Opens a regular file for reading; a link is followed only when asked (system files), so that a
// link planted in a log folder cannot pull another file of the user into the bundle. FIFOs and
// devices are refused without blocking. -1 when the file cannot be had.
int openRegularFile(const std::string &path, bool followLinks)
{
    // O_NONBLOCK keeps open from waiting for a writer when the path is a FIFO. O_NOFOLLOW concerns
    // the last part of the path only; links among the parent folders are still followed.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK | (followLinks ? 0 : O_NOFOLLOW);
    int fd = ::open(path.c_str(), flags);
    if (fd < 0)
        return -1;
    struct stat st;
    // The check is made on the open descriptor, not on the path, so the file that was checked is
    // the file that gets read even if the name is replaced meanwhile. O_NONBLOCK has done its work
    // after this and is taken off again.
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return fd;
}

// Adds the file as the entry; false (nothing added) when it cannot be opened.
bool addFileEntry(ZipWriter &zip, const std::string &path, const std::string &entry,
                  std::time_t when, bool followLinks = false)
{
    // The holder keeps the descriptor open during addFile, which reads to the end of the file
    // before it returns. Only a failed open gives false; a read error later is thrown and ends the
    // build.
    Fd fd(openRegularFile(path, followLinks));
    if (fd.fd < 0)
        return false;
    zip.addFile(entry, fd.fd, when);
    return true;
}

// The names of a folder's regular entries ending in the suffix, hidden ones included, in
// directory order; none when the folder cannot be read.
std::vector<std::string> filesEndingIn(const std::string &folder, const std::string &suffix)
{
    std::vector<std::string> names;
    DIR *dir = ::opendir(folder.c_str());
    if (!dir)
        return names;
    while (struct dirent *e = ::readdir(dir)) {
        std::string name = e->d_name;
        // The name has to be longer than the suffix, so a file called just ".log" is not taken.
        // With an empty suffix each name passes, "." and ".." included, which is why
        // ~ScratchFolder filters those two. The entry type is not looked at here; openRegularFile
        // refuses what is not a regular file.
        if (name.size() > suffix.size() &&
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) == 0)
            names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

// A folder of our own for the database copies, removed with what it holds.
class ScratchFolder
{
public:
    // mkdtemp creates the folder with mode 0700, so other users cannot reach the database copies
    // inside. When it fails m_path stays empty, and build then leaves the databases out.
    ScratchFolder()
    {
        const char *tmp = std::getenv("TMPDIR");
        // A relative TMPDIR is ignored, as it would depend on the current folder.
        std::string base = tmp && *tmp == '/' ? tmp : "/tmp";
        std::string pattern = withSlash(base) + "kivXXXXXX";
        // mkdtemp writes the chosen name over the X characters, so it needs a writable buffer with
        // its own terminator.
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (::mkdtemp(buffer.data()))
            m_path = buffer.data();
    }
    ~ScratchFolder()
    {
        if (m_path.empty())
            return;
        // rmdir removes empty folders only, so the files go first. One level is enough since the
        // databases are copied straight into this folder.
        for (const std::string &name : filesEndingIn(m_path, ""))
            if (name != "." && name != "..")
                ::unlink((m_path + "/" + name).c_str());
        ::rmdir(m_path.c_str());
    }
    ScratchFolder(const ScratchFolder &) = delete;
    ScratchFolder &operator=(const ScratchFolder &) = delete;
    const std::string &path() const { return m_path; }

private:
    std::string m_path;
};

bool hasColumn(sqlitexx::db &db, const std::string &table, const std::string &column)
{
    if (!db.tableExists(table))
        return false;
    std::vector<std::vector<std::string>> rows;
    db.exec("PRAGMA table_info(" + table + ")", rows);
    // Each row of table_info describes one column, with its name in the second field.
    for (const auto &row : rows)
        if (row.size() > 1 && row[1] == column)
            return true;
    return false;
}

// A consistent copy of an SQLite database (the engine may be writing it, its newest pages in the
// write-ahead log), with the given columns emptied and no trace of their old values left in free
// pages or a journal. False (and nothing at copy) when the source is not a readable database.
bool copyDatabase(const std::string &source, const std::string &copy,
                  const BlankedColumn *blanks, std::size_t blankCount)
{
    // A database that is simply not there is left out quietly here; without this test the open
    // below would throw and log a warning for it.
    if (::access(source.c_str(), R_OK) != 0)
        return false;
    try {
        {
            // Opened as the engine opens it (a read-only connection cannot always read a
            // write-ahead database); the copy changes nothing in it. A write in progress is
            // waited for a while.
            sqlitexx::db from;
            // No SQLITE_OPEN_CREATE, so a file that vanishes after the check above makes the open
            // fail instead of leaving a new empty database in the data folder.
            from.open(source, SQLITE_OPEN_READWRITE);
            sqlite3_busy_timeout(from.handle(), 5000);
            // VACUUM INTO reads in one transaction, so the copy holds one committed state
            // including pages still in the write-ahead log. It refuses a target that already has
            // content, so the copy's name must be new; build uses a fresh folder.
            sqlitexx::statement vacuum = from.prepare("VACUUM INTO ?");
            vacuum.bind(copy);
            vacuum.step();
        }
        ::chmod(copy.c_str(), 0600);
        // From here on only the copy is changed; the connection to the source was closed at the
        // end of the block above.
        sqlitexx::db to;
        to.open(copy, SQLITE_OPEN_READWRITE);
        // Only the main file goes into the archive. With a rollback journal the changes below are
        // in that file once committed, whereas in write-ahead mode they could still sit in a
        // second file next to it.
        to.exec("PRAGMA journal_mode=DELETE");
        // Has to come before the updates: it makes SQLite overwrite freed content with zeros while
        // they run.
        to.exec("PRAGMA secure_delete=ON");
        bool changed = false;
        for (std::size_t i = 0; i < blankCount; ++i) {
            if (!hasColumn(to, blanks[i].table, blanks[i].column))
                continue;
            // There is no WHERE, so each row is emptied. If a statement fails, the exception leads
            // to the unlink below, so a copy that still holds the old values is not handed back.
            to.exec(std::string("UPDATE ") + blanks[i].table + " SET " + blanks[i].column + " = " +
                    blanks[i].value);
            changed = true;
        }
        // Rebuilds the file without the pages the updates freed. A copy in which nothing was
        // changed comes fresh from VACUUM INTO and does not need it.
        if (changed)
            to.exec("VACUUM");
        return true;
    } catch (const std::exception &e) {
        // A database that fails costs only its own entry: the error is logged, the partial copy
        // deleted, and build carries on with the next one.
        OSTREL_LOG_WARNING(g_log) << "Database " << source << " left out of the log archive: "
                                  << e.what();
        ::unlink(copy.c_str());
        return false;
    }
}

// A command's output lines as an entry, when the command succeeded and printed something.
void addCommandEntry(ZipWriter &zip, const std::string &entry, const std::vector<std::string> &argv,
                     const Options &options, std::time_t when)
{
    std::vector<std::string> lines;
    // runCommandCapture has already logged the reason for a failure. A command that succeeds but
    // prints nothing gets no entry either.
    if (!runCommandCapture(argv, lines, options.commandTimeoutMs, options.maxCommandOutput) ||
        lines.empty())
        return;
    // The lines come without their line ends, so the entry has plain "\n" throughout, after the
    // last line as well.
    std::string text;
    for (const std::string &line : lines)
        text += line + "\n";
    zip.addData(entry, text, when);
}

}  // namespace

// Works out the folder without running a helper program. The result is checked to be an existing
// folder, so an empty string is the one sign that there is no usable desktop folder.
std::string desktopFolder()
{
    const char *home = std::getenv("HOME");
    // A HOME that is unset or relative counts as none; entries based on $HOME and the ~/Desktop
    // fallback are then dropped.
    std::string homeDir = home && *home == '/' ? home : "";
    std::string result;
    std::ifstream dirs(platform::userFolder(platform::UserFolder::Config) + "/user-dirs.dirs");
    std::string line;
    while (std::getline(dirs, line)) {
        const std::string key = "XDG_DESKTOP_DIR=\"";
        // The size test rejects a line that is nothing but the key: its last character is the
        // opening quote, which would pass for the closing one, and the length computed below would
        // wrap around.
        if (line.compare(0, key.size(), key) != 0 || line.size() < key.size() + 1 ||
            line.back() != '"')
            continue;
        // Takes what stands between the quotes. With HOME=/home/u the line
        // XDG_DESKTOP_DIR="$HOME/Desk" gives $HOME/Desk here and /home/u/Desk after the
        // replacement below.
        std::string value = line.substr(key.size(), line.size() - key.size() - 1);
        if (value.compare(0, 5, "$HOME") == 0)
            value = homeDir.empty() ? "" : homeDir + value.substr(5);
        // Relative values are ignored. The loop goes on after a match, so the last valid line
        // wins, as it would if a shell read the file.
        if (!value.empty() && value[0] == '/')
            result = value;
    }
    if (result.empty() && !homeDir.empty())
        result = homeDir + "/Desktop";
    // stat follows links, so a desktop folder that is a link to a folder is accepted.
    struct stat st;
    if (result.empty() || ::stat(result.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return std::string();
    return result;
}

// An empty result means no state folder is known; build then searches the log folder under an
// empty name, finds nothing there and goes on.
std::string defaultLogFolder()
{
    std::string state = platform::userFolder(platform::UserFolder::State);
    if (state.empty())
        return std::string();
    return state + "/" + Ostrel::toUtf8(OSUtils::getShortAppName()) + "/";
}

// The stamp counts whole seconds, so two bundles made in the same folder within one second have
// the same name and the later one replaces the earlier.
std::string bundleFileName(const std::string &shortAppName, std::time_t time)
{
    struct tm local;
    std::memset(&local, 0, sizeof(local));
    ::localtime_r(&time, &local);
    char stamp[32];
    std::strftime(stamp, sizeof(stamp), "%Y%m%d_%H%M%S", &local);
    return shortAppName + "_" + stamp + ".zip";
}

// Starts the program with fork and exec, reads both of its output streams through pipes, then
// collects its exit status, all against one deadline. Lines are appended to output only on
// success; on failure output is left as it was. An empty argv starts nothing and is reported as a
// failure with code -1.
bool runCommandCapture(const std::vector<std::string> &argv, std::vector<std::string> &output,
                       int timeoutMs, std::size_t maxOutput)
{
    const std::string command = commandText(argv);
    std::vector<std::string> errors;
    int exitCode = -1;
    bool ok = false;
    if (!argv.empty()) {
        int outPipe[2], errPipe[2];
        // O_CLOEXEC keeps the pipe ends out of programs that other threads start at the same time;
        // a write end held by one of them would delay the end of file here. The copies dup2 makes
        // in the child do not carry the flag, so they survive exec.
        if (::pipe2(outPipe, O_CLOEXEC) == 0) {
            if (::pipe2(errPipe, O_CLOEXEC) == 0) {
                // Everything the child needs is made before fork: a child of a threaded
                // process may only make async-signal-safe calls.
                std::vector<char *> args;
                for (const std::string &a : argv)
                    args.push_back(const_cast<char *>(a.c_str()));
                // execvp finds the end of the argument list by this null pointer.
                args.push_back(nullptr);
                pid_t pid = ::fork();
                // In the child, if execvp returns the program could not be started, and _exit(127)
                // reports that as the exit code without running the parent's exit handlers.
                if (pid == 0) {
                    // Its own process group, so that a time-out ends whatever it started too.
                    ::setpgid(0, 0);
                    // Standard input comes from /dev/null, so a program that tries to read gets
                    // end of file at once instead of waiting for the time-out.
                    int devnull = ::open("/dev/null", O_RDONLY);
                    if (devnull >= 0)
                        ::dup2(devnull, 0);
                    ::dup2(outPipe[1], 1);
                    ::dup2(errPipe[1], 2);
                    ::execvp(args[0], args.data());
                    ::_exit(127);
                }
                ::close(outPipe[1]);
                ::close(errPipe[1]);
                // The parent's write ends are closed by now; if they stayed open the reads below
                // would not see end of file. The parent sets the process group as well as the
                // child, so the group exists before any kill whichever of the two runs first. When
                // fork fails, this part is skipped and the code stays -1.
                if (pid > 0) {
                    ::setpgid(pid, pid);
                    const auto deadline =
                        std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
                    // Milliseconds left of the single deadline shared by reading and waiting, not
                    // a fresh allowance for each step. It is never negative, because poll would
                    // take a negative value as no limit. A timeoutMs of 0 times out at once.
                    auto remaining = [&]() {
                        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                                        deadline - std::chrono::steady_clock::now())
                                        .count();
                        return left > 0 ? int(left) : 0;
                    };
                    std::string out, err;
                    const std::size_t maxErr = 64 * 1024;
                    bool outOpen = true, errOpen = true, timedOut = false;
                    char buffer[16384];
                    // Both streams are read in one loop. Reading one to its end first could block
                    // for good: the program would stop on the other pipe once that was full, and
                    // so not close the first.
                    while (outOpen || errOpen) {
                        struct pollfd fds[2];
                        int n = 0;
                        if (outOpen)
                            fds[n++] = {outPipe[0], POLLIN, 0};
                        if (errOpen)
                            fds[n++] = {errPipe[0], POLLIN, 0};
                        int wait = remaining();
                        // Also ends the wait when the program has exited but something it started
                        // still holds a pipe open, since end of file does not come then.
                        if (wait == 0) {
                            timedOut = true;
                            break;
                        }
                        int r = ::poll(fds, nfds_t(n), wait);
                        if (r < 0 && errno == EINTR)
                            continue;
                        if (r < 0)
                            break;
                        for (int i = 0; i < n; ++i) {
                            // revents also reports a hang-up, so a closed stream is read as well
                            // and gives the 0 that marks its end. When poll times out nothing is
                            // set here, and the next round sees no time left.
                            if (!fds[i].revents)
                                continue;
                            bool isOut = fds[i].fd == outPipe[0];
                            ssize_t got = ::read(fds[i].fd, buffer, sizeof(buffer));
                            if (got < 0 && errno == EINTR)
                                continue;
                            if (got <= 0) {
                                (isOut ? outOpen : errOpen) = false;
                                continue;
                            }
                            std::string &sink = isOut ? out : err;
                            std::size_t cap = isOut ? maxOutput : maxErr;
                            // Bytes beyond the cap are still read and then dropped, so the program
                            // can go on writing and finish normally. With a cap of 10 and 8 bytes
                            // held, a read of 5 adds 2.
                            if (sink.size() < cap)
                                sink.append(buffer,
                                            std::min<std::size_t>(std::size_t(got), cap - sink.size()));
                        }
                    }
                    int status = 0;
                    pid_t done = 0;
                    // A program can close both streams and keep running, so its exit is polled
                    // every 10 ms under the same deadline instead of waited for without limit.
                    while (!timedOut) {
                        done = ::waitpid(pid, &status, WNOHANG);
                        if (done == pid || (done < 0 && errno != EINTR))
                            break;
                        if (remaining() == 0) {
                            timedOut = true;
                            break;
                        }
                        ::poll(nullptr, 0, 10);
                    }
                    // The negative number kills the whole process group, helpers included; the
                    // second kill reaches the child itself if it could not be put in a group.
                    // SIGKILL cannot be ignored, so the blocking waitpid that follows gets the
                    // child's status and leaves no zombie.
                    if (timedOut) {
                        ::kill(-pid, SIGKILL);
                        ::kill(pid, SIGKILL);
                        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
                        }
                        errors.push_back("Timed out after " + std::to_string(timeoutMs) + " ms");
                    } else if (done == pid && WIFEXITED(status)) {
                        exitCode = WEXITSTATUS(status);
                        ok = exitCode == 0;
                    }
                    splitLines(err, errors);
                    // Error lines are kept in both cases, for the failure text or the count in the
                    // verbose line, but standard output is passed on only after exit code 0.
                    if (ok)
                        splitLines(out, output);
                }
                ::close(outPipe[0]);
                ::close(errPipe[0]);
            } else {
                ::close(outPipe[0]);
                ::close(outPipe[1]);
            }
        }
    }
    if (!ok) {
        std::ostringstream text;
        text << "Error performing command \"" << command << "\" Error: " << exitCode << "\n";
        for (const std::string &line : errors)
            text << line << "\n";
        OSTREL_LOG_ERROR(g_log) << text.str();
        return false;
    }
    OSTREL_LOG_VERBOSE(g_log) << "Performed cmd: \"" << command
                              << "\" - Lines stdout: " << output.size()
                              << " stderr: " << errors.size();
    return true;
}

// Nothing is thrown for a failure while the archive is written: it comes back as written false, an
// empty path and the reason in error.
Result build(const Options &given)
{
    Options options = given;
    if (options.dataFolder.empty())
        options.dataFolder = OSUtils::getDataDirectory();
    if (options.logFolder.empty())
        options.logFolder = defaultLogFolder();
    if (options.shortAppName.empty())
        options.shortAppName = Ostrel::toUtf8(OSUtils::getShortAppName());
    // Taken once, so the file name and all entries carry the same moment. The entries do not show
    // the files' own modification times.
    const std::time_t when = options.time ? options.time : std::time(nullptr);
    const std::string dataFolder = withSlash(options.dataFolder);
    const std::string logFolder = withSlash(options.logFolder);

    Result result;
    struct stat st;
    if (options.destinationFolder.empty() || ::stat(options.destinationFolder.c_str(), &st) != 0 ||
        !S_ISDIR(st.st_mode)) {
        result.error = "No folder at " + options.destinationFolder;
        return result;
    }
    const std::string destination = withSlash(options.destinationFolder);
    result.path = destination + bundleFileName(options.shortAppName, when);

    // Written under a name of its own (mode 0600 from the start) and renamed into place when
    // complete: a failure leaves no half archive, and a file or link already at the final name
    // is replaced, never written through.
    std::string temporary = destination + "." + bundleFileName(options.shortAppName, when) + ".XXXXXX";
    std::vector<char> pattern(temporary.begin(), temporary.end());
    pattern.push_back('\0');
    Fd out(::mkostemp(pattern.data(), O_CLOEXEC));
    if (out.fd < 0) {
        result.error = "Cannot create a file in " + options.destinationFolder + ": " +
                       std::strerror(errno);
        result.path.clear();
        return result;
    }
    // mkostemp has put the real name into the buffer; the rename and the clean-up need that one,
    // not the pattern.
    temporary = pattern.data();
    ::fchmod(out.fd, 0600);

    try {
        ZipWriter zip(out.fd);
        std::set<std::string> taken;
        // Keeps entry names unique, with the first file taking the name: a data-folder log called
        // like one in the log folder is left out. The name is marked as taken only after the file
        // was added, so one that cannot be opened does not block a later one.
        auto addOnce = [&](const std::string &path, const std::string &entry, bool follow) {
            if (taken.count(entry))
                return;
            if (addFileEntry(zip, path, entry, when, follow))
                taken.insert(entry);
        };

        if (options.extended) {
            // Lives only for this block. Both copies have been read into the archive by the time
            // its destructor deletes them.
            ScratchFolder scratch;
            if (!scratch.path().empty()) {
                const std::string stateCopy = scratch.path() + "/state.dat";
                if (copyDatabase(dataFolder + "state.dat", stateCopy, kSnapshotSecrets,
                                 sizeof(kSnapshotSecrets) / sizeof(kSnapshotSecrets[0])))
                    addOnce(stateCopy, "state.dat", false);
                const std::string metricsCopy = scratch.path() + "/metrics.dat";
                if (copyDatabase(dataFolder + "metrics.dat", metricsCopy, nullptr, 0))
                    addOnce(metricsCopy, "metrics.dat", false);
            }
        }

        for (const std::string &name : filesEndingIn(logFolder, ".log"))
            addOnce(logFolder + name, name, false);
        // This compares text only. If the same folder is spelled in two ways it is searched twice,
        // and addOnce then skips the names already taken.
        if (dataFolder != logFolder)
            for (const std::string &name : filesEndingIn(dataFolder, ".log"))
                addOnce(dataFolder + name, name, false);
        for (const std::string &name : filesEndingIn(dataFolder, ".dmp"))
            addOnce(dataFolder + name, name, false);

        addCommandEntry(zip, "ipaddr.txt", {"ip", "-brief", "addr"}, options, when);
        addCommandEntry(zip, "iproute.txt", {"ip", "route"}, options, when);
        // The only file for which links are followed: /etc/os-release is itself a link on many
        // systems.
        addOnce(options.osReleasePath, "os-release.txt", true);
        addCommandEntry(zip, "uname.txt", {"uname", "-a"}, options, when);
        if (options.extended)
            addCommandEntry(zip, "journal.txt",
                            {"journalctl", "--user", "--no-pager", "--quiet", "--since=-7d",
                             "--lines=5000"},
                            options, when);

        // Writes the ZIP directory, without which no reader can open the archive, so it comes
        // after the last entry and before the sync.
        zip.finish();
        // Synced before the rename, so that the final name does not come to stand for data that
        // never reached the disk. Some write errors, such as a full network disk, show up only at
        // this point.
        if (::fsync(out.fd) != 0)
            throw std::runtime_error(std::string("Writing the archive failed: ") +
                                     std::strerror(errno));
        out.reset();
        if (::rename(temporary.c_str(), result.path.c_str()) != 0)
            throw std::runtime_error("Cannot name the archive " + result.path + ": " +
                                     std::strerror(errno));
        result.entries = zip.names();
        result.written = true;
    } catch (const std::exception &e) {
        // Reached for an error in any step above. Closing and deleting the temporary file leaves
        // the destination as it was, including an older file under the final name.
        out.reset();
        ::unlink(temporary.c_str());
        result.error = e.what();
        result.path.clear();
    }
    return result;
}

std::u16string describeBundle(const Result &result)
{
    std::string list;
    for (const std::string &entry : result.entries) {
        if (!list.empty())
            list += ", ";
        list += entry;
    }
    return formatResourceString(kBundleHoldsText, result.path, list);
}

}  // namespace SupportBundle

// Runs from the question to the display in one go, so the calling thread waits while build runs
// its commands, each with its own time-out.
void collectLogFiles(bool extended, const SupportBundle::Ui &ui)
{
    if (!ui.chooseFolder)
        return;
    std::string folder = ui.chooseFolder(loadResourceString(SupportBundle::kChooseFolderText),
                                         SupportBundle::desktopFolder());
    if (folder.empty())
        return;
    // The data folder, log folder and name are left empty on purpose: build fills in the defaults.
    SupportBundle::Options options;
    options.extended = extended;
    options.destinationFolder = folder;
    SupportBundle::Result result = SupportBundle::build(options);
    if (!result.written) {
        // The user interface gets no message on failure; the log line is the only trace.
        OSTREL_LOG_ERROR(SupportBundle::g_log) << "Unexpected exception collecting logs "
                                               << result.error;
        return;
    }
    if (ui.tell)
        ui.tell(SupportBundle::describeBundle(result));
    if (ui.showInFolder)
        ui.showInFolder(result.path);
    else
        OSUtils::showFileInFolder(result.path);
}
