// The tray icon on a real display with our own tray host and the fake notification service:
// states and icons, the tooltip's length rule, the retry while no tray exists, the popup menu's
// items in order for each client situation, the routing of menu commands, balloons as desktop
// notifications (cuts, title, transient hint, markup, replacement, the program's icon) and what a
// click on one does.
#include <algorithm>
#include <fstream>
#include <iterator>
#include <map>
#include <stdexcept>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <wx/image.h>
#include <wx/menu.h>

#include "app/core/app_test_util.h"
#include "app/core/os_utils.h"
#include "app/gui/ResourceImages.h"
#include "app/gui/TrayIcon.h"
#include "client_env_util.h"
#include "gui_test_util.h"
#include "ostrel/config.h"
#include "tray_peers_util.h"

namespace {

using LogLines = apptest::LogRecorder;

// Every line a recorder holds, for a failure message.
std::string all(const LogLines &log)
{
    std::string text;
    for (const LogLines::Line &line : log.lines())
        text += std::to_string(int(line.level)) + " " + line.text + "\n";
    return text;
}

using guitest::utf8;

// The main client as the tray sees it: answers set by the test, commands recorded.
class TrayFakeClient : public IZoSyncWinClient
{
public:
    void quit() override {}
    // The command is recorded before a throw or a refusal is acted on, so a test can still see
    // which command was tried. MenuCommandsReachTheClient relies on this when it finds 32778 at
    // the back of the list after the exception.
    bool onMenuCommand(int id, const wxString &path) override
    {
        commands.push_back({id, utf8(path)});
        if (throwOnCommand)
            throw std::runtime_error("command blew up");
        return commandResult;
    }
    void openSyncFolder() override { ++folderOpened; }
    wxString getAppTitle(bool withVersion) override
    {
        // Two names let the tests tell which one a caller asked for: the tooltip is checked
        // against the text with the version, menu texts and balloon titles against "Kivo Test".
        return withVersion ? title : wxString("Kivo Test");
    }
    Sync::ClientState::Icon getIconState() override { return Sync::ClientState::ICON_OK; }
    bool isSyncActive() override { return active; }
    bool isPaused() override { return paused; }
    bool isSettingUp() override { return settingUp; }
    bool isUpgradePending() override { return upgradePending; }
    std::vector<wxString> getStatusLines() override { return statusLines; }
    std::vector<FileActivity> getRecentActivity() override { return recent; }
    std::string getAvailableUpgradeVersion() override { return upgradeVersion; }

    wxString title = "Kivo Test 1.2.3.4";
    // The defaults describe a connected client with nothing pending, which is why a plain menu has
    // "Pa&use" and no update item. A test changes them before it calls menu(), which builds a new
    // menu at each call.
    bool active = true, paused = false, settingUp = false, upgradePending = false;
    bool commandResult = true, throwOnCommand = false;
    std::vector<wxString> statusLines{"All files up to date"};
    std::vector<FileActivity> recent;
    std::string upgradeVersion;
    // Command id and UTF-8 path in the order of arrival. The path is empty for commands that are
    // not about a file.
    std::vector<std::pair<int, std::string>> commands;
    int folderOpened = 0;
};

// One menu entry as the user sees it: id, text, enabled; submenus inline between markers.
struct MenuEntry
{
    int id;
    std::string text;
    bool enabled;
    // Lets whole menus be compared as vectors, so a missing, extra or misplaced entry fails the
    // same check as a wrong text.
    bool operator==(const MenuEntry &o) const
    {
        return id == o.id && text == o.text && enabled == o.enabled;
    }
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// MenuEntry. Without it a failed comparison would print the raw bytes of the struct.
void PrintTo(const MenuEntry &e, std::ostream *os)
{
    *os << "{" << e.id << ", \"" << e.text << "\", " << (e.enabled ? "on" : "off") << "}";
}

// Markers share the id field with real commands, so they must stay outside the command range. The
// negative ones stand for structure; 0 stands for an item that is shown but runs nothing, such as
// a status line.
const int kSeparator = -1, kSubStart = -2, kSubEnd = -3, kNoCommand = 0;

// Walks the menu depth first and keeps its order. A submenu becomes a start marker with its label,
// its entries, then an end marker: a Help menu with one item gives {-2, "&Help"}, {32776, ...},
// {-3, ""}. The markers keep an item inside a submenu distinct from one placed after it.
void flatten(wxMenu *menu, std::vector<MenuEntry> &out)
{
    for (wxMenuItem *item : menu->GetMenuItems()) {
        if (item->IsSeparator()) {
            out.push_back({kSeparator, "", true});
        } else if (item->IsSubMenu()) {
            // GetItemLabel keeps the "&" of the keyboard mnemonic, so the expected texts contain
            // it and a changed shortcut letter fails the test too.
            out.push_back({kSubStart, utf8(item->GetItemLabel()), item->IsEnabled()});
            flatten(item->GetSubMenu(), out);
            out.push_back({kSubEnd, "", true});
        } else {
            // Items without a command get ids of the toolkit's own (negative).
            const int id = item->GetId() >= 0 ? TrayIconImpl::commandOf(item->GetId()) : kNoCommand;
            out.push_back({id, utf8(item->GetItemLabel()), item->IsEnabled()});
        }
    }
}

// Gives each test a fake client, a recorded program launcher and a tray icon that is made on first
// use. The usual order is: start a tray host, set the client's answers, call icon() or menu(),
// then check the client, the log or the host.
class TrayIconTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        guitest::ensureApp();
        // Programs the code under test wants to start are recorded instead of run, and true tells
        // the caller that the start worked.
        OSUtils::setLauncher([this](const std::vector<std::string> &argv) {
            launched.push_back(argv);
            return true;
        });
    }
    void TearDown() override
    {
        // The icon has to go while the client it points to and the launcher are still there. In
        // tests with a local TrayHost the host is already gone at this point, because locals of
        // the test body die before TearDown runs.
        tray.reset();
        guitest::settle();
        // The recording launcher captures this fixture. GoogleTest makes a new fixture object for
        // each test, so a launcher left in place would write into a destroyed one.
        OSUtils::setLauncher(OSUtils::Launcher());
    }

