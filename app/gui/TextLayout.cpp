/*
 * Fits text into a pixel width for the self-painted controls. wrapWithExtents holds the wrapping
 * loop and knows no DC: wrapTextToWidth and drawTextEx hand it a measuring function bound to
 * theirs, and isBreakOpportunity tells it where a line may start. drawTextEx then splits the
 * wrapped text at its line breaks and draws or measures it line by line. setEllipsizedLabel works
 * apart from these: it measures with the control itself and cuts instead of wrapping.
 */
#include "app/gui/TextLayout.h"

#include <climits>

#include <wx/dcclient.h>
#include <wx/tooltip.h>

namespace {

bool isWhite(wxUniChar c)
{
    // The no-break space U+00A0 is not in this set, so it offers no place to break.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == 0x3000 || c == 0x2002 ||
           c == 0x2003 || c == 0x2009;
}

bool isIdeographic(wxUniChar c)
{
    const unsigned u = c.GetValue();
    return (u >= 0x3040 && u <= 0x30FF) || (u >= 0x3400 && u <= 0x4DBF) ||
           (u >= 0x4E00 && u <= 0x9FFF) || (u >= 0xAC00 && u <= 0xD7AF) ||
           (u >= 0xF900 && u <= 0xFAFF) || (u >= 0xFF00 && u <= 0xFF60);
}

// Cumulative widths of a piece that may end in a line break (which takes no room).
bool pieceExtents(const wxString &piece, const TextExtentsFn &extents, wxArrayInt &widths)
{
    widths.clear();
    if (piece.empty())
        return true;
    const bool newline = piece.Last() == '\n';
    const wxString body = newline ? piece.Left(piece.length() - 1) : piece;
    if (!body.empty()) {
        // The wrap uses the index of a width as an offset into the text, so any count other than
        // one width per character is treated as a failed measurement.
        if (!extents(body, widths) || widths.size() != body.length())
            return false;
    }
    // The line break repeats the last width to keep one width per character: "abc" and a break at
    // 10 pixels a character give 10, 20, 30, 30.
    if (newline)
        widths.push_back(widths.empty() ? 0 : widths.back());
    return true;
}

}  // namespace

bool isBreakOpportunity(const wxString &text, size_t i)
{
    if (i >= text.length())
        return false;
    const wxUniChar c = text[i];
    if (isWhite(c))
        return true;
    if (i == 0)
        return false;
    const wxUniChar prev = text[i - 1];
    // A line may start after a hyphen or white space, and before or after an ideograph.
    return prev == '-' || isWhite(prev) || isIdeographic(c) || isIdeographic(prev);
}

wxString wrapWithExtents(const wxString &text, int maxWidth, const TextExtentsFn &extents)
{
    const size_t length = text.length();
    wxString result;
    size_t pos = 0;
    int available = maxWidth;
    wxArrayInt widths;
    while (pos < length) {
        size_t end = text.find('\n', pos);
        end = end == wxString::npos ? length : end + 1;
        const wxString piece = text.Mid(pos, end - pos);
        if (!pieceExtents(piece, extents, widths))
            return text;
        size_t fit = 0;
        while (fit < widths.size() && widths[fit] <= available)
            ++fit;
        const int extent = widths.empty() ? 0 : widths.back();
        // A piece exactly as wide as the room left fits: breaking it would leave an empty line.
        if (extent <= available) {
            result += piece;
            pos += piece.length();
            available = maxWidth;
            continue;
        }
        size_t k = fit;
        // Steps back from the last character that fits to a place where a line may start. "ab cd"
        // at 10 pixels a character and 30 wide has fit = 3; a line may start at "c", so k stays 3,
        // and the blank before it is dropped below.
        while (k > 0 && pos + k < length && !isBreakOpportunity(text, pos + k))
            --k;
        if (k == 0) {
            // No break fits, so the word runs over the width up to the next opportunity: "abcdef
            // gh" in the same 30 pixels gives the line "abcdef". The k > 0 test forces at least
            // one step, which keeps the outer loop advancing even when nothing fits.
            k = fit;
            while (pos + k < length && !(k > 0 && isBreakOpportunity(text, pos + k)))
                ++k;
        }
        // Blanks at the break are dropped on both sides; a line break there is the one the wrap
        // needs.
        size_t keep = k;
        while (keep > 0 && isWhite(text[pos + keep - 1]) && text[pos + keep - 1] != '\n')
            --keep;
        result += text.Mid(pos, keep);
        while (pos + k < length && isWhite(text[pos + k]) && text[pos + k] != '\n')
            ++k;
        pos += k;
        if (pos < length) {
            if (text[pos] == '\n')
                ++pos;
            result += '\n';
        }
        available = maxWidth;
    }
    return result;
}

