// The login wizard driven by events: its pages and what the configuration shows on them, the
// sign-in steps and their registry values, rejected sign-ins, leaving and finishing, the key
// decision after sign-in and the personal key file; then, against the stand-in, a real engine
// signed in (and refused) through the wizard, started from its folder page, syncing a file.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <map>

#include <wx/filedlg.h>
#include <wx/textctrl.h>

#include "app/core/fake_engine.h"
#include "app/core/key_choice.h"
#include "app/core/os_utils.h"
#include "app/core/preferences.h"
#include "app/gui/BitmapControls.h"
#include "app/gui/ILoginWizardClient.h"
#include "app/gui/LoginWizard.h"
#include "app/gui/PvxControls.h"
#include "app/gui/SyncFolder.h"
#include "app/gui/UiResources.h"
#include "client_env_util.h"
#include "gui_test_util.h"
#include "kelvane/key_manager.h"
#include "ostrel/config.h"
#include "ostrel/string.h"
#include "peers/command.h"
#include "signin_util.h"
#include "sync/core/engine_fixture.h"
#include "sync/db/configstore.h"
#include "app/core/memory_config_store.h"
#include "sync/services/encryption_policy.h"

namespace {

using namespace KeyChoices;
using signintest::click;
using signintest::choose;
using signintest::PromptScript;
using Sync::Notification;

using guitest::utf8;

typedef apptest::MemoryConfigStore MemoryStore;

// An engine that reports the account's encryption as the test sets it and records the keys it
// is handed.
class KeyEngine : public apptest::FakeEngine
{
public:
    // A test changes this and hash before completeSignIn, which reads the account's state through
    // the two getters below.
    std::int32_t encryption = kAccountNotSet;
    std::string hash;
    // In the order they were handed over. An empty string is recorded too: it is what the engine
    // gets when the account uses the default key.
    std::vector<std::string> keys;
    std::int32_t getEncryptionType() override { return encryption; }
    std::string getEncryptionKeyHash() override { return hash; }
    void setPrivateKey(const std::string &key) override { keys.push_back(key); }
    std::string getMachineName() override { return "desk-01"; }
};

// The main client as the wizard sees it. The engine is a fake unless makeEngine builds a real one.
class FakeClient : public ILoginWizardClient, public wxEvtHandler
{
public:
    // The client is its own event sink, so the wizard's closing event arrives here. Its number is
    // 1 when the wizard was finished and 0 when it was left before the end.
    FakeClient()
    {
        Bind(LoginWizardClosedEvent, [this](wxCommandEvent &e) { closedEvents.push_back(e.GetInt()); });
    }
    // Notes the call, then builds an engine if a test gave a way to do so. Without makeEngine the
    // engine put in by the fixture stays in use.
    void initializeSyncEngine(bool fromWizard) override
    {
        initCalls.push_back(fromWizard);
        if (makeEngine)
            engine = makeEngine();
    }
    // Records whether the folder is to be created. The real start is left to startEngine, which
    // may be empty.
    void startSyncEngine(bool createFolder) override
    {
        startCalls.push_back(createFolder);
        if (startEngine)
            startEngine();
    }
    Sync::ISyncEngine::ptr syncEngine() override { return engine; }
    boost::shared_ptr<Sync::ConfigStore> configStore() override { return store; }
    // Handed out by reference, so the wizard and the fixture's startEngine work on the same folder
    // object.
    SyncFolder &syncFolder() override { return folder; }
    // Only counts. The program and the wizard go on, which lets a test look at the wizard after a
    // confirmed Cancel.
    void quit() override { ++quits; }
    bool isUpgradePending() override { return upgradePending; }
    wxEvtHandler *eventSink() override { return this; }

    Sync::ISyncEngine::ptr engine;
    boost::shared_ptr<Sync::ConfigStore> store;
    SyncFolder folder;
    // Empty in the tests with the fake engine; WizardEngineTest sets this and startEngine in its
    // SetUp.
    std::function<Sync::ISyncEngine::ptr()> makeEngine;
    std::function<void()> startEngine;
    std::vector<bool> initCalls;
    std::vector<bool> startCalls;
    std::vector<int> closedEvents;
    int quits = 0;
    bool upgradePending = false;
};

// Runs the wizard against fakes: settings go to a test environment, the policy to a store in
// memory, and the engine is a KeyEngine. A test prepares these, calls open, and then either clicks
// through the pages or calls completeSignIn directly, as the client would after the engine's
// answer. The pointer wizard must be null whenever the window is gone, because open and TearDown
// destroy whatever it points to.
class WizardTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        guitest::ensureApp();
        auto memory = boost::make_shared<MemoryStore>();
        // A plain pointer to the store that client.store owns, so that tests can write policy
        // values directly. It is valid as long as client.store is not replaced.
        policy = memory.get();
        client.store = memory;
        fake = boost::make_shared<KeyEngine>();
        client.engine = fake;
        // The configuration is not part of the fixture and keeps its values between tests, so each
        // test starts by setting the ones that others change.
        setConfig("zosync.url.forgot", "https://account.example/forgot");
        setConfig("zosync.url.needaccount", "https://account.example/signup");
        setConfig("suppress.alternative.login", "off");
    }
    void TearDown() override
    {
        // A wizard that closed itself is already destroyed; the tests set the pointer to null in
        // that case so that it is not destroyed twice.
        if (wizard)
            wizard->Destroy();
        guitest::settle();
    }
    static void setConfig(const std::string &name, const std::string &value)
    {
        Ostrel::Config::lookup(name)->fromString(value);
    }
    LoginWizard *open(int mode = LoginWizard::MODE_WELCOME)
    {
        // The old wizard is destroyed and the event loop run before the new one is made, so two
        // wizards never share the client. Settings and policy have to be in place before this call
        // if the first page is to show them.
        if (wizard)
            wizard->Destroy();
        guitest::settle();
        wizard = new LoginWizard(mode, &client);
        wizard->Show();
        guitest::settle();
        return wizard;
    }
    // Finds fields on hidden pages as well, such as the password while page 3 shows. The cast is
    // unchecked, so the id has to belong to a text field of the open wizard.
    wxTextCtrl *field(int id) { return static_cast<wxTextCtrl *>(wizard->FindWindow(id)); }
    wxWindow *shown(int id)
    {
        wxWindow *w = wizard->FindWindow(id);
        // IsShownOnScreen asks the parents too: a control on a page that is not showing gives
        // null, even if it is not hidden itself.
        return w && w->IsShownOnScreen() ? w : nullptr;
    }
    std::string storedKey()
    {
        // Opened anew for each call, so the answer is what the wizard has stored and not a value
        // kept by an older object.
        Preferences app;
        app.open();
        return app.getPrivateKey();
    }
    void storeKey(const std::string &key)
    {
        Preferences app;
        app.open();
        app.setPrivateKey(key);
    }
    // Closes the wizard as the close box would; the wizard is gone afterwards unless vetoed.
    bool closeWizard()
    {
        // Without force the wizard may veto, and the result is false then.
        const bool closed = wizard->Close(false);
        guitest::settle();
        // The closing event, not the return value, decides that the wizard is gone. Events from an
        // earlier wizard therefore have to be cleared before the next one is closed, or a vetoed
        // close would lose a live window.
        if (!client.closedEvents.empty())
            wizard = nullptr;
        return closed;
    }

    // Declared before client, so it is set up before the client's folder object is made and taken
    // down after it.
    guitest::ClientEnvironment env;
    FakeClient client;
    MemoryStore *policy = nullptr;
    boost::shared_ptr<KeyEngine> fake;
    LoginWizard *wizard = nullptr;
};

