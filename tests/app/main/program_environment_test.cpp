// The whole-program runs give the program a fixed environment of their own (program_util.h), not
// the test's: what the build sets for every test program so that it runs the same on every
// machine must reach the program too.
#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/main/program_util.h"
#include "peers/files.h"

namespace {

TEST(ProgramEnvironment, CarriesTheTestsGioModuleFolder)
{
    const char *folder = std::getenv("GIO_MODULE_DIR");
    ASSERT_NE(nullptr, folder) << "the build gives every test program an empty GIO module folder";
    kivotest::TempDir dir;
    const std::vector<std::string> env =
        kivotest::programEnvironment(dir.path(), "https://127.0.0.1:9", "", 0);
    EXPECT_NE(env.end(), std::find(env.begin(), env.end(), std::string("GIO_MODULE_DIR=") + folder));
}

}  // namespace
