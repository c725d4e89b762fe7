#pragma once
// The window in which the user links this computer to an account: account name and password (or
// an enterprise subdomain for a sign-in with network credentials), a verifying page while the
// engine signs in, the key choice once it has, and the sync folder page whose Sync Now starts the
// engine. The wizard never talks to the service: it keeps what was typed in the user's key and
// asks the main client (ILoginWizardClient) to build, sign in and start the engine.
#include <cstdint>
#include <string>

#include <wx/frame.h>

#include "app/core/key_choice.h"
#include "app/gui/EncryptionDialogs.h"

class AnimatedBitmap;
class ILoginWizardClient;
class pvxButton;
class pvxHyperLink;
class pvxStaticText;
class wxPanel;
class wxTextCtrl;
class wxWrappingSizer;

class LoginWizard : public wxFrame, public IKeyChoiceOwner
{
public:
    enum {
        ID_ACCOUNT = 1014,
        ID_PASSWORD = 1015,
        ID_SIGN_IN = 1020,
        ID_SUBDOMAIN = 2035,
        ID_SUBDOMAIN_SIGN_IN = 2036,
        ID_FORGOT = 2024,
        ID_SIGN_UP = 2017,
        ID_ALTERNATE_LOGIN = 2033,
        ID_STANDARD_LOGIN = 2034,
        ID_CANCEL = 2,
        ID_SYNC_NOW = 2000,
        ID_CHANGE_LOCATION = 2001,
        ID_CHANGE_ENCRYPTION = 129,
    };
    // Start modes: first run, after an account error, after this computer was unlinked.
    enum { MODE_WELCOME = 1, MODE_INVALID_ACCOUNT = 2, MODE_RELINK = 3 };

    LoginWizard(int startMode, ILoginWizardClient *owner);
    ~LoginWizard() override;

    void showPage(int page);
    void returnToSignIn();
    // The engine has signed in: settle the key, then the folder page.
    void completeSignIn();
    // The engine refused the sign-in with this text (UTF-8).
    void showLoginError(const std::string &errorText);
    void savePrivateKey();
    bool markConfigured();
    bool exportPersonalKey() override;
    wxString describeKeyChoice();

    // After an unlink the main client puts the former account into the fields.
    void setAccountName(const wxString &name);
    void setSubdomain(const wxString &subdomain);

    int currentPage() const { return m_currentPage; }
    int startMode() const { return m_startMode; }
    bool networkCredentialMode() const { return m_networkCredentials; }
    wxWindow *page(int number) const;
    const wxString &keyDescription() const { return m_keyDescriptionText; }
    std::uint32_t promptSaveKeySources() const { return m_promptSaveSources; }

    // IKeyChoiceOwner
    KeyChoice &keyChoice() override { return m_keyChoice; }
    std::uint32_t allowedKeySources() override { return m_allowedSources; }
    std::string administratorKey() override { return m_urlKey; }
    std::string accountKeyHash() override;

private:
    friend class WizardKeyFlow;
    wxPanel *buildHeader(wxWindow *parent);
    wxPanel *buildSignInPage(wxWindow *parent);
    wxPanel *buildSubdomainPage(wxWindow *parent);
    wxPanel *buildVerifyingPage(wxWindow *parent);
    wxPanel *buildFolderPage(wxWindow *parent);
    wxWindow *buildBottomBar(wxWindow *parent);
    void showNetworkCredentialPage();
    void hidePage(int page);
    void layoutContent();
    void message(const wxString &text);
    void clearSecrets();
    // A folder path is often wider than its field: the end, which names the folder itself, is
    // the part kept in view, and the whole path is the field's tooltip.
    void showFolderEnd();

    void onClose(wxCloseEvent &event);
    void onSignIn(wxCommandEvent &event);
    void onSubdomainSignIn(wxCommandEvent &event);
    void onForgotPassword(wxCommandEvent &event);
    void onSignUp(wxCommandEvent &event);
    void onUseAlternateLogin(wxCommandEvent &event);
    void onUseStandardLogin(wxCommandEvent &event);
    void onCancel(wxCommandEvent &event);
    void onSyncNow(wxCommandEvent &event);
    void onChangeLocation(wxCommandEvent &event);
    void onChangeEncryption(wxCommandEvent &event);
    // True when the user answered Yes to "close this application?".
    bool askToQuit();
    // The folder page's steps of finishing; false when a step refused (the close is vetoed).
    bool finishSetUp(bool canVeto);

    ILoginWizardClient *m_owner;
    int m_startMode;
    wxPanel *m_content = nullptr;
    wxWindow *m_bottomBar = nullptr;
    wxPanel *m_pages[4] = {nullptr, nullptr, nullptr, nullptr};
    int m_folderFieldWidth = 0;
    wxTextCtrl *m_folderField = nullptr;
    wxTextCtrl *m_accountField = nullptr;
    wxTextCtrl *m_passwordField = nullptr;
    wxTextCtrl *m_subdomainField = nullptr;
    pvxButton *m_syncNow = nullptr;
    pvxButton *m_cancel = nullptr;
    pvxButton *m_signIn = nullptr;
    pvxButton *m_subdomainSignIn = nullptr;
    AnimatedBitmap *m_animation = nullptr;
    wxWindow *m_computerValue = nullptr;
    wxWindow *m_accountValue = nullptr;
    wxWrappingSizer *m_keySizer = nullptr;
    pvxStaticText *m_keyDescription = nullptr;
    pvxHyperLink *m_changeEncryption = nullptr;
    wxString m_keyDescriptionText;
    int m_currentPage = 0;
    bool m_networkCredentials = false;
    bool m_closed = false;
    KeyChoice m_keyChoice;
    std::string m_urlKey;
    std::uint32_t m_allowedSources = 0;
    std::uint32_t m_promptSaveSources = 0;
};
