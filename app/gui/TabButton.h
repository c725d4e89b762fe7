#pragma once
// The status window's tab: an image-backed push button that paints itself (background picture
// per state, optional icon, centred label) and sends a button click with its value as id.
#include <wx/bitmap.h>
#include <wx/control.h>

// The image stretched to a width: its left and right halves keep their pixels and only the middle
// column is repeated. Width -1 or the image's own width gives the image unchanged.
wxBitmap loadStretchedImage(int width, const wxBitmap &image);

struct TabImages
{
    wxBitmap normal;  // 70 x 70
    wxBitmap selected;
    wxBitmap hover;
};

class TabButton : public wxControl
{
public:
    TabButton(wxWindow *parent, int value, const wxString &label, const wxBitmap &icon,
              const TabImages &backgrounds);

    void setSelected(bool selected) { m_selected = selected; }
    bool isSelected() const { return m_selected; }
    bool isHovered() const { return m_hovered; }
    bool isPressed() const { return m_pressed; }
    int value() const { return m_value; }
    const wxSize &labelExtent() const { return m_labelExtent; }
    void setBackgrounds(const TabImages &backgrounds) { m_backgrounds = backgrounds; }

    wxSize computeSize();
    // The background picture of the current state, and where icon and label go.
    const wxBitmap &currentBackground() const;
    wxPoint iconPosition() const;
    wxPoint labelPosition() const;

private:
    void onEnter(wxMouseEvent &event);
    void onLeave(wxMouseEvent &event);
    void onLeftDown(wxMouseEvent &event);
    void onLeftUp(wxMouseEvent &event);
    void onDoubleClick(wxMouseEvent &event);
    void onCaptureChanged(wxMouseCaptureChangedEvent &event);
    void onCaptureLost(wxMouseCaptureLostEvent &event);
    void onFocus(wxFocusEvent &event);
    void onPaint(wxPaintEvent &event);
    void releaseMouse();

    bool m_selected = false;
    bool m_hovered = false;
    bool m_pressed = false;
    wxSize m_labelExtent;
    int m_value;
    TabImages m_backgrounds;
    wxBitmap m_icon;
};