TEST_F(WizardTest, StartModesAndTheFirstPage)
{
    struct Case
    {
        int mode;
        unsigned title;
    } cases[] = {{1, 198}, {2, 258}, {3, 260}};
    // Stored before the wizard is made, because the account field is filled from it. The password
    // field stays empty.
    env.setUserProtected(u"Username", u"ada@example.com");
    for (const Case &c : cases) {
        open(c.mode);
        EXPECT_EQ(1, wizard->currentPage());
        EXPECT_FALSE(wizard->networkCredentialMode());
        EXPECT_EQ(uiFormat(196, {uiAppName()}), wizard->GetTitle());
        EXPECT_EQ(wxSize(685, 570), wizard->GetSize());
        EXPECT_EQ("ada@example.com", field(LoginWizard::ID_ACCOUNT)->GetValue());
        EXPECT_EQ("", field(LoginWizard::ID_PASSWORD)->GetValue());
        // Laid out by the page's sizer: the password below the account, both inside the page.
        const wxRect account = field(LoginWizard::ID_ACCOUNT)->GetRect();
        const wxRect password = field(LoginWizard::ID_PASSWORD)->GetRect();
        EXPECT_GT(password.GetTop(), account.GetBottom());
        EXPECT_GT(account.GetTop(), 30);
        EXPECT_TRUE(wxRect(wizard->page(1)->GetSize()).Contains(password)) << password.x << ","
                                                                            << password.y;
        bool titleFound = false;
        // The title sits two levels below the page, inside one of its children, so the search goes
        // through the grandchildren.
        for (wxWindow *child : wizard->page(1)->GetChildren())
            for (wxWindow *inner : child->GetChildren())
                titleFound |= inner->GetLabel() == uiText(c.title);
        EXPECT_TRUE(titleFound) << c.mode;
        // Cancel and Sync Now belong to later pages and must not show on the first one.
        EXPECT_FALSE(wizard->FindWindow(LoginWizard::ID_CANCEL)->IsShown());
        EXPECT_FALSE(wizard->FindWindow(LoginWizard::ID_SYNC_NOW)->IsShown());
        if (c.mode == 1) {
            EXPECT_FALSE(signintest::screenshot("wizard_page1_signin").empty());
        }
    }
}

TEST_F(WizardTest, ConfigurationDecidesTheLinks)
{
    struct Case
    {
        const char *suppress, *forgot, *signUp;
        bool alternate, forgotLink, signUpButton;
    } cases[] = {
        {"off", "https://f", "https://s", true, true, true},
        {"OFF", "https://f", "https://s", false, true, true},
        {"", "about:blank", "https://s", false, false, true},
        {"on", "https://f", "about:blank", false, true, false},
    };
    // The second row shows that the value is compared with its case: "OFF" hides the alternate
    // login just as "on" does. The address "about:blank" hides the link or button that would open
    // it, each on its own.
    for (const Case &c : cases) {
        setConfig("suppress.alternative.login", c.suppress);
        setConfig("zosync.url.forgot", c.forgot);
        setConfig("zosync.url.needaccount", c.signUp);
        open();
        EXPECT_EQ(c.alternate, shown(LoginWizard::ID_ALTERNATE_LOGIN) != nullptr) << c.suppress;
        EXPECT_EQ(c.forgotLink, shown(LoginWizard::ID_FORGOT) != nullptr) << c.forgot;
        EXPECT_EQ(c.signUpButton, shown(LoginWizard::ID_SIGN_UP) != nullptr) << c.signUp;
    }
}

TEST_F(WizardTest, NetworkCredentialPage)
{
    env.setUserString(u"Subdomain", u"acme");
    env.setUserProtected(u"Username", u"ada@example.com");
    open();
    // A stored subdomain decides the first page, even when a user name is stored as well.
    EXPECT_EQ(2, wizard->currentPage());
    EXPECT_TRUE(wizard->networkCredentialMode());
    EXPECT_EQ("acme", field(LoginWizard::ID_SUBDOMAIN)->GetValue());
    EXPECT_FALSE(signintest::screenshot("wizard_page2_subdomain").empty());
    click(wizard, LoginWizard::ID_STANDARD_LOGIN);
    EXPECT_EQ(1, wizard->currentPage());
    EXPECT_FALSE(wizard->networkCredentialMode());
    EXPECT_EQ("ada@example.com", field(LoginWizard::ID_ACCOUNT)->GetValue());
    click(wizard, LoginWizard::ID_ALTERNATE_LOGIN);
    EXPECT_EQ(2, wizard->currentPage());
    // A rejected sign-in goes back to the page of the mode.
    PromptScript script;
    // PromptScript answers the wizard's questions from a queue, in the order in which the replies
    // were added, and records what was asked. Without it a message box would wait for a person.
    script.reply(wxOK);
    wizard->showLoginError("fedid_not_enabled");
    EXPECT_EQ(2, wizard->currentPage());
    EXPECT_EQ(uiText(21189), script.messages().at(0));
}

TEST_F(WizardTest, LinksOpenTheirPagesAndTheFolderCanBeChosen)
{
    std::vector<std::vector<std::string>> launched;
    OSUtils::setLauncher([&](const std::vector<std::string> &argv) {
        launched.push_back(argv);
        return true;
    });
    setConfig("zosync.url.forgot", "https://account.example/forgot?p=%1%");
    open();
    click(wizard, LoginWizard::ID_FORGOT);
    click(wizard, LoginWizard::ID_SIGN_UP);
    // The launcher refers to the local vector, so it is replaced by an empty one before the test
    // can end.
    OSUtils::setLauncher(OSUtils::Launcher());
    ASSERT_EQ(2u, launched.size());
    // The %1% of the configured address is filled in before the launch and comes out empty here,
    // where no account was typed.
    EXPECT_EQ("https://account.example/forgot?p=", launched[0].back());
    EXPECT_EQ("https://account.example/signup", launched[1].back());

    // With the default key as the one allowed source there is nothing to ask, and completeSignIn
    // goes straight to the folder page.
    policy->values["userinfo.allowed_encryption_key_sources"] = "DEFAULT";
    wizard->completeSignIn();
    auto *folderField = static_cast<wxTextCtrl *>(wizard->FindWindow("folderField"));
    const wxString before = folderField->GetValue();
    PromptScript script;
    // The first answer is a folder; the empty one stands for a chooser that was cancelled, which
    // must leave the field as it is.
    script.choose("/srv/elsewhere").choose(wxString());
    click(wizard, LoginWizard::ID_CHANGE_LOCATION);
    EXPECT_EQ("/srv/elsewhere", folderField->GetValue());
    EXPECT_EQ(PromptRequest::ChooseFolder, script.asked()[0].kind);
    EXPECT_EQ(before, script.asked()[0].path);  // the chooser starts at the current folder
    click(wizard, LoginWizard::ID_CHANGE_LOCATION);
    EXPECT_EQ("/srv/elsewhere", folderField->GetValue());
}

