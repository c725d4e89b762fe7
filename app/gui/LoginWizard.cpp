/*
 * Walks the user through signing in and choosing a folder, as one frame whose content panel holds
 * four pages of which one is visible at a time. A sign-in page stores the login in Preferences,
 * has the owner initialize the sync engine and shows the verifying page. The outcome then comes
 * back through showLoginError, which returns to the sign-in page used, or through completeSignIn,
 * which settles the encryption key by way of WizardKeyFlow and shows the folder page. The chosen
 * key waits in m_keyChoice until savePrivateKey writes it. Closing from the folder page runs
 * finishSetUp, and only after that are the secrets wiped and LoginWizardClosedEvent posted to the
 * owner's sink.
 */
#include "app/gui/LoginWizard.h"

#include <wx/app.h>
#include <wx/filedlg.h>
#include <wx/filename.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include "app/core/os_utils.h"
#include "app/core/preferences.h"
#include "app/core/service_access.h"
#include "app/gui/BitmapControls.h"
#include "app/gui/HyperLink.h"
#include "app/gui/ILoginWizardClient.h"
#include "app/gui/Prompt.h"
#include "app/gui/PvxControls.h"
#include "app/gui/StockFonts.h"
#include "app/gui/SyncFolder.h"
#include "app/gui/UiResources.h"
#include "app/gui/WrappingSizer.h"
#include "ostrel/config.h"
#include "ostrel/log.h"
#include "ostrel/string.h"
#include "sync/core/isync_engine.h"
#include "sync/db/configstore.h"
#include "sync/services/encryption_policy.h"
#include "sync/services/service_urls.h"

// Posted by onClose as the window goes away; its int is 1 when the wizard was on the folder page
// and 0 otherwise.
wxDEFINE_EVENT(LoginWizardClosedEvent, wxCommandEvent);

using namespace KeyChoices;

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:main");

// The alternate login link is built only while this is exactly "off", the default; with another
// value the sign-in page has no link to the subdomain page.
Ostrel::ConfigVar<std::string>::ptr g_suppressAlternativeLogin =
    Ostrel::Config::lookup<std::string>("suppress.alternative.login", std::string("off"), "");

// Resource ids handed to uiText, uiFormat, uiIcon and uiBitmap. Texts fetched with uiFormat take
// arguments, so changing a text's placeholders means changing the matching call too.
constexpr unsigned kFrameTitle = 196, kAppIcon = 1, kBottomImage = 2002, kFolderImage = 2004,
                   kVerifyingImage = 2016, kEnterInfo = 200, kLogInText = 218, kAccountLabel = 219,
                   kPasswordLabel = 220, kForgot = 221, kLinkComputer = 222, kNoAccount = 224,
                   kSignUpText = 254, kSignUpNow = 255, kAlternateLogin = 21180,
                   kNetworkText = 21182, kSubdomainLabel = 270, kStandardLogin = 1236,
                   kVerifying = 227, kLinked = 229, kLinkedText = 230, kPlacedHere = 282,
                   kChangeLocation = 283, kChangeEncryption = 20275, kComputerLabel = 231,
                   kAccountValueLabel = 233, kCancelText = 239, kSyncNowText = 197,
                   kEnterAccount = 157, kCannotSave = 158, kEnterSubdomain = 297,
                   kMustLink = 152, kConfirmFolder = 143, kConfirmKeyCaption = 1221,
                   kConfirmKeyText = 1210, kSaveKeyCaption = 1213, kSaveKeyText = 1214,
                   kKeyFileNotWritten = 1223;

struct ModeTexts
{
    unsigned title;
    unsigned subtitle;
};
// Picks the header texts for the reason the wizard was started. A mode without its own case gets
// the ordinary pair, 198 and 199.
ModeTexts modeTexts(int mode)
{
    switch (mode) {
    case LoginWizard::MODE_INVALID_ACCOUNT:
        return {258, 259};
    case LoginWizard::MODE_RELINK:
        return {260, 261};
    default:
        return {198, 199};
    }
}

const wxColour kGrey(241, 241, 241);
const wxColour kWhite(255, 255, 255);
const wxColour kLine(189, 190, 193);

// Copies by length rather than up to the first zero character, and returns an owned string, so the
// result does not depend on the temporary buffer.
std::string utf8Of(const wxString &text)
{
    wxScopedCharBuffer buffer = text.utf8_str();
    return std::string(buffer.data(), buffer.length());
}

// Accepts a null field. ChangeValue is used because, unlike SetValue, it sends no text event, so
// no handler runs on the blanked contents. An eight-character password first becomes eight spaces
// and then an empty text.
void wipeField(wxTextCtrl *field)
{
    if (!field)
        return;
    // Overwrites the control's text before emptying it, so the toolkit's buffer does not keep it.
    const size_t length = field->GetValue().length();
    if (length)
        field->ChangeValue(wxString(' ', length));
    field->ChangeValue(wxString());
}

// A grey page of the content panel and the vertical sizer its builder fills and then sets on it.
wxPanel *newPage(wxWindow *parent, const char *name, wxBoxSizer *&sizer)
{
    auto *page = new wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL,
                             name);
    page->SetBackgroundColour(kGrey);
    sizer = new wxBoxSizer(wxVERTICAL);
    return page;
}

