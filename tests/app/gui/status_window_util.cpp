/*
 * Builds wx events by hand and gives each to the control's own event handler, so handlers run
 * before guitest::settle() is called. The null checks are fatal assertions, which leave only the
 * helper: the calling test goes on unless it checks for a fatal failure itself.
 */
#include "status_window_util.h"

#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/slider.h>

#include "app/gui/TabButton.h"
#include "gui_test_util.h"

namespace statustest {

std::string label(wxWindow *control)
{
    return std::string(control->GetLabel().utf8_str());
}

void clickTab(TabButton *tab)
{
    ASSERT_NE(nullptr, tab);
    for (wxEventType type : {wxEVT_LEFT_DOWN, wxEVT_LEFT_UP}) {
        wxMouseEvent event(type);
        event.SetPosition(wxPoint(5, 5));
        event.SetEventObject(tab);
        tab->GetEventHandler()->ProcessEvent(event);
    }
    guitest::settle();
}

void tick(wxCheckBox *box, bool value)
{
    ASSERT_NE(nullptr, box);
    // SetValue sends no wxEVT_CHECKBOX, so the event has to be built separately.
    box->SetValue(value);
    wxCommandEvent event(wxEVT_CHECKBOX, box->GetId());
    event.SetEventObject(box);
    event.SetInt(value ? 1 : 0);
    box->GetEventHandler()->ProcessEvent(event);
    guitest::settle();
}

void slide(wxSlider *slider, int position, wxEventType type)
{
    ASSERT_NE(nullptr, slider);
    slider->SetValue(position);
    wxScrollEvent event(type, slider->GetId(), position, wxHORIZONTAL);
    event.SetEventObject(slider);
    slider->GetEventHandler()->ProcessEvent(event);
    guitest::settle();
}

}  // namespace statustest
