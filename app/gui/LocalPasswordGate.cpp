/*
 * Asks for the locally stored password before a protected operation goes ahead. A request is
 * granted at once when the stored preferences call for no prompt; otherwise one of two cached
 * dialogs, with or without a remember box, is shown. A modal dialog answers through its return
 * code inside show, a modeless one by posting an event that onOutcome handles, and both paths use
 * matches and grant. The typed password passes from the dialog to a single comparison and is then
 * overwritten. The parent window can destroy the dialogs, so their pointers are checked against a
 * set of live ones.
 */
#include "app/gui/LocalPasswordGate.h"

#include <set>

#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/sizer.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>

#include "app/core/os_utils.h"
#include "app/core/preferences.h"
#include "app/gui/HyperLink.h"
#include "app/gui/Prompt.h"
#include "app/gui/PvxControls.h"
#include "app/gui/UiResources.h"
#include "platform/unicode.h"

namespace {

// Numbers of the texts passed to uiText and uiFormat; kAppIcon is the one for uiIcon.
constexpr unsigned kTitle = 1401, kChangeOption = 1402, kContinue = 1403, kUsername = 1331,
                   kPassword = 1332, kForgot = 221, kRemember = 1404, kOkText = 1325,
                   kCancelText = 239, kInvalid = 149, kAppIcon = 1;

// Travels as the integer of the posted event. onOutcome treats Cancelled and Closed alike, as a
// denial.
enum Outcome { Entered = 0, Cancelled = 1, Closed = 2 };
wxDEFINE_EVENT(EVT_LOCAL_AUTH_OUTCOME, wxCommandEvent);

// Filled by the dialog's constructor and emptied by its destructor, so a kept pointer can be
// tested without being dereferenced.
std::set<const LocalAuthenticateDialog *> &liveDialogs()
{
    static std::set<const LocalAuthenticateDialog *> dialogs;
    return dialogs;
}

// Overwrites a secret before its memory is given back.
void wipe(std::u16string &text)
{
    // Writing through a volatile pointer keeps the compiler from dropping the zeroes as stores
    // that nobody reads.
    volatile char16_t *p = text.empty() ? nullptr : &text[0];
    for (size_t i = 0; i < text.size(); ++i)
        p[i] = 0;
    text.clear();
}

void wipe(wxString &text)
{
    for (size_t i = 0; i < text.length(); ++i)
        text[i] = ' ';
    text.clear();
}

// Equal texts in a time that depends only on their lengths, never on where they differ.
bool constantTimeEqual(const std::u16string &a, const std::u16string &b)
{
    const size_t n = std::max(a.size(), b.size());
    // The lengths go into the result as well: a missing character is read as 0, so without this
    // "ab" would equal "ab" followed by a zero character. For "ab" and "abc" the start value is 2
    // ^ 3 = 1, and the result is false whatever the loop finds.
    unsigned diff = static_cast<unsigned>(a.size() ^ b.size());
    for (size_t i = 0; i < n; ++i) {
        const char16_t x = i < a.size() ? a[i] : 0;
        const char16_t y = i < b.size() ? b[i] : 0;
        diff |= static_cast<unsigned>(x ^ y);
    }
    return diff == 0;
}

std::u16string secretToU16(const wxString &text)
{
    wxScopedCharBuffer utf8 = text.utf8_str();
    std::u16string out;
    platform::utf8ToUtf16(utf8.data(), utf8.length(), out);
    // The buffer is the toolkit's copy of the secret: clear it as well.
    std::fill(const_cast<char *>(utf8.data()), const_cast<char *>(utf8.data()) + utf8.length(),
              '\0');
    return out;
}

}  // namespace

// Written by grant and compared in isProtectionRequired. Changing it makes choices already stored
// stop matching, so those users are asked again.
const char16_t *const SecurityOperationProtector::kAutoLoginMarker = u"quelba";

// ---- SecurityOperationProtector