// Runs a modal dialog as the application's top window, and puts the previous one back.
template <class Dialog>
int runAsTopWindow(Dialog &dialog)
{
    // The application object may be absent, in which case the dialog still runs and only the top
    // window bookkeeping is skipped.
    wxWindow *previous = wxTheApp ? wxTheApp->GetTopWindow() : nullptr;
    if (wxTheApp)
        wxTheApp->SetTopWindow(&dialog);
    const int result = dialog.run();
    if (wxTheApp)
        wxTheApp->SetTopWindow(previous);
    return result;
}

pvxStaticLine *separator(wxWindow *parent, int orientation)
{
    return new pvxStaticLine(parent, kLine, orientation);
}

// True for a directory as well as for a file, since wxFileName::Exists accepts either kind of
// entry.
bool pathExists(const wxString &path)
{
    return wxFileName::Exists(path);
}

}  // namespace

// The sign-in's key decision with the wizard's dialogs and stores.
class WizardKeyFlow : public SignInKeyFlow
{
public:
    // The engine may be null, as completeSignIn passes on whatever the owner has. The flow object
    // lives on completeSignIn's stack and borrows the wizard.
    explicit WizardKeyFlow(LoginWizard *wizard, const Sync::ISyncEngine::ptr &engine)
        : m_wizard(wizard), m_engine(engine)
    {
    }

protected:
    void showMessage(unsigned textId) override { m_wizard->message(uiText(textId)); }
    std::string fetchUrlKey(const std::string &location) override
    {
        return Sync::loadCkey(location, m_engine);
    }
    // The key is held in two places, the preferences and the running engine, and both must drop
    // it; otherwise the engine would go on with a key the store no longer has.
    void forgetStoredKey() override
    {
        Preferences app;
        app.open();
        app.deleteValue(u"PrivateKey");
        if (m_engine)
            m_engine->setPrivateKey(std::string());
    }
    // Any result other than OK counts as a refusal and gives false.
    bool runEncryptionDialog() override
    {
        EncryptionDlg dialog(m_wizard, m_wizard);
        return runAsTopWindow(dialog) == EncryptionPanel::ID_OK;
    }
    // The dialog is built but not run: Validate is called on its initial state, without waiting
    // for the user to press OK.
    void takeInitialOffer() override
    {
        EncryptionDlg dialog(m_wizard, m_wizard);
        dialog.Validate();
    }
    bool runKeyRequiredDialog() override
    {
        EncryptionKeyRequiredDlg dialog(m_wizard, m_wizard);
        if (runAsTopWindow(dialog) != EncryptionKeyRequiredDlg::ID_OK)
            return false;
        // The key is stored right here instead of waiting for finishSetUp. savePrivateKey takes it
        // from m_keyChoice, so the choice has to be in place by the time the dialog returns OK.
        m_wizard->savePrivateKey();
        return true;
    }

private:
    LoginWizard *m_wizard;
    Sync::ISyncEngine::ptr m_engine;
};

// The owner must be valid already at construction, because building the folder page asks it for
// the sync folder. The bottom bar has to exist before the first showPage, which lays it out for
// some pages.
LoginWizard::LoginWizard(int startMode, ILoginWizardClient *owner)
    : wxFrame(nullptr, wxID_ANY, uiFormat(kFrameTitle, {uiAppName()}), wxDefaultPosition,
              wxSize(685, 570), wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX, "loginWizard"),
      m_owner(owner), m_startMode(startMode)
{
    SetMinSize(wxSize(685, 570));
    SetIcon(uiIcon(kAppIcon));
    // Computed before the pages are built, since buildFolderPage sizes the path field with it.
    // Picture and field share 389 pixels: a picture 64 pixels wide would leave 325 for the field.
    m_folderFieldWidth = 389 - uiBitmap(kFolderImage).GetWidth();

    m_content = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL,
                            "content");
    m_content->SetBackgroundColour(kGrey);
    auto *pages = new wxBoxSizer(wxVERTICAL);
    m_pages[0] = buildSignInPage(m_content);
    m_pages[1] = buildSubdomainPage(m_content);
    m_pages[2] = buildVerifyingPage(m_content);
    m_pages[3] = buildFolderPage(m_content);
    // All four pages sit in the same sizer with equal proportion. A sizer gives hidden windows no
    // space, so the one page that is shown fills the whole panel after a layout.
    for (wxPanel *p : m_pages) {
        p->Hide();
        pages->Add(p, 1, wxEXPAND);
    }
    m_content->SetSizer(pages);

    m_bottomBar = buildBottomBar(this);
    auto *frameSizer = new wxBoxSizer(wxVERTICAL);
    frameSizer->Add(m_content, 1, wxEXPAND);
    frameSizer->Add(separator(this, wxHORIZONTAL), 0, wxEXPAND);
    frameSizer->Add(m_bottomBar, 0, wxEXPAND);
    SetSizer(frameSizer);

    // Command events travel up from a control through its parents, so the frame can handle the
    // buttons of the pages and of the bottom bar here, told apart by id.
    Bind(wxEVT_CLOSE_WINDOW, &LoginWizard::onClose, this);
    Bind(wxEVT_BUTTON, &LoginWizard::onSignIn, this, ID_SIGN_IN);
    Bind(wxEVT_BUTTON, &LoginWizard::onSubdomainSignIn, this, ID_SUBDOMAIN_SIGN_IN);
    Bind(wxEVT_BUTTON, &LoginWizard::onForgotPassword, this, ID_FORGOT);
    Bind(wxEVT_BUTTON, &LoginWizard::onSignUp, this, ID_SIGN_UP);
    Bind(wxEVT_BUTTON, &LoginWizard::onUseAlternateLogin, this, ID_ALTERNATE_LOGIN);
    Bind(wxEVT_BUTTON, &LoginWizard::onUseStandardLogin, this, ID_STANDARD_LOGIN);
    Bind(wxEVT_BUTTON, &LoginWizard::onCancel, this, ID_CANCEL);
    Bind(wxEVT_BUTTON, &LoginWizard::onSyncNow, this, ID_SYNC_NOW);
    Bind(wxEVT_BUTTON, &LoginWizard::onChangeLocation, this, ID_CHANGE_LOCATION);
    Bind(wxEVT_BUTTON, &LoginWizard::onChangeEncryption, this, ID_CHANGE_ENCRYPTION);

    Preferences app;
    app.open();
    // A stored subdomain means that the last sign-in went through the subdomain page, because
    // onSignIn deletes the value; the wizard reopens on the same kind of login.
    if (!app.getString(u"Subdomain").empty())
        showNetworkCredentialPage();
    else
        showPage(1);
}

