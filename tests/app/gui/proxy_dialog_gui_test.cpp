// The proxy dialog driven by events: what it shows for the stored settings, which controls are
// enabled per choice, what OK stores and returns, the import of the environment's proxy.
#include <cstdlib>

#include <functional>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/dcclient.h>
#include <wx/radiobut.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "app/core/preferences.h"
#include "app/gui/Prompt.h"
#include "app/gui/ProxyDialog.h"
#include "app/gui/StockFonts.h"
#include "client_env_util.h"
#include "gui_test_util.h"
#include "ostrel/config.h"
#include "signin_util.h"
#include "sync/services/proxy_settings.h"

namespace {

// Drives the proxy dialog with synthetic events and checks what it shows, which controls it
// enables and what OK writes. Input comes from three places that the fixture controls: named
// configuration variables, the user's preferences and the proxy password in memory. run shows the
// dialog modally and hands it to the test's function, which ends it with OK or Cancel. OK gives
// wxID_RESET when something changed and wxID_OK when nothing did, and the tests then read the
// preferences to see what was stored.
class ProxyDialogTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        guitest::ensureApp();
        // The variables and the password in memory are looked up globally and outlive a test, so
        // each test sets them back to the same start: type 3, no authentication and empty texts.
        setConfig("zosync.proxy.type", "3");
        setConfig("zosync.proxy.url", "");
        setConfig("zosync.proxy.autoconfigurl", "");
        setConfig("zosync.proxy.authtype", "0");
        setConfig("zosync.proxy.username", "");
        setConfig("zosync.proxy.domain", "");
        Sync::setProxyPassword("");
    }
    void TearDown() override { setPromptAnswerer(PromptAnswerer()); }

    static void setConfig(const std::string &name, const std::string &value)
    {
        Ostrel::ConfigVarBase::ptr var = Ostrel::Config::lookup(name);
        // lookup gives null for a name that is not registered, and fromString gives false for a
        // value it cannot take. Either one ends only this helper, not the calling test.
        ASSERT_TRUE(var) << name;
        ASSERT_TRUE(var->fromString(value)) << name;
    }
    // Runs the dialog for real; act drives it once it is up.
    int run(std::function<void(ProxyDialog &)> act)
    {
        ProxyDialog dialog(nullptr);
        // Queued before the dialog is shown, the call waits until the modal loop handles pending
        // events. The reference to the local dialog stays good because run does not return before
        // that loop has ended.
        dialog.CallAfter([&dialog, act] { act(dialog); });
        return runModalDialog(dialog, [&dialog] { return dialog.ShowModal(); });
    }
    static wxRadioButton *radio(wxWindow *d, int id)
    {
        // The cast is unchecked, so the id has to belong to a radio button. An unknown id gives
        // null.
        return static_cast<wxRadioButton *>(d->FindWindow(id));
    }
    static wxTextCtrl *field(wxWindow *d, int id)
    {
        return static_cast<wxTextCtrl *>(d->FindWindow(id));
    }
    static void choose(wxWindow *d, int id)
    {
        wxRadioButton *button = radio(d, id);
        // Setting a radio button from code sends no event, so one is sent by hand afterwards. The
        // value comes first because handlers that look at the controls must already see the new
        // choice.
        button->SetValue(true);
        wxCommandEvent event(wxEVT_RADIOBUTTON, id);
        event.SetEventObject(button);
        event.SetInt(1);
        button->GetEventHandler()->ProcessEvent(event);
    }
    static void type(wxWindow *d, int id, const wxString &text)
    {
        field(d, id)->SetValue(text);  // sends the text event
    }
    static void click(wxWindow *d, int id)
    {
        wxWindow *button = d->FindWindow(id);
        wxCommandEvent event(wxEVT_BUTTON, id);
        event.SetEventObject(button);
        button->GetEventHandler()->ProcessEvent(event);
    }
    static bool okEnabled(wxWindow *d) { return d->FindWindow(wxID_OK)->IsEnabled(); }
    Preferences &userConfig()
    {
        // Opens the user's key, where OK is expected to write. The object is a member, so the
        // returned reference stays good for the whole test.
        m_user.open(Preferences::configKeyPath(), true, platform::HKEY_CURRENT_USER);
        return m_user;
    }

    guitest::ClientEnvironment env;
    // Members are destroyed in reverse order, so the open preferences go before the environment
    // they were opened in.
    Preferences m_user;
};

