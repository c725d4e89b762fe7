// A seeded random run: rounds of random operations on both clients (files and folders: creates,
// edits, deletes, renames, moves), now and then a client killed with SIGKILL and restarted, now and
// then the service failing requests; after each round both trees converge, and every content a
// client wrote last in the round is still there (at its path, moved, or in a conflicted copy).
//
// KIVO_E2E_SEED picks the seed (the run prints it; a failure names it), KIVO_E2E_ROUNDS the
// number of rounds (4 by default, a short run for CI), KIVO_E2E_TRACE=1 prints the operations as
// they are done; README.md gives the command of a long run.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <map>
#include <random>

#include <boost/exception/diagnostic_information.hpp>

#include "e2e/e2e_util.h"

namespace {

namespace fs = std::filesystem;

const char *const kFileNames[] = {"notes.txt", "plan.txt", "data.bin", "photo.bin", "list.txt",
                                  "todo.txt",  "draft.txt", "image.bin"};
const char *const kDirNames[] = {"docs", "pics", "work", "old", "misc"};

unsigned long envNumber(const char *name, unsigned long fallback)
{
    const char *v = std::getenv(name);
    return v && *v ? std::strtoul(v, nullptr, 10) : fallback;
}

class Randomised : public e2e::Suite
{
protected:
    // What one client wrote in the current round and still holds at its own paths.
    typedef std::map<std::string, std::string> Written;

    // Directories of the client's tree ("" for the root).
    std::vector<std::string> dirsOf(const e2e::Client &c)
    {
        std::vector<std::string> dirs{""};
        for (const auto &e : e2e::readTree(c.folder))
            if (e.second == "D")
                dirs.push_back(e.first);
        return dirs;
    }
    std::vector<std::string> filesOf(const e2e::Client &c)
    {
        std::vector<std::string> files;
        for (const auto &e : e2e::readTree(c.folder))
            if (e.second[0] == 'F')
                files.push_back(e.first);
        return files;
    }
    template <class T>
    const T &pick(const std::vector<T> &v)
    {
        return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
    }
    static std::string join(const std::string &dir, const std::string &name)
    {
        return dir.empty() ? name : dir + "/" + name;
    }
    static bool atOrBelow(const std::string &path, const std::string &top)
    {
        return path == top || path.compare(0, top.size() + 1, top + "/") == 0;
    }
    // Moves every written path at or below from to the same place below to.
    static void moveWritten(Written &w, const std::string &from, const std::string &to)
    {
        Written moved;
        for (auto it = w.begin(); it != w.end();) {
            if (atOrBelow(it->first, from)) {
                moved[to + it->first.substr(from.size())] = it->second;
                it = w.erase(it);
            } else {
                ++it;
            }
        }
        w.insert(moved.begin(), moved.end());
    }
    static void forgetBelow(Written &w, const std::string &top)
    {
        for (auto it = w.begin(); it != w.end();)
            it = atOrBelow(it->first, top) ? w.erase(it) : std::next(it);
    }

    // One random operation on c; returns what it did, for the trace.
    std::string operate(e2e::Client &c, Written &w, const std::string &tag)
    {
        const int kind = std::uniform_int_distribution<int>(0, 9)(rng);
        std::vector<std::string> files = filesOf(c);
        std::vector<std::string> dirs = dirsOf(c);
        const std::string content =
            tag + " " + std::to_string(rng()) +
            (std::bernoulli_distribution(0.3)(rng) ? e2e::randomBytes(40000, unsigned(rng())) : "");
        if (kind <= 2 || files.empty()) {  // create or overwrite a file
            std::string path = join(pick(dirs), kFileNames[rng() % 8]);
            e2e::writeFile(c.path(path), content);
            w[path] = content;
            return "write " + path;
        }
        if (kind == 3) {  // edit an existing file
            std::string path = pick(files);
            e2e::writeFile(c.path(path), content);
            w[path] = content;
            return "edit " + path;
        }
        if (kind == 4) {  // delete a file
            std::string path = pick(files);
            fs::remove(c.path(path));
            forgetBelow(w, path);
            return "delete " + path;
        }
        if (kind == 5) {  // rename or move a file
            std::string from = pick(files);
            std::string to = join(pick(dirs), kFileNames[rng() % 8]);
            if (to == from || fs::exists(c.path(to)))
                return "no move of " + from;
            fs::rename(c.path(from), c.path(to));
            moveWritten(w, from, to);
            return "move " + from + " -> " + to;
        }
        if (kind == 6 || kind == 7) {  // make a folder
            std::string path = join(pick(dirs), kDirNames[rng() % 5]);
            if (fs::exists(c.path(path)) || std::count(path.begin(), path.end(), '/') > 2)
                return "no folder " + path;
            fs::create_directory(c.path(path));
            return "mkdir " + path;
        }
        if (dirs.size() < 2)
            return "no folder to change";
        std::string dir = dirs[1 + rng() % (dirs.size() - 1)];
        if (kind == 8) {  // delete a folder with its content
            fs::remove_all(c.path(dir));
            forgetBelow(w, dir);
            return "rmdir " + dir;
        }
        // rename a folder (within its parent)
        std::string parent = dir.find('/') == std::string::npos ? "" : dir.substr(0, dir.rfind('/'));
        std::string to = join(parent, kDirNames[rng() % 5]);
        if (fs::exists(c.path(to)))
            return "no rename of " + dir;
        fs::rename(c.path(dir), c.path(to));
        moveWritten(w, dir, to);
        return "rename " + dir + " -> " + to;
    }