// The child controls are destroyed later, by the base class, so the password field can still be
// wiped here.
LoginWizard::~LoginWizard()
{
    clearSecrets();
}

// Runs from onClose and again from the destructor, which also covers a frame destroyed without
// passing through onClose. It empties m_keyChoice, so whatever still needs the key, such as
// savePrivateKey, has to come first.
void LoginWizard::clearSecrets()
{
    wipeField(m_passwordField);
    m_keyChoice.wipe();
    wipeSecret(m_urlKey);
}

// Page numbers start at 1 while the array starts at 0: page 4 is m_pages[3], and 0 or 5 gives
// null.
wxWindow *LoginWizard::page(int number) const
{
    return number >= 1 && number <= 4 ? m_pages[number - 1] : nullptr;
}

// Both sign-in pages call this and each gets its own header, because a window has only one parent.
wxPanel *LoginWizard::buildHeader(wxWindow *parent)
{
    const ModeTexts texts = modeTexts(m_startMode);
    auto *header = new wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL,
                               "header");
    header->SetBackgroundColour(kWhite);
    auto *sizer = new wxBoxSizer(wxVERTICAL);
    sizer->AddSpacer(20);
    sizer->Add(new pvxStaticText(5, header, uiText(texts.title), "title"), 0, wxLEFT | wxRIGHT, 30);
    sizer->AddSpacer(5);
    auto *subtitle =
        new pvxStaticText(header, uiFormat(texts.subtitle, {uiCompanyName()}), "subtitle");
    // The frame is 685 wide and the text has a margin of 30 on each side, which leaves 685 - 60 =
    // 625.
    subtitle->Wrap(625);
    sizer->Add(subtitle, 0, wxLEFT | wxRIGHT, 30);
    sizer->AddSpacer(30);
    sizer->Add(separator(header, wxHORIZONTAL), 0, wxEXPAND);
    header->SetSizer(sizer);
    return header;
}

// Builds two columns, signing in on the left and getting an account on the right. The account name
// is filled in from the preferences, while the password field starts empty.
wxPanel *LoginWizard::buildSignInPage(wxWindow *parent)
{
    wxBoxSizer *sizer = nullptr;
    wxPanel *page = newPage(parent, "signInPage", sizer);
    sizer->Add(buildHeader(page), 0, wxEXPAND);

    auto *columns = new wxBoxSizer(wxHORIZONTAL);
    auto *left = new wxBoxSizer(wxVERTICAL);
    left->Add(new pvxStaticText(6, page, uiFormat(kEnterInfo, {uiCompanyName()})));
    auto *logIn = new pvxStaticText(page, uiFormat(kLogInText, {uiCompanyName()}));
    logIn->Wrap(280);
    left->Add(logIn, 0, wxTOP, 15);
    left->Add(new pvxStaticText(page, uiFormat(kAccountLabel, {uiCompanyName()})), 0, wxTOP, 15);
    Preferences app;
    app.open();
    m_accountField = new pvxTextCtrl(page, ID_ACCOUNT, fromU16(app.getProtectedString(u"Username")),
                                     wxDefaultPosition, wxSize(280, -1));
    left->Add(m_accountField, 0, wxTOP, 5);
    left->Add(new pvxStaticText(page, uiText(kPasswordLabel)), 0, wxTOP, 15);
    m_passwordField = new pvxTextCtrl(page, ID_PASSWORD, wxString(), wxDefaultPosition,
                                      wxSize(280, -1), wxTE_PASSWORD);
    left->Add(m_passwordField, 0, wxTOP, 5);
    // The address "about:blank" stands for having no such page, so the link is left out rather
    // than opening an empty browser window. The sign-up column below follows the same rule.
    if (Sync::getForgotPasswordUrl(-1, -1) != "about:blank") {
        auto *forgot = new pvxHyperLink(page, ID_FORGOT, uiText(kForgot));
        forgot->SetFont(getStockFont(2));
        left->Add(forgot, 0, wxTOP, 5);
    }
    m_signIn = new pvxButton(page, ID_SIGN_IN, uiText(kLinkComputer));
    left->Add(m_signIn, 0, wxTOP | wxALIGN_RIGHT, 15);
    if (g_suppressAlternativeLogin->value() == "off")
        left->Add(new pvxHyperLink(page, ID_ALTERNATE_LOGIN, uiText(kAlternateLogin)), 0, wxTOP,
                  30);

    auto *right = new wxBoxSizer(wxVERTICAL);
    if (Sync::getNeedAccountUrl() != "about:blank") {
        right->Add(new pvxStaticText(6, page, uiFormat(kNoAccount, {uiCompanyName()})));
        auto *signUp = new pvxStaticText(page, uiFormat(kSignUpText, {uiCompanyName()}));
        signUp->Wrap(250);
        right->Add(signUp, 0, wxTOP, 15);
        right->Add(new pvxButton(page, ID_SIGN_UP, uiText(kSignUpNow)), 0, wxTOP, 15);
    }
    columns->Add(left, 1, wxEXPAND | wxRIGHT, 30);
    columns->Add(separator(page, wxVERTICAL), 0, wxEXPAND);
    columns->Add(right, 1, wxEXPAND | wxLEFT, 30);
    sizer->Add(columns, 1, wxEXPAND | wxALL, 30);
    page->SetSizer(sizer);
    return page;
}

