// The login wizard as a user meets it: `kivosync` started with no account, on the test's private
// display against the stand-in, driven by xdotool (typing into its fields, pressing its buttons
// with the keyboard and the mouse), until the engine signs in and a file of the chosen folder
// reaches the service. Once with an account name and password, once as a company account whose
// sign-in runs in the browser: the browser is a script first on the program's PATH that opens the
// sign-in page at the stand-in's sign-on service and hands the address it is sent on to a second
// start of `kivosync`, as the desktop does with the program's address scheme. Screenshots of each
// page are kept with the test's output.
#include <signal.h>
#include <sys/stat.h>

#include <cstdio>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ostrel/string.h"
#include "peers/command.h"
#include "sync/services/network_auth.h"
#include "whole_program_util.h"

namespace {

using e2e::eventually;
using e2e::readFile;
using kivotest::Program;

const char kWizardTitle[] = "Kivo Sync - Link Computer";

// Where the wizard's controls are, in its window (it has a fixed size and layout).
struct Point
{
    int x, y;
};
const Point kAccountField{169, 258};
const Point kLinkComputer{248, 384};
const Point kFolderPicture{222, 169};
const Point kSyncNow{602, 539};
const Point kAlternateLogin{92, 440};
const Point kSubdomainField{169, 269};
const Point kSubdomainSignIn{378, 269};
const Point kSubdomainButtonEdge{315, 269};

const char kCode[] = "c0de-acme-browser-51";
const char kToken[] = "tok-acme-very-private";

class WizardRun : public wholeprogram::WholeProgram
{
protected:
    // The account's encryption policy as the service pushes it with its configuration: the
    // default key only, so the wizard goes from the sign-in to the folder page without asking.
    void defaultKeyPolicy()
    {
        const std::string db = base + "/server.dat";
        kivotest::CommandResult r = kivotest::runCommand(
            "sqlite3 '" + db + "'",
            "CREATE TABLE params (name TEXT NOT NULL PRIMARY KEY, value TEXT, forced INTEGER);\n"
            "INSERT INTO params VALUES ('userinfo.allowed_encryption_key_sources', 'DEFAULT', "
            "0);\n");
        ASSERT_EQ(0, r.status) << r.out;
        side.control("POST", "account/config",
                     R"({"headers": {"Root-Admin-ID": "7", "X-MachineID": "1", "Site": "eu1"}, )"
                     R"("body_b64": ")" +
                         Ostrel::base64encode(readFile(db)) + "\"}");
    }
    // The wizard's window once it shows; empty when it does not in time.
    std::string waitForWizard(int timeoutMs = 60000)
    {
        std::string window;
        eventually(
            [&] {
                std::vector<std::string> found = lines("xdotool search --onlyvisible --name '" +
                                                       std::string(kWizardTitle) + "' 2>/dev/null");
                if (found.empty())
                    return false;
                window = found.front();
                return true;
            },
            timeoutMs);
        return window;
    }
    // The window's place on the screen.
    void geometry(const std::string &window, int &x, int &y)
    {
        x = y = 0;
        for (const std::string &l :
             lines("xdotool getwindowgeometry --shell " + window + " 2>/dev/null")) {
            if (l.compare(0, 2, "X=") == 0)
                x = std::stoi(l.substr(2));
            else if (l.compare(0, 2, "Y=") == 0)
                y = std::stoi(l.substr(2));
        }
    }
    // A click at a point of the window (its own coordinates).
    void clickAt(const std::string &window, int dx, int dy)
    {
        int x = 0, y = 0;
        geometry(window, x, y);
        EXPECT_EQ(0, traytest::run({"xdotool", "mousemove", std::to_string(x + dx),
                                    std::to_string(y + dy), "click", "1"}));
    }
    // The colour of one pixel of the screen, as (r, g, b); all -1 when it could not be read.
    struct Rgb
    {
        int r = -1, g = -1, b = -1;
    };
    Rgb screenPixel(int x, int y)
    {
        Rgb c;
        for (const std::string &l :
             lines("import -window root -crop 1x1+" + std::to_string(x) + "+" + std::to_string(y) +
                   " -depth 8 txt:- 2>/dev/null")) {
            const size_t open = l.find("(");
            if (l.compare(0, 1, "#") == 0 || open == std::string::npos)
                continue;
            std::sscanf(l.c_str() + open, "(%d,%d,%d", &c.r, &c.g, &c.b);
        }
        return c;
    }
    static bool isBlue(const Rgb &c) { return c.b > 150 && c.r < 100; }
    void type(const std::string &text)
    {
        EXPECT_EQ(0, traytest::run({"xdotool", "type", "--delay", "20", text}));
    }
    void key(const std::string &name) { EXPECT_EQ(0, traytest::run({"xdotool", "key", name})); }
};