SecurityOperationProtector::SecurityOperationProtector(wxWindow *mainFrame)
    : wxFrame(mainFrame, wxID_ANY, wxString()), m_dialogParent(mainFrame)
{
    // Being a window gives the protector an event handler to which the modeless dialogs can post
    // their outcome.
    Bind(EVT_LOCAL_AUTH_OUTCOME, &SecurityOperationProtector::onOutcome, this);
}

SecurityOperationProtector::~SecurityOperationProtector()
{
    // Set first, so that an outcome arriving during the teardown is ignored.
    m_destroying = true;
    if (LocalAuthenticateDialog::isAlive(m_current) && m_current->IsShown()) {
        // A modal dialog has its own event loop, which EndModal has to end; a modeless one is
        // simply hidden. Neither goes through finish, so no outcome is posted, and the waiting
        // callback is dropped without being called.
        if (m_current->IsModal())
            m_current->EndModal(LocalAuthenticateDialog::ID_CANCEL);
        else
            m_current->Hide();
    }
    m_current = nullptr;
    m_pending = PermissionCallback();
}

void SecurityOperationProtector::setAccountIds(const std::string &rootAdmin,
                                               const std::string &partner)
{
    m_rootAdmin = rootAdmin;
    m_partner = partner;
}

std::string SecurityOperationProtector::forgotPasswordAddress() const
{
    // Without an address provider the result is empty, and the dialog's link then does nothing.
    return m_forgotPasswordUrl ? m_forgotPasswordUrl(m_rootAdmin, m_partner) : std::string();
}

bool SecurityOperationProtector::isProtectionRequired()
{
    // Reads the preferences afresh for each request, so a change made meanwhile counts at once. It
    // also updates m_networkCredentials, which is not part of the returned value and which request
    // tests separately.
    Preferences app;
    app.open();
    m_networkCredentials = !app.getString(u"Subdomain").empty();
    std::u16string autoLogin = app.getProtectedString(u"EnableAutoLogin");
    m_autoLogin = autoLogin == kAutoLoginMarker;
    wipe(autoLogin);
    // The stored password is not read here: it is read only for the one comparison and then
    // forgotten, so no copy stays in the process between requests.
    return !m_autoLogin;
}

SecurityOperationProtector::PermissionCheckResult
SecurityOperationProtector::checkPermission(PermissionCallback callback)
{
    return request(std::move(callback), false);
}

SecurityOperationProtector::PermissionCheckResult
SecurityOperationProtector::checkPermissionWithAutoLogin(PermissionCallback callback)
{
    return request(std::move(callback), true);
}

SecurityOperationProtector::PermissionCheckResult
SecurityOperationProtector::request(PermissionCallback callback, bool withRemember)
{
    // The order matters: isProtectionRequired refreshes m_networkCredentials, so it has to run
    // before that flag is read. When no prompt is needed the callback runs before this method
    // returns, and the caller gets Granted from both.
    if (!isProtectionRequired() || m_networkCredentials) {
        if (callback)
            callback(Granted);
        return Granted;
    }
    // Kept until onOutcome calls it, since the modeless dialog returns Pending long before the
    // user answers.
    m_pending = std::move(callback);
    return show(withRemember, true);
}

SecurityOperationProtector::PermissionCheckResult
SecurityOperationProtector::showAuthenticateDialog(bool modeless)
{
    // Skips isProtectionRequired and sets no callback; a modal call gives its answer as the return
    // value.
    return show(false, modeless);
}

SecurityOperationProtector::PermissionCheckResult
SecurityOperationProtector::showAuthenticateDialogWithAutoLogin(bool modeless)
{
    return show(true, modeless);
}

