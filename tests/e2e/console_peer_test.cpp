// The console's commands against a whole engine: a client process with its command server on,
// signed in to the stand-in, driven over TCP as a local program would. The state, stop and start
// of the engine, the quota the service reports, and the settings.
#include <sys/socket.h>

#include <gtest/gtest.h>

#include "e2e/console_suite_util.h"
#include "e2e/e2e_util.h"
#include "sync/services/machine_identity.h"
#include "peers/free_port.h"
#include "peers/tcp_request.h"

namespace {

using e2e::writeFile;

// The account's figures in the stand-in: quota in KiB, what the other devices use in bytes.
const long long kQuotaKiB = 4000;
const long long kOtherUsed = 123456;

class Console : public e2e::ConsoleSuite
{
protected:
    void startClient()
    {
        side.control("POST", "account/machine",
                     R"({"machineid": ")" + MachineIdentity(true).machineHash() +
                         R"(", "quota": )" + std::to_string(kQuotaKiB) + R"(, "used": )" +
                         std::to_string(kOtherUsed) + R"(, "encryption": 0})");
        startConsoleClient();
    }
    bool serviceHas(const std::string &relative)
    {
        return serviceTree().count(relative) != 0;
    }

};

TEST_F(Console, StopKeepsEditsLocalAndStartSendsThem)
{
    startClient();
    EXPECT_EQ("RUNNING\n", ask("state --appstate"));
    const std::string summary = ask("state");
    EXPECT_EQ(0u, summary.find("RUNNING\n")) << summary;
    EXPECT_EQ(std::string::npos, summary.find("Warning: Not connected")) << summary;

    EXPECT_EQ("Engine stopped\n", ask("stop"));
    EXPECT_TRUE(e2e::eventually([&] { return ask("state --appstate") == "IDLE\n"; }, 30000));
    EXPECT_EQ("Already stopped\n", ask("stop"));
    writeFile(c->path("while-stopped.txt"), "written while the engine was stopped");
    // Many quiesce times and queue delays pass: the edit stays here.
    EXPECT_FALSE(e2e::eventually([&] { return serviceHas("while-stopped.txt"); }, 4000));

    EXPECT_EQ("Engine restarting", ask("start"));
    EXPECT_TRUE(e2e::eventually([&] { return ask("state --appstate") == "RUNNING\n"; }, 60000));
    EXPECT_EQ("Already running", ask("start"));
    EXPECT_TRUE(converged());
    EXPECT_TRUE(serviceHas("while-stopped.txt"));
}

TEST_F(Console, QuotaFiguresAreTheServices)
{
    startClient();
    const std::string content(5000, 'q');
    writeFile(c->path("counted.bin"), content);
    ASSERT_TRUE(converged());
    const unsigned long long total = kQuotaKiB * 1024ull;
    unsigned long long used = 0;
    // The engine's own figure follows its uploads.
    ASSERT_TRUE(e2e::eventually(
        [&] {
            std::string out = ask("quota --bytes");
            std::string::size_type at = out.find("Quota used by this device:");
            if (at == std::string::npos)
                return false;
            used = std::stoull(out.substr(at + 36, 16));
            return used == content.size();
        },
        30000))
        << ask("quota --bytes");
    const std::string report = ask("quota --bytes");
    char expected[512];
    std::snprintf(expected, sizeof expected,
                  "Quota used by this device:          %16llu\n"
                  "Quota percent used:                 %16.2f\n"
                  "Quota available:                    %16llu\n"
                  "Quota used by other devices:        %16llu\n",
                  used, static_cast<float>(used + kOtherUsed) * 100.0f / static_cast<float>(total),
                  total - used - kOtherUsed, static_cast<unsigned long long>(kOtherUsed));
    EXPECT_EQ(expected, report);
    EXPECT_EQ(std::to_string(total - used - kOtherUsed) + "\n", ask("quota --available --bytes"));
    const std::string summary = ask("state --bytes");
    EXPECT_EQ(std::string::npos, summary.find("Warning: Storage")) << summary;
    // A use below 1 KB carries its unit in the human form, as larger ones do.
    ask("test.set_quota 73");
    const std::string human = ask("quota");
    EXPECT_EQ(0u, human.find("Quota used by this device:                       73B\n")) << human;
}

TEST_F(Console, VarsMaskSecretsAndSetVarChangesALiveSetting)
{
    startClient();
    const std::string vars = ask("vars");
    EXPECT_NE(std::string::npos, vars.find(" : (secret)\n")) << vars;
    EXPECT_EQ(std::string::npos, vars.find(kClientSecret));
    EXPECT_EQ(std::string::npos, vars.find(kPassword));
    EXPECT_EQ("zosync.quiescetime changed from 500 to 700\n",
              ask("setvar zosync.quiescetime 700"));
    EXPECT_EQ("Listing of all Config Variables\n\n with names containing \"zosync.quiescetime\"\n"
              "zosync.quiescetime : 700\n",
              ask(R"({"cmd": ["vars", "zosync.quiescetime"]})"));
    // The engine works on with the new value.
    writeFile(c->path("after-setvar.txt"), "after");
    EXPECT_TRUE(converged());
    EXPECT_TRUE(serviceHas("after-setvar.txt"));
}

}  // namespace