TEST_F(ProxyDialogTest, ShowsTheStoredChoiceAndTexts)
{
    struct Case
    {
        const char *type;
        int radioId;
    };
    // Each stored type maps to one radio button, and the unknown type 9 falls back to 1320, as
    // type 0 does. Type 4, for example, selects 1323: the script field is enabled, the server
    // field is not, and the authentication choice 1328 is available, as it is for everything but
    // 1320.
    for (const Case &c : {Case{"0", 1320}, Case{"1", 1321}, Case{"2", 1319}, Case{"3", 1322},
                          Case{"4", 1323}, Case{"9", 1320}}) {
        setConfig("zosync.proxy.type", c.type);
        run([&](ProxyDialog &d) {
            EXPECT_TRUE(radio(&d, c.radioId)->GetValue()) << c.type;
            EXPECT_EQ(field(&d, ProxyDialog::ID_SERVER_FIELD)->IsEnabled(), c.radioId == 1321);
            EXPECT_EQ(field(&d, ProxyDialog::ID_SCRIPT_FIELD)->IsEnabled(), c.radioId == 1323);
            EXPECT_EQ(radio(&d, 1328)->IsEnabled(), c.radioId != 1320) << c.type;
            click(&d, wxID_CANCEL);
        });
    }
    setConfig("zosync.proxy.type", "1");
    setConfig("zosync.proxy.url", "proxy.example:3128");
    setConfig("zosync.proxy.authtype", "2");
    setConfig("zosync.proxy.username", "alice");
    setConfig("zosync.proxy.domain", "CORP");
    // The password is not a configuration variable; it is kept in the protected preferences. SetUp
    // left the one in memory empty, so "pw" in the field can only have come from here.
    userConfig().setProtectedString(u"zosync.proxy.password", u"pw");
    const int result = run([&](ProxyDialog &d) {
        EXPECT_EQ(wxString("Proxy Settings"), d.GetTitle());
        EXPECT_EQ(wxString("proxy.example:3128"), field(&d, ProxyDialog::ID_SERVER_FIELD)->GetValue());
        EXPECT_EQ(wxString("alice"), field(&d, ProxyDialog::ID_USERNAME_FIELD)->GetValue());
        EXPECT_EQ(wxString("CORP"), field(&d, ProxyDialog::ID_DOMAIN_FIELD)->GetValue());
        EXPECT_EQ(wxString("pw"), field(&d, ProxyDialog::ID_PASSWORD_FIELD)->GetValue());
        EXPECT_TRUE(field(&d, ProxyDialog::ID_PASSWORD_FIELD)->HasFlag(wxTE_PASSWORD));
        // 1330 is the choice for authentication type 2, and it is the one that opens the user name
        // field.
        EXPECT_TRUE(radio(&d, 1330)->GetValue());
        EXPECT_TRUE(field(&d, ProxyDialog::ID_USERNAME_FIELD)->IsEnabled());
        click(&d, wxID_CANCEL);
    });
    EXPECT_EQ(wxID_CANCEL, result);
}