SecurityOperationProtector::PermissionCheckResult SecurityOperationProtector::show(bool withRemember,
                                                                                   bool modeless)
{
    // A reference to the member itself, so a dialog created below is also the one cached for next
    // time.
    LocalAuthenticateDialog *&cached = withRemember ? m_rememberDialog : m_plainDialog;
    if (!LocalAuthenticateDialog::isAlive(cached))
        cached = new LocalAuthenticateDialog(m_dialogParent, this, !withRemember);
    // One prompt at a time: if either dialog is already visible it is brought to the front and no
    // second one opens.
    if (LocalAuthenticateDialog::isAlive(m_current) && m_current->IsShown()) {
        m_current->Raise();
        return AlreadyShowing;
    }
    // A cached dialog that hangs under another parent is replaced by one made for the current
    // parent.
    if (cached->GetParent() != m_dialogParent) {
        cached->Destroy();
        cached = new LocalAuthenticateDialog(m_dialogParent, this, !withRemember);
    }
    cached->setAccountIds(m_rootAdmin, m_partner);
    m_current = cached;
    cached->reset();
    if (modeless) {
        // Must be set before the dialog is shown, because finish decides by it whether to post an
        // outcome event.
        cached->setModeless(true);
        cached->Show();
        cached->Raise();
        return Pending;
    }
    cached->setModeless(false);
    LocalAuthenticateDialog *dialog = cached;
    // Repeats until the password matches or the user gives up. A wrong entry brings the warning, a
    // cleared dialog and another round.
    for (;;) {
        const int code = runModalDialog(*dialog, [dialog] { return dialog->ShowModal(); });
        m_current = nullptr;
        // The dialog may have been destroyed while its modal loop ran, so it is checked before
        // matches touches it.
        if (code != LocalAuthenticateDialog::ID_OK || m_destroying ||
            !LocalAuthenticateDialog::isAlive(dialog))
            return Denied;
        if (matches(dialog)) {
            grant(dialog);
            return Granted;
        }
        showInvalid(dialog);
        m_current = dialog;
        dialog->reset();
    }
}

bool SecurityOperationProtector::matches(LocalAuthenticateDialog *dialog)
{
    // Takes the text out of the dialog, so an entry serves for one comparison and another try
    // needs new typing. Both copies are wiped before returning, whatever the result.
    std::u16string typed = dialog->takePassword();
    Preferences app;
    app.open();
    std::u16string stored = app.getProtectedString(u"Password");
    // An empty stored password matches nothing (the dialog never hands over an empty one).
    const bool equal = !stored.empty() && constantTimeEqual(typed, stored);
    wipe(typed);
    wipe(stored);
    return equal;
}

void SecurityOperationProtector::grant(LocalAuthenticateDialog *dialog)
{
    // Call after matches has succeeded: once the marker is stored, isProtectionRequired returns
    // false and later requests are granted without a dialog.
    if (dialog->hasRememberOption() && dialog->rememberTicked()) {
        Preferences app;
        app.open();
        app.setProtectedString(u"EnableAutoLogin", kAutoLoginMarker);
    }
}

void SecurityOperationProtector::showInvalid(LocalAuthenticateDialog *dialog)
{
    showMessageBox(uiText(kInvalid), uiAppName(), wxOK | wxICON_WARNING, dialog);
}

void SecurityOperationProtector::onOutcome(wxCommandEvent &event)
{
    // Reached for modeless dialogs alone, from the event queue, after finish has hidden the
    // dialog.
    if (m_destroying)
        return;
    if (event.GetInt() == Entered) {
        if (!LocalAuthenticateDialog::isAlive(m_current))
            return;
        LocalAuthenticateDialog *dialog = m_current;
        if (matches(dialog)) {
            grant(dialog);
            // The callback is moved out and the members are cleared before the call, because it
            // may start a new request that sets them again. The explicit reset is needed since a
            // moved-from object need not be empty.
            PermissionCallback callback = std::move(m_pending);
            m_pending = PermissionCallback();
            m_current = nullptr;
            if (callback)
                callback(Granted);
            return;
        }
        showInvalid(dialog);
        // The message box runs an event loop in which the dialog can disappear, so it is checked
        // once more before being shown again.
        if (m_destroying || !LocalAuthenticateDialog::isAlive(dialog))
            return;
        // m_pending and m_current stay set, so the same request goes on waiting for the next
        // outcome.
        dialog->reset();
        dialog->setModeless(true);
        dialog->Show();
        return;
    }
    // Cancelling and closing end here: the request is over and its callback hears Denied.
    PermissionCallback callback = std::move(m_pending);
    m_pending = PermissionCallback();
    m_current = nullptr;
    if (callback)
        callback(Denied);
}

