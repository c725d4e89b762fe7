#pragma once
// The proxy settings dialog: no proxy, a given server, the computer's default, automatic
// detection or a configuration script, and the proxy's authentication. It stores only what
// differs from the machine's settings and reports whether anything changed.
#include <memory>

#include <wx/dialog.h>

class ProxyConfigStore;
class wxRadioButton;
class wxTextCtrl;
class wxButton;

// The named configuration variable's text form, and an integer variable's value.
wxString getConfigString(const std::string &name);
int getConfigInt(const std::string &name);

class ProxyDialog : public wxDialog
{
public:
    // Window ids of the controls (the radios and buttons use their text ids).
    enum {
        ID_NO_PROXY = 1320,
        ID_GIVEN_SERVER = 1321,
        ID_MACHINE_DEFAULT = 1319,
        ID_AUTO_DETECT = 1322,
        ID_SCRIPT = 1323,
        ID_IMPORT = 20103,
        ID_AUTH_NONE = 1328,
        ID_AUTH_DOMAIN = 6099,
        ID_AUTH_USERPASS = 1330,
        ID_SERVER_FIELD = 1400,
        ID_SCRIPT_FIELD,
        ID_USERNAME_FIELD,
        ID_PASSWORD_FIELD,
        ID_DOMAIN_FIELD,
    };

    explicit ProxyDialog(wxWindow *parent);
    ~ProxyDialog() override;

    // 0 none, 1 given server, 2 computer's default, 3 automatic detection, 4 script.
    int selectedProxyType() const;
    void updateControls();
    void validate();
    bool isInitialised() const { return m_initialised; }

private:
    void loadValues();
    void onButton(wxCommandEvent &event);
    void onRadio(wxCommandEvent &event);
    void onDomainAuthSelected(wxCommandEvent &event);
    void onText(wxCommandEvent &event);
    void onImportSystemSettings(wxCommandEvent &event);
    void save(int id);
    wxRadioButton *radio(int id) const;

    std::unique_ptr<ProxyConfigStore> m_keys;
    bool m_initialised = false;
    wxTextCtrl *m_server = nullptr;
    wxTextCtrl *m_script = nullptr;
    wxTextCtrl *m_username = nullptr;
    wxTextCtrl *m_password = nullptr;
    wxTextCtrl *m_domain = nullptr;
    wxButton *m_ok = nullptr;
};