// A folder path wider than its field shows its end, which names the folder, and the whole path
// as the field's tooltip: the path the folder page starts with, one chosen with Change Location,
// and one typed in.
TEST_F(WizardTest, ALongFolderPathShowsItsEndAndTellsTheWholePath)
{
    policy->values["userinfo.allowed_encryption_key_sources"] = "DEFAULT";
    const std::string deep = env.base() + "/a folder with a rather long name/and another one below "
                                          "it/and one more level/";
    // Set on the client before the wizard opens, so that the folder page starts with the long
    // path.
    client.folder.setPath(wxString::FromUTF8(deep + "Where the files are kept"));
    open();
    wizard->completeSignIn();
    ASSERT_EQ(4, wizard->currentPage());
    auto *field = static_cast<wxTextCtrl *>(wizard->FindWindow("folderField"));
    ASSERT_NE(nullptr, field);
    // The character of the field's text drawn at x pixels from the field's left edge (-1 when
    // the toolkit cannot tell).
    const auto shownAt = [&](int x) {
        // Layout and scrolling may still be pending after the text changed, so they are let
        // through before the field is asked what it shows.
        guitest::settle();
        long position = -1;
        const wxTextCtrlHitTestResult r =
            field->HitTest(wxPoint(x, field->GetClientSize().GetHeight() / 2), &position);
        return r == wxTE_HT_UNKNOWN ? -1L : position;
    };
    const auto expectEndShown = [&](const std::string &path) {
        SCOPED_TRACE(path);
        // The value stays complete; the field is scrolled, and the path is not shortened with
        // dots.
        EXPECT_EQ(wxString::FromUTF8(path), field->GetValue());
        EXPECT_EQ(wxString::FromUTF8(path), field->GetToolTipText());
        const int width = field->GetClientSize().GetWidth();
        // Measured four pixels inside each edge, away from the border. For a path of 150
        // characters the right end has to show character 148 or later, and the left end something
        // after the tenth.
        const long left = shownAt(4), right = shownAt(width - 4);
        const long last = field->GetLastPosition();
        // The start is scrolled out of the field on the left; the last characters are in it.
        EXPECT_GT(left, 10) << "right " << right << " of " << last;
        EXPECT_GE(right, last - 2) << "left " << left;
    };
    expectEndShown(deep + "Where the files are kept");
    EXPECT_FALSE(signintest::screenshot("wizard_page4_long_folder").empty());

    PromptScript script;
    script.choose(wxString::FromUTF8(deep + "Chosen instead"));
    click(wizard, LoginWizard::ID_CHANGE_LOCATION);
    expectEndShown(deep + "Chosen instead");

    // SetValue sends the same text event as typing does, and the tooltip follows that event.
    field->SetValue(wxString::FromUTF8(deep + "Typed"));
    EXPECT_EQ(wxString::FromUTF8(deep + "Typed"), field->GetToolTipText());
    // A short path fits: nothing of it is out of view.
    field->SetValue("/srv/kept");
    EXPECT_EQ("/srv/kept", field->GetToolTipText());
    EXPECT_EQ(0, shownAt(4));
}

TEST_F(WizardTest, StandardSignIn)
{
    // Leftovers of an earlier network sign-in. A standard sign-in has to empty all four, so that
    // the engine does not find two kinds of credentials.
    env.setUserString(u"Subdomain", u"old");
    env.setUserString(u"AuthType", u"saml");
    env.setUserProtected(u"TokenKey", u"tk");
    env.setUserProtected(u"TokenSecret", u"ts");
    open();
    // The stored subdomain made the wizard start on page 2, so the test has to switch to the
    // standard page first.
    click(wizard, LoginWizard::ID_STANDARD_LOGIN);
    {
        // Spaces only count as empty; so does an empty password.
        PromptScript script;
        // One reply for each of the two refused attempts.
        script.reply(wxOK).reply(wxOK);
        field(LoginWizard::ID_ACCOUNT)->SetValue("   ");
        field(LoginWizard::ID_PASSWORD)->SetValue("pw");
        click(wizard, LoginWizard::ID_SIGN_IN);
        field(LoginWizard::ID_ACCOUNT)->SetValue("ada@example.com");
        field(LoginWizard::ID_PASSWORD)->SetValue("");
        click(wizard, LoginWizard::ID_SIGN_IN);
        ASSERT_EQ(2u, script.messages().size());
        EXPECT_EQ(uiFormat(157, {uiCompanyName()}), script.messages()[0]);
        EXPECT_EQ(uiAppName(), script.asked()[0].caption);
        // The style is a set of flags, so the icon is tested as one bit of it.
        EXPECT_TRUE(script.asked()[0].style & wxICON_WARNING);
    }
    EXPECT_EQ(1, wizard->currentPage());
    // Both attempts were stopped in the wizard: no engine was asked for.
    EXPECT_TRUE(client.initCalls.empty());

    // Blanks and the tab around the account are dropped, but the password is stored exactly as
    // typed, since a blank can be part of it.
    field(LoginWizard::ID_ACCOUNT)->SetValue("  ada@example.com \t");
    field(LoginWizard::ID_PASSWORD)->SetValue(" pass word ");
    click(wizard, LoginWizard::ID_SIGN_IN);
    EXPECT_EQ(u"ada@example.com", env.userProtected(u"Username"));
    EXPECT_EQ(u" pass word ", env.userProtected(u"Password"));
    // Stored protected: the password's text is not in the stored bytes.
    EXPECT_TRUE(env.userString(u"Password").find(u"pass word") == std::u16string::npos);
    for (const char16_t *name : {u"Subdomain", u"AuthType"})
        EXPECT_EQ(u"", env.userString(name));
    EXPECT_EQ(u"", env.userProtected(u"TokenKey"));
    EXPECT_EQ(u"", env.userProtected(u"TokenSecret"));
    ASSERT_EQ(1u, client.initCalls.size());
    // The flag tells the client that the request comes from the wizard.
    EXPECT_TRUE(client.initCalls[0]);
    EXPECT_EQ(3, wizard->currentPage());
    EXPECT_TRUE(wizard->FindWindow(LoginWizard::ID_CANCEL)->IsShown());
    EXPECT_FALSE(wizard->page(1)->IsShown());
    bool animating = false;
    // The page's children are searched by type. Running means that the animation was started
    // together with the page and not only shown.
    for (wxWindow *child : wizard->page(3)->GetChildren())
        if (auto *animation = dynamic_cast<AnimatedBitmap *>(child))
            animating = animation->isRunning();
    EXPECT_TRUE(animating);
    EXPECT_FALSE(signintest::screenshot("wizard_page3_verifying").empty());
}

TEST_F(WizardTest, SubdomainSignIn)
{
    env.setUserProtected(u"Username", u"ada@example.com");
    env.setUserProtected(u"Password", u"pw");
    open();
    click(wizard, LoginWizard::ID_ALTERNATE_LOGIN);
    {
        PromptScript script;
        script.reply(wxOK).reply(wxOK);
        // The first attempt has no text and the second has nothing before its first dot. Both must
        // give the same message and leave the stored user name alone.
        field(LoginWizard::ID_SUBDOMAIN)->SetValue("");
        click(wizard, LoginWizard::ID_SUBDOMAIN_SIGN_IN);
        // Nothing before the first dot: nothing to sign in with.
        field(LoginWizard::ID_SUBDOMAIN)->SetValue(".example.com");
        click(wizard, LoginWizard::ID_SUBDOMAIN_SIGN_IN);
        ASSERT_EQ(2u, script.messages().size());
        EXPECT_EQ(uiText(297), script.messages()[0]);
        EXPECT_EQ(uiText(297), script.messages()[1]);
    }
    EXPECT_TRUE(client.initCalls.empty());
    EXPECT_EQ(u"ada@example.com", env.userProtected(u"Username"));
    field(LoginWizard::ID_SUBDOMAIN)->SetValue(" acme.example.com");
    click(wizard, LoginWizard::ID_SUBDOMAIN_SIGN_IN);
    // What stands before the first dot is stored as typed: " acme.example.com" becomes " acme",
    // with its blank.
    EXPECT_EQ(u" acme", env.userString(u"Subdomain"));
    // An accepted subdomain removes the stored name and password, the counterpart of what the
    // standard sign-in does with the subdomain.
    EXPECT_EQ(u"", env.userProtected(u"Username"));
    EXPECT_EQ(u"", env.userProtected(u"Password"));
    ASSERT_EQ(1u, client.initCalls.size());
    EXPECT_EQ(3, wizard->currentPage());
    EXPECT_TRUE(wizard->networkCredentialMode());
}