wxPanel *LoginWizard::buildSubdomainPage(wxWindow *parent)
{
    wxBoxSizer *sizer = nullptr;
    wxPanel *page = newPage(parent, "subdomainPage", sizer);
    sizer->Add(buildHeader(page), 0, wxEXPAND);
    auto *body = new wxBoxSizer(wxVERTICAL);
    auto *text = new pvxStaticText(page, uiFormat(kNetworkText, {uiCompanyName(), uiCompanyName()}));
    text->Wrap(565);
    body->Add(text);
    body->Add(new pvxStaticText(page, uiText(kSubdomainLabel)), 0, wxTOP, 15);
    auto *row = new wxBoxSizer(wxHORIZONTAL);
    Preferences app;
    app.open();
    m_subdomainField = new pvxTextCtrl(page, ID_SUBDOMAIN, fromU16(app.getString(u"Subdomain")),
                                       wxDefaultPosition, wxSize(280, -1));
    row->Add(m_subdomainField, 0, wxALIGN_CENTER_VERTICAL);
    row->AddSpacer(5);
    m_subdomainSignIn = new pvxButton(page, ID_SUBDOMAIN_SIGN_IN, uiText(kLinkComputer));
    row->Add(m_subdomainSignIn, 0, wxALIGN_CENTER_VERTICAL);
    body->Add(row, 0, wxTOP, 5);
    body->Add(new pvxHyperLink(page, ID_STANDARD_LOGIN, uiText(kStandardLogin)), 0, wxTOP, 30);
    sizer->Add(body, 1, wxEXPAND | wxALL, 30);
    page->SetSizer(sizer);
    return page;
}

wxPanel *LoginWizard::buildVerifyingPage(wxWindow *parent)
{
    wxBoxSizer *sizer = nullptr;
    wxPanel *page = newPage(parent, "verifyingPage", sizer);
    sizer->AddStretchSpacer();
    sizer->Add(new pvxStaticText(page, uiText(kVerifying), "verifying"), 0, wxALIGN_CENTER);
    m_animation = new AnimatedBitmap(page, uiBitmap(kVerifyingImage));
    sizer->Add(m_animation, 0, wxALIGN_CENTER | wxTOP, 20);
    sizer->AddStretchSpacer();
    page->SetSizer(sizer);
    return page;
}

