/*
 * Lets the user choose the encryption key for an account, or supply the key an account already
 * requires. EncryptionPanel offers the sources its owner allows, and EncryptionDlg wraps it in a
 * modal dialog; EncryptionKeyRequiredDlg asks only for a typed or imported key and checks its hash
 * against the account's. Each validation writes its result into the KeyChoice held by the
 * IKeyChoiceOwner, which is how the answer leaves the dialogs. Both share the helpers that build
 * the key entry rows, browse for a key file and turn a file into a key.
 */
#include "app/gui/EncryptionDialogs.h"

#include <wx/filedlg.h>
#include <wx/sizer.h>
#include <wx/textctrl.h>

#include "app/gui/BitmapControls.h"
#include "app/gui/HyperLink.h"
#include "app/gui/Prompt.h"
#include "app/gui/PvxControls.h"
#include "app/gui/StockFonts.h"
#include "app/gui/TextLayout.h"
#include "app/gui/UiResources.h"
#include "app/gui/WrappingSizer.h"
#include "sync/services/encryption_policy.h"
#include "sync/services/service_urls.h"

using namespace KeyChoices;

namespace {

// Resource numbers: kWarningImage goes to uiBitmap, the others go to uiText or uiFormat.
constexpr unsigned kHeading = 20312, kLearnMore = 20362, kUrlRadio = 8006, kDefaultRadio = 20310,
                   kPersonalRadio = 20311, kPersonalCaption = 20552, kWarningImage = 2052,
                   kWarningText = 21201, kEnterKey = 1207, kImportKey = 1208, kBrowse = 1209,
                   kOk = 1325, kCancel = 239, kRequiredText = 1204, kChangeCaption = 1222,
                   kRequiredCaption = 1202, kMismatch = 20551, kMissingKeyFile = 1218,
                   kKeyFileFailed = 1219, kSelectKeyFile = 1217, kMissingKey = 1211,
                   kEnterSomeText = 1212, kChooseKeyFile = 1220, kLearnMoreAddress = 10002;

const wxColour kPanelBackground(241, 241, 241);
const wxColour kLineColour(189, 190, 193);
constexpr int kPanelWidth = 620;
// Typed and imported keys share one radio button; either flag is enough for build to create it
// with its entry rows.
const std::uint32_t kPersonalSources =
    Sync::KEY_SOURCE_CUSTOMFROMTEXTBOX | Sync::KEY_SOURCE_CUSTOMFROMFILE;

// Uses the buffer's own length, so the copy does not stop at an embedded zero character.
std::string utf8Of(const wxString &text)
{
    wxScopedCharBuffer buffer = text.utf8_str();
    return std::string(buffer.data(), buffer.length());
}

// The key of a key file, by its path as typed or chosen.
bool keyFromFile(const wxString &path, std::string &key)
{
    // An empty path fails here without a read, so callers that want a message of their own for it
    // must test the path themselves.
    return !path.empty() && Sync::compressUserKeyFromFile(utf8Of(path), key);
}

wxString browseForKeyFile(wxWindow *parent)
{
    return chooseFile(uiText(kChooseKeyFile), wxString(), wxString(), "*.*",
                      wxFD_OPEN | wxFD_FILE_MUST_EXIST, parent);
}

// Leaves the field alone when no path was chosen, so what stood there survives. SetValue, unlike
// ChangeValue, sends a text event; in EncryptionPanel that event reaches onText and brings the OK
// button up to date.
void putChosenPath(wxTextCtrl *field, const wxString &path)
{
    if (path.empty())
        return;
    field->SetValue(path);
    // Shows the start of a long path instead of its end.
    field->SetInsertionPoint(0);
}

wxHyperLink *learnMoreLink(wxWindow *parent, int id)
{
    auto *link = new pvxHyperLink(parent, id, uiText(kLearnMore));
    link->SetFont(getStockFont(2));
    link->setUrl(learnMoreAddress());
    return link;
}

// Builds two rows, one for typing a key and one for a key file, and puts pointers to the controls
// into entry. The parent window owns the controls, so entry must not delete them. ownFields
// chooses pvxTextCtrl over the plain wxTextCtrl for both fields.
wxSizer *keyEntryGrid(wxWindow *parent, int keyFieldHeight, bool ownFields, KeyEntry &entry)
{
    auto *grid = new wxFlexGridSizer(2, 6, 10);
    grid->AddGrowableCol(1);
    // wxRB_GROUP starts a new radio group, which keeps this pair independent of the source radios
    // that EncryptionPanel creates earlier. The import button below has no such flag and therefore
    // joins this group.
    entry.enter = new pvxRadioButton(parent, EncryptionPanel::ID_ENTER_KEY, uiText(kEnterKey),
                                     wxRB_GROUP);
    const wxSize keySize(300, keyFieldHeight);
    if (ownFields) {
        entry.keyField = new pvxTextCtrl(parent, wxID_ANY, wxString(), wxDefaultPosition, keySize,
                                         wxTE_MULTILINE, wxDefaultValidator, "keyField");
        entry.pathField = new pvxTextCtrl(parent, wxID_ANY, wxString(), wxDefaultPosition,
                                          wxDefaultSize, 0, wxDefaultValidator, "pathField");
    } else {
        entry.keyField = new wxTextCtrl(parent, wxID_ANY, wxString(), wxDefaultPosition, keySize,
                                        wxTE_MULTILINE, wxDefaultValidator, "keyField");
        entry.pathField = new wxTextCtrl(parent, wxID_ANY, wxString(), wxDefaultPosition,
                                         wxDefaultSize, 0, wxDefaultValidator, "pathField");
    }
    entry.import = new pvxRadioButton(parent, EncryptionPanel::ID_IMPORT_KEY, uiText(kImportKey));
    entry.browse = new pvxButton(parent, EncryptionPanel::ID_BROWSE, uiText(kBrowse));
    // The grid has two columns and fills row by row, so the order of these calls decides which
    // label stands beside which field.
    grid->Add(entry.enter, 0, wxALIGN_TOP);
    grid->Add(entry.keyField, 1, wxEXPAND);
    grid->Add(entry.import, 0, wxALIGN_CENTER_VERTICAL);
    auto *pathRow = new wxBoxSizer(wxHORIZONTAL);
    pathRow->Add(entry.pathField, 1, wxALIGN_CENTER_VERTICAL | wxRIGHT, 5);
    pathRow->Add(entry.browse, 0);
    grid->Add(pathRow, 1, wxEXPAND);
    return grid;
}

// Hands the OK button back through ok because the callers need it later: the panel enables and
// disables it, and the key-required dialog makes it the default button.
wxSizer *okCancelRow(wxWindow *parent, pvxButton *&ok)
{
    auto *row = new wxBoxSizer(wxHORIZONTAL);
    row->AddStretchSpacer();
    ok = new pvxButton(parent, EncryptionPanel::ID_OK, uiText(kOk));
    row->Add(ok, 0, wxRIGHT, 7);
    row->Add(new pvxButton(parent, EncryptionPanel::ID_CANCEL, uiText(kCancel)), 0);
    return row;
}

}  // namespace