    // The icon is created at the first call, not in SetUp, so that a test decides what exists
    // before it: with a TrayHost running it docks at once, without one it starts in the retrying
    // state. Later calls return the same object.
    TrayIconImpl *icon()
    {
        if (!tray)
            tray.reset(new TrayIcon(&client));
        return tray->impl();
    }

    // Builds the menu without showing it, and the caller owns the result, hence the unique_ptr.
    // Building also fills the icon's list of recent files, so tests call this before they send a
    // recent-file command.
    std::vector<MenuEntry> menu()
    {
        std::unique_ptr<wxMenu> built(icon()->CreatePopupMenu());
        std::vector<MenuEntry> entries;
        flatten(built.get(), entries);
        return entries;
    }

    // Sends the event a chosen menu item would send. Items carry toolkit ids that differ from the
    // client's command ids, so the id is converted with itemIdOf, the reverse of the commandOf
    // used in flatten. ProcessEvent runs the handler before it returns, so results can be checked
    // right after.
    void command(int id)
    {
        wxCommandEvent event(wxEVT_MENU, TrayIconImpl::itemIdOf(id));
        icon()->ProcessEvent(event);
    }

    // Members are built in this order and destroyed in reverse. The environment is therefore in
    // place before the client and the icon, and the client outlives the icon that holds its
    // address.
    guitest::ClientEnvironment env;
    TrayFakeClient client;
    std::unique_ptr<TrayIcon> tray;
    // One argument vector per program start, with the program's name first.
    std::vector<std::vector<std::string>> launched;
};

// ----- states, icons, tooltip -------------------------------------------------------------------

TEST_F(TrayIconTest, StartsOfflineAndNotConnected)
{
    traytest::TrayHost host;
    TrayIconImpl *impl = icon();
    EXPECT_EQ(impl->iconState(), 0);
    EXPECT_EQ(utf8(impl->statusText()), "Not Connected");
    EXPECT_EQ(impl->iconId(), 148u);
    EXPECT_EQ(utf8(impl->tooltip()), "Kivo Test 1.2.3.4 - Not Connected");
    EXPECT_FALSE(impl->retrying());
}

// Runs through the known states and two unknown ones. States 7 and -1 are kept as the icon's state
// but show picture 148, the one of state 0, with one warning each.
TEST_F(TrayIconTest, EachStateShowsItsIcon)
{
    traytest::TrayHost host;
    struct Case
    {
        int state;
        unsigned iconId;
        int warnings;
    } cases[] = {{0, 148, 0}, {1, 4, 0},   {2, 151, 0}, {3, 149, 0},
                 {4, 150, 0}, {5, 153, 0}, {7, 148, 1}, {-1, 148, 1}};
    TrayIconImpl *impl = icon();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.state);
        // A new recorder for each case starts its counts at zero, so a warning from the case
        // before can't be counted again.
        LogLines log("zosync:trayicon", Ostrel::TRACE);
        EXPECT_TRUE(impl->setState(c.state, "Syncing"));
        EXPECT_EQ(impl->iconState(), c.state);
        EXPECT_EQ(impl->iconId(), c.iconId);
        EXPECT_EQ(log.count(Ostrel::WARN, "Unexpected client icon state, using default"),
                  c.warnings);
        EXPECT_EQ(log.count(Ostrel::TRACE, "Set icon " + std::to_string(c.state) +
                                               " tooltip: \"Kivo Test 1.2.3.4 - Syncing\""),
                  1)
            << all(log);
    }
}

TEST_F(TrayIconTest, TooltipHoldsTheTextOnlyWithin127Characters)
{
    traytest::TrayHost host;
    const wxString title(wxString('t', 100));
    client.title = title;
    // The limit follows from the lengths: a title of 100, the separator " - " of 3 and a text of
    // 24 make exactly 127, which fits. A text of 25 would make 128, so the tooltip falls back to
    // the title alone rather than a cut text. An empty text still gets the separator, for a length
    // of 103.
    struct Case
    {
        size_t textLength;
        bool withText;
    } cases[] = {{0, true}, {24, true}, {25, false}, {200, false}};
    TrayIconImpl *impl = icon();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.textLength);
        const wxString text(wxString('s', c.textLength));
        ASSERT_TRUE(impl->setState(1, text));
        EXPECT_EQ(impl->tooltip(), c.withText ? title + " - " + text : title);
        EXPECT_LE(impl->tooltip().length(), c.withText ? 127u : 100u);
    }
    // The same boundary on the static function, which needs no docked icon.
    EXPECT_EQ(TrayIconImpl::tooltipOf(title, wxString('s', 24)).length(), 127u);
}

