/*
 * Implements a label that behaves as a link, keeping its hover, visited and focus state in flags
 * and its current colour in the window's foreground colour. Mouse and keyboard input meet in
 * click, which first offers a button event to the window's handlers and falls back to the
 * replaceable opener. Changes of label or font go through resizeToBest, so the control keeps
 * fitting its text. pvxHyperLink reuses this with a single colour and an underline as the hover
 * sign.
 */
#include "app/gui/HyperLink.h"

#include <climits>

#include <wx/dcclient.h>
#include <wx/settings.h>

#include "app/core/os_utils.h"
#include "app/gui/PvxControls.h"
#include "app/gui/TextLayout.h"

namespace {

// Only web addresses leave the program (the helper refuses every other scheme): a label or
// address of any other kind could name a local file or program, which a link must never start.
bool openInBrowser(const wxString &address)
{
    return OSUtils::openUrl(std::string(address.utf8_str()));
}

wxHyperLink::Opener &opener()
{
    // A local static is built on first use, so setOpener also works from another file's static
    // initialiser.
    static wxHyperLink::Opener current = openInBrowser;
    return current;
}

int borderWidth(long style)
{
    // Pixels on one side; DoGetBestSize doubles the result. Other border styles count as 0.
    switch (style & wxBORDER_MASK) {
    case wxBORDER_STATIC:
    case wxBORDER_SIMPLE:
        return 1;
    case wxBORDER_SUNKEN:
        return 2;
    case wxBORDER_RAISED:
    case wxBORDER_DOUBLE:
        return 3;
    default:
        return 0;
    }
}

}  // namespace

wxIMPLEMENT_DYNAMIC_CLASS(wxHyperLink, wxControl);

// The second press of a quick pair arrives as a double click instead of a left press, so both are
// mapped to the same handler; otherwise that press would be lost.
wxBEGIN_EVENT_TABLE(wxHyperLink, wxControl)
    EVT_LEFT_DOWN(wxHyperLink::onMouseDown)
    EVT_LEFT_DCLICK(wxHyperLink::onMouseDown)
    EVT_KEY_DOWN(wxHyperLink::onKeyDown)
    EVT_ENTER_WINDOW(wxHyperLink::onEnter)
    EVT_LEAVE_WINDOW(wxHyperLink::onLeave)
    EVT_SET_FOCUS(wxHyperLink::onSetFocus)
    EVT_KILL_FOCUS(wxHyperLink::onKillFocus)
    EVT_ERASE_BACKGROUND(wxHyperLink::onEraseBackground)
    EVT_PAINT(wxHyperLink::onPaint)
wxEND_EVENT_TABLE()

wxHyperLink::Opener wxHyperLink::setOpener(Opener next)
{
    // An empty function is accepted: click then opens nothing.
    Opener previous = opener();
    opener() = std::move(next);
    return previous;
}

wxHyperLink::wxHyperLink(wxWindow *parent, wxWindowID id, const wxString &label,
                         const wxString &name)
{
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    wxControl::Create(parent, id, wxDefaultPosition, wxDefaultSize,
                      wxTRANSPARENT_WINDOW | wxBORDER_NONE, wxDefaultValidator, name);
    // The base version sets the text without resizing; the SetFont call at the end sizes the
    // control once label and font are both in place.
    wxControl::SetLabel(label);
    m_cursor = wxCursor(wxCURSOR_HAND);
    m_hoverColour = wxColour("RED");
    m_normalColour = wxColour("BLUE");
    m_visitedColour = wxColour("PURPLE");
    SetForegroundColour(m_normalColour);
    wxFont font = GetFont();
    font.SetUnderlined(true);
    m_hoverFont = font;
    SetFont(font);
}

void wxHyperLink::setNormalColour(const wxColour &colour)
{
    // A visited link just remembers the colour, as its foreground is then governed by the visited
    // colour.
    m_normalColour = colour;
    if (!m_visited) {
        SetForegroundColour(colour);
        Refresh();
    }
}

void wxHyperLink::setVisitedColour(const wxColour &colour)
{
    m_visitedColour = colour;
    if (m_visited) {
        SetForegroundColour(colour);
        Refresh();
    }
}

void wxHyperLink::resizeToBest()
{
    // With this style bit set, the control keeps its size when the label or font changes.
    if (GetWindowStyleFlag() & 0x0001)
        return;
    // DoGetBestSize caches its result, so without this the old size would come back.
    InvalidateBestSize();
    const wxPoint pos = GetPosition();
    const wxSize best = GetBestSize();
    SetSize(pos.x, pos.y, best.x, best.y);
}

void wxHyperLink::SetLabel(const wxString &label)
{
    if (label == GetLabel())
        return;
    wxControl::SetLabel(label);
    resizeToBest();
}

bool wxHyperLink::SetFont(const wxFont &font)
{
    const bool changed = wxControl::SetFont(font);
    resizeToBest();
    return changed;
}

void wxHyperLink::Refresh(bool eraseBackground, const wxRect *rect)
{
    // Refresh is virtual, so the state changes in this class come through here too; the control
    // invalidates itself directly when the helper returns false.
    if (!refreshThroughParent(this, eraseBackground, rect))
        wxControl::Refresh(eraseBackground, rect);
}

