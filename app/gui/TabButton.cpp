/*
 * Draws a tab as a background picture stretched to the button's width with an icon and a label on
 * it, and turns a mouse press and release into a wxEVT_BUTTON. The mouse handlers keep the hovered
 * and pressed flags, painting picks the background from the hovered and selected ones, and the
 * label extent measured by computeSize places both icon and label. That extent must therefore be
 * measured again whenever the label or the font changes.
 */
#include "app/gui/TabButton.h"

#include <wx/dcbuffer.h>
#include <wx/dcmemory.h>

#include "app/gui/StockFonts.h"
#include "app/gui/TextLayout.h"

// Widens the picture without distorting its ends: both halves are copied unchanged and the column
// at the middle is repeated between them. A picture 10 wide stretched to 16 keeps columns 0 to 4
// on the left, puts 5 to 9 at 11 to 15 and fills 5 to 10 with column 5. A width of -1 means the
// picture's own.
wxBitmap loadStretchedImage(int width, const wxBitmap &image)
{
    if (!image.IsOk() || width == -1 || width == image.GetWidth())
        return image;
    const int height = image.GetHeight();
    const int half = image.GetWidth() / 2;
    // Work on the pixels, alpha included, so that the rounded corners stay transparent.
    wxImage source = image.ConvertToImage();
    if (!source.HasAlpha())
        source.InitAlpha();
    wxImage out(width, height);
    out.InitAlpha();
    auto copyColumn = [&](int fromX, int toX) {
        for (int y = 0; y < height; ++y) {
            out.SetRGB(toX, y, source.GetRed(fromX, y), source.GetGreen(fromX, y),
                       source.GetBlue(fromX, y));
            out.SetAlpha(toX, y, source.GetAlpha(fromX, y));
        }
    };
    for (int x = 0; x < half && x < width; ++x)
        copyColumn(x, x);
    // Copied after the left half, so the right half wins where they overlap in a width smaller
    // than the picture's; columns that would fall outside are dropped.
    for (int x = 0; x < half; ++x) {
        const int to = width - half + x;
        if (to >= 0 && to < width)
            copyColumn(image.GetWidth() - half + x, to);
    }
    for (int x = half; x < width - half; ++x)
        copyColumn(half, x);
    return wxBitmap(out);
}

TabButton::TabButton(wxWindow *parent, int value, const wxString &label, const wxBitmap &icon,
                     const TabImages &backgrounds)
    : m_value(value), m_backgrounds(backgrounds), m_icon(icon)
{
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    wxControl::Create(parent, wxID_ANY, wxDefaultPosition, wxDefaultSize, wxBORDER_NONE,
                      wxDefaultValidator, "button");
    SetLabel(label);
    SetFont(getStockFont(0));
    // Label and font have to be set before this, since the size is measured from them.
    const wxSize size = computeSize();
    SetMinSize(size);
    SetSize(size);
    Bind(wxEVT_ENTER_WINDOW, &TabButton::onEnter, this);
    Bind(wxEVT_LEAVE_WINDOW, &TabButton::onLeave, this);
    Bind(wxEVT_LEFT_DOWN, &TabButton::onLeftDown, this);
    Bind(wxEVT_LEFT_UP, &TabButton::onLeftUp, this);
    Bind(wxEVT_LEFT_DCLICK, &TabButton::onDoubleClick, this);
    Bind(wxEVT_MOUSE_CAPTURE_CHANGED, &TabButton::onCaptureChanged, this);
    Bind(wxEVT_MOUSE_CAPTURE_LOST, &TabButton::onCaptureLost, this);
    Bind(wxEVT_SET_FOCUS, &TabButton::onFocus, this);
    Bind(wxEVT_KILL_FOCUS, &TabButton::onFocus, this);
    Bind(wxEVT_PAINT, &TabButton::onPaint, this);
    // onPaint covers the whole area itself, so erasing first would only cause flicker.
    Bind(wxEVT_ERASE_BACKGROUND, [](wxEraseEvent &) {});
}

wxSize TabButton::computeSize()
{
    m_labelExtent = GetTextExtent(GetLabel());
    int content = m_labelExtent.x;
    if (m_icon.IsOk())
        content = std::max(content, m_icon.GetWidth());
    const wxSize background = m_backgrounds.normal.IsOk() ? m_backgrounds.normal.GetSize()
                                                           : wxSize(0, 0);
    // The label or icon, whichever is wider, gets 20 pixels of room, but the background's width is
    // the minimum: a label of 60 on a background of 70 gives 80. The height comes from the
    // background alone.
    return wxSize(std::max(content + 20, background.x), background.y);
}