TEST_F(WizardTest, RejectedSignIns)
{
    struct Case
    {
        const char *text;
        wxString message;
    } cases[] = {
        {"ERROR: INVALID CREDENTIALS", uiText(149)},
        {"ERROR: INVALID CREDENTIALS ", uiFormat(150, {"ERROR: INVALID CREDENTIALS "})},
        {"ERROR: PRO USER MACHINE CREATION INVALID", uiFormat(1237, {uiCompanyName()})},
        {"x invalid_code y", uiText(299)},
        {"Unexpected response from server", uiText(298)},
    };
    open();
    // The first two rows differ by one trailing blank: the exact text gets message 149, and the
    // other falls to the general message 150, which quotes it. "invalid_code" is found inside a
    // longer text. One wizard serves all rows, because a rejected sign-in ends on page 1 again.
    for (const Case &c : cases) {
        // The rejection before this one erased the password in both places, so each round stores
        // and types it again.
        env.setUserProtected(u"Username", u"ada@example.com");
        env.setUserProtected(u"Password", u"wrong");
        field(LoginWizard::ID_ACCOUNT)->SetValue("ada@example.com");
        field(LoginWizard::ID_PASSWORD)->SetValue("wrong");
        click(wizard, LoginWizard::ID_SIGN_IN);
        ASSERT_EQ(3, wizard->currentPage());
        PromptScript script;
        // The function runs in place of the message box, at the moment it would open, so it sees
        // the state the user would see behind the message.
        script.then([&](PromptRequest &request) {
            // The password is gone from the key and the field before the message shows.
            EXPECT_EQ(u"", env.userProtected(u"Password"));
            EXPECT_EQ("", field(LoginWizard::ID_PASSWORD)->GetValue());
            EXPECT_EQ(uiAppName(), request.caption);
            return wxOK;
        });
        wizard->showLoginError(c.text);
        ASSERT_EQ(1u, script.messages().size()) << c.text;
        EXPECT_EQ(c.message, script.messages()[0]) << c.text;
        EXPECT_EQ(1, wizard->currentPage());
        // The name is kept so that only the password has to be typed again.
        EXPECT_EQ(u"ada@example.com", env.userProtected(u"Username"));
        EXPECT_EQ("ada@example.com", field(LoginWizard::ID_ACCOUNT)->GetValue());
    }
}

TEST_F(WizardTest, CancelAndClosingBeforeTheEnd)
{
    open();
    field(LoginWizard::ID_ACCOUNT)->SetValue("ada@example.com");
    field(LoginWizard::ID_PASSWORD)->SetValue("pw");
    click(wizard, LoginWizard::ID_SIGN_IN);
    {
        PromptScript script;
        // No for the first click on Cancel, Yes for the second.
        script.reply(wxNO).reply(wxYES);
        click(wizard, LoginWizard::ID_CANCEL);
        EXPECT_EQ(0, client.quits);
        EXPECT_EQ(3, wizard->currentPage());
        click(wizard, LoginWizard::ID_CANCEL);
        // The confirmed Cancel asks the client to quit. The fake client does not end the program,
        // so the wizard is still open for the blocks below.
        EXPECT_EQ(1, client.quits);
        EXPECT_EQ(uiFormat(152, {uiCompanyName()}), script.messages()[0]);
        EXPECT_TRUE(script.asked()[0].style & wxYES_NO);
    }
    {
        PromptScript script;
        script.reply(wxNO);
        // The close is vetoed by the No: no closing event is sent and the fields keep their text.
        EXPECT_FALSE(closeWizard());
        EXPECT_TRUE(client.closedEvents.empty());
        EXPECT_EQ("pw", field(LoginWizard::ID_PASSWORD)->GetValue());
    }
    {
        PromptScript script;
        script.reply(wxYES);
        EXPECT_TRUE(closeWizard());
        // One from the confirmed Cancel above and one from this close.
        EXPECT_EQ(2, client.quits);
        ASSERT_EQ(1u, client.closedEvents.size());
        EXPECT_EQ(0, client.closedEvents[0]);
    }
    // While the client is being upgraded the wizard closes without a question.
    client.closedEvents.clear();
    // Set while the script below is empty, so a question asked anyway would show up in asked().
    client.upgradePending = true;
    open();
    PromptScript none;
    EXPECT_TRUE(closeWizard());
    EXPECT_EQ(std::vector<int>{0}, client.closedEvents);
    EXPECT_TRUE(none.asked().empty());
}

// What the screen shows of the verifying page's indicator while it plays, and of the bottom bar's
// logo.
TEST_F(WizardTest, TheIndicatorTurnsAndTheLogoShowsTheName)
{
    open();
    // The captures read the screen, so another window lying over the wizard would be in the
    // picture.
    wizard->Raise();
    field(LoginWizard::ID_ACCOUNT)->SetValue("ada@example.com");
    field(LoginWizard::ID_PASSWORD)->SetValue("pw");
    click(wizard, LoginWizard::ID_SIGN_IN);
    ASSERT_EQ(3, wizard->currentPage());
    AnimatedBitmap *indicator = nullptr;
    for (wxWindow *child : wizard->page(3)->GetChildren())
        if (!indicator)
            indicator = dynamic_cast<AnimatedBitmap *>(child);
    ASSERT_NE(nullptr, indicator);
    EXPECT_EQ(12, indicator->frameCount());
    EXPECT_EQ(wxSize(24, 24), indicator->GetSize());

    // Four frames as shown: each has a ring of coloured strokes (not a grey outline), and no two
    // are alike.
    const auto coloured = [](const wxImage &image) {
        // In a grey the channels are equal and the difference is 0; only clearly blue pixels pass
        // the limit of 60.
        int count = 0;
        for (int y = 0; y < image.GetHeight(); ++y)
            for (int x = 0; x < image.GetWidth(); ++x)
                count += image.GetBlue(x, y) - image.GetRed(x, y) > 60;
        return count;
    };
    // Keyed by frame number, so a frame seen twice is kept once and the map's size is the number
    // of different frames.
    std::map<int, wxImage> frames;
    guitest::waitUntil(
        [&] {
            const int frame = indicator->currentFrame();
            const wxImage shot = guitest::capture(indicator);
            // A capture is kept only when the frame did not move on while it was taken.
            if (frame == indicator->currentFrame() && !frames.count(frame))
                frames[frame] = shot;
            // The wait ends as soon as four frames are in, or after ten seconds. The check below
            // then tells which of the two it was.
            return frames.size() >= 4;
        },
        std::chrono::milliseconds(10000));
    ASSERT_GE(frames.size(), 4u);
    // Each frame is compared with those after it, so four frames give 3 + 2 + 1 = 6 pairs.
    for (auto a = frames.begin(); a != frames.end(); ++a) {
        EXPECT_GE(coloured(a->second), 20) << "frame " << a->first;
        for (auto b = std::next(a); b != frames.end(); ++b)
            EXPECT_FALSE(guitest::samePixels(a->second, b->second))
                << "frames " << a->first << " and " << b->first;
    }
    EXPECT_FALSE(signintest::screenshot("wizard_page3_indicator").empty());

    // The bottom bar's logo: right of its square mark, a row through the product name's letters
    // crosses a dozen strokes (a bar would be one).
    wxTransparentStaticBitmap *logo = nullptr;
    for (wxWindow *child : wizard->FindWindow("bottomBar")->GetChildren())
        if (!logo)
            logo = dynamic_cast<wxTransparentStaticBitmap *>(child);
    ASSERT_NE(nullptr, logo);
    const wxImage shot = guitest::capture(logo);
    // The mark is as wide as the logo is high. In a logo of 200 by 40 the name is looked for from
    // x = 42 on, over 200 - 40 - 2 = 158 pixels.
    const int mark = shot.GetHeight();
    ASSERT_GT(shot.GetWidth(), mark + 40);
    EXPECT_GE(guitest::mostRunsOnARow(
                  shot, wxRect(mark + 2, 0, shot.GetWidth() - mark - 2, shot.GetHeight()),
                  [](const wxColour &c) { return c.Blue() - c.Red() > 60; }),
              10);
}