TEST_F(TrayIconTest, IconIsDockedInTheTrayAndShowsTheStatesPicture)
{
    traytest::TrayHost host;
    TrayIconImpl *impl = icon();
    // Docking goes through the X server and takes a moment, so the host is asked to wait for one
    // icon before the pictures are compared.
    std::vector<traytest::DockedIcon> docked = host.waitIcons(1);
    ASSERT_EQ(docked.size(), 1u);
    EXPECT_GT(docked[0].width, 0);

    ASSERT_TRUE(impl->setState(Sync::ClientState::ICON_OK, "All files up to date"));
    guitest::settle();
    std::map<unsigned long, std::string> ok = host.snapshot();
    ASSERT_EQ(ok.size(), 1u);
    std::ifstream okFile(ok.begin()->second, std::ios::binary);
    // The extra parentheses around the first iterator are needed: without them C++ reads the line
    // as the declaration of a function. The whole file is read now, so the comparison doesn't
    // depend on what the next snapshot does with it.
    const std::string okBytes((std::istreambuf_iterator<char>(okFile)),
                              std::istreambuf_iterator<char>());

    ASSERT_TRUE(impl->setState(Sync::ClientState::ICON_ERROR, "Connection failed"));
    guitest::settle();
    std::map<unsigned long, std::string> error = host.snapshot();
    ASSERT_EQ(error.size(), 1u);
    std::ifstream errorFile(error.begin()->second, std::ios::binary);
    const std::string errorBytes((std::istreambuf_iterator<char>(errorFile)),
                                 std::istreambuf_iterator<char>());
    // A file that can't be opened reads as an empty string, which the lower bound rules out. Equal
    // sizes then make sure that the difference found below lies in the content and not in the
    // length.
    ASSERT_GT(okBytes.size(), 20u);
    EXPECT_EQ(okBytes.size(), errorBytes.size());
    EXPECT_NE(okBytes, errorBytes) << "the docked icon did not change with the state";

    // Removing the icon takes it out of the tray.
    EXPECT_TRUE(tray->removeIcon());
    // Polls because the window leaves the tray some time after the call. An empty list of icons
    // counts as removed, and so does an icon that is listed but no longer mapped.
    EXPECT_TRUE(guitest::waitUntil([&] {
        for (const traytest::DockedIcon &d : host.icons())
            if (d.mapped)
                return false;
        return true;
    }));
}

TEST_F(TrayIconTest, WithoutATrayTheIconIsRetriedUntilOneAppears)
{
    // The recorder must exist before icon(), because the first warning is logged while the icon is
    // being created. No TrayHost is started yet, so that first attempt has to fail.
    LogLines log("zosync:trayicon", Ostrel::TRACE);
    TrayIconImpl *impl = icon();
    EXPECT_TRUE(impl->retrying());
    EXPECT_EQ(log.count(Ostrel::WARN, "Failed to set icon 0 tooltip: \"Kivo Test 1.2.3.4 - Not "
                                      "Connected\" lasterror: no notification area"),
              1)
        << all(log);
    // The same failure for a new state is not logged again; the new state is what the retry
    // uses.
    EXPECT_FALSE(impl->setState(Sync::ClientState::ICON_SYNCING, "Syncing"));
    EXPECT_EQ(log.count(Ostrel::WARN, "Failed to set icon 2"), 0);

    traytest::TrayHost host;
    ASSERT_TRUE(
        guitest::waitUntil([&] { return !impl->retrying(); }, std::chrono::milliseconds(8000)))
        << all(log);
    // How many retries pass before the host is found depends on timing, so at least one is asked
    // for. The message that the failure is resolved marks a single change and must come exactly
    // once.
    EXPECT_GE(log.count(Ostrel::DEBUG, "Retry attempt to update trayicon"), 1);
    EXPECT_EQ(
        log.count(Ostrel::VERBOSE, "Previous failure to set icon has been resolved through retry"),
        1);
    // The retry used the last state and text.
    EXPECT_EQ(impl->iconState(), Sync::ClientState::ICON_SYNCING);
    EXPECT_EQ(utf8(impl->tooltip()), "Kivo Test 1.2.3.4 - Syncing");
    EXPECT_EQ(host.waitIcons(1).size(), 1u);
}