// ---- LocalAuthenticateDialog

LocalAuthenticateDialog::LocalAuthenticateDialog(wxWindow *parent,
                                                 SecurityOperationProtector *protector,
                                                 bool withoutRemember)
    : wxDialog(parent, wxID_ANY, uiFormat(kTitle, {uiAppName()}), wxDefaultPosition,
               wxDefaultSize, wxDEFAULT_DIALOG_STYLE | wxSTAY_ON_TOP),
      m_protector(protector), m_withoutRemember(withoutRemember)
{
    // From here on isAlive accepts this dialog.
    liveDialogs().insert(this);
    SetIcon(uiIcon(kAppIcon));
    SetBackgroundColour(wxColour(241, 241, 241));
    SetMinSize(wxSize(290, 150));

    auto *top = new wxBoxSizer(wxVERTICAL);
    top->SetMinSize(wxSize(290, 150));
    auto *message = new pvxStaticText(
        this, uiFormat(withoutRemember ? kChangeOption : kContinue, {uiCompanyName()}), "message");
    // The text is wrapped to the dialog's minimum width first, so that its best size includes the
    // height of the wrapped lines.
    message->Wrap(290);
    message->SetSize(message->GetBestSize());
    top->Add(message, 0, wxALL, 10);

    auto *userLabel = new wxStaticText(this, wxID_ANY, uiText(kUsername));
    auto *passwordLabel = new wxStaticText(this, wxID_ANY, uiText(kPassword));
    // Both labels get the width of the wider one plus 5 pixels, which lines up the two fields.
    const int labelWidth =
        std::max(userLabel->GetBestSize().x, passwordLabel->GetBestSize().x) + 5;
    userLabel->SetMinSize(wxSize(labelWidth, -1));
    passwordLabel->SetMinSize(wxSize(labelWidth, -1));
    m_user = new wxTextCtrl(this, wxID_ANY);
    // For display: reset fills in the stored user name, and the user cannot edit it.
    m_user->Disable();
    m_password = new wxTextCtrl(this, ID_PASSWORD, wxString(), wxDefaultPosition, wxDefaultSize,
                                wxTE_PASSWORD);
    auto *userRow = new wxBoxSizer(wxHORIZONTAL);
    userRow->Add(userLabel, 0, wxALIGN_CENTER_VERTICAL);
    userRow->Add(m_user, 1, wxEXPAND);
    auto *passwordRow = new wxBoxSizer(wxHORIZONTAL);
    passwordRow->Add(passwordLabel, 0, wxALIGN_CENTER_VERTICAL);
    passwordRow->Add(m_password, 1, wxEXPAND);
    top->Add(userRow, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 10);
    top->Add(passwordRow, 0, wxEXPAND | wxLEFT | wxRIGHT | wxBOTTOM, 10);

    auto *forgot = new wxHyperLink(this, ID_FORGOT, uiText(kForgot));
    top->Add(forgot, 0, wxLEFT | wxBOTTOM, 10);
    // The plain dialog gets no box, which is why the other methods test m_rememberBox before using
    // it.
    if (!withoutRemember) {
        m_rememberBox = new wxCheckBox(this, ID_REMEMBER, uiText(kRemember));
        top->Add(m_rememberBox, 0, wxLEFT | wxBOTTOM, 10);
    }
    auto *buttons = new wxBoxSizer(wxHORIZONTAL);
    buttons->AddStretchSpacer();
    m_ok = new wxButton(this, ID_OK, uiText(kOkText));
    // Return then presses OK, as long as the button is enabled.
    m_ok->SetDefault();
    buttons->Add(m_ok, 0, wxRIGHT, 7);
    buttons->Add(new wxButton(this, ID_CANCEL, uiText(kCancelText)), 0);
    top->Add(buttons, 0, wxEXPAND | wxALL, 10);
    SetSizerAndFit(top);
    // Escape acts as the Cancel button and so goes through onCancel and finish as well.
    SetEscapeId(ID_CANCEL);

    Bind(wxEVT_TEXT, &LocalAuthenticateDialog::onPasswordText, this, ID_PASSWORD);
    Bind(wxEVT_BUTTON, &LocalAuthenticateDialog::onOk, this, ID_OK);
    Bind(wxEVT_BUTTON, &LocalAuthenticateDialog::onCancel, this, ID_CANCEL);
    Bind(wxEVT_BUTTON, &LocalAuthenticateDialog::onForgot, this, ID_FORGOT);
    Bind(wxEVT_CLOSE_WINDOW, &LocalAuthenticateDialog::onClose, this);
}

