#pragma once
// The two encryption dialogs of the set-up: the choice of the key source the account's policy
// allows (the administrator's key, the service's default key, a personal key typed or read from
// a key file), and the request for the personal key an account already uses, which accepts only
// the key whose signature the service holds. Neither stores anything: the result goes into the
// owner's KeyChoice, and the login wizard keeps it.
#include <cstdint>
#include <string>

#include <wx/dialog.h>
#include <wx/panel.h>

#include "app/core/key_choice.h"

class pvxButton;
class pvxRadioButton;
class pvxStaticText;
class wxTextCtrl;
class wxWindow;

// What the dialogs need of the login wizard.
class IKeyChoiceOwner
{
public:
    virtual ~IKeyChoiceOwner() {}
    virtual KeyChoice &keyChoice() = 0;
    virtual std::uint32_t allowedKeySources() = 0;
    virtual std::string administratorKey() = 0;
    // The lower-case hexadecimal SHA-1 of the account's user key, as the engine reports it.
    virtual std::string accountKeyHash() = 0;
    // Confirms a personal key and offers to save it to a file; false keeps the dialog open.
    virtual bool exportPersonalKey() = 0;
};

class EncryptionPanel : public wxPanel
{
public:
    enum { ID_ENTER_KEY = 100, ID_IMPORT_KEY = 101, ID_BROWSE = 102, ID_LEARN_MORE = 103,
           ID_OK = 5100, ID_CANCEL = 5101 };

    EncryptionPanel(wxWindow *parent, IKeyChoiceOwner *owner);

    // Stores the selected source's key into the owner's choice; false (the dialog stays) for an
    // empty key text or a key file that gives no key.
    bool Validate() override;
    // Selects the radios and fields for the owner's current choice.
    void selectFromChoice();

    pvxRadioButton *administratorRadio() const { return m_url; }
    pvxRadioButton *defaultRadio() const { return m_default; }
    pvxRadioButton *personalRadio() const { return m_personal; }
    wxTextCtrl *keyField() const { return m_keyField; }
    wxTextCtrl *pathField() const { return m_pathField; }
    std::uint32_t builtFor() const { return m_builtFor; }
    void updateEnabling();

private:
    void build();
    void onRadio(wxCommandEvent &event);
    void onText(wxCommandEvent &event);
    void onBrowse(wxCommandEvent &event);
    void onOk(wxCommandEvent &event);
    void onCancel(wxCommandEvent &event);
    void endDialog(int code);

    IKeyChoiceOwner *m_owner;
    std::uint32_t m_builtFor = 0;
    pvxRadioButton *m_url = nullptr;
    pvxRadioButton *m_default = nullptr;
    pvxRadioButton *m_personal = nullptr;
    pvxRadioButton *m_enterKey = nullptr;
    pvxRadioButton *m_importKey = nullptr;
    wxWindow *m_warningIcon = nullptr;
    pvxStaticText *m_warningText = nullptr;
    wxTextCtrl *m_keyField = nullptr;
    wxTextCtrl *m_pathField = nullptr;
    pvxButton *m_browse = nullptr;
    pvxButton *m_ok = nullptr;
};

class EncryptionDlg : public wxDialog
{
public:
    explicit EncryptionDlg(wxWindow *parent, IKeyChoiceOwner *owner);

    bool Validate() override;
    void InitDialog() override;
    EncryptionPanel *panel() const { return m_panel; }
    // Runs it modally through the prompt seam: 5100 accepted, 5101 cancelled or closed.
    int run();

private:
    void onClose(wxCloseEvent &event);
    EncryptionPanel *m_panel;
};

class EncryptionKeyRequiredDlg : public wxDialog
{
public:
    enum { ID_ENTER_KEY = 100, ID_IMPORT_KEY = 101, ID_BROWSE = 102, ID_LEARN_MORE = 104,
           ID_OK = 5100, ID_CANCEL = 5101 };

    EncryptionKeyRequiredDlg(wxWindow *parent, IKeyChoiceOwner *owner);

    bool Validate() override;
    // True when the key's signature is the account's; otherwise says so and gives false.
    bool verifyKey(const std::string &key);
    // Runs it modally through the prompt seam: 5100 once a key was verified and stored.
    int run();

    wxTextCtrl *keyField() const { return m_keyField; }
    wxTextCtrl *pathField() const { return m_pathField; }

private:
    void onRadio(wxCommandEvent &event);
    void onBrowse(wxCommandEvent &event);
    void onOk(wxCommandEvent &event);
    void onCancel(wxCommandEvent &event);

    IKeyChoiceOwner *m_owner;
    pvxRadioButton *m_enterKey = nullptr;
    pvxRadioButton *m_importKey = nullptr;
    wxTextCtrl *m_keyField = nullptr;
    wxTextCtrl *m_pathField = nullptr;
    pvxButton *m_browse = nullptr;
};

// The address the "Learn More" links open.
wxString learnMoreAddress();
