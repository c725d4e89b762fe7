// The engine is layered: the databases (sync/db) and the services below the engine core
// (sync/services) are built before and used by the core (sync/core) and the local pipeline
// (sync/local). A file of the lower layers that includes one of the upper ones ties them into a
// loop; this test names each such include in the source tree.
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

// The includes of upper-layer headers in the files of folder (relative to the source tree), as
// "file:line: text".
std::vector<std::string> upwardIncludes(const std::string &folder)
{
    static const std::regex upward(R"(^\s*#\s*include\s*["<]sync/(core|local)/)");
    std::vector<std::string> found;
    const std::filesystem::path root = std::filesystem::path(KIVO_SOURCE_DIR) / folder;
    for (const auto &entry : std::filesystem::recursive_directory_iterator(root)) {
        const std::string extension = entry.path().extension().string();
        if (!entry.is_regular_file() || (extension != ".h" && extension != ".cpp"))
            continue;
        std::ifstream in(entry.path());
        std::string line;
        for (int number = 1; std::getline(in, line); ++number)
            if (std::regex_search(line, upward))
                found.push_back(folder + "/" + entry.path().filename().string() + ":" +
                                std::to_string(number) + ": " + line);
    }
    return found;
}

TEST(Layering, DatabasesAndServicesIncludeNothingOfTheEngineAboveThem)
{
    for (const char *folder : {"sync/db", "sync/services"}) {
        SCOPED_TRACE(folder);
        ASSERT_TRUE(std::filesystem::is_directory(std::filesystem::path(KIVO_SOURCE_DIR) / folder));
        std::string listed;
        for (const std::string &include : upwardIncludes(folder))
            listed += include + "\n";
        EXPECT_EQ("", listed);
    }
}

// The check finds such includes where they belong: the local pipeline includes its own headers
// and the core's.
TEST(Layering, TheCheckFindsAnUpwardInclude)
{
    EXPECT_FALSE(upwardIncludes("sync/local").empty());
}

}  // namespace
