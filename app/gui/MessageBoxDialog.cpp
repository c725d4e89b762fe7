/*
 * Shows a modal message box whose content is built only when it is first run, not in the
 * constructor. The caller constructs the dialog, sets the public label ids, then calls
 * ShowModal(), which builds the message area and button bar and runs the modal loop through
 * runModalDialog(), so that an installed prompt answerer can step in. The id of an answer button
 * is also the dialog's return code. The proxy button leaves the box open and calls a replaceable
 * opener shared by the whole program.
 */
#include "app/gui/MessageBoxDialog.h"

#include <wx/panel.h>
#include <wx/sizer.h>

#include "app/gui/BitmapControls.h"
#include "app/gui/Prompt.h"
#include "app/gui/ProxyDialog.h"
#include "app/gui/PvxControls.h"
#include "app/gui/UiResources.h"

namespace {

// These are button ids and results at once, with the same values as wxYES, wxNO, wxCANCEL and
// wxOK. Changing one changes what ShowModal() returns.
constexpr int kYes = 2, kNo = 8, kCancel = 16, kOk = 4;
constexpr unsigned kWarningImage = 2029;
constexpr unsigned kProxySettingsText = 1363;

pvxMessageBoxDialog::ProxySettingsOpener &proxyOpener()
{
    // A local static is built on first use, and returning it by reference lets
    // setProxySettingsOpener() replace it in place.
    static pvxMessageBoxDialog::ProxySettingsOpener opener = [](wxWindow *parent) {
        ProxyDialog dialog(parent);
        runModalDialog(dialog, [&dialog] { return dialog.ShowModal(); });
    };
    return opener;
}

}  // namespace

wxBEGIN_EVENT_TABLE(pvxMessageBoxDialog, wxDialog)
    EVT_BUTTON(kYes, pvxMessageBoxDialog::onAnswer)
    EVT_BUTTON(kNo, pvxMessageBoxDialog::onAnswer)
    EVT_BUTTON(kCancel, pvxMessageBoxDialog::onAnswer)
    EVT_BUTTON(kOk, pvxMessageBoxDialog::onAnswer)
    EVT_BUTTON(pvxMessageBoxDialog::kProxyButtonId, pvxMessageBoxDialog::onProxySettings)
    EVT_CLOSE(pvxMessageBoxDialog::onClose)
wxEND_EVENT_TABLE()

pvxMessageBoxDialog::ProxySettingsOpener
pvxMessageBoxDialog::setProxySettingsOpener(ProxySettingsOpener opener)
{
    // The old opener is copied out before it is overwritten, so the caller can put it back later.
    // An empty opener is allowed: onProxySettings() then does nothing.
    ProxySettingsOpener previous = proxyOpener();
    proxyOpener() = std::move(opener);
    return previous;
}

pvxMessageBoxDialog::pvxMessageBoxDialog(wxWindow *parent, const wxString &message,
                                         const wxString &caption, long style)
    : wxDialog(parent, wxID_ANY, caption, wxDefaultPosition, wxDefaultSize,
               wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX, "dialog"),
      m_message(message), m_style(style)
{
}

pvxMessageBoxDialog::~pvxMessageBoxDialog() = default;