wxString wrapTextToWidth(wxWindow *window, const wxString &text, int maxWidth)
{
    wxClientDC dc(window);
    dc.SetFont(window->GetFont().IsOk() ? window->GetFont() : *wxNORMAL_FONT);
    return wrapWithExtents(text, maxWidth, [&dc](const wxString &s, wxArrayInt &w) {
        return dc.GetPartialTextExtents(s, w);
    });
}

wxSize drawTextEx(wxDC &dc, const wxString &text, const wxRect &rect, unsigned format)
{
    wxString laid = text;
    // A width of zero or less, or a huge one, means no limit: neither wrapping nor the ellipsis
    // applies. The rectangle's height is not used at all.
    const bool unbounded = rect.width <= 0 || rect.width >= INT_MAX / 2;
    if ((format & DT_WORDBREAK) && !unbounded) {
        laid = wrapWithExtents(text, rect.width, [&dc](const wxString &s, wxArrayInt &w) {
            return dc.GetPartialTextExtents(s, w);
        });
    }
    const int lineHeight = dc.GetCharHeight();
    // The '\0' turns off wxSplit's escape character, so a backslash before a line break stays part
    // of the text.
    wxArrayString lines = wxSplit(laid, '\n', '\0');
    if (lines.empty())
        lines.push_back(wxString());
    int width = 0;
    int y = rect.y;
    for (wxString line : lines) {
        wxCoord w = 0, h = 0;
        dc.GetTextExtent(line, &w, &h);
        if ((format & DT_END_ELLIPSIS) && !unbounded && w > rect.width) {
            wxCoord dots = 0;
            dc.GetTextExtent("...", &dots, &h);
            while (!line.empty() && w + dots > rect.width) {
                line.RemoveLast();
                dc.GetTextExtent(line, &w, &h);
            }
            line += "...";
            w += dots;
        }
        width = std::max<int>(width, w);
        if (!(format & DT_CALCRECT))
            dc.DrawText(line, rect.x, y);
        y += lineHeight;
    }
    return wxSize(width, lineHeight * static_cast<int>(lines.size()));
}

void setEllipsizedLabel(wxWindow *control, const wxString &label, int maxWidth,
                        const wxString &tooltip)
{
    if (label.empty()) {
        control->SetLabel(wxString());
        control->UnsetToolTip();
        return;
    }
    wxString shown;
    if (maxWidth <= 5) {
        shown = "...";
    } else {
        wxString line;
        for (wxUniChar c : label) {
            if (c == '\n') {
                shown += line + '\n';
                line.clear();
                continue;
            }
            line += c;
            if (control->GetTextExtent(line).x > maxWidth) {
                // Four characters make way for the three dots: a line that overflows at its 10th
                // character becomes 6 + 3 = 9 characters. The rest of the label, later lines
                // included, is dropped.
                line = line.length() <= 4 ? wxString("...") : line.Left(line.length() - 4) + "...";
                break;
            }
        }
        shown += line;
    }
    if (!tooltip.empty() && shown.length() != label.length()) {
        control->SetToolTip(tooltip);
        wxToolTip::Enable(true);
    } else {
        control->UnsetToolTip();
    }
    control->SetLabel(shown);
}
