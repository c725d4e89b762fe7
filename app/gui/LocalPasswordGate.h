#pragma once
// The local password gate: before operations that open the account in a browser, the user types
// the account password, which is compared here with the stored one; nothing is sent anywhere.
#include <functional>
#include <string>

#include <wx/dialog.h>
#include <wx/frame.h>

class LocalAuthenticateDialog;
class wxCheckBox;
class wxTextCtrl;
class wxButton;

class SecurityOperationProtector : public wxFrame
{
public:
    enum PermissionCheckResult {
        Granted = 300,
        Denied = 301,
        AlreadyShowing = 302,
        NoEngine = 303,
        Pending = 304,
    };
    typedef std::function<void(PermissionCheckResult)> PermissionCallback;
    // The address of the forgotten-password page for the account's ids.
    typedef std::function<std::string(const std::string &rootAdmin, const std::string &partner)>
        ForgotPasswordUrl;

    explicit SecurityOperationProtector(wxWindow *mainFrame);
    ~SecurityOperationProtector() override;

    // Set by the main client before each request.
    void setDialogParent(wxWindow *parent) { m_dialogParent = parent; }
    void setAccountIds(const std::string &rootAdmin, const std::string &partner);
    void setForgotPasswordUrl(ForgotPasswordUrl url) { m_forgotPasswordUrl = std::move(url); }

    bool isProtectionRequired();
    PermissionCheckResult checkPermission(PermissionCallback callback);
    PermissionCheckResult checkPermissionWithAutoLogin(PermissionCallback callback);
    PermissionCheckResult showAuthenticateDialog(bool modeless);
    PermissionCheckResult showAuthenticateDialogWithAutoLogin(bool modeless);

    LocalAuthenticateDialog *currentDialog() const { return m_current; }
    wxWindow *dialogParent() const { return m_dialogParent; }
    std::string forgotPasswordAddress() const;

    // The protected value that switches the gate off, as stored in "EnableAutoLogin".
    static const char16_t *const kAutoLoginMarker;

private:
    friend class LocalAuthenticateDialog;
    PermissionCheckResult request(PermissionCallback callback, bool withRemember);
    PermissionCheckResult show(bool withRemember, bool modeless);
    void onOutcome(wxCommandEvent &event);
    // Compares the typed password with the stored one in constant time and forgets both.
    bool matches(LocalAuthenticateDialog *dialog);
    void grant(LocalAuthenticateDialog *dialog);
    void showInvalid(LocalAuthenticateDialog *dialog);

    wxWindow *m_dialogParent;
    bool m_destroying = false;
    bool m_networkCredentials = false;
    bool m_autoLogin = false;
    std::string m_rootAdmin;
    std::string m_partner;
    ForgotPasswordUrl m_forgotPasswordUrl;
    PermissionCallback m_pending;
    LocalAuthenticateDialog *m_current = nullptr;
    LocalAuthenticateDialog *m_plainDialog = nullptr;
    LocalAuthenticateDialog *m_rememberDialog = nullptr;
};

class LocalAuthenticateDialog : public wxDialog
{
public:
    enum { ID_PASSWORD = 202, ID_FORGOT = 203, ID_REMEMBER = 204, ID_OK = 200, ID_CANCEL = 201 };

    LocalAuthenticateDialog(wxWindow *parent, SecurityOperationProtector *protector,
                            bool withoutRemember);
    ~LocalAuthenticateDialog() override;

    static bool isAlive(const LocalAuthenticateDialog *dialog);

    // Takes the typed password out of the dialog (the dialog keeps no copy afterwards).
    std::u16string takePassword();
    bool rememberTicked() const { return m_remember; }
    bool hasRememberOption() const { return !m_withoutRemember; }
    bool isModelessRun() const { return m_modeless; }
    void setModeless(bool modeless) { m_modeless = modeless; }
    void setAccountIds(const std::string &rootAdmin, const std::string &partner);
    void reset();

private:
    void onPasswordText(wxCommandEvent &event);
    void onOk(wxCommandEvent &event);
    void onCancel(wxCommandEvent &event);
    void onClose(wxCloseEvent &event);
    void onForgot(wxCommandEvent &event);
    void finish(int code, int outcome);

    SecurityOperationProtector *m_protector;
    bool m_withoutRemember;
    std::string m_rootAdmin;
    std::string m_partner;
    std::u16string m_typed;
    bool m_remember = false;
    bool m_modeless = false;
    wxTextCtrl *m_user = nullptr;
    wxTextCtrl *m_password = nullptr;
    wxCheckBox *m_rememberBox = nullptr;
    wxButton *m_ok = nullptr;
};
