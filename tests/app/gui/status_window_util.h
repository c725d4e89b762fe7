#pragma once
// Shared by the status window's tests: a tray icon that shows nothing, and the user's gestures on
// the window's controls (a tab pressed and released, a box ticked, the slider moved) sent as the
// toolkit would send them.
#include <string>

#include <wx/event.h>

#include "app/gui/TrayIcon.h"

class TabButton;
class wxCheckBox;
class wxSlider;
class wxWindow;

namespace statustest {

class QuietTray : public ITrayIcon
{
public:
    bool removeIcon() override { return true; }
    bool showNotification(const Notification &, bool) override { return true; }
    bool showBalloon(int, const wxString &, const wxString &, bool) override { return true; }
    bool setState(int, const wxString &) override { return true; }
};

// The control's label in UTF-8.
std::string label(wxWindow *control);
// A press and release of the left button inside the tab.
void clickTab(TabButton *tab);
// Ticks or unticks the box and sends its event.
void tick(wxCheckBox *box, bool value);
// Puts the slider at the position and sends a scroll event of the type (thumb track: the thumb
// is being dragged; changed: the slider reports a finished change).
void slide(wxSlider *slider, int position, wxEventType type);

}  // namespace statustest
