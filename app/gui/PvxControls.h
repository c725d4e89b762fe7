#pragma once
// The thin "pvx" control family: toolkit controls with a stock font, padded labels, their own
// text painting and a background that lets the parent's painting show through.
#include <wx/button.h>
#include <wx/checkbox.h>
#include <wx/control.h>
#include <wx/radiobut.h>
#include <wx/textctrl.h>

// A Refresh that asks to erase the whole of a control with a transparent background becomes a
// Refresh of the parent's rectangle under it, so the parent paints its background first and the
// control paints over it. True when the refresh went to the parent.
bool refreshThroughParent(wxWindow *control, bool eraseBackground, const wxRect *rect);

// Prepares a self-painted control to draw over its parent: no background of its own.
void useParentBackground(wxWindow *control);

class pvxStaticText : public wxControl
{
public:
    pvxStaticText(wxWindow *parent, const wxString &label,
                  const wxString &name = wxString("staticText"));
    pvxStaticText(int fontIndex, wxWindow *parent, const wxString &label,
                  const wxString &name = wxString("staticText"));

    void Wrap(int width);
    int wrapWidth() const { return m_wrapWidth; }
    unsigned format() const { return m_format; }

    void SetLabel(const wxString &label) override;
    wxString GetLabel() const override { return m_label; }
    void Refresh(bool eraseBackground = true, const wxRect *rect = nullptr) override;
    bool HasTransparentBackground() override { return true; }
    bool AcceptsFocus() const override { return false; }

protected:
    wxSize DoGetBestSize() const override;

private:
    void create(wxWindow *parent, const wxString &label, const wxString &name);
    void onPaint(wxPaintEvent &event);
    void onEraseBackground(wxEraseEvent &) {}

    wxString m_label;
    int m_wrapWidth = -1;
    unsigned m_format = 0;

    wxDECLARE_CLASS(pvxStaticText);
    wxDECLARE_EVENT_TABLE();
};

class pvxButton : public wxButton
{
public:
    pvxButton(wxWindow *parent, wxWindowID id, const wxString &label,
              const wxString &name = wxString(wxButtonNameStr));
    void SetLabel(const wxString &label) override;
};

class pvxCheckBox : public wxCheckBox
{
public:
    pvxCheckBox(wxWindow *parent, wxWindowID id, const wxString &label,
                const wxString &name = wxString(wxCheckBoxNameStr));
    void SetLabel(const wxString &label) override;
    void Refresh(bool eraseBackground = true, const wxRect *rect = nullptr) override;
    bool HasTransparentBackground() override { return true; }
};

class pvxRadioButton : public wxRadioButton
{
public:
    pvxRadioButton(wxWindow *parent, wxWindowID id, const wxString &label, long style = 0,
                   const wxString &name = wxString(wxRadioButtonNameStr));
    void Refresh(bool eraseBackground = true, const wxRect *rect = nullptr) override;
    bool HasTransparentBackground() override { return true; }

private:
    void onEraseBackground(wxEraseEvent &) {}
};

class pvxTextCtrl : public wxTextCtrl
{
public:
    pvxTextCtrl(wxWindow *parent, wxWindowID id, const wxString &value = wxString(),
                const wxPoint &pos = wxDefaultPosition, const wxSize &size = wxDefaultSize,
                long style = 0, const wxValidator &validator = wxDefaultValidator,
                const wxString &name = wxString(wxTextCtrlNameStr))
        : wxTextCtrl(parent, id, value, pos, size, style, validator, name)
    {
    }
};

// A one-pixel line in the control's foreground colour; orientation wxHORIZONTAL or wxVERTICAL.
class pvxStaticLine : public wxControl
{
public:
    pvxStaticLine(wxWindow *parent, const wxColour &colour, int orientation);
    bool AcceptsFocus() const override { return false; }
    bool AcceptsFocusFromKeyboard() const override { return false; }
    bool isHorizontal() const { return (m_orientation & wxHORIZONTAL) != 0; }

private:
    void onPaint(wxPaintEvent &event);
    int m_orientation;
};

// A read-only, borderless text field as large as a pvxStaticText of the same text plus 10 pixels,
// so that the user can select and copy the text.
class pvxSelectableStaticText : public wxTextCtrl
{
public:
    pvxSelectableStaticText(wxWindow *parent, const wxString &text);
};
