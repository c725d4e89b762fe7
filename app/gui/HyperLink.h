#pragma once
// The client's own hyperlink control: a self-painted label that changes colour on hover and after
// a visit, sends a button click with its window id, and opens its address when nobody handles
// that click.
#include <functional>

#include <wx/control.h>
#include <wx/cursor.h>

class wxHyperLink : public wxControl
{
public:
    wxHyperLink() {}
    wxHyperLink(wxWindow *parent, wxWindowID id, const wxString &label,
                const wxString &name = wxString("hyperlink"));

    void setUrl(const wxString &url) { m_url = url; }
    const wxString &url() const { return m_url; }
    void setNormalColour(const wxColour &colour);
    void setVisitedColour(const wxColour &colour);
    void setHoverColour(const wxColour &colour) { m_hoverColour = colour; }
    const wxColour &normalColour() const { return m_normalColour; }
    const wxColour &visitedColour() const { return m_visitedColour; }
    const wxColour &hoverColour() const { return m_hoverColour; }
    const wxFont &hoverFont() const { return m_hoverFont; }
    bool isVisited() const { return m_visited; }
    bool isHovered() const { return m_hovered; }
    bool hasKeyboardFocus() const { return m_keyboardFocus; }
    bool isFocused() const { return m_focused; }

    void SetLabel(const wxString &label) override;
    bool SetFont(const wxFont &font) override;
    void Refresh(bool eraseBackground = true, const wxRect *rect = nullptr) override;
    void SetFocusFromKbd() override;

    // Acts as a click of the mouse: what a left press, a double click and Return do.
    void click();

    // Where an unhandled click goes (the default opens http and https addresses in the user's
    // browser and refuses anything else); tests put their own here. Returns the previous one.
    typedef std::function<bool(const wxString &)> Opener;
    static Opener setOpener(Opener opener);

protected:
    wxSize DoGetBestSize() const override;
    void paint(wxDC &dc);
    wxFont m_hoverFont;

private:
    void onMouseDown(wxMouseEvent &event);
    void onKeyDown(wxKeyEvent &event);
    void onEnter(wxMouseEvent &event);
    void onLeave(wxMouseEvent &event);
    void onSetFocus(wxFocusEvent &event);
    void onKillFocus(wxFocusEvent &event);
    void onEraseBackground(wxEraseEvent &event);
    void onPaint(wxPaintEvent &event);
    void resizeToBest();

    wxString m_url;
    bool m_visited = false;
    bool m_hovered = false;
    bool m_focused = false;
    bool m_keyboardFocus = false;
    wxCursor m_cursor;
    wxColour m_hoverColour;
    wxColour m_normalColour;
    wxColour m_visitedColour;
    unsigned m_format = 0;

    wxDECLARE_DYNAMIC_CLASS_NO_COPY(wxHyperLink);
    wxDECLARE_EVENT_TABLE();
};

// A link in the client's link colour, drawn plain and underlined only while the mouse is over it.
class pvxHyperLink : public wxHyperLink
{
public:
    pvxHyperLink(wxWindow *parent, wxWindowID id, const wxString &label,
                 const wxString &name = wxString("hyperlink"));
    bool SetFont(const wxFont &font) override;
    bool HasTransparentBackground() override { return true; }
};