// A display without a notification area is said once, not at each retry; once a tray appeared
// and went, once again.
TEST_F(TrayIconTest, WithoutATrayTheFailureIsLoggedOnceUntilOneAppearedAndWent)
{
    LogLines log("zosync:trayicon", Ostrel::TRACE);
    const std::string noArea = "lasterror: no notification area on the display";
    const std::string retry = "Retry attempt to update trayicon";
    TrayIconImpl *impl = icon();
    ASSERT_TRUE(impl->retrying());
    // Two retries have to pass first. Checked any earlier, the single warning would prove nothing
    // about what the retries log.
    ASSERT_TRUE(guitest::waitUntil([&] { return log.count(Ostrel::DEBUG, retry) >= 2; },
                                   std::chrono::milliseconds(8000)))
        << all(log);
    EXPECT_EQ(log.count(Ostrel::WARN, noArea), 1) << all(log);

    std::unique_ptr<traytest::TrayHost> host(new traytest::TrayHost);
    ASSERT_TRUE(
        guitest::waitUntil([&] { return !impl->retrying(); }, std::chrono::milliseconds(8000)))
        << all(log);
    ASSERT_TRUE(host->stop());
    // The loss of the tray may be noticed late, and until then setState can still succeed. The
    // state is therefore set again and again until it reports false.
    host.reset();
    // The next state finds no notification area: said again, then not at the retries.
    ASSERT_TRUE(guitest::waitUntil(
        [&] { return !impl->setState(Sync::ClientState::ICON_OK, "All files up to date"); },
        std::chrono::milliseconds(8000)));
    // Retries from the first outage are already in the log, so the wait counts from here: with 3
    // logged so far it ends at 5.
    const int retries = log.count(Ostrel::DEBUG, retry);
    ASSERT_TRUE(guitest::waitUntil([&] { return log.count(Ostrel::DEBUG, retry) >= retries + 2; },
                                   std::chrono::milliseconds(8000)))
        << all(log);
    // One warning for each outage: the first from the start, the second after the host was
    // stopped.
    EXPECT_EQ(log.count(Ostrel::WARN, noArea), 2) << all(log);
}

TEST_F(TrayIconTest, IconComesBackWhenTheTrayRestarts)
{
    std::unique_ptr<traytest::TrayHost> first(new traytest::TrayHost);
    icon();
    ASSERT_EQ(first->waitIcons(1).size(), 1u);
    // The first host must be gone before the second starts, so that the icon found below can only
    // have docked in the new one. Nothing calls setState in between.
    EXPECT_TRUE(first->stop());
    first.reset();
    // A new tray (a panel restarted after a crash) gets the icon without a word from the client.
    traytest::TrayHost second;
    EXPECT_EQ(second.waitIcons(1).size(), 1u);
}

// ----- the popup menu -----------------------------------------------------------------------------

std::vector<MenuEntry> helpMenu(bool ctrl = false)
{
    // With Ctrl held the item keeps its text and changes its command, 32777 instead of 32776. The
    // id is thus the one sign of which log collection is offered.
    return {{kSubStart, "&Help", true},
            {32773, "&Online Documentation...", true},
            {32774, "&Support and Feedback...", true},
            {ctrl ? 32777 : 32776, "&Collect log files...", true},
            {kSubEnd, "", true}};
}

// Joins sections in order, so that an expected menu can be written in the groups a user sees and
// share helpMenu().
std::vector<MenuEntry> concat(std::vector<std::vector<MenuEntry>> parts)
{
    std::vector<MenuEntry> all;
    for (auto &p : parts)
        all.insert(all.end(), p.begin(), p.end());
    return all;
}

TEST_F(TrayIconTest, MenuOfARunningClient)
{
    traytest::TrayHost host;
    client.statusLines = {"All files up to date", "1.2 GB of 5 GB used"};
    client.recent = {{"report.txt", "/home/a/Kivo/report.txt"}, {"gone.txt", ""}};
    // Recent files take ids from 32783 upwards in list order, so report.txt is 32783 and gone.txt
    // 32784. An entry with an empty path is still shown but disabled, and "More..." with the lower
    // id 32782 comes last.
    const std::vector<MenuEntry> expected = concat({
        {{32768, "&Open Kivo Test folder", true}, {kSeparator, "", true}},
        {{kNoCommand, "All files up to date", false}, {kNoCommand, "1.2 GB of 5 GB used", false}},
        {{32780, "Pa&use", true}},
        {{kSubStart, "Recent &Activity", true},
         {32783, "report.txt", true},
         {32784, "gone.txt", false},
         {32782, "More...", true},
         {kSubEnd, "", true}},
        {{kSeparator, "", true}, {32772, "&Preferences...", true}, {kSeparator, "", true}},
        {{32770, "Access &Files Online...", true},
         {32771, "&Restore Files...", true},
         {kSeparator, "", true}},
        helpMenu(),
        {{32778, "&Exit", true}},
    });
    EXPECT_EQ(menu(), expected);
    EXPECT_EQ(icon()->recentCount(), 2u);
}

TEST_F(TrayIconTest, MenuWhileSettingUp)
{
    traytest::TrayHost host;
    client.settingUp = true;
    client.active = false;
    client.statusLines = {"Not Connected"};
    // The client does report a recent file here, so its absence from the menu and the count of 0
    // come from the setting-up state and not from an empty list.
    client.recent = {{"report.txt", "/home/a/Kivo/report.txt"}};
    const std::vector<MenuEntry> expected = concat({
        {{32781, "Set Up Sync...", true}, {kSeparator, "", true}},
        {{kNoCommand, "Not Connected", false}},
        {{kSeparator, "", true}, {32770, "Access &Files Online...", true}, {kSeparator, "", true}},
        helpMenu(),
        {{32778, "&Exit", true}},
    });
    EXPECT_EQ(menu(), expected);
    // No recent list is kept while setting up.
    EXPECT_EQ(icon()->recentCount(), 0u);
}

