/*
 * Lays out a text and the controls that follow it as if they were words of one paragraph. A layout
 * pass wraps the kept full text to the sizer's width, puts the result on the first control and
 * records its last line; flow mode then places the other controls from the end of that line.
 * CalcMin reads the positions this left behind, so the reported size settles over successive
 * passes, helped by the size event posted when the label changes.
 */
#include "app/gui/WrappingSizer.h"

#include <wx/dcscreen.h>
#include <wx/stattext.h>

#include "app/gui/HyperLink.h"
#include "app/gui/PvxControls.h"
#include "app/gui/TextLayout.h"

namespace {

constexpr size_t kMaxLines = 1000;

bool isTextKind(wxWindow *window)
{
    // These kinds draw text on a baseline, which layoutFlow lines up with the first control's;
    // other controls stay at the top of the line.
    return window->IsKindOf(wxCLASSINFO(wxHyperLink)) ||
           window->IsKindOf(wxCLASSINFO(wxStaticText)) ||
           window->IsKindOf(wxCLASSINFO(pvxStaticText));
}

int fontAscent(const wxFont &font)
{
    wxScreenDC dc;
    dc.SetFont(font);
    return dc.GetFontMetrics().ascent;
}

void postRelayout(wxWindow *control)
{
    wxWindow *parent = control->GetParent();
    if (!parent)
        return;
    // The event repeats the parent's present size. It is queued, so the new layout starts after
    // the current pass, with the changed label's minimum size.
    wxSizeEvent event(parent->GetSize(), parent->GetId());
    event.SetEventObject(parent);
    wxPostEvent(parent, event);
}

}  // namespace

wxWrappingSizer::wxWrappingSizer(wxWindow *control) : m_fullText(control->GetLabel())
{
    // The label is copied beforehand because wrapping later writes line breaks into the control;
    // each new width has to be wrapped from the unbroken text.
    Add(control, 0, 0, 0);
}

void wxWrappingSizer::addFollowing(wxWindow *control)
{
    // The text control's rectangle also covers the space right of its last line, where a link may
    // be placed; raised, the link still gets the mouse.
    if (control->IsKindOf(wxCLASSINFO(wxHyperLink)))
        control->Raise();
    m_flow = true;
    Add(control, 0, 0, 0);
}

wxWindow *wxWrappingSizer::firstControl() const
{
    if (m_children.empty())
        return nullptr;
    return m_children.front()->GetWindow();
}

wxString wxWrappingSizer::limitLines(const wxString &wrapped)
{
    size_t count = 0;
    size_t lastBreak = wxString::npos;
    for (size_t i = 0; i < wrapped.length(); ++i) {
        if (wrapped[i] != '\n')
            continue;
        lastBreak = i;
        // At the limit the text is cut before this break and the last line counts as empty.
        // Otherwise "one\ntwo" leaves "two" in m_lastLine, and a text without breaks is its own
        // last line.
        if (++count == kMaxLines) {
            m_lastLine = wxString();
            return wrapped.Left(i);
        }
    }
    m_lastLine = lastBreak == wxString::npos ? wrapped : wrapped.Mid(lastBreak + 1);
    return wrapped;
}

wxString wxWrappingSizer::wrapFirst(wxWindow *control)
{
    wxString wrapped = wrapTextToWidth(control, m_fullText, GetSize().x);
    if (m_flow)
        wrapped = limitLines(wrapped);
    m_wrapped = true;
    // Comparing first ends the cycle: the pass started by the posted event finds the same label
    // and posts nothing.
    if (control->GetLabel() != wrapped) {
        control->SetLabel(wrapped);
        postRelayout(control);
    }
    return wrapped;
}

void wxWrappingSizer::setText(const wxString &text)
{
    m_fullText = text;
    m_lastLine = text;
    wxWindow *control = firstControl();
    if (!control)
        return;
    wxString wrapped = limitLines(wrapTextToWidth(control, m_fullText, GetSize().x));
    m_wrapped = true;
    if (control->GetLabel() != wrapped)
        control->SetLabel(wrapped);
}

void wxWrappingSizer::place(wxSizerItem *item, const wxPoint &origin, const wxSize &itemSize,
                            bool mayCentre)
{
    wxPoint pos = origin;
    wxSize size = itemSize;
    const int flags = item->GetFlag();
    const wxSize sizerSize = GetSize();
    // Expanding wins over alignment. In a sizer 200 wide, an item of 80 moves 120 to the right
    // when right-aligned and 60 when centred.
    if (flags & wxEXPAND)
        size = sizerSize;
    else if (flags & wxALIGN_RIGHT)
        pos.x += sizerSize.x - size.x;
    else if ((flags & wxALIGN_CENTER_HORIZONTAL) && mayCentre)
        pos.x += (sizerSize.x - size.x) / 2;
    item->SetDimension(pos, size);
}