// The dialog speaks in the client's own face and size, as the windows that open it do, and every
// label sits inside its group box with room to spare on the right.
TEST_F(ProxyDialogTest, TheClientsFontAndLabelsInsideTheirBox)
{
    setConfig("zosync.proxy.type", "1");
    setConfig("zosync.proxy.authtype", "2");
    run([&](ProxyDialog &d) {
        const wxFont stock = getStockFont(0);
        // Despite its name this is the text height in the dialog's own font. The device context
        // below measures the same text in the stock font, and equal heights show that the dialog
        // uses that size.
        const int stockHeight = d.GetTextExtent("Xg").y;
        wxClientDC measure(&d);
        measure.SetFont(stock);
        EXPECT_EQ(measure.GetTextExtent("Xg").y, stockHeight);
        int checked = 0;
        // A std::function is used because the lambda has to call itself. It goes down into every
        // child, whatever its kind, so controls nested inside group boxes are reached as well.
        std::function<void(wxWindow *)> visit = [&](wxWindow *w) {
            for (wxWindow *child : w->GetChildren()) {
                if (dynamic_cast<wxRadioButton *>(child) || dynamic_cast<wxStaticText *>(child) ||
                    dynamic_cast<wxButton *>(child) || dynamic_cast<wxTextCtrl *>(child) ||
                    dynamic_cast<wxStaticBox *>(child)) {
                    EXPECT_EQ(stock.GetPixelSize().y, child->GetFont().GetPixelSize().y)
                        << child->GetLabel();
                    EXPECT_EQ(stock.GetFaceName(), child->GetFont().GetFaceName())
                        << child->GetLabel();
                    ++checked;
                }
                visit(child);
            }
        };
        visit(&d);
        // The walk would pass without checking anything if it found no controls, so a minimum
        // count is required.
        EXPECT_GE(checked, 20);

        wxStaticBox *box = nullptr;
        // Keeps the first group box among the dialog's direct children; later ones are passed
        // over.
        for (wxWindow *child : d.GetChildren())
            if (!box)
                box = dynamic_cast<wxStaticBox *>(child);
        ASSERT_NE(nullptr, box);
        // A rectangle made from a size alone starts at 0,0, so the comparison is in the box's own
        // coordinates. It holds because GetPosition is relative to the parent, which must
        // therefore be this box.
        const wxRect inside(box->GetSize());
        for (int id : {ProxyDialog::ID_AUTH_NONE, ProxyDialog::ID_AUTH_DOMAIN,
                       ProxyDialog::ID_AUTH_USERPASS}) {
            wxRadioButton *r = radio(&d, id);
            // The whole label (what the control needs to show it) lies inside the box, clear of
            // its border.
            const wxRect needed(r->GetPosition(), r->GetBestSize());
            EXPECT_TRUE(inside.Contains(needed)) << r->GetLabel();
            // At least 8 pixels have to stay free on the right: a label whose last pixel is at 200
            // needs a box reaching to 208 or beyond.
            EXPECT_LE(needed.GetRight() + 8, inside.GetRight()) << r->GetLabel();
            // The checks above use the size the label needs. This one makes sure the control
            // really got that width, as a narrower one would cut the label off.
            EXPECT_GE(r->GetSize().x, r->GetBestSize().x) << r->GetLabel();
        }
        // The picture has to be taken while the dialog is still up, before Cancel closes it.
        EXPECT_FALSE(signintest::screenshot("proxy_dialog").empty());
        click(&d, wxID_CANCEL);
    });
}

