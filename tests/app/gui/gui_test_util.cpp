/*
 * Runs a wxWidgets application inside a gtest process that has no main loop of its own, and lets
 * tests build windows, press keys and read pixels. ensureApp() must come first, because settle()
 * and waitUntil() pump the app and the event loop it sets up; makeFrame() calls it for its
 * callers. capture() settles the window and then reads the screen into an image, which pixel(),
 * samePixels() and mostRunsOnARow() examine.
 */
#include "gui_test_util.h"

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>
#include <wx/app.h>
#include <wx/dcmemory.h>
#include <wx/dcscreen.h>
#include <wx/evtloop.h>
#include <wx/init.h>
#include <wx/textentry.h>
#include <wx/toplevel.h>
#include <wx/uiaction.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include "app/gui/StockFonts.h"

namespace guitest {

namespace {
wxEventLoop *g_loop = nullptr;

// Turns a toolkit assertion into a non-fatal test failure at the asserting line, so the test goes
// on instead of stopping at the toolkit's own assertion dialog.
void reportAssert(const wxString &file, int line, const wxString &func, const wxString &cond,
                  const wxString &msg)
{
    ADD_FAILURE_AT(file.utf8_str().data(), line)
        << "toolkit assertion in " << func.utf8_str().data() << ": " << cond.utf8_str().data()
        << " " << msg.utf8_str().data();
}
}  // namespace

void ensureApp()
{
    if (wxTheApp)
        return;
    static char name[] = "kivo_gui_test";
    static char *argv[] = {name, nullptr};
    int argc = 1;
    wxApp::SetInstance(new wxApp);
    ASSERT_TRUE(wxEntryStart(argc, argv)) << "no display: the test runs under with-display";
    wxTheApp->CallOnInit();
    wxSetAssertHandler(reportAssert);
    wxInitAllImageHandlers();
    initStockFonts();
    // Nothing here runs the app's main loop, so a loop is made active by hand; without it
    // GetActive() would be null in settle() and waitUntil().
    g_loop = new wxEventLoop;
    wxEventLoopBase::SetActive(g_loop);
}

// Runs a fixed 20 rounds, at least 40 ms in all, rather than stopping once the queue is empty:
// answers from the X server can arrive later, and idle handling can queue new events.
void settle()
{
    for (int i = 0; i < 20; ++i) {
        wxTheApp->ProcessPendingEvents();
        while (wxEventLoopBase::GetActive()->Pending())
            wxEventLoopBase::GetActive()->Dispatch();
        wxTheApp->ProcessIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
}

bool waitUntil(const std::function<bool()> &condition, std::chrono::milliseconds timeout)
{
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        wxTheApp->ProcessPendingEvents();
        while (wxEventLoopBase::GetActive()->Pending())
            wxEventLoopBase::GetActive()->Dispatch();
        wxTheApp->ProcessIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// Reads the root window, so anything lying over the window is captured too, and the window must be
// wholly on screen for XGetImage to succeed. Without a display connection or pixels the image
// comes back black.
wxImage capture(wxWindow *window)
{
    window->Refresh();
    window->Update();
    settle();
    const wxSize size = window->GetClientSize();
    const wxPoint origin = window->ClientToScreen(wxPoint(0, 0));
    // Read the X server's own pixels over a connection of our own (the toolkit's screen device
    // context may hand back a cached copy of the screen).
    static Display *display = XOpenDisplay(nullptr);
    wxImage result(size.x, size.y);
    if (!display || size.x <= 0 || size.y <= 0)
        return result;
    XSync(display, False);
    XImage *pixels = XGetImage(display, DefaultRootWindow(display), origin.x, origin.y, size.x,
                               size.y, AllPlanes, ZPixmap);
    if (!pixels)
        return result;
    for (int y = 0; y < size.y; ++y) {
        for (int x = 0; x < size.x; ++x) {
            const unsigned long value = XGetPixel(pixels, x, y);
            // Expects red in bits 16 to 23, green in 8 to 15 and blue in 0 to 7: 0x00a000 becomes
            // (0, 160, 0).
            result.SetRGB(x, y, (value >> 16) & 0xff, (value >> 8) & 0xff, value & 0xff);
        }
    }
    XDestroyImage(pixels);
    return result;
}

wxBitmap solid(int width, int height, const wxColour &colour, int alpha)
{
    wxImage image(width, height);
    image.SetRGB(wxRect(0, 0, width, height), colour.Red(), colour.Green(), colour.Blue());
    if (alpha != 255) {
        image.InitAlpha();
        for (int y = 0; y < height; ++y)
            for (int x = 0; x < width; ++x)
                image.SetAlpha(x, y, static_cast<unsigned char>(alpha));
    }
    return wxBitmap(image);
}

wxBitmap threeColumns(int width, int height, const wxColour &left, const wxColour &middle,
                      const wxColour &right)
{
    wxImage image(width, height);
    // A width of 11 gives 5: columns 0 to 4 are left, 5 is the middle, and 6 to 10 are right.
    const int half = width / 2;
    image.SetRGB(wxRect(0, 0, half, height), left.Red(), left.Green(), left.Blue());
    image.SetRGB(wxRect(half, 0, 1, height), middle.Red(), middle.Green(), middle.Blue());
    image.SetRGB(wxRect(half + 1, 0, width - half - 1, height), right.Red(), right.Green(),
                 right.Blue());
    return wxBitmap(image);
}

wxFrame *makeFrame(const wxSize &clientSize, const wxColour &background)
{
    ensureApp();
    auto *frame = new wxFrame(nullptr, wxID_ANY, "test");
    frame->SetBackgroundColour(background);
    frame->SetClientSize(clientSize);
    frame->Show();
    frame->Raise();
    waitUntil([frame] { return frame->IsShownOnScreen(); });
    settle();
    return frame;
}

wxColour pixel(const wxImage &image, int x, int y)
{
    return wxColour(image.GetRed(x, y), image.GetGreen(x, y), image.GetBlue(x, y));
}

bool samePixels(const wxImage &a, const wxImage &b)
{
    if (a.GetSize() != b.GetSize())
        return false;
    // Three bytes a pixel, so alpha is not compared. The sizes must match first, since std::equal
    // reads as many bytes from b as from a.
    const size_t bytes = static_cast<size_t>(a.GetWidth()) * a.GetHeight() * 3;
    return std::equal(a.GetData(), a.GetData() + bytes, b.GetData());
}

void typeThenReturn(wxWindow *field, const wxString &text)
{
    auto *top = static_cast<wxTopLevelWindow *>(wxGetTopLevelParent(field));
    top->Raise();
    // Simulated keys go to whichever window has the focus, so this window should be active before
    // the field is focused and the keys are sent.
    waitUntil([top] { return top->IsShownOnScreen() && top->IsActive(); });
    field->SetFocus();
    // Typing goes after what the field holds (focusing may have selected it all).
    if (auto *entry = dynamic_cast<wxTextEntry *>(field))
        entry->SetInsertionPointEnd();
    settle();
    wxUIActionSimulator keyboard;
    if (!text.empty())
        keyboard.Text(text.utf8_str());
    keyboard.Char(WXK_RETURN);
    settle();
}

int mostRunsOnARow(const wxImage &image, const wxRect &area,
                   const std::function<bool(const wxColour &)> &ink)
{
    const wxRect inside = area.Intersect(wxRect(image.GetSize()));
    int most = 0;
    for (int y = inside.GetTop(); y <= inside.GetBottom(); ++y) {
        int runs = 0;
        bool inRun = false;
        for (int x = inside.GetLeft(); x <= inside.GetRight(); ++x) {
            const bool inked = ink(pixel(image, x, y));
            // Counts only the step from no ink to ink: ink, ink, gap, ink gives 2.
            runs += inked && !inRun;
            inRun = inked;
        }
        most = std::max(most, runs);
    }
    return most;
}

}  // namespace guitest