// A configured address takes precedence; the one from the resources is used only when none is set.
wxString learnMoreAddress()
{
    std::string configured = Sync::getLearnMoreUrl();
    return configured.empty() ? uiText(kLearnMoreAddress) : wxString::FromUTF8(configured);
}

// ---- EncryptionPanel

EncryptionPanel::EncryptionPanel(wxWindow *parent, IKeyChoiceOwner *owner)
    : wxPanel(parent, wxID_ANY, wxDefaultPosition, wxSize(kPanelWidth, -1),
              wxTAB_TRAVERSAL | wxBORDER_NONE),
      m_owner(owner)
{
    SetBackgroundColour(kPanelBackground);
    // The controls must exist before the handlers are bound, since updateEnabling uses m_ok
    // without a null test.
    build();
    // Bound without an id: command events travel up from the child windows, so one handler serves
    // both radio groups, and the next one serves both text fields.
    Bind(wxEVT_RADIOBUTTON, &EncryptionPanel::onRadio, this);
    Bind(wxEVT_TEXT, &EncryptionPanel::onText, this);
    Bind(wxEVT_BUTTON, &EncryptionPanel::onBrowse, this, ID_BROWSE);
    Bind(wxEVT_BUTTON, &EncryptionPanel::onOk, this, ID_OK);
    Bind(wxEVT_BUTTON, &EncryptionPanel::onCancel, this, ID_CANCEL);
}