    // The rounds; what they did goes to history as they go.
    void run(unsigned long rounds, const e2e::ClientOptions &options, std::string &history);

    std::mt19937_64 rng;
};

TEST_F(Randomised, SeededRun)
{
    const unsigned long seed = envNumber("KIVO_E2E_SEED", 20261215);
    const unsigned long rounds = envNumber("KIVO_E2E_ROUNDS", 4);
    std::cout << "seed " << seed << " rounds " << rounds << std::endl;
    RecordProperty("seed", std::to_string(seed));
    SCOPED_TRACE("replay with KIVO_E2E_SEED=" + std::to_string(seed) +
                 " KIVO_E2E_ROUNDS=" + std::to_string(rounds));
    rng.seed(seed);

    // A quiesce time well above the time a round's operations take: no change of one client
    // reaches the other before the round's operations are all done.
    e2e::ClientOptions options;
    options.extraSettings.push_back("zosync.quiescetime=2000");
    startPair(options, options);
    std::string history;
    try {
        run(rounds, options, history);
    } catch (...) {
        FAIL() << boost::current_exception_diagnostic_information() << "\n" << history;
    }
}

void Randomised::run(unsigned long rounds, const e2e::ClientOptions &options,
                     std::string &history)
{
    // KIVO_E2E_TRACE=1 prints each round's operations as it starts waiting for convergence.
    const bool trace = envNumber("KIVO_E2E_TRACE", 0) != 0;
    size_t traced = 0;
    for (unsigned long round = 0; round < rounds; ++round) {
        history += "round " + std::to_string(round) + ":\n";
        e2e::Client *killed = nullptr;
        if (std::bernoulli_distribution(0.3)(rng)) {
            killed = rng() % 2 ? a : b;
            killed->kill9();
            history += "  kill -9 " + killed->name + "\n";
        }
        if (std::bernoulli_distribution(0.3)(rng)) {
            side.standIn().fault(R"({"listener": "main", "kind": "status", "status": 503, "count": 3, "match": "/namedObjects"})");
            history += "  503 x3\n";
        }
        Written written[2];
        const int ops = 4 + static_cast<int>(rng() % 8);
        for (int i = 0; i < ops; ++i) {
            const int who = static_cast<int>(rng() % 2);
            e2e::Client &c = who ? *b : *a;
            history += "  " + c.name + ": " +
                       operate(c, written[who], "r" + std::to_string(round) + "-" + c.name) + "\n";
        }
        if (killed)
            killed->start(options);
        if (trace)
            std::cout << history.substr(traced) << std::flush;
        traced = history.size();
        ASSERT_TRUE(converged(240000)) << history;
        side.control("DELETE", "fault");
        // Zero loss: every content a client wrote last in this round is somewhere in the tree.
        e2e::Tree tree = e2e::readTree(a->folder);
        for (int who = 0; who < 2; ++who)
            for (const auto &w : written[who]) {
                bool found = false;
                for (const auto &e : tree)
                    found = found || e.second == "F" + w.second;
                EXPECT_TRUE(found) << (who ? "beta" : "alpha") << "'s last write to " << w.first
                                   << " is lost\n"
                                   << history;
            }
        if (HasFailure())
            break;
    }
}

}  // namespace