void wxWrappingSizer::RepositionChildren(const wxSize &)
{
    if (m_flow)
        layoutFlow();
    else
        layoutSingle();
}

void wxWrappingSizer::layoutSingle()
{
    wxWindow *control = firstControl();
    if (!control)
        return;
    const wxString wrapped = wrapFirst(control);
    wxSizerItem *item = m_children.front();
    // Centring is allowed only while wrapping left the text unchanged; a text broken into lines
    // starts at the left edge.
    place(item, GetPosition(), control->GetEffectiveMinSize(), wrapped == m_fullText);
}

void wxWrappingSizer::layoutFlow()
{
    wxWindow *control = firstControl();
    if (!control)
        return;
    wrapFirst(control);
    wxSizerItem *first = m_children.front();
    if (first->IsShown())
        place(first, GetPosition(), control->GetEffectiveMinSize(), true);

    const wxPoint origin = GetPosition();
    const int sizerWidth = GetSize().x;
    int lineTop = origin.y;
    int lineHeight = 0;
    int cursorX = origin.x;
    int running = 0;
    const wxSize firstSize = control->GetSize();
    if (firstSize.x != 0) {
        // An empty last line still needs a height, so "X" is measured for it while its width
        // counts as 0.
        const wxSize last = control->GetTextExtent(m_lastLine.empty() ? wxString("X") : m_lastLine);
        const int lastWidth = m_lastLine.empty() ? 0 : last.x;
        lineHeight = last.y;
        // The last line is the bottom strip of the text: at y 10 with height 45 and lines of 15,
        // it starts at 40.
        lineTop = origin.y + firstSize.y - lineHeight;
        cursorX = origin.x + lastWidth;
        running = lastWidth;
    }
    const int firstAscent = fontAscent(control->GetFont());
    for (auto it = std::next(m_children.begin()); it != m_children.end(); ++it) {
        wxSizerItem *item = *it;
        wxWindow *window = item->GetWindow();
        if (!window || !item->IsShown())
            continue;
        const wxSize size = window->GetEffectiveMinSize();
        wxPoint pos;
        // The comparison is strict. At width 200 with 150 used and a gap of 4, a control of 45
        // stays on the line and one of 46 starts the next.
        if (size.x + m_gap + running < sizerWidth) {
            pos = wxPoint(cursorX + m_gap, lineTop);
            // With ascents of 12 for the text and 9 for the control, it moves down 3 so that the
            // baselines meet.
            if (size.y != lineHeight && isTextKind(window))
                pos.y = lineTop + firstAscent - fontAscent(window->GetFont());
            running += size.x + m_gap;
            cursorX += size.x + m_gap;
        } else {
            lineTop += lineHeight;
            lineHeight = size.y;
            pos = wxPoint(origin.x, lineTop);
            cursorX = origin.x + size.x;
            running = size.x;
        }
        item->SetDimension(pos, size);
    }
}

wxSize wxWrappingSizer::CalcMin()
{
    if (m_children.empty())
        return wxSize(10, 10);
    if (!m_flow) {
        wxWindow *control = firstControl();
        if (!control)
            return wxSize(10, 10);
        const wxSize min = control->GetEffectiveMinSize();
        // Until the first wrap the label is one long line whose width would stretch the window, so
        // a token width of 10 is reported.
        return m_wrapped ? min : wxSize(10, min.y);
    }
    int width = 0, height = 0, bottom = 0;
    bool firstSeen = false;
    for (wxSizerItem *item : m_children) {
        wxWindow *window = item->GetWindow();
        if (!window)
            continue;
        const wxSize size = window->GetEffectiveMinSize();
        const int y = window->GetPosition().y;
        if (!firstSeen) {
            firstSeen = true;
            width = size.x;
            height = size.y;
            bottom = y + size.y;
            continue;
        }
        // Lines are inferred from current positions. After a text of 100x15 at y 0, a 40x15 link
        // at y 0 gives width 144; at y 15 it gives height 30 and width 100.
        if (y + size.y <= bottom) {
            width += m_gap + size.x;
        } else if (y >= bottom) {
            bottom += size.y;
            height += size.y;
            width = std::max(width, size.x);
        } else {
            if (height < size.y) {
                height = size.y;
                bottom = y + size.y;
            }
            width += m_gap + size.x;
        }
    }
    if (GetSize().x > 0)
        width = std::min(width, GetSize().x);
    return m_wrapped ? wxSize(width, height) : wxSize(10, height);
}
