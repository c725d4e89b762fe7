#pragma once
// A sizer that wraps a static text to the width it is given and, once controls follow the text,
// lets them flow after the text's last line like words (links in running text).
#include <wx/sizer.h>

class wxWrappingSizer : public wxSizer
{
public:
    explicit wxWrappingSizer(wxWindow *control);

    // Adds a control that flows after the text; links are raised above their siblings.
    void addFollowing(wxWindow *control);
    // Replaces the text and wraps it at once to the sizer's current width.
    void setText(const wxString &text);

    const wxString &fullText() const { return m_fullText; }
    const wxString &lastLine() const { return m_lastLine; }
    bool isWrapped() const { return m_wrapped; }
    bool isFlow() const { return m_flow; }
    int gap() const { return m_gap; }

    void RepositionChildren(const wxSize &minSize) override;
    wxSize CalcMin() override;

private:
    wxWindow *firstControl() const;
    // Wraps the full text to the sizer's width and puts it on the control; true when it changed.
    wxString wrapFirst(wxWindow *control);
    wxString limitLines(const wxString &wrapped);
    void place(wxSizerItem *item, const wxPoint &pos, const wxSize &size, bool mayCentre);
    void layoutSingle();
    void layoutFlow();

    wxString m_fullText;
    wxString m_lastLine;
    bool m_wrapped = false;
    bool m_flow = false;
    int m_gap = 4;
};