// Return typed in a page presses that page's default button, with real key events.
TEST_F(WizardTest, ReturnPressesEachPagesDefaultButton)
{
    policy->values["userinfo.allowed_encryption_key_sources"] = "DEFAULT";
    env.setUserProtected(u"Username", u"ada@example.com");
    // The folder field is filled with this path and an "x" is then typed after it, so the stored
    // folder shows that the keys reached the field before Return did.
    const std::string folder = env.base() + "/typed";
    struct Case
    {
        const char *what;
        std::function<void()> reach;  // brings the wizard to the page
        std::function<wxWindow *()> field;  // where the user types
        const char *typed;
        std::function<bool(const PromptScript &)> pressed;  // the default button's effect
    } cases[] = {
        {"sign-in page, password field", [] {}, [this] { return field(LoginWizard::ID_PASSWORD); },
         "pw",
         [this](const PromptScript &) {
             // Exactly one call: Return must not press the button twice.
             return wizard->currentPage() == 3 && client.initCalls.size() == 1;
         }},
        {"network-credential page, subdomain field",
         [this] { click(wizard, LoginWizard::ID_ALTERNATE_LOGIN); },
         [this] { return field(LoginWizard::ID_SUBDOMAIN); }, "acme",
         [this](const PromptScript &) {
             return wizard->currentPage() == 3 && env.userString(u"Subdomain") == u"acme";
         }},
        {"verifying page (Cancel, answered No)",
         [this] {
             field(LoginWizard::ID_ACCOUNT)->SetValue("ada@example.com");
             field(LoginWizard::ID_PASSWORD)->SetValue("pw");
             click(wizard, LoginWizard::ID_SIGN_IN);
         },
         [this] { return wizard->page(3); }, "",
         [this](const PromptScript &asked) {
             // The list must hold just the quit question. The No keeps the wizard on page 3 and
             // the client running.
             return asked.messages() == std::vector<wxString>{uiFormat(152, {uiCompanyName()})} &&
                    wizard->currentPage() == 3 && client.quits == 0;
         }},
        {"folder page, folder field",
         [this, folder] {
             wizard->completeSignIn();
             static_cast<wxTextCtrl *>(wizard->FindWindow("folderField"))->SetValue(folder);
         },
         [this] { return wizard->FindWindow("folderField"); }, "x",
         [this](const PromptScript &) { return client.closedEvents == std::vector<int>{1}; }},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.what);
        // The cases count from zero, so what an earlier one left in the client is removed first.
        client.initCalls.clear();
        client.closedEvents.clear();
        // The network-credential case stores "acme", which would make the next wizard open on page
        // 2 instead of page 1.
        env.setUserString(u"Subdomain", u"");
        open();
        c.reach();
        guitest::settle();
        PromptScript script;
        // The reply is given to the verifying page's row, recognised by the word "Cancel" in its
        // description. Changing that description changes the test.
        if (std::string(c.what).find("Cancel") != std::string::npos)
            script.reply(wxNO);
        wxWindow *typeInto = c.field();
        ASSERT_NE(nullptr, typeInto);
        guitest::typeThenReturn(typeInto, c.typed);
        // Real key events come back through the display server, so the effect is waited for and
        // not expected at once.
        EXPECT_TRUE(guitest::waitUntil([&] { return c.pressed(script); }))
            << "page " << (wizard ? wizard->currentPage() : -1);
        // A reply left over would mean that the question it was meant for never came.
        EXPECT_TRUE(script.drained());
        // The folder page's case closes the wizard. Keeping the pointer would make TearDown
        // destroy a window that is gone.
        if (!client.closedEvents.empty())
            wizard = nullptr;
    }
    EXPECT_EQ(folder + "x", utf8(fromU16(env.userString(u"Folder"))));
}

// completeSignIn against a policy and an account state; the page, the text and what was stored.
TEST_F(WizardTest, KeyDecisionAfterSignIn)
{
    // Keys are stored as their digest, so the test stores one the same way and can compare it
    // directly.
    const std::string stored = Kelvane::KeyManager::digestUserKey("stored key");
    struct Case
    {
        const char *name;
        std::int32_t encryption;
        const char *allowed;
        bool haveStored;
        int page;
        unsigned text;
        bool linkShown;
        bool storedAfter;
        int keysToEngine;
    } cases[] = {
        {"nothing set, default only", kAccountNotSet, "DEFAULT", false, 4, 20274, false, false, 0},
        {"nothing set, stored key stays", kAccountNotSet, "DEFAULT,CUSTOMFROMTEXTBOX", true, 4,
         20319, true, true, 0},
        {"default account drops the stored key", kAccountDefaultKey, "DEFAULT,CUSTOMFROMTEXTBOX",
         true, 4, 20274, false, false, 1},
        {"user key that matches", kAccountUserKey, "CUSTOMFROMTEXTBOX,CUSTOMFROMFILE", true, 4,
         20319, false, true, 0},
        {"no policy", kAccountNotSet, nullptr, false, 1, 0, false, false, 0},
    };
    // With nothing set on the account, a stored key stays in use. An account with the default key
    // drops the stored one and hands the engine an empty key. A stored key that matches a user-key
    // account is kept without a dialog. Without a policy the wizard goes back to page 1 with a
    // message.
    for (const Case &c : cases) {
        // Policy, stored key and recorded keys are reset for each row, since the fixture is shared
        // by all of them.
        policy->values.clear();
        if (c.allowed)
            policy->values["userinfo.allowed_encryption_key_sources"] = c.allowed;
        {
            Preferences app;
            app.open();
            app.deleteValue(u"PrivateKey");
        }
        if (c.haveStored)
            storeKey(stored);
        fake->encryption = c.encryption;
        // The account's hash belongs to the stored key, which is why the user-key row finds a
        // match and asks nothing.
        fake->hash = keyHash(stored);
        fake->keys.clear();
        env.setUserProtected(u"Username", u"ada@example.com");
        open();
        PromptScript script;
        // Only the row that ends on page 1 shows a message, so only that one needs a reply.
        if (c.page != 4)
            script.reply(wxOK);
        wizard->completeSignIn();
        EXPECT_EQ(c.page, wizard->currentPage()) << c.name;
        if (c.page == 4) {
            // Text 20274 has a place for the company's name; the other one is used as it is.
            const wxString expected =
                c.text == 20274 ? uiFormat(c.text, {uiCompanyName()}) : uiText(c.text);
            EXPECT_EQ(expected, wizard->keyDescription()) << c.name;
            EXPECT_EQ(c.linkShown, wizard->FindWindow(LoginWizard::ID_CHANGE_ENCRYPTION)->IsShown())
                << c.name;
            EXPECT_TRUE(wizard->FindWindow(LoginWizard::ID_SYNC_NOW)->IsShown());
            EXPECT_TRUE(wizard->FindWindow("computerValue")->GetLabel() == "desk-01");
            EXPECT_TRUE(wizard->FindWindow("accountValue")->GetLabel() == "ada@example.com");
        } else {
            ASSERT_EQ(1u, script.messages().size());
            EXPECT_EQ(uiText(31546), script.messages()[0]);
        }
        // True when the stored key is still there afterwards, whichever way the row expects it.
        EXPECT_EQ(c.storedAfter, storedKey() == stored) << c.name;
        EXPECT_EQ(c.keysToEngine, (int)fake->keys.size()) << c.name;
        if (c.keysToEngine) {
            EXPECT_EQ("", fake->keys[0]);
        }
    }
}