// Creates the page with the key description, computer name and account name still empty;
// completeSignIn fills them in once the engine has answered.
wxPanel *LoginWizard::buildFolderPage(wxWindow *parent)
{
    wxBoxSizer *sizer = nullptr;
    wxPanel *page = newPage(parent, "folderPage", sizer);
    sizer->AddSpacer(50);
    auto *body = new wxBoxSizer(wxVERTICAL);
    body->Add(new pvxStaticText(5, page, uiText(kLinked), "linked"));
    body->Add(new pvxStaticText(page, uiFormat(kLinkedText, {uiCompanyName()})), 0, wxTOP, 10);

    auto *row = new wxBoxSizer(wxHORIZONTAL);
    // The body already has a left border of 50, so this spacer of 116 puts the picture 166 pixels
    // from the page's edge.
    row->AddSpacer(166 - 50);
    row->Add(new wxTransparentStaticBitmap(page, wxID_ANY, uiBitmap(kFolderImage)), 0,
             wxRIGHT, 10);
    auto *column = new wxBoxSizer(wxVERTICAL);
    column->Add(new pvxStaticText(page, uiText(kPlacedHere)));
    wxString folder = m_owner->syncFolder().getPath();
    folder.Trim(true).Trim(false);
    m_folderField = new pvxTextCtrl(page, wxID_ANY, folder, wxDefaultPosition,
                                    wxSize(m_folderFieldWidth, -1), 0, wxDefaultValidator,
                                    "folderField");
    // Keeps the tooltip equal to the text while the user types, so a path longer than the field
    // can be read in full. Skip lets the event go on to other handlers. ChangeValue sends no such
    // event, which is why showFolderEnd sets the tooltip itself.
    m_folderField->Bind(wxEVT_TEXT, [this](wxCommandEvent &event) {
        m_folderField->SetToolTip(m_folderField->GetValue());
        event.Skip();
    });
    showFolderEnd();
    column->Add(m_folderField, 0, wxTOP, 5);
    column->Add(new pvxButton(page, ID_CHANGE_LOCATION, uiText(kChangeLocation)), 0, wxTOP, 5);
    row->Add(column);
    body->Add(row, 0, wxTOP, 20);
    body->Add(separator(page, wxHORIZONTAL), 0, wxEXPAND | wxTOP, 20);
    body->AddSpacer(25);

    m_keyDescription = new pvxStaticText(page, wxString(), "keyDescription");
    // The sizer is given both the description and the link that follows it. Later changes of the
    // text therefore go through m_keySizer->setText and not through the label.
    m_keySizer = new wxWrappingSizer(m_keyDescription);
    m_changeEncryption = new pvxHyperLink(page, ID_CHANGE_ENCRYPTION, uiText(kChangeEncryption));
    m_changeEncryption->SetFont(getStockFont(2));
    m_keySizer->addFollowing(m_changeEncryption);
    m_keySizer->SetMinSize(wxSize(560, -1));
    body->Add(m_keySizer, 0, wxEXPAND);

    auto *values = new wxFlexGridSizer(2, 5, 10);
    values->Add(new pvxStaticText(1, page, uiText(kComputerLabel)));
    m_computerValue = new pvxStaticText(page, wxString(), "computerValue");
    values->Add(m_computerValue);
    values->Add(new pvxStaticText(1, page, uiFormat(kAccountValueLabel, {uiCompanyName()})));
    m_accountValue = new pvxStaticText(page, wxString(), "accountValue");
    values->Add(m_accountValue);
    body->Add(values, 0, wxTOP, 20);
    sizer->Add(body, 1, wxEXPAND | wxLEFT | wxRIGHT, 50);
    page->SetSizer(sizer);
    return page;
}

// Both buttons start hidden and share the right-hand end of the bar: showPage shows Cancel with
// the verifying page and Sync Now with the folder page.
wxWindow *LoginWizard::buildBottomBar(wxWindow *parent)
{
    auto *bar = new wxPanel(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxTAB_TRAVERSAL,
                            "bottomBar");
    bar->SetBackgroundColour(kWhite);
    bar->SetMinSize(wxSize(-1, 58));
    auto *sizer = new wxBoxSizer(wxHORIZONTAL);
    sizer->Add(new wxTransparentStaticBitmap(bar, wxID_ANY, uiBitmap(kBottomImage)), 0,
               wxLEFT | wxALIGN_CENTER_VERTICAL, 30);
    sizer->AddStretchSpacer();
    m_cancel = new pvxButton(bar, ID_CANCEL, uiText(kCancelText));
    m_syncNow = new pvxButton(bar, ID_SYNC_NOW, uiText(kSyncNowText));
    m_cancel->Hide();
    m_syncNow->Hide();
    sizer->Add(m_cancel, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 30);
    sizer->Add(m_syncNow, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 30);
    bar->SetSizer(sizer);
    return bar;
}

void LoginWizard::layoutContent()
{
    m_content->Layout();
    m_content->Refresh();
}

// Undoes what showPage did for the page being left. Leaving the verifying page also means stopping
// the animation and taking Cancel away. Numbers without a branch do nothing.
void LoginWizard::hidePage(int number)
{
    if (number == 1 || number == 2) {
        m_pages[number - 1]->Hide();
    } else if (number == 3) {
        m_animation->stop();
        m_cancel->Hide();
        m_pages[2]->Hide();
    }
    // The folder page is never hidden once shown: nothing leads away from it but closing.
}

// Leaves the old page, shows the new one and records it. Asking for the current page again returns
// at once, so the animation is not started twice.
void LoginWizard::showPage(int number)
{
    if (number == m_currentPage)
        return;
    hidePage(m_currentPage);
    switch (number) {
    case 1:
        // This flag remembers which sign-in page was used last. The verifying page leaves it
        // alone, so returnToSignIn can go back to the right one after a failure.
        m_networkCredentials = false;
        m_signIn->SetDefault();
        m_pages[0]->Show();
        break;
    case 2:
        m_networkCredentials = true;
        m_subdomainSignIn->SetDefault();
        m_pages[1]->Show();
        break;
    case 3:
        m_pages[2]->Show();
        m_animation->start();
        m_cancel->Show();
        m_cancel->SetDefault();
        // Showing or hiding a button does not move its neighbours, so the bar has to be laid out
        // again each time.
        m_bottomBar->Layout();
        break;
    case 4:
        m_pages[3]->Show();
        m_syncNow->Show();
        m_syncNow->SetDefault();
        m_bottomBar->Layout();
        break;
    default:
        break;
    }
    layoutContent();
    // Repeated after the layout because the field was first scrolled to its end while the page was
    // still being built and hidden.
    if (number == 4)
        showFolderEnd();
    m_currentPage = number;
}

