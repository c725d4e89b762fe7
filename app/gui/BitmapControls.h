/*
 * Two self-painting controls that take no keyboard focus and report a transparent background.
 * AnimatedBitmap rests on frame 0 until start() runs its timer, and stop() takes it back there.
 * wxTransparentStaticBitmap shows a bitmap or an icon, which can be replaced while the control
 * lives.
 */
#pragma once
// Picture controls that draw over their parent: an activity indicator that plays the frames of
// one image strip, and a static picture whose transparent pixels show the parent's background.
#include <wx/bitmap.h>
#include <wx/control.h>
#include <wx/icon.h>
#include <wx/timer.h>

class AnimatedBitmap : public wxControl
{
public:
    AnimatedBitmap(wxWindow *parent, const wxBitmap &strip);
    ~AnimatedBitmap() override;

    void start();
    void stop();
    bool isRunning() const { return m_timer.IsRunning(); }
    int frameCount() const { return m_frameCount; }
    int frameWidth() const { return m_frameWidth; }
    int frameHeight() const { return m_frameHeight; }
    int currentFrame() const { return m_currentFrame; }
    int interval() const { return m_interval; }
    bool HasTransparentBackground() override { return true; }
    bool AcceptsFocus() const override { return false; }
    bool AcceptsFocusFromKeyboard() const override { return false; }

protected:
    wxSize DoGetBestSize() const override { return wxSize(m_frameWidth, m_frameHeight); }

private:
    void onTimer(wxTimerEvent &event);
    void onPaint(wxPaintEvent &event);
    void composeStrip();

    wxTimer m_timer;
    int m_frameCount = 1;
    // Milliseconds per frame: 12 frames at 70 take 840 ms for one round.
    int m_interval = 70;
    // Stays between 0 and m_frameCount - 1 because onTimer wraps it; onPaint turns it into an
    // offset in the strip.
    int m_currentFrame = 0;
    int m_frameWidth = 0;
    int m_frameHeight = 0;
    // The blended strip, empty until the first paint; after that m_strip is empty and this one is
    // drawn.
    wxBitmap m_composed;
    wxBitmap m_strip;
};

class wxTransparentStaticBitmap : public wxControl
{
public:
    wxTransparentStaticBitmap(wxWindow *parent, wxWindowID id, const wxBitmap &bitmap,
                              const wxString &name = wxString("staticBitmap"));
    wxTransparentStaticBitmap(wxWindow *parent, wxWindowID id, const wxIcon &icon,
                              const wxString &name = wxString("staticBitmap"));

    void SetBitmap(const wxBitmap &bitmap);
    void SetIcon(const wxIcon &icon);
    // Still gives the earlier bitmap after SetIcon, which leaves m_bitmap alone.
    const wxBitmap &GetBitmap() const { return m_bitmap; }
    bool HasTransparentBackground() override { return true; }
    bool AcceptsFocus() const override { return false; }
    bool AcceptsFocusFromKeyboard() const override { return false; }

protected:
    wxSize DoGetBestSize() const override;

private:
    void create(wxWindow *parent, wxWindowID id, const wxString &name);
    void onPaint(wxPaintEvent &event);

    wxBitmap m_bitmap;
    wxIcon m_icon;
};