TEST_F(WizardRun, AccountAndPasswordTypedLinkTheComputerAndTheFolderSyncs)
{
    traytest::FakeNotifications notifications;
    traytest::TrayHost host;
    if (!kivotest::haveProgram("sqlite3"))
        GTEST_SKIP() << "sqlite3 program missing";
    defaultKeyPolicy();
    std::unique_ptr<Program> program = start();
    ASSERT_GT(program->pid(), 0);
    const std::string wizard = waitForWizard();
    ASSERT_FALSE(wizard.empty()) << diagnostics();
    screenshot("wizard-1-sign-in");
    clickAt(wizard, kAccountField.x, kAccountField.y);
    type(kUser);
    key("Tab");
    type(kPassword);
    screenshot("wizard-2-typed");
    clickAt(wizard, kLinkComputer.x, kLinkComputer.y);
    ASSERT_TRUE(eventually([&] { return appState() == "AUTHENTICATED\n"; }, 60000))
        << diagnostics();
    // The folder page shows the program's picture where the verifying page had none.
    ASSERT_TRUE(
        eventually([&] { return isBlue(screenPixel(kFolderPicture.x, kFolderPicture.y)); }, 30000))
        << diagnostics();
    screenshot("wizard-3-folder");
    clickAt(wizard, kSyncNow.x, kSyncNow.y);
    // The wizard goes, the engine runs on the folder the page proposed, and a file of it
    // reaches the service.
    ASSERT_TRUE(running(90000)) << diagnostics();
    EXPECT_TRUE(eventually([&] { return waitForWizard(0).empty(); }, 10000));
    const std::string proposed = base + "/home/Kivo Sync";
    e2e::writeFile(proposed + "/linked-by-wizard.txt", "typed in by xdotool");
    EXPECT_TRUE(eventually([&] { return serviceTree().count("linked-by-wizard.txt") != 0; }, 60000))
        << diagnostics();
    screenshot("wizard-4-running");
    EXPECT_EQ(std::string::npos, readFile(log).find(kPassword));

    ::kill(program->pid(), SIGTERM);
    EXPECT_EQ(0, program->wait(60000)) << diagnostics();
}

// A company account: the subdomain typed on the alternate page, the sign-in page opened by the
// browser script, the code handed back through a second start of the program, and the engine
// signed in with the sign-on service's token.
TEST_F(WizardRun, ACompanyAccountSignsInThroughTheBrowserAndTheFolderSyncs)
{
    traytest::FakeNotifications notifications;
    traytest::TrayHost host;
    if (!kivotest::haveProgram("sqlite3") || !kivotest::haveProgram("curl"))
        GTEST_SKIP() << "sqlite3 or curl program missing";
    defaultKeyPolicy();
    side.control("POST", "sso/client",
                 std::string(R"({"id": ")") + Sync::AuthClient::clientId() + R"(", "secret": ")" +
                     kClientSecret + "\"}");
    side.control("POST", "sso/partner",
                 R"({"subdomain": "acme", "config": {"type": "ldap", "channel": ["web"]}})");
    side.control("POST", "sso/browser",
                 std::string(R"({"subdomain": "acme", "code": ")") + kCode +
                     R"(", "token": {"access_token": ")" + kToken +
                     R"(", "token_secret": "tsec-acme-private", "token_type": "bearer", )"
                     R"("username": "ada@acme.example", "user_id": 77}})");
    // The sign-on service at its own address; the browser: a script that opens the sign-in page
    // and starts the program on the address the page sends it on to.
    for (std::string &e : env) {
        if (e.compare(0, 14, "KIVO_AUTHHOST=") == 0)
            e = "KIVO_AUTHHOST=" + side.ssoUri();
    }
    e2e::writeFile(base + "/bin/xdg-open",
                   "#!/bin/sh\n"
                   "printf '%s\\n' \"$*\" >> '" +
                       opened +
                       "'\n"
                       "location=$(curl -s --max-time 30 --cacert '" +
                       side.caFile() +
                       "' -o /dev/null -w '%{redirect_url}' \"$1\") || exit 1\n"
                       "exec '" KIVOSYNC_PROGRAM "' /webauthcode \"$location\"\n");
    ::chmod((base + "/bin/xdg-open").c_str(), 0755);

    std::unique_ptr<Program> program = start();
    ASSERT_GT(program->pid(), 0);
    const std::string wizard = waitForWizard();
    ASSERT_FALSE(wizard.empty()) << diagnostics();
    clickAt(wizard, kAlternateLogin.x, kAlternateLogin.y);
    // The subdomain page: its button's border where the first page has none.
    ASSERT_TRUE(eventually(
        [&] { return screenPixel(kSubdomainButtonEdge.x, kSubdomainButtonEdge.y).r < 220; },
        10000));
    clickAt(wizard, kSubdomainField.x, kSubdomainField.y);
    type("acme");
    screenshot("wizard-5-company");
    clickAt(wizard, kSubdomainSignIn.x, kSubdomainSignIn.y);

    // The browser opened the sign-in page, the second start handed the code over, and the
    // engine is signed in: the folder page follows.
    ASSERT_TRUE(
        eventually([&] { return isBlue(screenPixel(kFolderPicture.x, kFolderPicture.y)); }, 60000))
        << readFile(opened) << diagnostics();
    screenshot("wizard-6-company-folder");
    EXPECT_EQ(1, logCount("ZoSyncWinClient::fedIdWebAuth: Starting to do web authentication"));
    EXPECT_EQ(1, logCount("Received authorization code from web authentication"));
    EXPECT_NE(std::string::npos, readFile(opened).find(side.ssoUri() + "/acme/authorize?"))
        << readFile(opened);
    clickAt(wizard, kSyncNow.x, kSyncNow.y);
    ASSERT_TRUE(running(90000)) << diagnostics();
    const std::string proposed = base + "/home/Kivo Sync";
    e2e::writeFile(proposed + "/company-file.txt", "signed in through the browser");
    EXPECT_TRUE(eventually([&] { return serviceTree().count("company-file.txt") != 0; }, 60000))
        << diagnostics();
    // Neither the code nor the token reached the log; the code is gone from the store.
    const std::string text = readFile(log);
    EXPECT_EQ(std::string::npos, text.find(kCode));
    EXPECT_EQ(std::string::npos, text.find(kToken));
    EXPECT_EQ(std::string::npos,
              readFile(base + "/reg-user/SOFTWARE/kivosync/webauth/.values").find("WebAuthCode"));

    ::kill(program->pid(), SIGTERM);
    EXPECT_EQ(0, program->wait(60000)) << diagnostics();
}

}  // namespace
