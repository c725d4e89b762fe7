/*
 * Edits the proxy type, addresses and sign-in details. The constructor builds the controls, binds
 * the handlers and calls loadValues(), which reads the configuration, and the password from the
 * key store. A changed choice goes through updateControls(), which enables the fields that belong
 * to it and then lets validate() decide whether OK is available. OK writes the values to the key
 * store, and the return code tells the caller whether anything changed.
 */
#include "app/gui/ProxyDialog.h"

#include <wx/button.h>
#include <wx/radiobut.h>
#include <wx/sizer.h>
#include <wx/statbox.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "app/core/os_utils.h"
#include "app/core/proxy_config_store.h"
#include "app/gui/Prompt.h"
#include "app/gui/StockFonts.h"
#include "app/gui/UiResources.h"
#include "ostrel/config.h"
#include "platform/unicode.h"
#include "platform/winhttp.h"
#include "sync/services/proxy_settings.h"

namespace {

constexpr unsigned kTitle = 1366, kUrlLabel = 1324, kAuthBox = 1327, kDomainAuthText = 1329,
                   kUsernameLabel = 1331, kPasswordLabel = 1332, kDomainLabel = 1333,
                   kOkText = 1325, kCancelText = 239, kHorizonWarning = 21400, kAppIcon = 1;
// Room between the authentication box's frame and what it holds, on the left and right.
constexpr int kBoxMargin = 8;

wxString fromWide(const char16_t *text)
{
    // A string built from a null pointer is undefined behaviour, so null becomes an empty text
    // here.
    return text ? fromU16(std::u16string(text)) : wxString();
}

}  // namespace

wxString getConfigString(const std::string &name)
{
    Ostrel::ConfigVarBase::ptr var = Ostrel::Config::lookup(name);
    return var ? wxString::FromUTF8(var->toString()) : wxString();
}

// The value is read by way of its text. An unknown name, or text that doesn't begin with a number,
// gives 0, which loadValues() takes as no proxy or no authentication.
int getConfigInt(const std::string &name)
{
    Ostrel::ConfigVarBase::ptr var = Ostrel::Config::lookup(name);
    if (!var)
        return 0;
    long value = 0;
    wxString::FromUTF8(var->toString()).ToLong(&value);
    return static_cast<int>(value);
}