// Has the same effect as showPage(2), including the flag that returnToSignIn reads.
void LoginWizard::showNetworkCredentialPage()
{
    if (m_currentPage == 2)
        return;
    hidePage(m_currentPage);
    m_networkCredentials = true;
    m_subdomainSignIn->SetDefault();
    m_pages[1]->Show();
    layoutContent();
    m_currentPage = 2;
}

// Used when verifying fails or the key decision is not settled. It depends on m_networkCredentials
// alone, not on the page currently shown.
void LoginWizard::returnToSignIn()
{
    if (m_networkCredentials)
        showNetworkCredentialPage();
    else
        showPage(1);
}

void LoginWizard::setAccountName(const wxString &name)
{
    m_accountField->ChangeValue(name);
}

void LoginWizard::setSubdomain(const wxString &subdomain)
{
    m_subdomainField->ChangeValue(subdomain);
}

void LoginWizard::message(const wxString &text)
{
    showMessageBox(text, uiAppName(), wxOK | wxICON_WARNING);
}

void LoginWizard::onUseAlternateLogin(wxCommandEvent &)
{
    showNetworkCredentialPage();
}

void LoginWizard::onUseStandardLogin(wxCommandEvent &)
{
    showPage(1);
}

// Checks the fields, stores the login, then starts the engine and shows the verifying page. The
// result does not come back here but through completeSignIn or showLoginError.
void LoginWizard::onSignIn(wxCommandEvent &)
{
    wxString account = m_accountField->GetValue();
    // Only the account name is trimmed. Spaces at either end of a password may belong to it, so it
    // is stored as typed.
    account.Trim(true).Trim(false);
    wxString typed = m_passwordField->GetValue();
    if (account.empty() || typed.empty()) {
        message(uiFormat(kEnterAccount, {uiCompanyName()}));
        return;
    }
    std::u16string password = toU16(typed);
    Preferences app;
    app.open();
    // If the account name cannot be stored, the password is not attempted. In either failure the
    // engine is not started and the user stays on this page.
    const bool stored = app.setProtectedString(u"Username", toU16(account)) &&
                        app.setProtectedString(u"Password", password);
    wipeSecret(password);
    if (!stored) {
        message(uiText(kCannotSave));
        return;
    }
    // Removes what a different kind of login may have left behind. The Subdomain value matters
    // here too: if it stayed, the next wizard would open on the subdomain page.
    for (const char16_t *name : {u"Subdomain", u"AuthType", u"TokenKey", u"TokenSecret"})
        app.deleteValue(name);
    app.close();
    m_owner->initializeSyncEngine(true);
    showPage(3);
}

void LoginWizard::onSubdomainSignIn(wxCommandEvent &)
{
    const std::u16string subdomain = subdomainOf(toU16(m_subdomainField->GetValue()));
    // A text that starts with "." leaves no subdomain: there would be nothing to sign in with.
    if (subdomain.empty()) {
        message(uiText(kEnterSubdomain));
        return;
    }
    Preferences app;
    app.open();
    if (!app.setString(u"Subdomain", subdomain)) {
        message(uiText(kCannotSave));
        return;
    }
    // The old account name and password go only after the subdomain has been stored, so a failed
    // save leaves the previous login in place.
    app.deleteValue(u"Username");
    app.deleteValue(u"Password");
    app.close();
    m_owner->initializeSyncEngine(true);
    showPage(3);
}

// Forgets the rejected password in both the store and the field, but keeps the account name so
// that the user need not type it again. The message comes before the page change.
void LoginWizard::showLoginError(const std::string &errorText)
{
    {
        Preferences app;
        app.open();
        app.deleteValue(u"Password");
    }
    wipeField(m_passwordField);
    // The text id decides the arguments: 150 has a place for the engine's own error text, 1237 for
    // the company name, and the others are used without arguments. FromUTF8 yields an empty string
    // for bytes that are not valid UTF-8.
    const unsigned id = signInErrorTextId(errorText);
    wxString text;
    if (id == 150)
        text = uiFormat(id, {wxString::FromUTF8(errorText)});
    else if (id == 1237)
        text = uiFormat(id, {uiCompanyName()});
    else
        text = uiText(id);
    message(text);
    returnToSignIn();
}

void LoginWizard::onForgotPassword(wxCommandEvent &)
{
    OSUtils::openUrl(Sync::getForgotPasswordUrl(-1, -1));
}

void LoginWizard::onSignUp(wxCommandEvent &)
{
    OSUtils::openUrl(Sync::getNeedAccountUrl());
}

// True means that the user chose Yes and wants to leave without linking the computer; the caller
// does the quitting.
bool LoginWizard::askToQuit()
{
    return showMessageBox(uiFormat(kMustLink, {uiCompanyName()}), uiAppName(),
                          wxYES_NO | wxICON_ERROR) == wxYES;
}

// Goes to the owner directly. Calling Close here would lead to onClose, which asks the same
// question again before the folder page is reached.
void LoginWizard::onCancel(wxCommandEvent &)
{
    if (askToQuit())
        m_owner->quit();
}

// An empty result means no new choice, and the field keeps its path. What the field shows is
// passed to setPath later, in finishSetUp.
void LoginWizard::onChangeLocation(wxCommandEvent &)
{
    wxString chosen = m_owner->syncFolder().chooseLocation(this, wxString());
    if (!chosen.empty()) {
        m_folderField->ChangeValue(chosen);
        showFolderEnd();
    }
    m_bottomBar->SetFocus();
}

