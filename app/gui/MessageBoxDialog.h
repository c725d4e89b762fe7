#pragma once
// The client's own modal message box: a white message area with an optional warning picture, and
// a grey bar of answer buttons whose labels the caller chooses, optionally with a proxy settings
// button at the left.
#include <functional>

#include <wx/bitmap.h>
#include <wx/dialog.h>

class pvxMessageBoxDialog : public wxDialog
{
public:
    // The program's own style bit: a "Proxy Settings..." button left in the button bar.
    static constexpr long kProxyButton = 0x1000000;
    static constexpr int kProxyButtonId = 200;

    pvxMessageBoxDialog(wxWindow *parent, const wxString &message, const wxString &caption,
                        long style);
    ~pvxMessageBoxDialog() override;

    // Builds the content and runs the dialog modally: 2 (Yes), 8 (No) or 16 (Cancel, Esc and
    // the close box).
    int ShowModal() override;

    // Resource text ids of the answer buttons' labels; -1 shows no such button.
    int yesLabelId = -1;
    int noLabelId = -1;
    int cancelLabelId = -1;

    // Opens the proxy settings over the message box (the default shows the proxy dialog).
    typedef std::function<void(wxWindow *parent)> ProxySettingsOpener;
    static ProxySettingsOpener setProxySettingsOpener(ProxySettingsOpener opener);

    const wxString &message() const { return m_message; }
    long style() const { return m_style; }

private:
    void buildContent();
    void onAnswer(wxCommandEvent &event);
    void onProxySettings(wxCommandEvent &event);
    void onClose(wxCloseEvent &event);

    wxString m_message;
    long m_style;
    bool m_built = false;

    wxDECLARE_EVENT_TABLE();
};