TEST_F(TrayIconTest, MenuItemsThatDependOnTheClientsSituation)
{
    traytest::TrayHost host;
    // Presence is checked with id and text together, absence with the id alone: an item that was
    // there under another text must not pass as missing.
    auto has = [](const std::vector<MenuEntry> &entries, int id, const std::string &text) {
        for (const MenuEntry &e : entries)
            if (e.id == id && e.text == text)
                return true;
        return false;
    };
    auto hasId = [](const std::vector<MenuEntry> &entries, int id) {
        for (const MenuEntry &e : entries)
            if (e.id == id)
                return true;
        return false;
    };

    // Pause and resume share command 32780, and the label follows the client: "Res&ume" when
    // paused, "Pa&use" when active. With neither the item is left out.
    client.paused = true;
    client.active = false;
    EXPECT_TRUE(has(menu(), 32780, "Res&ume"));
    client.paused = false;
    EXPECT_FALSE(hasId(menu(), 32780)) << "neither active nor paused: no pause item";

    // The update item needs three things at once: a version on offer, no upgrade already pending
    // and an active client. Each of the last two is taken away in turn while the version stays
    // set.
    client.active = true;
    client.upgradeVersion = "2.0.0.1";
    EXPECT_TRUE(has(menu(), 32883, "Update Kivo Test"));
    client.upgradePending = true;
    EXPECT_FALSE(hasId(menu(), 32883));
    client.upgradePending = false;
    client.active = false;
    EXPECT_FALSE(hasId(menu(), 32883)) << "an inactive client offers no update";
    client.active = true;

    EXPECT_FALSE(hasId(menu(), 32775));
    {
        // The override lasts until the end of the block, and menu() reads the setting anew at each
        // build. The check before the block shows that the console item is absent without it.
        Ostrel::ScopedConfigVarOverride console("zosync.console", "1");
        std::vector<MenuEntry> entries = menu();
        ASSERT_GE(entries.size(), 2u);
        EXPECT_EQ(entries[1], (MenuEntry{32775, "&Console", true}));
    }

    EXPECT_FALSE(hasId(menu(), 32779));
    {
        Ostrel::ScopedConfigVarOverride scan("zosync.remotescaninterval", "0");
        std::vector<MenuEntry> entries = menu();
        auto pause = std::find_if(entries.begin(), entries.end(),
                                  [](const MenuEntry &e) { return e.id == 32780; });
        ASSERT_NE(pause, entries.end());
        // Guards the access to pause[1] below, which would read past the end if the pause item
        // were the last entry.
        ASSERT_NE(pause + 1, entries.end());
        EXPECT_EQ(pause[1], (MenuEntry{32779, "Check for remote changes", true}));
    }
}

TEST_F(TrayIconTest, EmptyRecentListAndBlankHelpPages)
{
    traytest::TrayHost host;
    client.recent.clear();
    // A help page set to about:blank loses its menu item, which leaves the log collection as the
    // one entry under Help.
    Ostrel::ScopedConfigVarOverride doc("zosync.url.onlinedoc", "about:blank");
    Ostrel::ScopedConfigVarOverride feedback("zosync.url.feedback", "about:blank");
    const std::vector<MenuEntry> entries = menu();
    const std::vector<MenuEntry> recent{{kSubStart, "Recent &Activity", true},
                                    {kNoCommand, "No Recent Activity", false},
                                    {kSubEnd, "", true}};
    // std::search looks for the entries as one unbroken run, so this also proves that nothing else
    // stands inside the submenu.
    EXPECT_NE(std::search(entries.begin(), entries.end(), recent.begin(), recent.end()),
              entries.end());
    const std::vector<MenuEntry> help{
        {kSubStart, "&Help", true}, {32776, "&Collect log files...", true}, {kSubEnd, "", true}};
    EXPECT_NE(std::search(entries.begin(), entries.end(), help.begin(), help.end()), entries.end());
    for (const MenuEntry &e : entries)
        EXPECT_NE(e.id, 32782) << "no More... without recent files";
}

TEST_F(TrayIconTest, CtrlHeldOffersTheConsoleAndTheFullLogCollection)
{
    traytest::TrayHost host;
    icon();
    ASSERT_EQ(traytest::run({"xdotool", "keydown", "Control_L"}), 0);
    const std::vector<MenuEntry> entries = menu();
    // The key is released before any check. It is held down on the display itself, so an ASSERT
    // that left the test early would leave Ctrl pressed for the tests that follow.
    traytest::run({"xdotool", "keyup", "Control_L"});
    ASSERT_GE(entries.size(), 2u);
    EXPECT_EQ(entries[1], (MenuEntry{32775, "&Console", true}));
    const std::vector<MenuEntry> help = helpMenu(true);
    EXPECT_NE(std::search(entries.begin(), entries.end(), help.begin(), help.end()), entries.end());
}

// ----- menu commands --------------------------------------------------------------------------------