ProxyDialog::ProxyDialog(wxWindow *parent)
    : wxDialog(parent, wxID_ANY, uiText(kTitle), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE),
      m_keys(new ProxyConfigStore)
{
    SetIcon(uiIcon(kAppIcon));
    // The client's own face and size, as the windows that open the dialog show; the controls made
    // below take it from the dialog.
    SetFont(getStockFont(0));
    auto *top = new wxBoxSizer(wxVERTICAL);
    auto *body = new wxBoxSizer(wxVERTICAL);

    body->Add(new wxRadioButton(this, ID_NO_PROXY, uiText(1320), wxDefaultPosition, wxDefaultSize,
                                wxRB_GROUP),
              0, wxBOTTOM, 4);
    body->Add(new wxRadioButton(this, ID_GIVEN_SERVER, uiText(1321)), 0, wxBOTTOM, 4);
    m_server = new wxTextCtrl(this, ID_SERVER_FIELD);
    body->Add(m_server, 0, wxEXPAND | wxLEFT | wxBOTTOM, 10);
    body->Add(new wxRadioButton(this, ID_MACHINE_DEFAULT, uiText(1319)), 0, wxBOTTOM, 4);
    body->Add(new wxRadioButton(this, ID_AUTO_DETECT, uiText(1322)), 0, wxBOTTOM, 4);
    body->Add(new wxRadioButton(this, ID_SCRIPT, uiText(1323)), 0, wxBOTTOM, 4);
    auto *scriptRow = new wxBoxSizer(wxHORIZONTAL);
    scriptRow->Add(new wxStaticText(this, wxID_ANY, uiText(kUrlLabel) + " "), 0,
                   wxALIGN_CENTER_VERTICAL | wxLEFT, 10);
    m_script = new wxTextCtrl(this, ID_SCRIPT_FIELD);
    scriptRow->Add(m_script, 1, wxEXPAND);
    body->Add(scriptRow, 0, wxEXPAND | wxBOTTOM, 8);
    body->Add(new wxButton(this, ID_IMPORT, uiText(ID_IMPORT)), 0, wxBOTTOM, 8);

    auto *box = new wxStaticBoxSizer(wxVERTICAL, this, uiText(kAuthBox));
    wxWindow *boxParent = box->GetStaticBox();
    // The box's frame is drawn inside the room the sizer reserves for it: what the box holds keeps
    // clear of it on the left and right.
    auto *inBox = new wxBoxSizer(wxVERTICAL);
    // wxRB_GROUP starts a second group, so choosing an authentication method doesn't clear the
    // proxy type chosen above.
    inBox->Add(new wxRadioButton(boxParent, ID_AUTH_NONE, uiText(1328), wxDefaultPosition,
                                 wxDefaultSize, wxRB_GROUP),
               0, wxALL, 2);
    inBox->Add(new wxRadioButton(boxParent, ID_AUTH_DOMAIN, uiText(kDomainAuthText)), 0, wxALL, 2);
    inBox->Add(new wxRadioButton(boxParent, ID_AUTH_USERPASS, uiText(1330)), 0, wxALL, 2);
    auto *grid = new wxFlexGridSizer(2, 4, 7);
    grid->AddGrowableCol(1);
    grid->Add(new wxStaticText(boxParent, wxID_ANY, uiText(kUsernameLabel)), 0,
              wxALIGN_CENTER_VERTICAL);
    m_username = new wxTextCtrl(boxParent, ID_USERNAME_FIELD);
    grid->Add(m_username, 1, wxEXPAND);
    grid->Add(new wxStaticText(boxParent, wxID_ANY, uiText(kPasswordLabel)), 0,
              wxALIGN_CENTER_VERTICAL);
    m_password = new wxTextCtrl(boxParent, ID_PASSWORD_FIELD, wxString(), wxDefaultPosition,
                                wxDefaultSize, wxTE_PASSWORD);
    grid->Add(m_password, 1, wxEXPAND);
    grid->Add(new wxStaticText(boxParent, wxID_ANY, uiText(kDomainLabel)), 0,
              wxALIGN_CENTER_VERTICAL);
    m_domain = new wxTextCtrl(boxParent, ID_DOMAIN_FIELD);
    grid->Add(m_domain, 1, wxEXPAND);
    inBox->Add(grid, 0, wxEXPAND | wxALL, 4);
    box->Add(inBox, 1, wxEXPAND | wxLEFT | wxRIGHT, kBoxMargin);
    body->Add(box, 0, wxEXPAND | wxBOTTOM, 8);

    auto *buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->AddStretchSpacer();
    m_ok = new wxButton(this, wxID_OK, uiText(kOkText));
    buttons->Add(m_ok, 0, wxRIGHT, 7);
    buttons->Add(new wxButton(this, wxID_CANCEL, uiText(kCancelText)), 0);
    body->Add(buttons, 0, wxEXPAND);
    top->Add(body, 1, wxEXPAND | wxALL, 10);
    SetSizerAndFit(top);
    Centre();

    // wxWidgets tries the handlers bound last first. The handlers for a single id, bound after the
    // general one for the same event, therefore get their event first and, as they don't call
    // Skip(), keep it from the general one.
    Bind(wxEVT_BUTTON, &ProxyDialog::onButton, this);
    Bind(wxEVT_BUTTON, &ProxyDialog::onImportSystemSettings, this, ID_IMPORT);
    Bind(wxEVT_RADIOBUTTON, &ProxyDialog::onRadio, this);
    Bind(wxEVT_RADIOBUTTON, &ProxyDialog::onDomainAuthSelected, this, ID_AUTH_DOMAIN);
    Bind(wxEVT_TEXT, &ProxyDialog::onText, this);

    const OSUtils::OptionalApis &apis = OSUtils::loadOptionalApis();
    // A choice is offered only if the optional system function it depends on was found; automatic
    // detection and the script both need WinHttpGetProxyForUrl.
    radio(ID_MACHINE_DEFAULT)->Enable(apis.WinHttpGetDefaultProxyConfiguration != nullptr);
    radio(ID_AUTO_DETECT)->Enable(apis.WinHttpGetProxyForUrl != nullptr);
    radio(ID_SCRIPT)->Enable(apis.WinHttpGetProxyForUrl != nullptr);

    // This must come before loadValues(): validate() returns at once while the flag is false, and
    // the OK button would not get its first state.
    m_initialised = true;
    loadValues();
}

