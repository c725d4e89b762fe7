#pragma once
// Helpers of the console's tests: running a command line or word list through the framework and
// taking its output, and commands made for the framework's own cases.
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/program_options/value_semantic.hpp>
#include <boost/shared_ptr.hpp>
#include <gtest/gtest.h>

#include "commands/command_framework.h"
#include "sync/core/isync_engine.h"

namespace commandstest {

struct Run
{
    bool ran = false;
    std::string out;
};

inline Run runWords(const std::vector<std::string> &words,
                    const boost::shared_ptr<Sync::ISyncEngine> &engine = nullptr,
                    std::uint64_t width = 0)
{
    WindowsCommandContext context(engine);
    context.setConsoleWidth(width);
    std::ostringstream os;
    Run r;
    r.ran = CommandFramework::instance().executeArgs(words, context, os);
    r.out = os.str();
    return r;
}

inline Run runLine(const std::string &line,
                   const boost::shared_ptr<Sync::ISyncEngine> &engine = nullptr)
{
    WindowsCommandContext context(engine);
    std::ostringstream os;
    Run r;
    r.ran = CommandFramework::instance().execute(line, context, os);
    r.out = os.str();
    return r;
}

// A real engine that never signed in, on folders of its own that the test's end removes.
class EngineTest : public ::testing::Test
{
protected:
    EngineTest()
    {
        const std::string test = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        dir = std::filesystem::temp_directory_path() /
              ("commands_test_" + std::to_string(::getpid()) + "_" + test);
        // A death test's child runs this again and dies before its end removes anything: its
        // folder goes inside the folder of the test that started it, which that test's end
        // removes.
        if (!GTEST_FLAG_GET(internal_run_death_test).empty())
            dir = std::filesystem::temp_directory_path() /
                  ("commands_test_" + std::to_string(::getppid()) + "_" + test) /
                  ("death_" + std::to_string(::getpid()));
        std::filesystem::create_directories(dir / "sync");
        engine = Sync::createSyncEngine(true);
        engine->setLocalSyncFolder((dir / "sync").string());
        engine->setDownloadCachePath((dir / "cache").string());
        engine->setSnapshotPath((dir / "state.dat").string());
        engine->setMetricsPath((dir / "metrics.dat").string());
        engine->setDeleteCachePath((dir / "deletecache").string());
    }
    ~EngineTest() override
    {
        engine->stop();
        engine.reset();
        std::error_code ec;
        std::filesystem::remove_all(dir, ec);
    }
    std::string run(const std::vector<std::string> &words) { return runWords(words, engine).out; }

    std::filesystem::path dir;
    Sync::ISyncEngine::ptr engine;
};

}  // namespace commandstest