TEST_F(WizardTest, UserKeyAskedForWhenNoneMatches)
{
    const std::string right = Kelvane::KeyManager::digestUserKey("account key");
    policy->values["userinfo.allowed_encryption_key_sources"] = "CUSTOMFROMTEXTBOX,CUSTOMFROMFILE";
    fake->encryption = kAccountUserKey;
    fake->hash = keyHash(right);
    open();
    // Refused: back to the sign-in page.
    {
        PromptScript script;
        // Answers the key dialog as cancelled without running it.
        script.reply(wxID_CANCEL);
        wizard->completeSignIn();
        EXPECT_EQ(1, wizard->currentPage());
        ASSERT_EQ(1u, script.asked().size());
        EXPECT_EQ(PromptRequest::Dialog, script.asked()[0].kind);
        EXPECT_EQ(uiText(1202), script.asked()[0].caption);
    }
    // The right key typed: stored and handed to the engine, then page 4.
    PromptScript script;
    script.then([&](PromptRequest &request) {
        auto *dialog = static_cast<EncryptionKeyRequiredDlg *>(request.dialog);
        // CallAfter has to come before run, which blocks while the dialog is open. The queued
        // function then runs inside the dialog's own event loop, as a user's typing would.
        dialog->CallAfter([dialog] {
            dialog->keyField()->SetValue("account key");
            click(dialog, EncryptionKeyRequiredDlg::ID_OK);
        });
        return request.run();
    });
    // The same wizard goes through the decision again; the refusal before must not have left
    // anything behind.
    wizard->completeSignIn();
    EXPECT_EQ(4, wizard->currentPage());
    EXPECT_EQ(right, storedKey());
    ASSERT_FALSE(fake->keys.empty());
    // The stored key and the last one given to the engine have to be the same digest.
    EXPECT_EQ(right, fake->keys.back());
    EXPECT_EQ(uiText(20319), wizard->keyDescription());
}

TEST_F(WizardTest, PersonalKeyChosenConfirmedAndSaved)
{
    policy->values["userinfo.allowed_encryption_key_sources"] = "CUSTOMFROMTEXTBOX,CUSTOMFROMFILE";
    // A key typed in the text box is offered for saving to a file; this policy value turns the
    // offer on for that source.
    policy->values["userinfo.prompt_save_encryption_key_sources"] = "CUSTOMFROMTEXTBOX";
    fake->encryption = kAccountNotSet;
    const std::string keyPath = env.base() + "/usb/mykey.dat";
    ::mkdir((env.base() + "/usb").c_str(), 0700);
    open();
    PromptScript script;
    // Builds a handler for the encryption dialog: it types the key, presses OK, and presses OK
    // once more if the first was refused. The literal's pointer is captured by value, so the
    // handler can outlive the call that made it.
    auto typeKey = [](const char *text) {
        return [text](PromptRequest &request) {
            auto *dialog = static_cast<EncryptionDlg *>(request.dialog);
            dialog->CallAfter([dialog, text] {
                dialog->panel()->keyField()->SetValue(text);
                click(dialog->panel(), EncryptionPanel::ID_OK);
                // A refused OK leaves the dialog open: the next OK tries again.
                if (dialog->IsModal())
                    click(dialog->panel(), EncryptionPanel::ID_OK);
                // If both tries were refused, Cancel ends the dialog, so a failure shows up in the
                // checks and does not hang the test.
                if (dialog->IsModal())
                    click(dialog->panel(), EncryptionPanel::ID_CANCEL);
            });
            return request.run();
        };
    };
    // Cancel at the warning, then OK; No at "Save Key" at first, then Yes and a file.
    script.then(typeKey("my personal key"))
        .reply(wxCANCEL)  // warning refused: the dialog stays
        .reply(wxOK)      // warning accepted at the next OK
        .reply(wxNO);     // no file this time
    wizard->completeSignIn();
    ASSERT_EQ(4, wizard->currentPage());
    EXPECT_EQ(Sync::KEY_SOURCE_CUSTOMFROMTEXTBOX, wizard->keyChoice().source);
    std::vector<wxString> messages = script.messages();
    // The warning comes twice, once refused and once accepted, and is followed by the offer to
    // save, which is declined.
    ASSERT_EQ(3u, messages.size());
    EXPECT_EQ(uiFormat(1210, {uiCompanyName()}), messages[0]);
    EXPECT_EQ(uiFormat(1210, {uiCompanyName()}), messages[1]);
    EXPECT_EQ(uiText(1214), messages[2]);
    EXPECT_FALSE(wizard->keyChoice().exported);
    EXPECT_TRUE(wizard->FindWindow(LoginWizard::ID_CHANGE_ENCRYPTION)->IsShown());

    // Change Encryption with the same key: no warning; the save offer again; Yes, then a file.
    script.then([&](PromptRequest &request) {
              // The key field is not touched: the dialog still holds the confirmed key, so OK
              // leads to the save offer without the warning.
              auto *dialog = static_cast<EncryptionDlg *>(request.dialog);
              dialog->CallAfter([dialog] { click(dialog->panel(), EncryptionPanel::ID_OK); });
              return request.run();
          })
        .reply(wxYES)
        .choose(wxString::FromUTF8(keyPath));
    click(wizard, LoginWizard::ID_CHANGE_ENCRYPTION);
    EXPECT_TRUE(script.drained());
    // The last thing asked was the file chooser, after the dialog and the save question.
    const signintest::Asked &chooser = script.asked().back();
    EXPECT_EQ(PromptRequest::ChooseFile, chooser.kind);
    EXPECT_EQ(fromU16(personalKeyFileName(OSUtils::getShortAppName())), chooser.fileName);
    EXPECT_EQ("Select a file", chooser.text);
    EXPECT_EQ(wxString::FromUTF8(desktopFolder()), chooser.path);
    EXPECT_TRUE(chooser.style & wxFD_OVERWRITE_PROMPT);
    EXPECT_TRUE(wizard->keyChoice().exported);
    struct stat st;
    // lstat looks at the name itself, so a link in its place would not pass for the file.
    ASSERT_EQ(0, ::lstat(keyPath.c_str(), &st));
    // Readable and writable by the owner alone, whatever the process's umask allows.
    EXPECT_EQ(0600u, st.st_mode & 0777);
    EXPECT_EQ(64, st.st_size);
    std::string fromFile;
    // Reading the file back must give the digest of the typed key, so the file can be used in
    // place of typing it.
    ASSERT_TRUE(Sync::compressUserKeyFromFile(keyPath, fromFile));
    EXPECT_EQ(Kelvane::KeyManager::digestUserKey("my personal key"), fromFile);

    // Saved once: the next OK offers nothing.
    const size_t before = script.asked().size();
    script.then([&](PromptRequest &request) {
        auto *dialog = static_cast<EncryptionDlg *>(request.dialog);
        dialog->CallAfter([dialog] { click(dialog->panel(), EncryptionPanel::ID_OK); });
        return request.run();
    });
    click(wizard, LoginWizard::ID_CHANGE_ENCRYPTION);
    EXPECT_EQ(before + 1, script.asked().size());
}