// Creates only the radios the owner allows. A source that is not allowed keeps a null pointer, and
// without a personal radio the members of m_entry stay null too; the other methods rely on that
// when they test these pointers.
void EncryptionPanel::build()
{
    const std::uint32_t allowed = m_owner->allowedKeySources();
    m_builtFor = allowed;
    // 620 - 62 = 558, just inside the 560 left between the 30-pixel borders of the radio column.
    const int radioWidth = kPanelWidth - 62;
    auto *top = new wxBoxSizer(wxVERTICAL);
    top->SetMinSize(wxSize(kPanelWidth, -1));

    auto *heading = new pvxStaticText(7, this, uiText(kHeading), "heading");
    auto *headingSizer = new wxWrappingSizer(heading);
    headingSizer->addFollowing(learnMoreLink(this, ID_LEARN_MORE));
    top->Add(headingSizer, 0, wxEXPAND | wxALL, 15);

    auto *radios = new wxBoxSizer(wxVERTICAL);
    // Only the first radio made may carry wxRB_GROUP, whichever source that is; addRadio clears
    // the style after use so that the later ones join its group.
    long firstStyle = wxRB_GROUP;
    auto addRadio = [&](unsigned textId, bool withCompany) {
        wxString label = withCompany ? uiFormat(textId, {uiCompanyName()}) : uiText(textId);
        auto *radio = new pvxRadioButton(this, wxID_ANY, label, firstStyle);
        // The label is wrapped after creation because the wrapping works on the finished control.
        radio->SetLabel(wrapTextToWidth(radio, label, radioWidth));
        firstStyle = 0;
        radios->Add(radio, 0, wxBOTTOM, 8);
        return radio;
    };
    if (allowed & Sync::KEY_SOURCE_URL)
        m_url = addRadio(kUrlRadio, true);
    if (allowed & Sync::KEY_SOURCE_DEFAULT)
        m_default = addRadio(kDefaultRadio, true);
    if (allowed & kPersonalSources)
        m_personal = addRadio(kPersonalRadio, false);
    top->Add(radios, 0, wxLEFT | wxRIGHT, 30);

    if (m_personal) {
        top->Add(new pvxStaticLine(this, kLineColour, wxHORIZONTAL), 0,
                 wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 15);
        top->Add(new pvxStaticText(7, this, uiText(kPersonalCaption), "personalCaption"), 0,
                 wxLEFT | wxTOP, 15);
        auto *warningRow = new wxBoxSizer(wxHORIZONTAL);
        m_warningIcon = new wxTransparentStaticBitmap(this, wxID_ANY, uiBitmap(kWarningImage));
        warningRow->Add(m_warningIcon, 0, wxRIGHT, 8);
        m_warningText =
            new pvxStaticText(0, this, uiFormat(kWarningText, {uiCompanyName()}), "warning");
        m_warningText->SetForegroundColour(*wxRED);
        auto *warningSizer = new wxWrappingSizer(m_warningText);
        warningSizer->addFollowing(learnMoreLink(this, ID_LEARN_MORE));
        warningRow->Add(warningSizer, 1, wxEXPAND);
        top->Add(warningRow, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 15);

        top->Add(keyEntryGrid(this, 50, false, m_entry), 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP,
                 15);
    }

    top->Add(new pvxStaticLine(this, kLineColour, wxHORIZONTAL), 0,
             wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 15);
    top->Add(okCancelRow(this, m_ok), 0, wxEXPAND | wxALL, 15);
    SetSizer(top);

    // The first radio created starts selected.
    if (pvxRadioButton *first = m_url ? m_url : m_default ? m_default : m_personal)
        first->SetValue(true);
    if (m_entry.enter)
        m_entry.enter->SetValue(true);
    // Comes last because it needs the OK button and the selections made just above.
    updateEnabling();
}