void LoginWizard::showFolderEnd()
{
    m_folderField->SetToolTip(m_folderField->GetValue());
    m_folderField->SetInsertionPointEnd();
}

void LoginWizard::onSyncNow(wxCommandEvent &)
{
    // False means the close is not forced, so onClose receives an event it can veto and the user
    // can stay on the page if a check fails.
    Close(false);
}

// Turns the field's text into the sync folder, saves the key and marks the program as configured.
// False means that set-up did not finish. With canVeto false, the location check, the question and
// the folder creation are skipped, since the window cannot be kept open for a correction.
bool LoginWizard::finishSetUp(bool canVeto)
{
    SyncFolder &folder = m_owner->syncFolder();
    wxString text = m_folderField->GetValue();
    text.Trim(true).Trim(false);
    // With "/data" in the field the text becomes "/data/". If that folder already has an entry
    // with the application's name, the name is appended, so an existing sync folder is picked up
    // instead of its parent.
    if (!text.empty() && !text.EndsWith("/"))
        text += "/";
    if (pathExists(text + uiAppName()))
        text += uiAppName();
    // The folder is kept as an absolute path: the engine and every later start read it from
    // wherever they run.
    wxFileName absolute(text);
    if (!text.empty())
        absolute.MakeAbsolute();
    const wxString full = text.empty() ? text : absolute.GetFullPath();
    if (canVeto) {
        if (!folder.validateLocation(full))
            return false;
        // Asks only when making the path absolute changed more than letter case. "data" typed
        // while the working directory is "/srv" becomes "/srv/data/", which the user has not seen
        // yet; "/data/" stays as it is and needs no question.
        if (full.CmpNoCase(text) != 0 &&
            showMessageBox(uiFormat(kConfirmFolder, {full}), uiAppName(),
                           wxYES_NO | wxICON_QUESTION) != wxYES)
            return false;
    }
    folder.setPath(full);
    if (canVeto && folder.ensureExists(true).empty())
        return false;
    // The key goes to the store and the engine before markConfigured, which starts syncing.
    savePrivateKey();
    return markConfigured();
}

// Decides whether the wizard may close. On the folder page finishSetUp must succeed; on earlier
// pages the user confirms quitting, unless the close is forced. A pending upgrade skips both.
void LoginWizard::onClose(wxCloseEvent &event)
{
    // Destroy removes a frame only later, when the event loop is idle, so another close event can
    // still arrive; the flag keeps the event from being posted twice.
    if (m_closed)
        return;
    if (!m_owner->isUpgradePending()) {
        if (m_currentPage != 4) {
            if (event.CanVeto()) {
                if (!askToQuit()) {
                    event.Veto();
                    return;
                }
                m_owner->quit();
            }
        } else if (!finishSetUp(event.CanVeto())) {
            if (event.CanVeto())
                event.Veto();
            return;
        }
    }
    // Set only once nothing can stop the close any more. Setting it before the checks would make a
    // vetoed wizard ignore every later attempt to close it.
    m_closed = true;
    // Done now and not left to the destructor, which runs some time later. It must follow
    // finishSetUp, which still reads the key.
    clearSecrets();
    wipeField(m_accountField);
    wxCommandEvent closed(LoginWizardClosedEvent, 0);
    closed.SetInt(m_currentPage == 4 ? 1 : 0);
    // wxPostEvent queues a copy, so the receiver handles it after this method has returned.
    // Without a sink, nobody is told.
    if (wxEvtHandler *sink = m_owner->eventSink())
        wxPostEvent(sink, closed);
    Destroy();
}

// Gives an empty string while the owner has no engine.
std::string LoginWizard::accountKeyHash()
{
    Sync::ISyncEngine::ptr engine = m_owner->syncEngine();
    return engine ? engine->getEncryptionKeyHash() : std::string();
}

// Gathers what the engine, the configuration and the preferences say about encryption, lets the
// key flow decide, and fills in the folder page. Without an engine the account counts as
// kAccountNotSet with an empty key hash.
void LoginWizard::completeSignIn()
{
    Sync::ISyncEngine::ptr engine = m_owner->syncEngine();
    SignInKeyFlow::Inputs inputs;
    inputs.accountEncryption = engine ? engine->getEncryptionType() : kAccountNotSet;
    inputs.accountKeyHash = engine ? engine->getEncryptionKeyHash() : std::string();
    Sync::EncryptionConfig config;
    try {
        Sync::loadEncryptionConfig(m_owner->configStore(), config);
    } catch (const std::exception &e) {
        // A malformed enforcement parameter leaves the allowed sources as they were read.
        OSTREL_LOG_WARNING(g_log) << "encryption policy: " << e.what();
    }
    inputs.allowedSources = config.allowedSources;
    inputs.keyUrl = config.keyUrl;
    // A mask of key sources that exportPersonalKey tests. It is set before the flow runs because
    // the flow can open the encryption dialogs.
    m_promptSaveSources = config.promptSaveSources;
    {
        Preferences app;
        app.open();
        inputs.storedKey = app.getPrivateKey();
    }
    WizardKeyFlow flow(this, engine);
    const bool settled = flow.run(inputs, m_keyChoice, m_allowedSources, m_urlKey);
    // The copy of the stored key is wiped before the result is looked at, so both outcomes are
    // covered.
    wipeSecret(inputs.storedKey);
    if (!settled) {
        returnToSignIn();
        return;
    }

    m_keyDescriptionText = describeKeyChoice();
    m_keySizer->setText(m_keyDescriptionText);
    m_changeEncryption->Show(!changeEncryptionHidden(m_allowedSources, inputs.accountEncryption));

    Preferences app;
    app.open();
    static_cast<pvxStaticText *>(m_accountValue)
        ->SetLabel(fromU16(app.getProtectedString(u"Username")));
    static_cast<pvxStaticText *>(m_computerValue)
        ->SetLabel(engine ? fromU16(Ostrel::toUtf16(engine->getMachineName())) : wxString());
    if (m_currentPage != 4)
        showPage(4);
    // Needed even when the folder page was already showing, because showPage is then not called
    // and the new texts may have other sizes.
    m_pages[3]->Layout();
}