ProxyDialog::~ProxyDialog() = default;

// The search by id covers nested children too, so it also finds the buttons inside the
// authentication box. The cast is unchecked: pass only ids of radio buttons that exist.
wxRadioButton *ProxyDialog::radio(int id) const
{
    return static_cast<wxRadioButton *>(FindWindow(id));
}

void ProxyDialog::loadValues()
{
    // ChangeValue(), unlike SetValue(), sends no text event, so validate() doesn't run on
    // half-loaded fields; updateControls() at the end does it once.
    m_server->ChangeValue(getConfigString("zosync.proxy.url"));
    m_script->ChangeValue(getConfigString("zosync.proxy.autoconfigurl"));
    m_username->ChangeValue(getConfigString("zosync.proxy.username"));
    m_domain->ChangeValue(getConfigString("zosync.proxy.domain"));
    m_password->ChangeValue(fromU16(m_keys->getProxyPassword()));
    const OSUtils::OptionalApis &apis = OSUtils::loadOptionalApis();
    const bool machineDefault = apis.WinHttpGetDefaultProxyConfiguration != nullptr;
    const bool discovery = apis.WinHttpGetProxyForUrl != nullptr;
    // A stored type whose system function is absent shows as no proxy. With type 3 and no
    // WinHttpGetProxyForUrl, for example, ID_NO_PROXY is selected, and pressing OK then stores 0.
    // Unknown values end up there as well.
    switch (getConfigInt("zosync.proxy.type")) {
    case 1: radio(ID_GIVEN_SERVER)->SetValue(true); break;
    case 2: radio(machineDefault ? ID_MACHINE_DEFAULT : ID_NO_PROXY)->SetValue(true); break;
    case 3: radio(discovery ? ID_AUTO_DETECT : ID_NO_PROXY)->SetValue(true); break;
    case 4: radio(discovery ? ID_SCRIPT : ID_NO_PROXY)->SetValue(true); break;
    default: radio(ID_NO_PROXY)->SetValue(true); break;
    }
    switch (getConfigInt("zosync.proxy.authtype")) {
    case 1: radio(ID_AUTH_DOMAIN)->SetValue(true); break;
    case 2: radio(ID_AUTH_USERPASS)->SetValue(true); break;
    default: radio(ID_AUTH_NONE)->SetValue(true); break;
    }
    updateControls();
}

int ProxyDialog::selectedProxyType() const
{
    // The position in this array is the stored number, so ID_SCRIPT gives 4. It has to agree with
    // the cases in loadValues(); new types belong at the end.
    static const int order[] = {ID_NO_PROXY, ID_GIVEN_SERVER, ID_MACHINE_DEFAULT, ID_AUTO_DETECT,
                                ID_SCRIPT};
    for (int i = 0; i < 5; ++i)
        if (radio(order[i])->GetValue())
            return i;
    return 0;
}

void ProxyDialog::updateControls()
{
    m_server->Enable(radio(ID_GIVEN_SERVER)->GetValue());
    m_script->Enable(radio(ID_SCRIPT)->GetValue());
    // Without a proxy the whole authentication part is disabled, but its choice and texts are
    // kept, and save() still stores them.
    const bool proxied = selectedProxyType() != 0;
    for (int id : {ID_AUTH_NONE, ID_AUTH_DOMAIN, ID_AUTH_USERPASS})
        radio(id)->Enable(proxied);
    const bool userPass =
        proxied && !radio(ID_AUTH_DOMAIN)->GetValue() && radio(ID_AUTH_USERPASS)->GetValue();
    m_username->Enable(userPass);
    m_domain->Enable(userPass);
    m_password->Enable(userPass);
    validate();
}

void ProxyDialog::validate()
{
    if (!m_initialised)
        return;
    // Only enabled fields count, so an empty user name doesn't block OK when no proxy is chosen.
    // An empty password or domain is accepted in every case. This relies on updateControls()
    // having set the enabled states first.
    const bool incomplete = (m_server->IsEnabled() && m_server->GetValue().empty()) ||
                            (m_script->IsEnabled() && m_script->GetValue().empty()) ||
                            (m_username->IsEnabled() && m_username->GetValue().empty());
    m_ok->Enable(!incomplete);
}