TEST_F(WizardTest, KeyFileThatCannotBeWrittenIsReported)
{
    policy->values["userinfo.allowed_encryption_key_sources"] = "CUSTOMFROMTEXTBOX,CUSTOMFROMFILE";
    policy->values["userinfo.prompt_save_encryption_key_sources"] = "CUSTOMFROMTEXTBOX";
    open();
    const std::string target = env.base() + "/precious";
    {
        std::ofstream(target) << "not a key";
    }
    const std::string link = env.base() + "/link.dat";
    // The place chosen for the key file is a link to an existing file. Saving has to fail there
    // and must not write through the link.
    ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
    PromptScript script;
    // The replies follow the order of the questions: the dialog, the warning, the offer to save,
    // the chooser, the report of the failure, and the second offer.
    script
        .then([&](PromptRequest &request) {
            auto *dialog = static_cast<EncryptionDlg *>(request.dialog);
            dialog->CallAfter([dialog] {
                dialog->panel()->keyField()->SetValue("k");
                click(dialog->panel(), EncryptionPanel::ID_OK);
                // The failed write keeps the dialog open; the next OK offers the save again.
                EXPECT_TRUE(dialog->IsModal());
                click(dialog->panel(), EncryptionPanel::ID_OK);
            });
            return request.run();
        })
        .reply(wxOK)   // warning
        .reply(wxYES)  // save
        .choose(wxString::FromUTF8(link))
        .reply(wxOK)   // the failure
        .reply(wxNO);  // offered again: no
    wizard->completeSignIn();
    EXPECT_EQ(4, wizard->currentPage());
    std::vector<wxString> messages = script.messages();
    // The chooser is not a message, and the warning comes only once because the key was already
    // confirmed. That leaves the warning, the offer, the failure and the second offer.
    ASSERT_EQ(4u, messages.size());
    // The reason in brackets depends on the system, so only the part before the first bracket is
    // compared.
    EXPECT_TRUE(messages[2].StartsWith(uiFormat(1223, {wxString::FromUTF8(link), ""}).BeforeFirst('(')))
        << messages[2];
    EXPECT_EQ(uiText(1214), messages[3]);
    // The file behind the link must still hold its old text.
    std::ifstream in(target);
    std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ("not a key", content);
}

TEST_F(WizardTest, FinishingStoresTheFolderAndStartsTheEngine)
{
    policy->values["userinfo.allowed_encryption_key_sources"] = "DEFAULT";
    env.setUserProtected(u"Username", u"ada@example.com");
    open();
    wizard->completeSignIn();
    ASSERT_EQ(4, wizard->currentPage());
    // The folder field starts with the default place.
    const wxString defaultFolder = client.folder.defaultPath();
    EXPECT_EQ(defaultFolder, static_cast<wxTextCtrl *>(wizard->FindWindow("folderField"))->GetValue());
    EXPECT_FALSE(signintest::screenshot("wizard_page4_folder").empty());

    // A relative folder is confirmed in its absolute form; No keeps the wizard.
    auto *folderField = static_cast<wxTextCtrl *>(wizard->FindWindow("folderField"));
    const std::string base = env.base() + "/place";
    ::mkdir(base.c_str(), 0700);
    // The working directory belongs to the whole process, so it is remembered here and set back
    // below for the tests that follow.
    char cwd[4096];
    ASSERT_NE(nullptr, ::getcwd(cwd, sizeof cwd));
    ASSERT_EQ(0, ::chdir(base.c_str()));
    // The blanks around the name are dropped, and the rest is taken relative to the working
    // directory: "  mine  " becomes mine inside place.
    folderField->SetValue("  mine  ");
    {
        PromptScript script;
        script.reply(wxNO);
        // On the folder page the close box finishes the wizard as Sync Now does, so it asks about
        // the folder too. The No keeps the wizard open and nothing is started.
        EXPECT_FALSE(closeWizard());
        ASSERT_EQ(1u, script.messages().size());
        EXPECT_EQ(uiFormat(143, {wxString::FromUTF8(base + "/mine/")}), script.messages()[0]);
        EXPECT_TRUE(client.startCalls.empty());
    }
    {
        PromptScript script;
        script.reply(wxYES);
        click(wizard, LoginWizard::ID_SYNC_NOW);
        guitest::settle();
    }
    ASSERT_EQ(0, ::chdir(cwd));
    EXPECT_EQ(std::vector<int>{1}, client.closedEvents);
    // The wizard finished and destroyed itself during the settle above, so TearDown must not touch
    // it.
    wizard = nullptr;
    // The question names the folder with a slash at the end; the stored path has none.
    EXPECT_EQ(base + "/mine", utf8(fromU16(env.userString(u"Folder"))));
    struct stat st;
    EXPECT_EQ(0, ::stat((base + "/mine").c_str(), &st));
    // Started once, with leave to create the folder.
    EXPECT_EQ(std::vector<bool>{true}, client.startCalls);
    Preferences app;
    app.open();
    EXPECT_EQ(1u, app.getDword(u"Configured", 0));
    EXPECT_TRUE(OSUtils::hasStartupShortcut());
}

TEST_F(WizardTest, ExistingAppFolderIsTakenAndFieldsAreCleared)
{
    policy->values["userinfo.allowed_encryption_key_sources"] = "DEFAULT";
    const std::string parent = env.base() + "/data";
    // A folder with the application's name already lies in the chosen one, so the wizard takes
    // that folder and asks nothing.
    const std::string existing = parent + "/" + utf8(uiAppName());
    ASSERT_EQ(0, ::mkdir(parent.c_str(), 0700));
    ASSERT_EQ(0, ::mkdir(existing.c_str(), 0700));
    open();
    // Put in so that the check after closing has something that must have been cleared.
    field(LoginWizard::ID_PASSWORD)->SetValue("typed but unused");
    wizard->completeSignIn();
    static_cast<wxTextCtrl *>(wizard->FindWindow("folderField"))->SetValue(wxString::FromUTF8(parent));
    LoginWizard *closing = wizard;
    PromptScript none;
    // Close is called directly because closeWizard also runs the event loop, which would destroy
    // the window before its fields can be read.
    EXPECT_TRUE(closing->Close(false));
    // Before the deferred destruction: the secrets are gone from the window.
    EXPECT_EQ("", field(LoginWizard::ID_PASSWORD)->GetValue());
    EXPECT_TRUE(closing->keyChoice().key.empty());
    guitest::settle();
    wizard = nullptr;
    EXPECT_TRUE(none.asked().empty());
    EXPECT_EQ(wxString::FromUTF8(existing), fromU16(env.userString(u"Folder")));
}

// ---- Against the stand-in: a real engine signed in through the wizard.

class WizardEngineTest : public enginetest::EngineTest
{
protected:
    WizardEngineTest() : EngineTest({"zosync:engine", "zosync:auth", "zosync:main"}) {}
    void SetUp() override
    {
        guitest::ensureApp();
        client.store = Sync::ConfigStore::create();
        client.store->openLocal((dir / "config.dat").string());
        // Plays the client's part after the wizard has stored the credentials: it reads them back
        // from the preferences, builds the engine with them and starts the sign-in. The engine
        // returned becomes the one the wizard sees.
        client.makeEngine = [this] {
            // A second sign-in replaces the engine, so the one before is stopped first.
            if (engine)
                engine->stop();
            Preferences app;
            app.open();
            makeEngine(true, utf8(fromU16(app.getProtectedString(u"Password"))));
            engine->setAccountInfo(utf8(fromU16(app.getProtectedString(u"Username"))),
                                   utf8(fromU16(app.getProtectedString(u"Password"))),
                                   Sync::TokenPair(), "");
            // A key stored earlier is handed over before authenticate, so the engine has the
            // account, the key and the store when the sign-in begins.
            std::string key = app.getPrivateKey();
            if (!key.empty())
                engine->setPrivateKey(key);
            engine->setConfigStore(client.store);
            engine->authenticate(true);
            return engine;
        };
        // The folder is made sure to exist before the engine is given its path, and the engine
        // starts last.
        client.startEngine = [this] {
            wxString folder = client.folder.ensureExists(true);
            engine->setLocalSyncFolder(utf8(folder));
            engine->start();
        };
    }
    void TearDown() override
    {
        if (wizard)
            wizard->Destroy();
        guitest::settle();
    }
    // A policy as the service pushes it with the account's configuration.
    void policy(const std::vector<std::pair<std::string, std::string>> &params,
                const std::string &encryption)
    {
        // The policy is written as a small SQLite database by the sqlite3 program, and the whole
        // file then travels base64-encoded in the configuration answer. Tests that call this skip
        // themselves when the program is missing.
        std::string db = (dir / "server.dat").string();
        std::string sql = "CREATE TABLE params (name TEXT NOT NULL PRIMARY KEY, value TEXT, "
                          "forced INTEGER);\n";
        for (const auto &p : params)
            sql += "INSERT INTO params VALUES ('" + p.first + "', '" + p.second + "', 0);\n";
        kivotest::CommandResult r = kivotest::runCommand("sqlite3 '" + db + "'", sql);
        ASSERT_EQ(0, r.status) << r.out;
        // The encryption value is put into the JSON as it stands: a caller passes 0 for a number,
        // but has to bring the quotes along for text such as "NOT SET".
        side.control("POST", "account/machine",
                     R"({"machineid": ")" + MachineIdentity(true).machineHash() +
                         R"(", "quota": 5000, "used": 1200, "encryption": )" + encryption + "}");
        side.control("POST", "account/config",
                     R"({"headers": {"Root-Admin-ID": "7", "X-MachineID": "1"}, "body_b64": ")" +
                         Ostrel::base64encode(kivotest::readFile(db)) + "\"}");
    }
    void signIn(const wxString &account, const wxString &password)
    {
        static_cast<wxTextCtrl *>(wizard->FindWindow(LoginWizard::ID_ACCOUNT))->SetValue(account);
        static_cast<wxTextCtrl *>(wizard->FindWindow(LoginWizard::ID_PASSWORD))->SetValue(password);
        click(wizard, LoginWizard::ID_SIGN_IN);
    }
    // What the main client's handlers do with the engine's answer.
    bool waitForAnswer(enginetest::Recorder &recorder)
    {
        // Ends on either answer, so true only means that the service has replied. The caller still
        // has to check whether it was a sign-in or an error.
        return guitest::waitUntil(
            [&] {
                return recorder.count(Notification::APP_STATE, Sync::AUTHENTICATED) > 0 ||
                       !recorder.sequence(Notification::ACCOUNT_ERROR_PERM).empty();
            },
            std::chrono::milliseconds(60000));
    }

    guitest::ClientEnvironment env;
    FakeClient client;
    LoginWizard *wizard = nullptr;
};