LocalAuthenticateDialog::~LocalAuthenticateDialog()
{
    wipe(m_typed);
    liveDialogs().erase(this);
}

bool LocalAuthenticateDialog::isAlive(const LocalAuthenticateDialog *dialog)
{
    // Looks up the address without touching the object, so a pointer to a destroyed dialog may be
    // passed; null gives false.
    return dialog && liveDialogs().count(dialog) != 0;
}

void LocalAuthenticateDialog::setAccountIds(const std::string &rootAdmin,
                                            const std::string &partner)
{
    m_rootAdmin = rootAdmin;
    m_partner = partner;
}

std::u16string LocalAuthenticateDialog::takePassword()
{
    std::u16string taken;
    // Leaves m_typed empty; the caller now holds the text and has to wipe it.
    taken.swap(m_typed);
    return taken;
}

void LocalAuthenticateDialog::reset()
{
    // Runs before each showing, so nothing from an earlier try is carried over.
    Preferences app;
    app.open();
    m_user->ChangeValue(fromU16(app.getProtectedString(u"Username")));
    // ChangeValue sends no text event, so onPasswordText does not run and the OK button has to be
    // disabled explicitly below.
    m_password->ChangeValue(wxString());
    wipe(m_typed);
    m_remember = false;
    if (m_rememberBox)
        m_rememberBox->SetValue(false);
    m_ok->Enable(false);
}

void LocalAuthenticateDialog::onPasswordText(wxCommandEvent &)
{
    // Keeps an empty password from being submitted.
    m_ok->Enable(!m_password->IsEmpty());
}

void LocalAuthenticateDialog::finish(int code, int outcome)
{
    // Posted instead of handled directly, so onOutcome runs after this handler has returned and
    // the dialog is hidden. A modal dialog posts nothing, as show reads the code given to
    // EndModal.
    if (m_modeless) {
        wxCommandEvent event(EVT_LOCAL_AUTH_OUTCOME);
        event.SetInt(outcome);
        wxPostEvent(m_protector, event);
    }
    if (IsModal())
        EndModal(code);
    else
        Hide();
}

void LocalAuthenticateDialog::onOk(wxCommandEvent &)
{
    wxString typed = m_password->GetValue();
    // Clears what an earlier entry may have left before it is replaced.
    wipe(m_typed);
    m_typed = secretToU16(typed);
    wipe(typed);
    // The field is emptied at once: the typed text lives only in m_typed until the comparison.
    m_password->ChangeValue(wxString());
    // Copied before finish, because grant asks for it after the dialog has closed.
    if (m_rememberBox)
        m_remember = m_rememberBox->GetValue();
    finish(ID_OK, Entered);
}

void LocalAuthenticateDialog::onCancel(wxCommandEvent &)
{
    finish(ID_CANCEL, Cancelled);
}

void LocalAuthenticateDialog::onClose(wxCloseEvent &)
{
    // The event is not skipped, so the toolkit's own close handling does not run and the dialog
    // stays available for reuse.
    finish(ID_CANCEL, Closed);
}

void LocalAuthenticateDialog::onForgot(wxCommandEvent &)
{
    // Handling the click here keeps the link from opening its own label as an address. The address
    // is fetched at the time of the click, so it uses the protector's current account ids, and the
    // dialog stays open.
    const std::string address = m_protector->forgotPasswordAddress();
    if (!address.empty())
        OSUtils::openUrl(address);
}