// Shows the stored choice again. It must mirror what Validate stores: an administrator's key has
// kind kKindPersonal with source KEY_SOURCE_URL, and the label holds the typed text or the path.
// If the stored source has no radio here, the selection made by build stays.
void EncryptionPanel::selectFromChoice()
{
    const KeyChoice &choice = m_owner->keyChoice();
    if (choice.kind == kKindDefault && choice.source == Sync::KEY_SOURCE_DEFAULT && m_default) {
        m_default->SetValue(true);
    } else if (choice.kind == kKindPersonal && choice.source == Sync::KEY_SOURCE_CUSTOMFROMTEXTBOX &&
               m_personal) {
        m_personal->SetValue(true);
        m_entry.enter->SetValue(true);
        // ChangeValue sends no text event, so the enabling is worked out once, at the end.
        m_entry.keyField->ChangeValue(fromU16(choice.label));
    } else if (choice.kind == kKindPersonal && choice.source == Sync::KEY_SOURCE_CUSTOMFROMFILE &&
               m_personal) {
        m_personal->SetValue(true);
        m_entry.import->SetValue(true);
        m_entry.pathField->ChangeValue(fromU16(choice.label));
    } else if (choice.kind == kKindPersonal && choice.source == Sync::KEY_SOURCE_URL && m_url) {
        m_url->SetValue(true);
    }
    updateEnabling();
}

// Derives all enabled states from the radios and then decides on OK, so it can be called after any
// change. Only the field in use counts for OK: with import selected and an empty path, keyField is
// disabled, pathField is enabled and OK goes off. With another source selected both fields are
// disabled and OK stays on.
void EncryptionPanel::updateEnabling()
{
    if (m_personal) {
        const bool personal = m_personal->GetValue();
        m_warningIcon->Enable(personal);
        m_warningText->Enable(personal);
        m_entry.enter->Enable(personal);
        m_entry.import->Enable(personal);
        const bool typed = m_entry.enter->GetValue();
        m_entry.keyField->Enable(personal && typed);
        m_entry.pathField->Enable(personal && !typed);
        m_entry.browse->Enable(personal && !typed);
    }
    bool okEnabled = true;
    if (m_entry.keyField && m_entry.keyField->IsEnabled())
        okEnabled = !m_entry.keyField->IsEmpty();
    else if (m_entry.pathField && m_entry.pathField->IsEnabled())
        okEnabled = !m_entry.pathField->IsEmpty();
    m_ok->Enable(okEnabled);
}

void EncryptionPanel::onRadio(wxCommandEvent &)
{
    updateEnabling();
}

void EncryptionPanel::onText(wxCommandEvent &)
{
    updateEnabling();
}

void EncryptionPanel::onBrowse(wxCommandEvent &)
{
    putChosenPath(m_entry.pathField, browseForKeyFile(this));
}

// Turns the selected radio into a stored choice. The store comes only after a key was obtained, so
// a false result leaves the owner's earlier choice as it was. With no radio selected it returns
// true and changes nothing.
bool EncryptionPanel::Validate()
{
    KeyChoice &choice = m_owner->keyChoice();
    if (m_url && m_url->GetValue()) {
        choice.store(kKindPersonal, Sync::KEY_SOURCE_URL, m_owner->administratorKey());
        return true;
    }
    if (m_default && m_default->GetValue()) {
        choice.store(kKindDefault, Sync::KEY_SOURCE_DEFAULT, std::string());
        return true;
    }
    if (m_personal && m_personal->GetValue()) {
        std::string key;
        if (m_entry.enter->GetValue()) {
            wxString text = m_entry.keyField->GetValue();
            if (text.empty() || !keyFromText(utf8Of(text), key))
                return false;
            // The text is stored along with the key so that selectFromChoice can fill the field
            // again.
            choice.store(kKindPersonal, Sync::KEY_SOURCE_CUSTOMFROMTEXTBOX, key, toU16(text));
            return true;
        }
        wxString path = m_entry.pathField->GetValue();
        if (!keyFromFile(path, key)) {
            showMessageBox(uiText(kKeyFileFailed), uiText(kMissingKeyFile), wxOK | wxICON_ERROR,
                           this);
            m_entry.pathField->SetFocus();
            return false;
        }
        choice.store(kKindPersonal, Sync::KEY_SOURCE_CUSTOMFROMFILE, key, toU16(path));
        return true;
    }
    return true;
}