void wxHyperLink::SetFocusFromKbd()
{
    // Set before SetFocus, so the repaint caused by the focus event can already draw the dotted
    // frame.
    m_keyboardFocus = true;
    SetFocus();
}

wxSize wxHyperLink::DoGetBestSize() const
{
    wxClientDC dc(const_cast<wxHyperLink *>(this));
    dc.SetFont(GetFont().IsOk() ? GetFont() : wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT));
    const wxString label = GetLabel();
    // DT_CALCRECT measures without drawing. An empty label is measured as "X" to get a line's
    // height and then given width 0, so the control does not collapse vertically.
    wxSize size = drawTextEx(dc, label.empty() ? wxString("X") : label,
                             wxRect(0, 0, INT_MAX, INT_MAX), m_format | DT_CALCRECT);
    if (label.empty())
        size.x = 0;
    // Both sides count: a raised border of 3 adds 6 to the width and to the height.
    const int border = 2 * borderWidth(GetWindowStyleFlag());
    size.IncBy(border, border);
    CacheBestSize(size);
    return size;
}

void wxHyperLink::click()
{
    SetFocus();
    // The visited state is set before the event, since a handler runs synchronously and may look
    // at it.
    m_visited = true;
    SetForegroundColour(m_visitedColour);
    Refresh();
    wxCommandEvent event(wxEVT_BUTTON, GetId());
    event.SetEventObject(this);
    // The event travels up to parent windows. A handler that calls Skip counts as not having
    // handled it, so the address is then opened as well; without an address the label itself
    // serves as one.
    if (!GetEventHandler()->ProcessEvent(event)) {
        const wxString target = m_url.empty() ? GetLabel() : m_url;
        if (opener())
            opener()(target);
    }
}

void wxHyperLink::onMouseDown(wxMouseEvent &)
{
    click();
}

void wxHyperLink::onKeyDown(wxKeyEvent &event)
{
    if (event.GetKeyCode() == WXK_RETURN || event.GetKeyCode() == WXK_NUMPAD_ENTER)
        click();
    else
        event.Skip();
}

void wxHyperLink::onEnter(wxMouseEvent &)
{
    m_hovered = true;
    SetCursor(m_cursor);
    SetForegroundColour(m_hoverColour);
    Refresh();
}

void wxHyperLink::onLeave(wxMouseEvent &)
{
    m_hovered = false;
    SetCursor(wxNullCursor);
    // Chosen again from m_visited, because the link may have been clicked while the mouse was over
    // it.
    SetForegroundColour(m_visited ? m_visitedColour : m_normalColour);
    Refresh();
}

void wxHyperLink::onSetFocus(wxFocusEvent &event)
{
    m_focused = true;
    Refresh();
    event.Skip();
}

void wxHyperLink::onKillFocus(wxFocusEvent &event)
{
    m_focused = false;
    Refresh();
    event.Skip();
}

void wxHyperLink::onEraseBackground(wxEraseEvent &event)
{
    if (!HasTransparentBackground())
        event.Skip();
}

void wxHyperLink::paint(wxDC &dc)
{
    if (!IsShown())
        return;
    dc.SetFont(m_hovered && m_hoverFont.IsOk() ? m_hoverFont : GetFont());
    dc.SetTextForeground(GetForegroundColour());
    dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
    const wxSize size = GetSize();
    drawTextEx(dc, GetLabel(), wxRect(0, 0, size.x, size.y), m_format);
    if (m_focused && m_keyboardFocus) {
        wxPen pen(*wxBLACK, 1, wxPENSTYLE_DOT);
        pen.SetCap(wxCAP_PROJECTING);
        dc.SetPen(pen);
        const int w = size.x, h = size.y;
        dc.DrawLine(0, 0, w - 1, 0);
        dc.DrawLine(0, 0, 0, h - 1);
        dc.DrawLine(w - 1, 0, w - 1, h - 1);
        dc.DrawLine(0, h - 1, w - 1, h - 1);
    }
}

void wxHyperLink::onPaint(wxPaintEvent &)
{
    // The paint DC must be created on each paint event, even if nothing is drawn, or Windows keeps
    // asking for a repaint.
    wxPaintDC dc(this);
    if (!HasTransparentBackground()) {
        // With the paint background style nothing else clears the old text, so an opaque link
        // fills itself with the parent's colour.
        dc.SetBackground(wxBrush(GetParent() ? GetParent()->GetBackgroundColour()
                                             : GetBackgroundColour()));
        dc.Clear();
    }
    paint(dc);
}

// ---- pvxHyperLink

pvxHyperLink::pvxHyperLink(wxWindow *parent, wxWindowID id, const wxString &label,
                           const wxString &name)
    : wxHyperLink(parent, id, label, name)
{
    // With three equal colours neither hover nor a visit changes the text colour. setNormalColour
    // also applies it at once, because a new link is unvisited.
    const wxColour linkColour(0, 142, 215);
    setHoverColour(linkColour);
    setNormalColour(linkColour);
    setVisitedColour(linkColour);
}

bool pvxHyperLink::SetFont(const wxFont &font)
{
    // The base leaves m_hoverFont alone, so it is rebuilt from the new font here; otherwise
    // hovering would bring back the previous one. Underlining the copy does not affect the
    // caller's font.
    const bool changed = wxHyperLink::SetFont(font);
    wxFont underlined = font;
    underlined.SetUnderlined(true);
    m_hoverFont = underlined;
    return changed;
}