const wxBitmap &TabButton::currentBackground() const
{
    if (m_selected)
        return m_backgrounds.selected;
    return m_hovered ? m_backgrounds.hover : m_backgrounds.normal;
}

wxPoint TabButton::iconPosition() const
{
    const wxSize size = GetSize();
    if (!m_icon.IsOk())
        return wxDefaultPosition;
    // Centres the icon in the space above the label, which ends 13 pixels from the bottom: with a
    // height of 80, a label of 15 and an icon of 32, the icon starts at 10 and the label at 52.
    return wxPoint((size.x - m_icon.GetWidth()) / 2,
                   (size.y - m_labelExtent.y - m_icon.GetHeight() - 13) / 2);
}

wxPoint TabButton::labelPosition() const
{
    const wxSize size = GetSize();
    int y;
    // Without an icon the label is centred, and sits 2 pixels lower while the tab is not selected.
    if (m_icon.IsOk())
        y = size.y - m_labelExtent.y - 13;
    else
        y = (size.y - m_labelExtent.y) / 2 + (m_selected ? 0 : 2);
    return wxPoint((size.x - m_labelExtent.x) / 2, y);
}

void TabButton::onEnter(wxMouseEvent &)
{
    if (m_selected)
        return;
    m_hovered = true;
    Refresh(false);
}

void TabButton::onLeave(wxMouseEvent &)
{
    if (m_selected)
        return;
    m_hovered = false;
    Refresh(false);
}

void TabButton::onLeftDown(wxMouseEvent &)
{
    if (m_pressed)
        return;
    SetFocus();
    // With the mouse captured, a release outside the button still arrives here and ends the press.
    CaptureMouse();
    m_pressed = true;
}

void TabButton::releaseMouse()
{
    // Cleared first, since giving up the capture can itself raise a capture event. The capture may
    // already be gone, and releasing one that is not held is an error in wxWidgets.
    m_pressed = false;
    if (HasCapture())
        ReleaseMouse();
}

void TabButton::onLeftUp(wxMouseEvent &event)
{
    if (!m_pressed)
        return;
    releaseMouse();
    const wxSize size = GetSize();
    const int x = event.GetX(), y = event.GetY();
    // Only a release inside the button counts as a click. The event carries m_value as its id, not
    // the window's own, so handlers have to be bound to that value.
    if (x >= 0 && x < size.x && y >= 0 && y < size.y) {
        wxCommandEvent click(wxEVT_BUTTON, m_value);
        click.SetEventObject(this);
        GetEventHandler()->ProcessEvent(click);
        // If the handler selected this tab, onLeave no longer clears the flag, and the hover
        // picture would come back once the tab is deselected.
        m_hovered = false;
    }
}

void TabButton::onDoubleClick(wxMouseEvent &)
{
    // A double click is not a second click: only the first press and release count.
    if (m_pressed)
        releaseMouse();
}

void TabButton::onCaptureChanged(wxMouseCaptureChangedEvent &)
{
    m_pressed = false;
}

// wxWidgets expects a window that captures the mouse to handle this event. The capture is already
// lost, so only the flag is reset.
void TabButton::onCaptureLost(wxMouseCaptureLostEvent &)
{
    m_pressed = false;
}

void TabButton::onFocus(wxFocusEvent &event)
{
    Refresh(false);
    // Skipping lets the toolkit's own focus handling run as well.
    event.Skip();
}

void TabButton::onPaint(wxPaintEvent &)
{
    wxBufferedPaintDC dc(this);
    const wxSize size = GetSize();
    // What lies under the picture's transparent corners is the parent's background.
    dc.SetBackground(wxBrush(GetParent()->GetBackgroundColour()));
    dc.Clear();
    const wxBitmap background = loadStretchedImage(size.x, currentBackground());
    if (background.IsOk())
        dc.DrawBitmap(background, 0, 0, true);
    if (m_icon.IsOk())
        dc.DrawBitmap(m_icon, iconPosition(), true);
    const wxPoint label = labelPosition();
    dc.SetFont(GetFont());
    dc.SetTextForeground(wxColour(99, 99, 99));
    dc.SetBackgroundMode(wxBRUSHSTYLE_TRANSPARENT);
    // The rectangle runs from the label's position to the right and bottom edges, and longer text
    // wraps at words within it.
    drawTextEx(dc, GetLabel(), wxRect(label.x, label.y, size.x - label.x, size.y - label.y),
               DT_WORDBREAK);
}
