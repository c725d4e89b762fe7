#pragma once
// Text measuring, wrapping and drawing shared by the client's self-painted controls: the line
// breaking rule (break at white space or where a line may start, never inside a word), drawing a
// label into a rectangle with a small set of layout flags, and cutting a label to a width.
#include <functional>

#include <wx/dc.h>
#include <wx/string.h>
#include <wx/window.h>

// Layout flags of drawTextEx (the values the dialogs store in their format fields).
constexpr unsigned DT_WORDBREAK = 0x10;
constexpr unsigned DT_CALCRECT = 0x400;
constexpr unsigned DT_END_ELLIPSIS = 0x8000;

// Cumulative pixel widths of the characters of a text without line breaks: widths[i] is the
// width of characters 0..i. False when the text cannot be measured.
typedef std::function<bool(const wxString &, wxArrayInt &)> TextExtentsFn;

// True when a line may start at text[i] or text[i] is white space.
bool isBreakOpportunity(const wxString &text, size_t i);

// Inserts line breaks so that every line fits maxWidth where a break opportunity allows it; a
// word wider than the line stands alone on its line, uncut; white space at a break is dropped;
// line breaks already in the text stay. Returns the text unchanged when it cannot be measured.
wxString wrapWithExtents(const wxString &text, int maxWidth, const TextExtentsFn &extents);

// wrapWithExtents measured with the window's font.
wxString wrapTextToWidth(wxWindow *window, const wxString &text, int maxWidth);

// Draws (or, with DT_CALCRECT, only measures) text in the rectangle with the DC's current font
// and text colour: lines break at "\n", and with DT_WORDBREAK also to the rectangle's width; with
// DT_END_ELLIPSIS a line wider than the rectangle ends in "...". Returns the size the text takes.
wxSize drawTextEx(wxDC &dc, const wxString &text, const wxRect &rect, unsigned format);

// Sets the control's label to the label cut to maxWidth pixels with "...", and the tooltip to the
// given text when something was cut (else no tooltip).
void setEllipsizedLabel(wxWindow *control, const wxString &label, int maxWidth,
                        const wxString &tooltip);