void pvxMessageBoxDialog::buildContent()
{
    // A second ShowModal() reuses the first content instead of adding another set of panels. Label
    // ids or styles changed after the first run therefore have no effect.
    if (m_built)
        return;
    m_built = true;
    SetMinSize(wxSize(500, -1));

    auto *messageArea = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                                    wxTAB_TRAVERSAL | wxBORDER_NONE);
    messageArea->SetBackgroundColour(wxColour(255, 255, 255));
    auto *inner = new wxPanel(messageArea, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                              wxTAB_TRAVERSAL | wxBORDER_NONE);
    inner->SetBackgroundColour(wxColour(255, 255, 255));
    auto *row = new wxBoxSizer(wxHORIZONTAL);
    // The text width is the 500 pixel minimum less the 25 pixel border on both sides. With a
    // picture, its width and the 5 pixel gap go too: a 32 pixel picture leaves 445 - 32 = 413.
    int wrap = 450;
    if (m_style & wxICON_EXCLAMATION) {
        auto *icon = new wxTransparentStaticBitmap(inner, wxID_ANY, uiBitmap(kWarningImage));
        row->Add(icon, 0, wxRIGHT, 5);
        wrap = 445 - icon->GetSize().x;
    }
    auto *text = new pvxStaticText(inner, m_message, "message");
    text->Wrap(wrap);
    text->SetSize(text->GetBestSize());
    row->Add(text, 0, 0, 0);
    inner->SetSizer(row);
    auto *areaSizer = new wxBoxSizer(wxVERTICAL);
    areaSizer->Add(inner, 0, wxALL, 25);
    messageArea->SetSizer(areaSizer);

    auto *bar = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                            wxTAB_TRAVERSAL | wxBORDER_NONE);
    bar->SetBackgroundColour(wxColour(241, 241, 241));
    bar->SetMinSize(wxSize(-1, 50));
    auto *buttons = new wxBoxSizer(wxHORIZONTAL);
    if (m_style & kProxyButton) {
        auto *proxy = new pvxButton(bar, kProxyButtonId, uiText(kProxySettingsText));
        buttons->Add(proxy, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 10);
    }
    buttons->AddStretchSpacer();
    // An answer button needs both its style bit and a label id; with either one lacking it is left
    // out.
    if ((m_style & wxYES) && yesLabelId != -1) {
        auto *yes = new pvxButton(bar, kYes, uiText(static_cast<unsigned>(yesLabelId)));
        buttons->Add(yes, 0, wxALIGN_CENTER_VERTICAL, 0);
        // The proxy button is created before Yes and so precedes it in the tab order; default and
        // focus are put on Yes explicitly, so Enter answers the question.
        if (m_style & kProxyButton) {
            yes->SetDefault();
            yes->SetFocus();
        }
    }
    if ((m_style & wxNO) && noLabelId != -1) {
        auto *no = new pvxButton(bar, kNo, uiText(static_cast<unsigned>(noLabelId)));
        buttons->Add(no, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 10);
    }
    if ((m_style & wxCANCEL) && cancelLabelId != -1) {
        auto *cancel = new pvxButton(bar, kCancel, uiText(static_cast<unsigned>(cancelLabelId)));
        buttons->Add(cancel, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 10);
    }
    // Esc and the close box answer Cancel whether or not a Cancel button is shown.
    SetEscapeId(kCancel);
    buttons->Add(10, 10, 0);
    bar->SetSizer(buttons);

    auto *sizer = new wxBoxSizer(wxVERTICAL);
    sizer->SetMinSize(wxSize(500, -1));
    sizer->Add(messageArea, 0, 0, 0);
    sizer->Add(bar, 1, wxEXPAND, 0);
    SetSizerAndFit(sizer);
}

int pvxMessageBoxDialog::ShowModal()
{
    buildContent();
    // The qualified call reaches the base class's modal loop; a plain ShowModal() here would call
    // this override again without end.
    return runModalDialog(*this, [this] { return wxDialog::ShowModal(); });
}

void pvxMessageBoxDialog::onAnswer(wxCommandEvent &event)
{
    // EndModal() is valid only while a modal loop is running.
    if (IsModal())
        EndModal(event.GetId());
}

void pvxMessageBoxDialog::onProxySettings(wxCommandEvent &)
{
    if (proxyOpener())
        proxyOpener()(this);
}

void pvxMessageBoxDialog::onClose(wxCloseEvent &event)
{
    // Ending the loop without Skip() keeps the base class's close handling from running as well,
    // so the box closes once, with the Cancel answer.
    if (event.CanVeto()) {
        if (IsModal())
            EndModal(kCancel);
        return;
    }
    // A close that cannot be refused ends with a code that is none of the answers.
    if (IsModal())
        EndModal(wxID_NONE);
    event.Skip();
}
