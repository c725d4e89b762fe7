/*
 * Plays the frames of a horizontal image strip on a timer, and draws a still bitmap or icon with
 * its transparency. AnimatedBitmap works out its frame size in the constructor; the timer advances
 * the frame, and onPaint copies it from a strip that composeStrip blends at the first paint.
 * wxTransparentStaticBitmap takes its size from the picture it holds and paints that directly.
 */
#include "app/gui/BitmapControls.h"

#include <wx/dcclient.h>
#include <wx/dcmemory.h>

#include "app/gui/PvxControls.h"

namespace {
constexpr int kTimerId = 100;
}

AnimatedBitmap::AnimatedBitmap(wxWindow *parent, const wxBitmap &strip)
    : m_timer(this, kTimerId), m_strip(strip)
{
    // An invalid strip counts as 0 by 0 and becomes one frame of zero size, so the divisions below
    // stay defined.
    const int width = strip.IsOk() ? strip.GetWidth() : 0;
    const int height = strip.IsOk() ? strip.GetHeight() : 0;
    // A width divisible by 12 means 12 frames; otherwise frames are taken as square. 192x16 gives
    // 12 frames 16 wide, 100x20 gives 5 frames 20 wide, and 10x20 gives 0, raised to 1.
    if (width > 0 && width % 12 == 0)
        m_frameCount = 12;
    else
        m_frameCount = std::max(1, height > 0 ? width / height : 1);
    m_frameWidth = width / m_frameCount;
    m_frameHeight = height;
    useParentBackground(this);
    wxControl::Create(parent, wxID_ANY, wxDefaultPosition, wxSize(m_frameWidth, m_frameHeight),
                      wxBORDER_NONE | wxTRANSPARENT_WINDOW, wxDefaultValidator, "staticBitmap");
    SetMinSize(wxSize(m_frameWidth, m_frameHeight));
    Bind(wxEVT_TIMER, &AnimatedBitmap::onTimer, this, kTimerId);
    Bind(wxEVT_PAINT, &AnimatedBitmap::onPaint, this);
    // Swallowing the erase event keeps the background from being cleared before each paint, which
    // would flicker.
    Bind(wxEVT_ERASE_BACKGROUND, [](wxEraseEvent &) {});
}

AnimatedBitmap::~AnimatedBitmap()
{
    m_timer.Stop();
}

void AnimatedBitmap::start()
{
    // A second start() while running changes nothing, so the animation does not jump back to frame
    // 0.
    if (m_timer.IsRunning() || m_interval < 1)
        return;
    m_currentFrame = 0;
    m_timer.Start(m_interval, wxTIMER_CONTINUOUS);
    Refresh();
    Update();
}

void AnimatedBitmap::stop()
{
    if (!m_timer.IsRunning())
        return;
    m_timer.Stop();
    m_currentFrame = 0;
    Refresh();
    Update();
}

void AnimatedBitmap::onTimer(wxTimerEvent &)
{
    m_currentFrame = (m_currentFrame + 1) % m_frameCount;
    Refresh(false);
    Update();
}

void AnimatedBitmap::composeStrip()
{
    // GTK gives no read access to what is already on the window, so the frames are blended over
    // the parent's background colour once; later changes of that background are not picked up.
    m_composed = wxBitmap(m_strip.GetWidth(), m_frameHeight, 24);
    wxMemoryDC memory(m_composed);
    memory.SetBackground(wxBrush(GetParent()->GetBackgroundColour()));
    memory.Clear();
    memory.DrawBitmap(m_strip, 0, 0, true);
    // The bitmap must leave this DC before onPaint selects it into another one.
    memory.SelectObject(wxNullBitmap);
    m_strip = wxBitmap();
}

void AnimatedBitmap::onPaint(wxPaintEvent &)
{
    // The paint DC has to be created even when nothing is drawn, as wxWidgets requires in a paint
    // handler.
    wxPaintDC dc(this);
    if (!m_composed.IsOk()) {
        if (!m_strip.IsOk())
            return;
        composeStrip();
    }
    wxMemoryDC memory;
    memory.SelectObjectAsSource(m_composed);
    // With frames 16 wide, frame 3 is copied from x = 48.
    dc.Blit(0, 0, m_frameWidth, m_frameHeight, &memory, m_currentFrame * m_frameWidth, 0);
}

// ---- wxTransparentStaticBitmap

wxTransparentStaticBitmap::wxTransparentStaticBitmap(wxWindow *parent, wxWindowID id,
                                                     const wxBitmap &bitmap, const wxString &name)
    : m_bitmap(bitmap)
{
    create(parent, id, name);
}

wxTransparentStaticBitmap::wxTransparentStaticBitmap(wxWindow *parent, wxWindowID id,
                                                     const wxIcon &icon, const wxString &name)
    : m_icon(icon)
{
    create(parent, id, name);
}

void wxTransparentStaticBitmap::create(wxWindow *parent, wxWindowID id, const wxString &name)
{
    useParentBackground(this);
    wxControl::Create(parent, id, wxDefaultPosition, wxDefaultSize,
                      wxBORDER_NONE | wxTRANSPARENT_WINDOW, wxDefaultValidator, name);
    SetSize(GetBestSize());
    Bind(wxEVT_PAINT, &wxTransparentStaticBitmap::onPaint, this);
    Bind(wxEVT_ERASE_BACKGROUND, [](wxEraseEvent &) {});
}

void wxTransparentStaticBitmap::SetBitmap(const wxBitmap &bitmap)
{
    m_bitmap = bitmap;
    // The icon wins over the bitmap in onPaint and DoGetBestSize, so it must go for the new bitmap
    // to show.
    m_icon = wxIcon();
    InvalidateBestSize();
    Refresh();
}

void wxTransparentStaticBitmap::SetIcon(const wxIcon &icon)
{
    m_icon = icon;
    InvalidateBestSize();
    Refresh();
}

wxSize wxTransparentStaticBitmap::DoGetBestSize() const
{
    if (m_icon.IsOk())
        return m_icon.GetSize();
    return m_bitmap.IsOk() ? m_bitmap.GetSize() : wxSize(16, 16);
}

void wxTransparentStaticBitmap::onPaint(wxPaintEvent &)
{
    wxPaintDC dc(this);
    if (m_icon.IsOk())
        dc.DrawIcon(m_icon, 0, 0);
    else if (m_bitmap.IsOk())
        dc.DrawBitmap(m_bitmap, 0, 0, true);
}