// EndModal is allowed only while the dialog runs modally; otherwise just the return code is set.
// If the parent is not a dialog, nothing happens.
void EncryptionPanel::endDialog(int code)
{
    auto *dialog = dynamic_cast<wxDialog *>(GetParent());
    if (dialog && dialog->IsModal())
        dialog->EndModal(code);
    else if (dialog)
        dialog->SetReturnCode(code);
}

void EncryptionPanel::onOk(wxCommandEvent &)
{
    // The order matters: exportPersonalKey is asked only after Validate has stored the choice, and
    // a false from either keeps the dialog open.
    if (Validate() && m_owner->exportPersonalKey())
        endDialog(ID_OK);
}

void EncryptionPanel::onCancel(wxCommandEvent &)
{
    endDialog(ID_CANCEL);
}

// ---- EncryptionDlg

EncryptionDlg::EncryptionDlg(wxWindow *parent, IKeyChoiceOwner *owner)
    : wxDialog(parent, wxID_ANY, uiText(kChangeCaption), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE, "encryptionDialog")
{
    m_panel = new EncryptionPanel(this, owner);
    auto *sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(m_panel, 1, wxEXPAND);
    SetSizerAndFit(sizer);
    Centre();
    Bind(wxEVT_CLOSE_WINDOW, &EncryptionDlg::onClose, this);
}

// Forwards to the panel, which holds the controls and the owner.
bool EncryptionDlg::Validate()
{
    return m_panel->Validate();
}

void EncryptionDlg::InitDialog()
{
    m_panel->selectFromChoice();
    wxDialog::InitDialog();
}

int EncryptionDlg::run()
{
    return runModalDialog(*this, [this] {
        // Loads the stored choice into the panel before the modal loop starts.
        InitDialog();
        return ShowModal();
    });
}

// Closing the window gives the same result code as the Cancel button.
void EncryptionDlg::onClose(wxCloseEvent &)
{
    if (IsModal())
        EndModal(EncryptionPanel::ID_CANCEL);
    else
        SetReturnCode(EncryptionPanel::ID_CANCEL);
}

// ---- EncryptionKeyRequiredDlg

EncryptionKeyRequiredDlg::EncryptionKeyRequiredDlg(wxWindow *parent, IKeyChoiceOwner *owner)
    : wxDialog(parent, wxID_ANY, uiText(kRequiredCaption), wxDefaultPosition, wxDefaultSize,
               wxDEFAULT_DIALOG_STYLE, "keyRequiredDialog"),
      m_owner(owner)
{
    SetBackgroundColour(kPanelBackground);
    auto *top = new wxBoxSizer(wxVERTICAL);
    auto *explanation = new pvxStaticText(0, this, uiText(kRequiredText), "explanation");
    auto *explanationSizer = new wxWrappingSizer(explanation);
    explanationSizer->addFollowing(learnMoreLink(this, ID_LEARN_MORE));
    explanationSizer->SetMinSize(wxSize(440, -1));
    top->Add(explanationSizer, 0, wxEXPAND | wxALL, 15);

    top->Add(keyEntryGrid(this, 60, true, m_entry), 0, wxEXPAND | wxLEFT | wxRIGHT, 15);
    top->Add(new pvxStaticLine(this, kLineColour, wxHORIZONTAL), 0,
             wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 15);
    pvxButton *ok = nullptr;
    top->Add(okCancelRow(this, ok), 0, wxEXPAND | wxALL, 15);
    ok->SetDefault();
    SetSizerAndFit(top);
    Centre();

    // The starting state is set by hand, since SetValue on a radio button sends no event that
    // would call onRadio.
    m_entry.enter->SetValue(true);
    m_entry.pathField->Enable(false);
    m_entry.browse->Enable(false);

    Bind(wxEVT_RADIOBUTTON, &EncryptionKeyRequiredDlg::onRadio, this);
    Bind(wxEVT_BUTTON, &EncryptionKeyRequiredDlg::onBrowse, this, ID_BROWSE);
    Bind(wxEVT_BUTTON, &EncryptionKeyRequiredDlg::onOk, this, ID_OK);
    Bind(wxEVT_BUTTON, &EncryptionKeyRequiredDlg::onCancel, this, ID_CANCEL);
}

