// Lazy uploads: which files are lazy, and the deferral while another process has the file open
// for writing, found with real writer and reader processes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include "job_peer_util.h"
#include "sync/transfer/lazysync_job.h"

extern char **environ;

namespace {

using jobtest::JobSide;
using jobtest::writeFile;
using Sync::TransferJob;

// A shell that opens the file (">>" for writing, "<" for reading), says "ready" and then waits
// until its standard input closes. The destructor ends it in every case.
class Holder
{
public:
    Holder(const std::string &path, bool writing)
    {
        int in[2], out[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
        std::string script = std::string("exec 3") + (writing ? ">>" : "<") +
                             " \"$1\" && echo ready && read line";
        std::vector<std::string> args{"/bin/sh", "-c", script, "sh", path};
        std::vector<char *> argv;
        for (std::string &a : args)
            argv.push_back(&a[0]);
        argv.push_back(nullptr);
        int rc = posix_spawn(&m_pid, "/bin/sh", &actions, nullptr, argv.data(), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(in[0]);
        ::close(out[1]);
        m_stdin = in[1];
        if (rc != 0) {
            ::close(out[0]);
            m_pid = -1;
            throw std::runtime_error("cannot start /bin/sh");
        }
        // Waits (bounded by the read time-out below) for the line that says the file is open.
        timeval tv{20, 0};
        fd_set set;
        FD_ZERO(&set);
        FD_SET(out[0], &set);
        char buf[16] = {0};
        bool ready = ::select(out[0] + 1, &set, nullptr, nullptr, &tv) == 1 &&
                     ::read(out[0], buf, sizeof buf - 1) > 0 && std::string(buf) == "ready\n";
        ::close(out[0]);
        if (!ready) {
            stop();
            throw std::runtime_error("the holder did not open the file");
        }
    }
    ~Holder() { stop(); }

    // Closes its input: the shell ends and the file is closed.
    void stop()
    {
        if (m_stdin >= 0) {
            ::close(m_stdin);
            m_stdin = -1;
        }
        if (m_pid > 0) {
            int status = 0;
            auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (::waitpid(m_pid, &status, WNOHANG) == 0) {
                if (std::chrono::steady_clock::now() > deadline) {
                    ::kill(m_pid, SIGKILL);
                    ::waitpid(m_pid, &status, 0);
                    break;
                }
                ::usleep(2000);
            }
            m_pid = -1;
        }
    }

private:
    pid_t m_pid = -1;
    int m_stdin = -1;
};

TEST(LazySync, LazyExtensions)
{
    struct Row
    {
        const char *path;
        bool lazy;
    } rows[] = {
        {"/home/u/mail/report.PST", true},     {"/home/u/mail/report.pst", true},
        {"/home/u/mail/report.pst.bak", false}, {"/home/u/db/money.SQLite", true},
        {"/home/u/db/x.db", true},              {"/home/u/notes.txt", false},
        {"/home/u/dir.db/file", false},         {"/home/u/noext", false},
    };
    for (const Row &r : rows)
        EXPECT_EQ(Sync::isLazySyncFile(r.path), r.lazy) << r.path;

    JobSide side;
    writeFile(side.local("box.pst"), "mail");
    writeFile(side.local("plain.txt"), "text");
    EXPECT_TRUE(dynamic_cast<Sync::LazySendJob *>(side.fileJob("box.pst", "/box.pst").get()));
    EXPECT_FALSE(dynamic_cast<Sync::LazySendJob *>(side.fileJob("plain.txt", "/plain.txt").get()));
}

// A file that another process holds open for writing is in use; a reader does not count, and the
// file is free again once the writer is gone.
TEST(LazySyncPeer, WriterProcessMakesTheFileBusy)
{
    JobSide side;
    writeFile(side.local("ledger.qdb"), "books");
    Sync::SendJob::ptr job = side.fileJob("ledger.qdb", "/ledger.qdb");
    Sync::LazySendJob &lazy = dynamic_cast<Sync::LazySendJob &>(*job);
    EXPECT_FALSE(lazy.isFileInUse());
    {
        Holder reader(side.local("ledger.qdb"), false);
        EXPECT_FALSE(lazy.isFileInUse());
    }
    {
        // Another name for the same file is the same file.
        ASSERT_EQ(::link(side.local("ledger.qdb").c_str(), side.local("other-name").c_str()), 0);
        Holder writer(side.local("other-name"), true);
        EXPECT_TRUE(lazy.isFileInUse());

        // Accepted while busy (even offline): deferred, not delayed for the network.
        EXPECT_FALSE(job->checkReady(false));
        EXPECT_EQ(job->state.load(), TransferJob::FAILED);
        EXPECT_EQ(job->errorCode.load(), Sync::TransferErrors::DEFERRED);
        job->scheduleRetry();
        std::uint64_t now = TransferJob::now();
        EXPECT_GE(job->retryTime.load(), now + 7100ull * 1000000);
        EXPECT_FALSE(job->isReadyToRetry(now, 0, true));
        // Once the delay has passed it goes although the file is still open.
        EXPECT_TRUE(job->isReadyToRetry(job->retryTime.load(), 0, true));
        writer.stop();
        // Closed: ready at once, long before the delay.
        EXPECT_FALSE(lazy.isFileInUse());
        EXPECT_TRUE(job->isReadyToRetry(now, 0, true));
    }
    std::string log = side.logText();
    EXPECT_NE(log.find(" has been open for a long time - try for upload"), std::string::npos);
    EXPECT_NE(log.find(" has been closed - time to upload it"), std::string::npos);

    // Free and offline: the ordinary network deferral.
    Sync::SendJob::ptr fresh = side.fileJob("ledger.qdb", "/ledger.qdb");
    EXPECT_FALSE(fresh->checkReady(false));
    EXPECT_EQ(fresh->errorCode.load(), Sync::TransferErrors::DELAYED_NO_CONNECTION);
    Sync::SendJob::ptr online = side.fileJob("ledger.qdb", "/ledger.qdb");
    EXPECT_TRUE(online->checkReady(true));
    EXPECT_EQ(online->errorCode.load(), 0);
}

// A lazy upload that failed because the file was in use comes back as a fresh full deferral,
// whatever the caller asked about the schedule; other failures follow the ordinary rules.
TEST(LazySync, CloneAndRetryRules)
{
    JobSide side;
    writeFile(side.local("store.mdb"), "data");
    Sync::SendJob::ptr job = side.fileJob("store.mdb", "/store.mdb");
    job->state = TransferJob::FAILED;
    job->errorCode = Sync::TransferErrors::SHARING_VIOLATION;
    std::uint64_t before = TransferJob::now();
    Sync::SendJob::ptr copy = job->clone(true);
    ASSERT_TRUE(dynamic_cast<Sync::LazySendJob *>(copy.get()));
    EXPECT_EQ(copy->errorCode.load(), Sync::TransferErrors::DEFERRED);
    EXPECT_GE(copy->retryTime.load(), before + 7200ull * 1000000);
    EXPECT_NE(side.logText().find("Resuming LazySync delay for " + side.local("store.mdb") +
                                  " - last attempt hit sharing violation"),
              std::string::npos);

    job->errorCode = Sync::TransferErrors::SERVICE_UNAVAILABLE;
    job->httpStatus = 503;
    Sync::SendJob::ptr retry = job->clone(false);
    EXPECT_EQ(retry->errorCode.load(), Sync::TransferErrors::SERVICE_UNAVAILABLE);
    std::uint64_t due = retry->retryTime.load();
    EXPECT_LT(due, before + 7200ull * 1000000);
    EXPECT_FALSE(retry->isReadyToRetry(due - 1, 0, true));
    EXPECT_TRUE(retry->isReadyToRetry(due, 0, true));
    EXPECT_NE(side.logText().find("Will retry LazySync file " + side.local("store.mdb") +
                                  " - last failure: "),
              std::string::npos);
}

}  // namespace