void ProxyDialog::onRadio(wxCommandEvent &event)
{
    // This choice has its own handler, which calls updateControls() itself.
    if (event.GetId() == ID_AUTH_DOMAIN) {
        event.Skip();
        return;
    }
    updateControls();
}

void ProxyDialog::onDomainAuthSelected(wxCommandEvent &)
{
    Preferences app;
    app.open();
    // The warning only informs: the selection stays as the user made it.
    if (app.getString(u"AuthType") == u"horizon" && radio(ID_AUTH_DOMAIN)->GetValue())
        showMessageBox(uiText(kHorizonWarning), uiAppName(), wxOK | wxICON_EXCLAMATION, this);
    updateControls();
}

void ProxyDialog::onText(wxCommandEvent &)
{
    validate();
}

void ProxyDialog::onImportSystemSettings(wxCommandEvent &)
{
    // The user's proxy settings on this platform are the proxy environment variables, which the
    // platform's proxy layer reads for the current user.
    platform::WINHTTP_PROXY_INFO info{};
    // The pointer is tested before the call because the function is optional. If it is absent or
    // fails, the choices and fields stay as they were.
    if (OSUtils::loadOptionalApis().WinHttpGetDefaultProxyConfiguration &&
        platform::WinHttpGetDefaultProxyConfiguration(&info)) {
        // No proxy is selected first and stands if the system reports no server; a server found
        // below moves the selection on.
        radio(ID_NO_PROXY)->SetValue(true);
        const wxString proxy = fromWide(info.lpszProxy);
        const wxString bypass = fromWide(info.lpszProxyBypass);
        if (!proxy.empty()) {
            radio(ID_GIVEN_SERVER)->SetValue(true);
            // The bypass list is appended after an exclamation mark in the same field:
            // "proxy:8080" with "localhost" becomes "proxy:8080!localhost".
            m_server->ChangeValue(bypass.empty() ? proxy : proxy + "!" + bypass);
        }
        // The call hands ownership of both strings to the caller. They can be released here
        // because fromWide() has already copied them.
        platform::GlobalFree(info.lpszProxy);
        platform::GlobalFree(info.lpszProxyBypass);
    }
    // Setting radio buttons and texts from code raised no events, so the enabled states and the OK
    // button are refreshed by hand.
    updateControls();
}

void ProxyDialog::onButton(wxCommandEvent &event)
{
    // Import must not reach save(), which would close the dialog with the import button's id.
    if (event.GetId() == ID_IMPORT) {
        event.Skip();
        return;
    }
    save(event.GetId());
}

void ProxyDialog::save(int id)
{
    // Anything but OK closes the dialog with that id and writes nothing.
    if (id != wxID_OK) {
        EndModal(id);
        return;
    }
    bool changed = false;
    // The |= operator always evaluates its right side, so each setting is written even after an
    // earlier one has reported a change; || would stop at the first.
    changed |= m_keys->setDword(selectedProxyType(), u"zosync.proxy.type");
    changed |= m_keys->setString(toU16(m_server->GetValue()), u"zosync.proxy.url");
    changed |= m_keys->setString(toU16(m_script->GetValue()), u"zosync.proxy.autoconfigurl");
    // These numbers mirror the authtype cases in loadValues(): 1 for domain, 2 for user name and
    // password, 0 for none.
    const int auth = radio(ID_AUTH_DOMAIN)->GetValue()     ? 1
                     : radio(ID_AUTH_USERPASS)->GetValue() ? 2
                                                           : 0;
    changed |= m_keys->setDword(auth, u"zosync.proxy.authtype");
    changed |= m_keys->setString(toU16(m_username->GetValue()), u"zosync.proxy.username");
    changed |= m_keys->setString(toU16(m_domain->GetValue()), u"zosync.proxy.domain");
    const wxString password = m_password->GetValue();
    // The sync side is given the password, as UTF-8, only when the store call returns true.
    if (m_keys->setProxyPassword(toU16(password))) {
        changed = true;
        Sync::setProxyPassword(std::string(password.utf8_str()));
    }
    // wxID_RESET tells the caller that at least one setting changed; wxID_OK means that the user
    // confirmed without a change.
    EndModal(changed ? wxID_RESET : wxID_OK);
}