TEST_F(WizardEngineTest, WrongPasswordShowsTheMessage)
{
    if (!kivotest::haveProgram("sqlite3"))
        GTEST_SKIP() << "sqlite3 program missing";
    policy({{"userinfo.allowed_encryption_key_sources", "DEFAULT"}}, "0");
    wizard = new LoginWizard(LoginWizard::MODE_WELCOME, &client);
    wizard->Show();
    // Made before the sign-in, so that no notification of it can be missed.
    enginetest::Recorder recorder;
    signIn("Ada@Example.com", "not the password");
    ASSERT_EQ(3, wizard->currentPage());
    ASSERT_TRUE(waitForAnswer(recorder)) << side.logText();
    std::vector<std::string> errors = recorder.sequence(Notification::ACCOUNT_ERROR_PERM);
    ASSERT_FALSE(errors.empty());
    // Takes what follows the second colon, which leaves further colons in the message alone:
    // "a:b:ERROR: X" has colons at 1 and 3, and the text from 4 on is "ERROR: X".
    const std::string message = errors[0].substr(errors[0].find(':', errors[0].find(':') + 1) + 1);
    PromptScript script;
    script.reply(wxOK);
    // The test passes the engine's message on, as the client's handler would; the wizard does not
    // listen to the engine for it here.
    wizard->showLoginError(message);
    ASSERT_EQ(1u, script.messages().size());
    EXPECT_EQ(uiText(149), script.messages()[0]) << message;
    EXPECT_EQ(1, wizard->currentPage());
    EXPECT_EQ(u"", env.userProtected(u"Password"));
}

TEST_F(WizardEngineTest, LinkedWithAPersonalKeyAndSyncing)
{
    if (!kivotest::haveProgram("sqlite3"))
        GTEST_SKIP() << "sqlite3 program missing";
    policy({{"userinfo.allowed_encryption_key_sources", "DEFAULT,CUSTOMFROMTEXTBOX,CUSTOMFROMFILE"},
            {"userinfo.prompt_save_encryption_key_sources", "CUSTOMFROMTEXTBOX"}},
           "\"NOT SET\"");
    wizard = new LoginWizard(LoginWizard::MODE_WELCOME, &client);
    wizard->Show();
    guitest::settle();
    enginetest::Recorder recorder;
    signIn("Ada@Example.com", enginetest::kPassword);
    ASSERT_EQ(3, wizard->currentPage());
    ASSERT_TRUE(waitForAnswer(recorder)) << side.logText();
    // The wait above also ends on an error, so this is what makes sure that the sign-in was
    // accepted.
    ASSERT_TRUE(recorder.sequence(Notification::ACCOUNT_ERROR_PERM).empty()) << side.logText();
    ASSERT_EQ(kAccountNotSet, engine->getEncryptionType());

    // Several sources: the first offer (the default key) without a dialog; page 4.
    wizard->completeSignIn();
    ASSERT_EQ(4, wizard->currentPage());
    EXPECT_EQ(uiFormat(20274, {uiCompanyName()}), wizard->keyDescription());
    EXPECT_EQ(utf8(wizard->FindWindow("computerValue")->GetLabel()), engine->getMachineName());

    // Change Encryption: a personal key, confirmed and saved to a file.
    const std::string keyPath = (dir / "privatekey.dat").string();
    PromptScript script;
    script
        .then([](PromptRequest &request) {
            auto *dialog = static_cast<EncryptionDlg *>(request.dialog);
            dialog->CallAfter([dialog] {
                // The dialog starts with the default key, so the personal key has to be selected
                // before the field is filled.
                choose(dialog->panel()->personalRadio());
                dialog->panel()->keyField()->SetValue("a key only Ada knows");
                click(dialog->panel(), EncryptionPanel::ID_OK);
            });
            return request.run();
        })
        .reply(wxOK)
        .reply(wxYES)
        .choose(wxString::FromUTF8(keyPath));
    click(wizard, LoginWizard::ID_CHANGE_ENCRYPTION);
    EXPECT_TRUE(script.drained());
    EXPECT_EQ(uiText(20319), wizard->keyDescription());

    // Sync Now: the folder, the key, the engine started; a file of the folder goes up.
    const std::string folder = (dir / "synced").string();
    static_cast<wxTextCtrl *>(wizard->FindWindow("folderField"))->SetValue(wxString::FromUTF8(folder));
    script.reply(wxYES);  // the folder's place, when asked
    click(wizard, LoginWizard::ID_SYNC_NOW);
    guitest::settle();
    wizard = nullptr;
    EXPECT_EQ(std::vector<int>{1}, client.closedEvents);
    // The same digest must turn up in the preferences and in the saved file, though the two were
    // written at different steps.
    const std::string key = Kelvane::KeyManager::digestUserKey("a key only Ada knows");
    {
        Preferences app;
        app.open();
        EXPECT_EQ(key, app.getPrivateKey());
        EXPECT_EQ(1u, app.getDword(u"Configured", 0));
    }
    std::string fromFile;
    ASSERT_TRUE(Sync::compressUserKeyFromFile(keyPath, fromFile));
    EXPECT_EQ(key, fromFile);
    // Only a running engine can notice the file created below as a change in its folder.
    ASSERT_TRUE(guitest::waitUntil([&] { return recorder.count(Notification::APP_STATE, Sync::RUNNING) > 0; },
                                   std::chrono::milliseconds(60000)))
        << side.logText();
    {
        // The temporary stream is closed at the end of the statement, so the text is complete on
        // disk before the wait for the upload begins.
        std::ofstream(folder + "/hello.txt") << "hello from the wizard test";
    }
    EXPECT_TRUE(guitest::waitUntil(
        [&] { return recorder.count(Notification::UPLOAD_SUCCESS, 1) > 0; },
        std::chrono::milliseconds(60000)))
        << side.logText();
}

}  // namespace