TEST_F(ProxyDialogTest, OkIsEnabledOnlyWhenTheInputIsComplete)
{
    setConfig("zosync.proxy.type", "0");
    run([&](ProxyDialog &d) {
        // Type 0 needs no input at all, so OK is available from the start.
        EXPECT_TRUE(okEnabled(&d));
        choose(&d, 1321);
        EXPECT_FALSE(okEnabled(&d));  // the server field is empty
        type(&d, ProxyDialog::ID_SERVER_FIELD, "p");
        EXPECT_TRUE(okEnabled(&d));
        choose(&d, 1330);
        EXPECT_FALSE(okEnabled(&d));  // user name needed
        EXPECT_TRUE(field(&d, ProxyDialog::ID_PASSWORD_FIELD)->IsEnabled());
        // This choice takes no typed user name, so all three fields are disabled and the empty
        // user name no longer holds OK back. The server "p" typed earlier is enough.
        choose(&d, 6099);
        EXPECT_FALSE(field(&d, ProxyDialog::ID_USERNAME_FIELD)->IsEnabled());
        EXPECT_FALSE(field(&d, ProxyDialog::ID_PASSWORD_FIELD)->IsEnabled());
        EXPECT_FALSE(field(&d, ProxyDialog::ID_DOMAIN_FIELD)->IsEnabled());
        EXPECT_TRUE(okEnabled(&d));
        // Completeness is judged for the current choice only: the server text is still there but
        // does not help when a script address is needed.
        choose(&d, 1323);
        EXPECT_FALSE(okEnabled(&d));  // the script field is empty
        type(&d, ProxyDialog::ID_SCRIPT_FIELD, "http://wpad/wpad.dat");
        EXPECT_TRUE(okEnabled(&d));
        // Without a proxy there is nothing to authenticate to, so the authentication choices are
        // disabled and OK needs no input.
        choose(&d, 1320);
        EXPECT_FALSE(radio(&d, 1328)->IsEnabled());
        EXPECT_TRUE(okEnabled(&d));
        click(&d, wxID_CANCEL);
    });
}

TEST_F(ProxyDialogTest, OkStoresAndReportsChanges)
{
    // First OK where neither key holds anything: type 3 and authentication 0 are stored.
    EXPECT_EQ(wxID_RESET, run([&](ProxyDialog &d) { click(&d, wxID_OK); }));
    // 99 is the default handed back when the value is missing, so reading 3 and 0 proves that both
    // were really written.
    EXPECT_EQ(3u, userConfig().getDword(u"zosync.proxy.type", 99));
    EXPECT_EQ(0u, userConfig().getDword(u"zosync.proxy.authtype", 99));
    EXPECT_EQ(u"", userConfig().getString(u"zosync.proxy.url"));
    // Nothing changed since: OK.
    EXPECT_EQ(wxID_OK, run([&](ProxyDialog &d) { click(&d, wxID_OK); }));

    // A given server with user name and password.
    const int result = run([&](ProxyDialog &d) {
        // The order follows the enabling rules: each choice comes first because it opens the
        // fields that are typed into next.
        choose(&d, 1321);
        type(&d, ProxyDialog::ID_SERVER_FIELD, "proxy.example:8080");
        choose(&d, 1330);
        type(&d, ProxyDialog::ID_USERNAME_FIELD, "bob");
        type(&d, ProxyDialog::ID_PASSWORD_FIELD, "hunter2");
        click(&d, wxID_OK);
    });
    EXPECT_EQ(wxID_RESET, result);
    EXPECT_EQ(1u, userConfig().getDword(u"zosync.proxy.type", 99));
    EXPECT_EQ(2u, userConfig().getDword(u"zosync.proxy.authtype", 99));
    EXPECT_EQ(u"proxy.example:8080", userConfig().getString(u"zosync.proxy.url"));
    EXPECT_EQ(u"bob", userConfig().getString(u"zosync.proxy.username"));
    EXPECT_EQ(u"hunter2", userConfig().getProtectedString(u"zosync.proxy.password"));
    // OK updates the password in two places, the protected preferences and the copy in memory.
    EXPECT_EQ("hunter2", Sync::proxyPassword());

    // Only the password changes: a change, and the password in memory follows.
    setConfig("zosync.proxy.type", "1");
    // The variables are brought into line with the values stored above, so that the password is
    // the only difference left for OK to find.
    setConfig("zosync.proxy.url", "proxy.example:8080");
    setConfig("zosync.proxy.authtype", "2");
    setConfig("zosync.proxy.username", "bob");
    EXPECT_EQ(wxID_RESET, run([&](ProxyDialog &d) {
                  type(&d, ProxyDialog::ID_PASSWORD_FIELD, "newer");
                  click(&d, wxID_OK);
              }));
    EXPECT_EQ("newer", Sync::proxyPassword());
    // A password is still set but nothing is typed, so the result is wxID_OK again: wxID_RESET
    // depends on a change and not on having a password.
    EXPECT_EQ(wxID_OK, run([&](ProxyDialog &d) { click(&d, wxID_OK); }));
}