// Only text 20274 has a place for the company name; the other descriptions are used as they are.
wxString LoginWizard::describeKeyChoice()
{
    const unsigned id = describeKeySourceTextId(m_keyChoice.source);
    return id == 20274 ? uiFormat(id, {uiCompanyName()}) : uiText(id);
}

// A changed key only updates the description here; finishSetUp saves it when the wizard is closed.
// Leaving the dialog without OK keeps the old description.
void LoginWizard::onChangeEncryption(wxCommandEvent &)
{
    EncryptionDlg dialog(this, this);
    if (runAsTopWindow(dialog) != EncryptionPanel::ID_OK)
        return;
    m_keyDescriptionText = describeKeyChoice();
    m_keySizer->setText(m_keyDescriptionText);
    m_pages[3]->Layout();
}

// Writes the chosen key to the preferences and the engine, or does nothing if the store already
// holds the same one. An empty key means no private key: the stored value is deleted and the
// engine is given an empty string.
void LoginWizard::savePrivateKey()
{
    Preferences app;
    app.open();
    std::string stored = app.getPrivateKey();
    const bool same = stored == m_keyChoice.key;
    wipeSecret(stored);
    if (same)
        return;
    if (!m_keyChoice.key.empty())
        app.setPrivateKey(m_keyChoice.key);
    else
        app.deleteValue(u"PrivateKey");
    if (Sync::ISyncEngine::ptr engine = m_owner->syncEngine())
        engine->setPrivateKey(m_keyChoice.key);
}

// The Configured value is written last, after the account marker check has passed and the engine
// has been started; a refused marker returns false and leaves it unwritten.
bool LoginWizard::markConfigured()
{
    if (!m_owner->syncFolder().checkAccountMarker(this))
        return false;
    if (!OSUtils::hasStartupShortcut())
        OSUtils::createShortcut();
    m_owner->startSyncEngine(true);
    Preferences app;
    app.open();
    app.setDword(u"Configured", 1);
    return true;
}

// Confirms a key the user supplied and offers to save it to a file. True means that the caller may
// go on, also when the user declines the save; false means that the confirmation was cancelled or
// the file could not be written.
bool LoginWizard::exportPersonalKey()
{
    const std::int32_t source = m_keyChoice.source;
    if (m_keyChoice.confirmPending) {
        // Only keys typed in or read from a file need the confirmation; for other sources the flag
        // is simply cleared. Cancelling leaves it set, so the question comes again next time.
        if (source & (Sync::KEY_SOURCE_CUSTOMFROMTEXTBOX | Sync::KEY_SOURCE_CUSTOMFROMFILE)) {
            if (showMessageBox(uiFormat(kConfirmKeyText, {uiCompanyName()}),
                               uiText(kConfirmKeyCaption), wxOK | wxCANCEL, this) != wxOK)
                return false;
        }
        m_keyChoice.confirmPending = false;
    }
    // Source values are bits. With a mask of binary 0110, a source of 0100 is offered for saving,
    // while 1000 gives zero and returns without a question.
    if (m_keyChoice.exported || !(m_promptSaveSources & static_cast<std::uint32_t>(source)))
        return true;
    if (showMessageBox(uiText(kSaveKeyText), uiText(kSaveKeyCaption), wxYES_NO, this) != wxYES)
        return true;
    m_keyChoice.exported = true;
    const wxString desktop = wxString::FromUTF8(desktopFolder());
    const wxString name = fromU16(personalKeyFileName(OSUtils::getShortAppName()));
    const wxString path = chooseFile("Select a file", desktop, name, "*.*",
                                     wxFD_SAVE | wxFD_OVERWRITE_PROMPT, this);
    if (path.empty())
        return true;
    std::string error;
    if (writePersonalKeyFile(utf8Of(path), m_keyChoice.key, error))
        return true;
    // The file may be the only copy of the key the user keeps: say that it was not written, and
    // offer the save again at the next OK.
    OSTREL_LOG_ERROR(g_log) << "Failed to write the personal key file - " << error;
    m_keyChoice.exported = false;
    showMessageBox(uiFormat(kKeyFileNotWritten, {path, wxString::FromUTF8(error)}),
                   uiText(kSaveKeyCaption), wxOK | wxICON_ERROR, this);
    return false;
}