TEST_F(TrayIconTest, MenuCommandsReachTheClient)
{
    traytest::TrayHost host;
    client.recent = {{"report.txt", "/home/a/Kivo/report.txt"}, {"gone.txt", ""}};
    LogLines log("zosync:trayicon", Ostrel::TRACE);

    // Each step builds the menu again because a command clears the recent list. Without a new
    // build the next recent id would have no file behind it.
    menu();
    command(32780);
    ASSERT_EQ(client.commands.size(), 1u);
    EXPECT_EQ(client.commands[0], std::make_pair(32780, std::string()));
    EXPECT_EQ(log.count(Ostrel::TRACE, "Performing Menu action 32780"), 1);
    EXPECT_EQ(icon()->recentCount(), 0u) << "a command forgets the recent list";

    // A recent file becomes command 32783 with its path.
    menu();
    command(32783);
    ASSERT_EQ(client.commands.size(), 2u);
    EXPECT_EQ(client.commands[1], std::make_pair(32783, std::string("/home/a/Kivo/report.txt")));

    // A file that no longer exists does nothing.
    menu();
    // 32784 is the second entry, whose path is empty. The count stays at 2, so the client isn't
    // called at all.
    command(32784);
    EXPECT_EQ(client.commands.size(), 2u);

    // A stale recent id after another command: out of range, nothing run.
    menu();
    command(32772);
    command(32783);
    // The three are 32780, 32783 and 32772. The stale 32783 asks for index 0 in a list of 0
    // entries, which is the "0 / 0" of the warning.
    EXPECT_EQ(client.commands.size(), 3u);
    EXPECT_EQ(log.count(Ostrel::WARN, "Recent file index out of range: 0 / 0"), 1) << all(log);

    // A command the client refuses, and one that throws: logged, nothing escapes.
    client.commandResult = false;
    command(32770);
    EXPECT_EQ(log.count(Ostrel::WARN, "Failed to execute menu 32770"), 1);
    client.throwOnCommand = true;
    command(32778);
    // The exception must end in the log: if it left the handler, it would come out of ProcessEvent
    // and fail the test.
    EXPECT_EQ(log.count(Ostrel::ERROR, "Exception performing Menu Operation 32778 - "), 1);
    EXPECT_EQ(client.commands.back().first, 32778);
}

TEST_F(TrayIconTest, ClickOnTheDockedIconOpensTheFolder)
{
    traytest::TrayHost host;
    icon();
    std::vector<traytest::DockedIcon> docked = host.waitIcons(1);
    ASSERT_EQ(docked.size(), 1u);
    guitest::settle();
    // The middle of the icon in screen coordinates: an icon at 10 with a width of 24 is clicked at
    // 22.
    const std::string x = std::to_string(docked[0].x + docked[0].width / 2);
    const std::string y = std::to_string(docked[0].y + docked[0].height / 2);
    ASSERT_EQ(traytest::run({"xdotool", "mousemove", x, y, "click", "1"}), 0);
    EXPECT_TRUE(guitest::waitUntil([&] { return client.folderOpened > 0; }));
    // The wait ends at the first call, and the exact count then catches a click that was handled
    // twice by that time.
    EXPECT_EQ(client.folderOpened, 1);
}

TEST_F(TrayIconTest, ItemChosenInTheRealMenuReachesTheClientWithItsCommandId)
{
    traytest::TrayHost host;
    icon();
    std::vector<traytest::DockedIcon> docked = host.waitIcons(1);
    ASSERT_EQ(docked.size(), 1u);
    guitest::settle();
    // The toolkit runs the open menu in a loop of its own: the key that chooses "Pa&use" is
    // typed once the menu says it is open.
    int opened = 0;
    // The handler has to be bound before the click, since the menu's own loop holds up the code
    // after it. The event can come more than once, so the counter makes sure the key is typed just
    // for the first.
    icon()->Bind(wxEVT_MENU_OPEN, [&](wxMenuEvent &event) {
        if (opened++ == 0)
            traytest::run({"xdotool", "key", "u"});
        // Skip passes the event on, so that other handlers still see it.
        event.Skip();
    });
    const std::string x = std::to_string(docked[0].x + docked[0].width / 2);
    const std::string y = std::to_string(docked[0].y + docked[0].height / 2);
    ASSERT_EQ(traytest::run({"xdotool", "mousemove", x, y, "click", "3"}), 0);
    ASSERT_TRUE(guitest::waitUntil([&] { return !client.commands.empty(); },
                                   std::chrono::milliseconds(10000)));
    EXPECT_GE(opened, 1);
    // The real item carries a toolkit id; finding PAUSE_RESUME here shows that it was turned back
    // into the client's command on the way.
    EXPECT_EQ(client.commands[0], std::make_pair(int(TrayMenu::PAUSE_RESUME), std::string()));
}

// ----- balloons -------------------------------------------------------------------------------------

class TrayBalloonTest : public TrayIconTest
{
protected:
    // As a fixture member the host exists before the test body creates the icon, and it is
    // destroyed after TearDown. The icon is thus removed while its tray is still running.
    traytest::TrayHost host;
};