TEST_F(ProxyDialogTest, CancelStoresNothing)
{
    EXPECT_EQ(wxID_CANCEL, run([&](ProxyDialog &d) {
                  // The choice is really changed before cancelling, so there is something that
                  // could have been stored by mistake.
                  choose(&d, 1320);
                  click(&d, wxID_CANCEL);
              }));
    // Getting the default 99 back shows that the value was not written at all, not merely left the
    // same.
    EXPECT_EQ(99u, userConfig().getDword(u"zosync.proxy.type", 99));
}

TEST_F(ProxyDialogTest, ImportTakesTheEnvironmentsProxyAndBypassList)
{
    ::setenv("http_proxy", "http://envproxy:3128", 1);
    ::setenv("no_proxy", "localhost,.corp", 1);
    run([&](ProxyDialog &d) {
        // The import runs inside the click, so the new choice and text can be checked at once.
        click(&d, ProxyDialog::ID_IMPORT);
        EXPECT_TRUE(radio(&d, 1321)->GetValue());
        const wxString server = field(&d, ProxyDialog::ID_SERVER_FIELD)->GetValue();
        // Contains alone already covers both cases: the host and port may stand anywhere in the
        // field, for instance after a scheme name.
        EXPECT_TRUE(server.StartsWith("envproxy:3128") || server.Contains("envproxy:3128"))
            << server;
        // Only the presence of a '!' is checked, not the entries that no_proxy listed.
        EXPECT_NE(wxNOT_FOUND, server.Find('!')) << server;
        EXPECT_TRUE(okEnabled(&d));
        click(&d, wxID_CANCEL);
    });
    ::unsetenv("http_proxy");
    ::unsetenv("no_proxy");
    run([&](ProxyDialog &d) {
        // Starts from the given-server choice so that the switch is visible: with no proxy in the
        // environment, the import has to move the selection to 1320.
        choose(&d, 1321);
        click(&d, ProxyDialog::ID_IMPORT);
        EXPECT_TRUE(radio(&d, 1320)->GetValue());
        click(&d, wxID_CANCEL);
    });
    // Nothing was stored by importing.
    EXPECT_EQ(99u, userConfig().getDword(u"zosync.proxy.type", 99));
}

TEST_F(ProxyDialogTest, DomainAuthenticationWarnsHorizonUsersOncePerSelection)
{
    env.setUserString(u"AuthType", u"horizon");
    std::vector<wxString> warnings;
    // The dialog itself comes through this answerer too, so everything but a message box has to be
    // run for real. Warnings are recorded and answered without being shown.
    setPromptAnswerer([&](PromptRequest &request) {
        if (request.kind == PromptRequest::MessageBox) {
            warnings.push_back(request.text);
            return wxOK;
        }
        return request.run();
    });
    setConfig("zosync.proxy.type", "1");
    setConfig("zosync.proxy.url", "p:1");
    run([&](ProxyDialog &d) {
        choose(&d, 6099);
        // The warning only informs: the choice stays selected after it has been answered.
        EXPECT_TRUE(radio(&d, 6099)->GetValue());
        // Moving away and back counts as a new selection. The first choice of 6099 gives one
        // warning and the second another, which makes the two expected below.
        choose(&d, 1328);
        choose(&d, 6099);
        click(&d, wxID_CANCEL);
    });
    ASSERT_EQ(2u, warnings.size());
    EXPECT_TRUE(warnings[0].StartsWith("Horizon currently does not support proxy servers"));
    // The same selection with another sign-in type must stay silent, so the warning depends on the
    // user's AuthType and not on the proxy settings. The list is emptied first, as it still holds
    // the two from above.
    env.setUserString(u"AuthType", u"password");
    warnings.clear();
    run([&](ProxyDialog &d) {
        choose(&d, 6099);
        click(&d, wxID_CANCEL);
    });
    EXPECT_TRUE(warnings.empty());
}

}  // namespace
