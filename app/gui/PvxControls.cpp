/*
 * Gives toolkit controls padded labels, stock fonts and one-pixel lines, and lets the parent's
 * painting show behind transparent ones. Static text keeps its label, wrap width and format flags
 * itself: DoGetBestSize measures with the flags that onPaint draws with, so a change to one of
 * them has to invalidate the cached best size. A full erasing Refresh of a transparent control is
 * handed to the parent by refreshThroughParent; otherwise the overrides fall back to the toolkit's
 * own Refresh.
 */
#include "app/gui/PvxControls.h"

#include <climits>

#include <wx/dcclient.h>
#include <wx/dcscreen.h>
#include <wx/settings.h>

#include "app/gui/StockFonts.h"
#include "app/gui/TextLayout.h"

// Takes over just one kind of refresh: the whole control, with erasing, on a control that reports
// a transparent background and has a parent. On false the caller must run its base class's
// Refresh, or nothing is repainted.
bool refreshThroughParent(wxWindow *control, bool eraseBackground, const wxRect *rect)
{
    wxWindow *parent = control->GetParent();
    if (!eraseBackground || rect || !parent || !control->HasTransparentBackground())
        return false;
    const wxRect under = control->GetRect();
    parent->Refresh(true, &under);
    return true;
}

void useParentBackground(wxWindow *control)
{
    // Painting nothing behind the content leaves what the parent painted there (GTK 3 draws
    // child windows over their parent's surface).
    control->SetBackgroundStyle(wxBG_STYLE_PAINT);
}

// ---- pvxStaticText

wxIMPLEMENT_CLASS(pvxStaticText, wxControl);

// The erase handler is empty and does not skip the event, so the toolkit's default erase does not
// wipe what the parent painted.
wxBEGIN_EVENT_TABLE(pvxStaticText, wxControl)
    EVT_PAINT(pvxStaticText::onPaint)
    EVT_ERASE_BACKGROUND(pvxStaticText::onEraseBackground)
wxEND_EVENT_TABLE()

pvxStaticText::pvxStaticText(wxWindow *parent, const wxString &label, const wxString &name)
{
    create(parent, label, name);
}

pvxStaticText::pvxStaticText(int fontIndex, wxWindow *parent, const wxString &label,
                             const wxString &name)
{
    create(parent, label, name);
    // create() measured the label in the control's default font, so the size is worked out again
    // once the stock font is set.
    SetFont(getStockFont(fontIndex));
    InvalidateBestSize();
    SetSize(GetBestSize());
}

void pvxStaticText::create(wxWindow *parent, const wxString &label, const wxString &name)
{
    useParentBackground(this);
    wxControl::Create(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                      wxTRANSPARENT_WINDOW | wxBORDER_NONE, wxDefaultValidator, name);
    m_label = label;
    SetSize(GetBestSize());
}

// Word wrap and an end ellipsis exclude each other here, so one flag is cleared as the other is
// set. The control is not resized: the new width takes effect at the next layout or label change.
// A width of 0 or less lifts the maximum width, and DoGetBestSize then measures without a limit.
void pvxStaticText::Wrap(int width)
{
    if (width == m_wrapWidth)
        return;
    m_wrapWidth = width;
    SetSizeHints(wxSize(-1, -1), wxSize(width > 0 ? width : -1, -1), wxSize(-1, -1));
    m_format &= ~DT_END_ELLIPSIS;
    m_format |= DT_WORDBREAK;
    InvalidateBestSize();
}

wxSize pvxStaticText::DoGetBestSize() const
{
    wxScreenDC dc;
    dc.SetFont(GetFont());
    const int width = m_wrapWidth >= 1 ? m_wrapWidth : INT_MAX;
    // An empty label is measured as X to get the height of one line and then reported with width
    // 0, so a row keeps its height while its text is blank.
    const wxSize size = drawTextEx(dc, m_label.empty() ? wxString("X") : m_label,
                                   wxRect(0, 0, width, INT_MAX), m_format | DT_CALCRECT);
    const wxSize best(m_label.empty() ? 0 : size.x, size.y);
    CacheBestSize(best);
    return best;
}

void pvxStaticText::SetLabel(const wxString &label)
{
    if (label == m_label)
        return;
    const wxPoint pos = GetPosition();
    const wxSize oldSize = GetSize();
    m_label = label;
    InvalidateBestSize();
    SetSize(pos.x, pos.y, GetBestSize().x, GetBestSize().y);
    Refresh(false);
    const wxSize newSize = GetSize();
    wxWindow *parent = GetParent();
    if (!parent)
        return;
    // Repaint the strips that the shrunken control no longer covers.
    if (newSize.x < oldSize.x) {
        const wxRect strip(pos.x + newSize.x, pos.y, oldSize.x - newSize.x, newSize.y);
        parent->Refresh(true, &strip);
    }
    if (newSize.y < oldSize.y) {
        // This strip runs the larger of both widths, so with the first it covers the whole lost
        // area: shrinking from 100x40 to 60x20 repaints 40x20 on the right and 100x20 below.
        const wxRect strip(pos.x, pos.y + newSize.y, std::max(oldSize.x, newSize.x),
                           oldSize.y - newSize.y);
        parent->Refresh(true, &strip);
    }
}

