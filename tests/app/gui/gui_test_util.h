#pragma once
// Shared by the client's display tests: a wx application for the whole program (set up before the
// first test), bounded waits on the event loop, screen captures of a window, and plain pictures.
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include <wx/bitmap.h>
#include <wx/frame.h>
#include <wx/image.h>

namespace guitest {

constexpr std::uint64_t kMiB = 1048576, kGiB = 1024 * kMiB;

// Starts the toolkit once for the program (the tests' event loop included).
void ensureApp();

// Runs the event loop until the condition holds or the time is up; returns the condition.
bool waitUntil(const std::function<bool()> &condition,
               std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));
// Lets pending events, paints and idle handlers run (bounded).
void settle();
// The pixels the screen shows for the window's client area (after letting it paint).
wxImage capture(wxWindow *window);
// A picture of one colour, opaque, or with the given alpha.
wxBitmap solid(int width, int height, const wxColour &colour, int alpha = 255);
// A picture whose columns are coloured left part / middle column / right part.
wxBitmap threeColumns(int width, int height, const wxColour &left, const wxColour &middle,
                      const wxColour &right);
// A shown top-level frame of the given client size and background, for hosting controls.
wxFrame *makeFrame(const wxSize &clientSize = wxSize(400, 300),
                   const wxColour &background = wxColour(255, 255, 255));
// The colour of one pixel of an image.
wxColour pixel(const wxImage &image, int x, int y);
// True when two captures are equal pixel for pixel.
bool samePixels(const wxImage &a, const wxImage &b);
// Types the text into the field as the keyboard would (real key events through the display
// server), then presses Return: the field's window is brought to the front and the field given
// the focus first.
void typeThenReturn(wxWindow *field, const wxString &text);
// The most separate runs of ink on any one row of the area: the letters of a word make many, a bar
// or a plain square one.
int mostRunsOnARow(const wxImage &image, const wxRect &area,
                   const std::function<bool(const wxColour &)> &ink);
// A toolkit string's text as UTF-8, for comparing with the tests' expectations.
inline std::string utf8(const wxString &text)
{
    return std::string(text.utf8_str().data());
}

}  // namespace guitest

#include <ostream>
// Colours print as rgb(r, g, b) in failure messages.
inline void PrintTo(const wxColour &colour, std::ostream *os)
{
    *os << "rgb(" << int(colour.Red()) << ", " << int(colour.Green()) << ", "
        << int(colour.Blue()) << ")";
}