// Swaps the two entry ways. Unlike the panel, this dialog never disables OK for an empty field;
// Validate reports it instead.
void EncryptionKeyRequiredDlg::onRadio(wxCommandEvent &)
{
    const bool typed = m_entry.enter->GetValue();
    m_entry.keyField->Enable(typed);
    m_entry.pathField->Enable(!typed);
    m_entry.browse->Enable(!typed);
}

void EncryptionKeyRequiredDlg::onBrowse(wxCommandEvent &)
{
    putChosenPath(m_entry.pathField, browseForKeyFile(this));
}

// Accepts only a key whose hash equals the one the owner gives for the account. A mismatch is
// reported here, so callers simply return false.
bool EncryptionKeyRequiredDlg::verifyKey(const std::string &key)
{
    if (keyHash(key) == m_owner->accountKeyHash())
        return true;
    showMessageBox(uiText(kMismatch), uiText(kRequiredCaption), wxOK | wxICON_WARNING, this);
    return false;
}

// Same steps as in the panel, with the hash check added before the store, so a key that does not
// match never reaches the owner's choice.
bool EncryptionKeyRequiredDlg::Validate()
{
    KeyChoice &choice = m_owner->keyChoice();
    std::string key;
    if (m_entry.enter->GetValue()) {
        wxString text = m_entry.keyField->GetValue();
        if (text.empty()) {
            showMessageBox(uiText(kEnterSomeText), uiText(kMissingKey), wxOK | wxICON_WARNING, this);
            m_entry.keyField->SetFocus();
            return false;
        }
        // verifyKey runs only when keyFromText succeeded, so it never sees an unset key.
        if (!keyFromText(utf8Of(text), key) || !verifyKey(key))
            return false;
        // Passes the label back unchanged: the text typed here is not kept, and neither is the
        // path in the import branch.
        choice.store(kKindPersonal, Sync::KEY_SOURCE_CUSTOMFROMTEXTBOX, key, choice.label);
        return true;
    }
    if (m_entry.import->GetValue()) {
        wxString path = m_entry.pathField->GetValue();
        if (!keyFromFile(path, key)) {
            // keyFromFile fails alike for an empty path and an unusable file; the test on path
            // picks the matching message.
            showMessageBox(uiText(path.empty() ? kSelectKeyFile : kKeyFileFailed),
                           uiText(kMissingKeyFile), wxOK | wxICON_WARNING, this);
            m_entry.pathField->SetFocus();
            return false;
        }
        if (!verifyKey(key))
            return false;
        choice.store(kKindPersonal, Sync::KEY_SOURCE_CUSTOMFROMFILE, key, choice.label);
        return true;
    }
    return true;
}

void EncryptionKeyRequiredDlg::onOk(wxCommandEvent &)
{
    if (!Validate())
        return;
    if (IsModal())
        EndModal(ID_OK);
    else
        SetReturnCode(ID_OK);
}

// Reports wxID_CANCEL, whereas EncryptionDlg ends with EncryptionPanel::ID_CANCEL.
void EncryptionKeyRequiredDlg::onCancel(wxCommandEvent &)
{
    if (IsModal())
        EndModal(wxID_CANCEL);
    else
        SetReturnCode(wxID_CANCEL);
}

// Needs no InitDialog call of its own first, because the constructor sets the starting state and
// no stored choice is shown.
int EncryptionKeyRequiredDlg::run()
{
    return runModalDialog(*this, [this] { return ShowModal(); });
}
