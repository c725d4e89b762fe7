// Files made while a client starts: before its first walk of the folder, during it, right after
// it, while the watch is laid, until the engine runs. Every one of them reaches the service soon
// after, each as one version, whichever walk comes first (the first sync's comparison on a fresh
// account, the local scan on a restart).
#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "e2e/e2e_util.h"
#include "ostrel/string.h"

namespace {

// Writes a new small file into a folder, on a thread of its own, until stopped or until it has
// written its most: every few milliseconds at first, then less and less often, so that a start
// that takes long (a sanitizer build) is still covered to its end without thousands of files.
class StartUpWriter
{
public:
    StartUpWriter(const std::string &folder, const std::string &prefix)
        : m_folder(folder), m_prefix(prefix)
    {
        m_thread = std::thread([this] { loop(); });
    }
    ~StartUpWriter() { stop(); }

    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    int written() const { return m_written.load(); }
    // The relative name of file i and its content.
    std::string name(int i) const
    {
        char number[16];
        std::snprintf(number, sizeof number, "%05d", i);
        return m_prefix + "-" + number + ".txt";
    }
    static std::string content(const std::string &name) { return "made at start-up: " + name; }

    // About 40 s of writing at the least.
    static constexpr int kMost = 2000;
    static constexpr int kEveryMs = 4;
    static constexpr int kSlowerEvery = 250;

private:
    void loop()
    {
        for (int i = 0; i < kMost && !m_stop.load(); ++i) {
            const std::string n = name(i);
            e2e::writeFile(m_folder + "/" + n, content(n));
            m_written = i + 1;
            std::this_thread::sleep_for(
                std::chrono::milliseconds(kEveryMs * (1 + i / kSlowerEvery)));
        }
    }

    const std::string m_folder, m_prefix;
    std::atomic<bool> m_stop{false};
    std::atomic<int> m_written{0};
    std::thread m_thread;
};

class StartUpFiles : public e2e::Suite
{
protected:
    // Waits (bounded) until the writer has written `count` more files than now.
    static bool writesMore(const StartUpWriter &w, int count)
    {
        const int target = w.written() + count;
        return e2e::eventually([&] { return w.written() >= target; }, 30000);
    }
};

TEST_F(StartUpFiles, EveryFileMadeWhileTheClientStartsGoesUpOnce)
{
    e2e::Client &c = addClient("alpha", "alpha");
    struct Case
    {
        const char *name;
        bool restart;  // false: the client's first start, on an empty account
    };
    const Case cases[] = {{"first-start", false}, {"restart", true}};
    for (const Case &k : cases) {
        SCOPED_TRACE(k.name);
        if (k.restart)
            c.quit();
        StartUpWriter writer(c.folder, k.name);
        ASSERT_TRUE(writesMore(writer, 20));
        c.start();
        const size_t from = c.runStart();
        // Running: the engine says so, and its watch has begun.
        for (const char *line : {"N APP_STATE 4 -", "N WATCHING_LOCAL_FOLDER 1 -"}) {
            ASSERT_TRUE(c.waitLine([&](const std::string &l) { return l == line; }, 120000, from))
                << line << "\n"
                << report();
        }
        ASSERT_TRUE(writesMore(writer, 20));
        writer.stop();
        const int made = writer.written();
        ASSERT_LT(made, StartUpWriter::kMost) << "the writer ran out before the client ran";

        EXPECT_TRUE(converged(90000)) << lastDifference << report();
        const e2e::ServiceTree service = serviceTree();
        int missing = 0, repeated = 0;
        for (int i = 0; i < made; ++i) {
            const std::string n = writer.name(i);
            auto it = service.find(n);
            if (it == service.end() || it->second.sha1 != Ostrel::sha1(StartUpWriter::content(n))) {
                if (++missing <= 10)
                    ADD_FAILURE() << "not on the service as written: " << n;
                continue;
            }
            const std::vector<std::string> kinds = versionKinds(n);
            if (kinds != std::vector<std::string>{"baseline"} && ++repeated <= 10)
                ADD_FAILURE() << n << " has " << kinds.size() << " versions on the service";
        }
        EXPECT_EQ(missing, 0) << "of " << made << " files";
        EXPECT_EQ(repeated, 0) << "of " << made << " files";
        EXPECT_EQ(side.standIn().refused(), "[]");
    }
}

}  // namespace