TEST_F(TrayBalloonTest, BalloonsAreDesktopNotifications)
{
    // Must be on the bus before the first balloon, because showBalloon reports false when no
    // service answers.
    traytest::FakeNotifications service;
    LogLines log("zosync:trayicon", Ostrel::TRACE);

    // Unforced, default title: the application's name, marked transient, 5 s.
    icon();
    EXPECT_TRUE(tray->showBalloon(TrayBalloon::PLAIN, "Syncing...", wxString(), false));
    std::vector<traytest::Notified> calls = service.waitCalls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].summary, "Kivo Test");
    EXPECT_EQ(calls[0].body, "Syncing...");
    EXPECT_EQ(calls[0].expireTimeout, 5000);
    EXPECT_EQ(calls[0].hints["transient"], "true");
    EXPECT_EQ(log.count(Ostrel::TRACE, "Showing balloon: \"Syncing..."), 1);

    // Forced, long texts cut: 300 -> 255 characters, a title of 80 -> 63. It replaces the
    // first balloon rather than adding a second.
    const wxString longMessage = wxString('m', 299) + "Z";
    // The "Z" at the end shows where the cut falls: 299 letters and a Z make 300, and the first
    // 255 are all "m". The title works the same way with 79 and a Z, cut to 63.
    const wxString longTitle = wxString('h', 79) + "Z";
    EXPECT_TRUE(tray->showBalloon(TrayBalloon::PLAIN, longMessage, longTitle, true));
    calls = service.waitCalls(2);
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[1].body, std::string(255, 'm'));
    EXPECT_EQ(calls[1].summary, std::string(63, 'h'));
    EXPECT_EQ(calls[1].hints.count("transient"), 0u);
    EXPECT_EQ(calls[1].replacesId, calls[0].id);
    EXPECT_EQ(calls[1].id, calls[0].id);

    // Text with markup characters shows as itself on a server that renders markup.
    EXPECT_TRUE(tray->showBalloon(TrayBalloon::PLAIN, "a & b <i>c</i>", "T", false));
    calls = service.waitCalls(3);
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].body, "a &amp; b &lt;i&gt;c&lt;/i&gt;");
}

TEST_F(TrayBalloonTest, PlainTextServerGetsTheTextUnchanged)
{
    // The argument lists what the server says it can do. It lacks "body-markup", so escaping would
    // show the user a literal "&amp;".
    traytest::FakeNotifications service("actions,body");
    icon();
    EXPECT_TRUE(tray->showBalloon(TrayBalloon::PLAIN, "a & b <i>c</i>", "T", false));
    std::vector<traytest::Notified> calls = service.waitCalls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].body, "a & b <i>c</i>");
}

TEST_F(TrayBalloonTest, ClickOnAFileNotificationShowsTheFileInItsFolder)
{
    traytest::FakeNotifications service;
    icon();
    ITrayIcon::Notification n;
    n.path = "/home/a/Kivo/report 1.txt";
    n.message = "report 1.txt was uploaded";
    EXPECT_TRUE(tray->showNotification(n, false));
    std::vector<traytest::Notified> calls = service.waitCalls(1);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].summary, "Kivo Test");
    // Actions travel as pairs of key and label, so two strings are one action. The key "default"
    // is the one a server sends back for a click on the notification itself.
    ASSERT_EQ(calls[0].actions.size(), 2u);
    EXPECT_EQ(calls[0].actions[0], "default");
    EXPECT_EQ(tray->impl()->balloonKind(), TrayBalloon::FILE);

    ASSERT_TRUE(service.invoke(calls[0].id));
    ASSERT_TRUE(guitest::waitUntil([&] { return !launched.empty(); }));
    const std::vector<std::string> &argv = launched[0];
    ASSERT_FALSE(argv.empty());
    EXPECT_EQ(argv[0], "dbus-send");
    // The path is passed as a file URI, so the space in "report 1.txt" has to arrive as %20.
    EXPECT_NE(
        std::find(argv.begin(), argv.end(), "array:string:file:///home/a/Kivo/report%201.txt"),
        argv.end());
    EXPECT_TRUE(client.commands.empty());
}

TEST_F(TrayBalloonTest, AnErrorNotificationStaysInTheListWhenTheNextOneComes)
{
    traytest::FakeNotifications service;
    icon();
    ITrayIcon::Notification failed;
    // In the source "\\" is one backslash, a legal character in a Linux file name. It becomes %5C
    // in the URI checked at the end.
    failed.path = "/home/a/Kivo/a\\b.txt";
    failed.message = "Cannot sync a\\b.txt";
    failed.error = true;
    ITrayIcon::Notification uploaded;
    uploaded.path = "/home/a/Kivo/c.txt";
    uploaded.message = "c.txt uploaded.";
    EXPECT_TRUE(tray->showBalloon(TrayBalloon::PLAIN, "Syncing...", wxString(), false));
    EXPECT_TRUE(tray->showNotification(failed, false));
    EXPECT_TRUE(tray->showNotification(uploaded, false));
    EXPECT_TRUE(tray->showNotification(failed, false));
    const std::vector<traytest::Notified> calls = service.waitCalls(4);
    ASSERT_EQ(calls.size(), 4u);
    // The failures: each a notification of its own, not transient, with the click action.
    for (size_t i : {1u, 3u}) {
        SCOPED_TRACE(i);
        EXPECT_EQ(calls[i].body, "Cannot sync a\\b.txt");
        EXPECT_EQ(calls[i].hints.count("transient"), 0u);
        EXPECT_EQ(calls[i].replacesId, 0u);
        EXPECT_NE(calls[i].id, calls[0].id);
        ASSERT_EQ(calls[i].actions.size(), 2u);
        EXPECT_EQ(calls[i].actions[0], "default");
    }
    EXPECT_NE(calls[1].id, calls[3].id);
    // The next plain one replaces the last plain one, not the failure.
    EXPECT_EQ(calls[2].hints.at("transient"), "true");
    EXPECT_EQ(calls[2].replacesId, calls[0].id);
    // The failure shown last did not overwrite this: the icon's own balloon data still belongs to
    // the last plain notification. A failure's file must therefore be kept apart, by notification,
    // as the click below shows.
    EXPECT_EQ(tray->impl()->balloonData(), "/home/a/Kivo/c.txt");

    // A click on the older failure shows its own file.
    ASSERT_TRUE(service.invoke(calls[1].id));
    ASSERT_TRUE(guitest::waitUntil([&] { return !launched.empty(); }));
    const std::vector<std::string> &argv = launched[0];
    EXPECT_NE(std::find(argv.begin(), argv.end(), "array:string:file:///home/a/Kivo/a%5Cb.txt"),
              argv.end())
        << ::testing::PrintToString(argv);
}