void pvxStaticText::Refresh(bool eraseBackground, const wxRect *rect)
{
    if (!refreshThroughParent(this, eraseBackground, rect))
        wxControl::Refresh(eraseBackground, rect);
}

void pvxStaticText::onPaint(wxPaintEvent &)
{
    wxPaintDC dc(this);
    dc.SetFont(GetFont());
    dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
    dc.SetTextForeground(IsEnabled() ? GetForegroundColour()
                                     : wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT));
    const wxSize size = GetSize();
    drawTextEx(dc, m_label, wxRect(0, 0, size.x, size.y), m_format);
}

// ---- pvxButton

namespace {
wxString padButtonLabel(const wxString &label)
{
    return wxString::Format("    %s    ", label);
}
}  // namespace

pvxButton::pvxButton(wxWindow *parent, wxWindowID id, const wxString &label, const wxString &name)
    : wxButton(parent, id, wxString(), wxDefaultPosition, wxDefaultSize, 0, wxDefaultValidator,
               name)
{
    SetFont(getStockFont(0));
    // The height is read while the label is still empty; 3 pixels are added to it as a minimum,
    // and the width stays free so that it can follow the padded label.
    const wxSize size = GetSize();
    SetMinSize(wxSize(-1, size.y + 3));
    SetLabel(label);
}

// GetLabel is not overridden and so returns the text with its four spaces on either side; compare
// labels with that in mind.
void pvxButton::SetLabel(const wxString &label)
{
    wxButton::SetLabel(padButtonLabel(label));
}

// ---- pvxCheckBox

pvxCheckBox::pvxCheckBox(wxWindow *parent, wxWindowID id, const wxString &label,
                         const wxString &name)
    : wxCheckBox(parent, id, wxString::Format(" %s", label), wxDefaultPosition, wxDefaultSize, 0,
                 wxDefaultValidator, name)
{
}

void pvxCheckBox::SetLabel(const wxString &label)
{
    wxCheckBox::SetLabel(wxString::Format(" %s", label));
}

void pvxCheckBox::Refresh(bool eraseBackground, const wxRect *rect)
{
    if (!refreshThroughParent(this, eraseBackground, rect))
        wxCheckBox::Refresh(eraseBackground, rect);
}

// ---- pvxRadioButton

pvxRadioButton::pvxRadioButton(wxWindow *parent, wxWindowID id, const wxString &label, long style,
                               const wxString &name)
    : wxRadioButton(parent, id, label, wxDefaultPosition, wxDefaultSize, style, wxDefaultValidator,
                    name)
{
    Bind(wxEVT_ERASE_BACKGROUND, &pvxRadioButton::onEraseBackground, this);
}

void pvxRadioButton::Refresh(bool eraseBackground, const wxRect *rect)
{
    if (!refreshThroughParent(this, eraseBackground, rect))
        wxRadioButton::Refresh(eraseBackground, rect);
}

// ---- pvxStaticLine

pvxStaticLine::pvxStaticLine(wxWindow *parent, const wxColour &colour, int orientation)
    : m_orientation(orientation)
{
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    wxControl::Create(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE,
                      wxDefaultValidator, "control");
    SetForegroundColour(colour);
    if (isHorizontal())
        SetSizeHints(wxSize(-1, 1), wxSize(-1, 1));
    else
        SetSizeHints(wxSize(1, -1), wxSize(1, -1));
    SetSize(isHorizontal() ? wxSize(GetSize().x, 1) : wxSize(1, GetSize().y));
    Bind(wxEVT_PAINT, &pvxStaticLine::onPaint, this);
}

void pvxStaticLine::onPaint(wxPaintEvent &)
{
    wxPaintDC dc(this);
    // One row (or column) of whole pixels: a filled rectangle, which no anti-aliasing blurs.
    dc.SetPen(*wxTRANSPARENT_PEN);
    dc.SetBrush(wxBrush(GetForegroundColour()));
    const wxSize size = GetSize();
    if (isHorizontal())
        dc.DrawRectangle(0, 0, size.x, 1);
    else
        dc.DrawRectangle(0, 0, 1, size.y);
}

// ---- pvxSelectableStaticText

pvxSelectableStaticText::pvxSelectableStaticText(wxWindow *parent, const wxString &text)
    : wxTextCtrl(parent, wxID_ANY, text, wxDefaultPosition, wxDefaultSize,
                 wxTE_READONLY | wxBORDER_NONE, wxDefaultValidator, "text")
{
    // A temporary static text in the same stock font measures the text; an empty text gives one
    // line of height and a width of 10.
    auto *probe = new pvxStaticText(0, parent, text, "staticText");
    const wxSize size = probe->GetSize();
    SetBackgroundColour(parent->GetBackgroundColour());
    SetFont(getStockFont(0));
    SetSizeHints(wxSize(size.x + 10, size.y), wxSize(size.x + 10, size.y), wxSize(-1, -1));
    probe->Destroy();
}