TEST_F(TrayBalloonTest, ClickOnOtherBalloonKinds)
{
    traytest::FakeNotifications service;
    icon();
    struct Case
    {
        int kind;
        bool pending;
        int expectedCommand;  // 0: none
    } cases[] = {{TrayBalloon::UPDATE, false, 32883},
                 {TrayBalloon::UPDATE, true, 0},
                 {TrayBalloon::PLAIN, false, 0}};
    // The service keeps the calls of all cases, so the number to wait for grows by one for each:
    // 1, 2, 3. The newest call is the one to click.
    size_t shown = 0;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kind);
        client.commands.clear();
        client.upgradePending = c.pending;
        ASSERT_TRUE(tray->showBalloon(c.kind, "An update is ready", "Update", true));
        std::vector<traytest::Notified> calls = service.waitCalls(++shown);
        ASSERT_EQ(calls.size(), shown);
        ASSERT_TRUE(service.invoke(calls.back().id));
        // The click arrives over the bus: give it the time to, then look.
        guitest::waitUntil([&] { return !client.commands.empty(); },
                           std::chrono::milliseconds(c.expectedCommand ? 5000 : 1000));
        // The result of the wait is left unchecked, since a timeout is the right outcome when no
        // command is expected. Those cases use up their whole second, which is why they get a
        // shorter limit than the five for a command.
        if (c.expectedCommand) {
            ASSERT_EQ(client.commands.size(), 1u);
            EXPECT_EQ(client.commands[0], std::make_pair(c.expectedCommand, std::string()));
        } else {
            EXPECT_TRUE(client.commands.empty());
        }
        EXPECT_TRUE(launched.empty());
    }
}

TEST_F(TrayBalloonTest, NotificationsCarryTheProgramsIcon)
{
    // The pixels of the program's icon at 48 x 48 as the notification's picture (RGBA rows).
    const wxImage image = loadResourceIconImage(1, 48, 48);
    ASSERT_TRUE(image.IsOk());
    ASSERT_EQ(48, image.GetWidth());
    ASSERT_TRUE(image.HasAlpha());
    std::string rgba;
    for (int y = 0; y < 48; ++y)
        for (int x = 0; x < 48; ++x) {
            // Colour and alpha are stored apart in wxImage, while the notification wants them
            // interleaved, row by row from the top.
            rgba += char(image.GetRed(x, y));
            rgba += char(image.GetGreen(x, y));
            rgba += char(image.GetBlue(x, y));
            rgba += char(image.GetAlpha(x, y));
        }
    // The fields are width, height, bytes per row, alpha present, bits per sample, channels and
    // data. A row is 48 * 4 = 192 bytes and the picture 192 * 48 = 9216. The pixels are compared
    // by their MD5 sum.
    const nlohmann::json expected = nlohmann::json::parse(
        "[48, 48, 192, true, 8, 4, {\"bytes\": 9216, \"md5\": \"" + apptest::md5Hex(rgba) + "\"}]");

    traytest::FakeNotifications service;
    icon();
    // Plain balloons, file notifications and the replacing one alike.
    ITrayIcon::Notification file;
    file.message = "Uploaded report.txt";
    file.path = "/home/ann/Sync/report.txt";
    EXPECT_TRUE(tray->showBalloon(TrayBalloon::PLAIN, "Syncing...", wxString(), false));
    EXPECT_TRUE(tray->showNotification(file, true));
    const std::vector<traytest::Notified> calls = service.waitCalls(2);
    ASSERT_EQ(calls.size(), 2u);
    for (const traytest::Notified &call : calls) {
        SCOPED_TRACE(call.body);
        EXPECT_EQ("kivosync", call.appIcon);
        ASSERT_EQ(1u, call.hints.count("image-data"));
        // Both sides are parsed, so differences in spacing between the two texts don't matter.
        EXPECT_EQ(expected, nlohmann::json::parse(call.hints.at("image-data")));
    }
}

TEST_F(TrayBalloonTest, FailedBalloonsAreReportedFalse)
{
    LogLines log("zosync:trayicon", Ostrel::TRACE);
    icon();
    // No notification service on the bus.
    EXPECT_FALSE(tray->showBalloon(TrayBalloon::PLAIN, "nobody listens", wxString(), true));
    EXPECT_EQ(log.count(Ostrel::ERROR, "Failed to show message \"nobody listens\" error: "), 1)
        << all(log);

    // A removed icon shows no balloons.
    traytest::FakeNotifications service;
    // A service is running now, so the failure that follows can come only from the removed icon.
    tray->removeIcon();
    EXPECT_FALSE(tray->showBalloon(TrayBalloon::PLAIN, "after exit", wxString(), true));
    EXPECT_EQ(log.count(Ostrel::ERROR, "Failed to show message \"after exit\" error: the tray "
                                       "icon is not shown"),
              1);
    // The balloon was refused before anything was sent: the service got no call at all.
    EXPECT_TRUE(service.calls().empty());
}

}  // namespace
