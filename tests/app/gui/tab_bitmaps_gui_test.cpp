// The tab button (size, picture per state, clicks from presses and releases), the stretched
// background, the animated strip and the transparent picture.
#include <gtest/gtest.h>
#include <wx/panel.h>

#include "app/gui/BitmapControls.h"
#include "app/gui/TabButton.h"
#include "gui_test_util.h"

namespace {

// Drives the controls with hand-made mouse events and judges them by their reported state and by
// pixels read back from captures. Each fixture test places its controls on one white panel in a
// new frame, so a captured pixel tells which layer was painted there: a state picture, an icon,
// the label or the panel behind. The state colours are flat and differ from one another, so one
// pixel near a corner is enough to name the state. The pictures are 70 by 70, which the expected
// sizes and positions below are worked out from.
const wxColour kNormal(200, 200, 200), kSelected(100, 150, 250), kHover(250, 220, 120),
    kPanel(255, 255, 255);

TabImages tabImages()
{
    return TabImages{guitest::solid(70, 70, kNormal), guitest::solid(70, 70, kSelected),
                     guitest::solid(70, 70, kHover)};
}

class TabTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        // The panel is sized by hand to the client area, so its white background lies behind the
        // controls before a test captures them.
        frame = guitest::makeFrame(wxSize(500, 200));
        panel = new wxPanel(frame);
        panel->SetBackgroundColour(kPanel);
        panel->SetSize(frame->GetClientSize());
        guitest::settle();
    }
    void TearDown() override
    {
        // Destroying the frame also deletes the panel and the controls on it, which is why tests
        // create them with new and do not delete them.
        frame->Destroy();
        guitest::settle();
    }
    // The event goes straight to the window's handler and is handled before this returns, so a
    // test can check the result on its next line. The real pointer does not move. The default
    // point (5, 5) lies inside a 70 by 70 tab.
    void mouse(wxWindow *window, wxEventType type, int x = 5, int y = 5)
    {
        wxMouseEvent event(type);
        event.m_x = x;
        event.m_y = y;
        event.SetEventObject(window);
        window->GetEventHandler()->ProcessEvent(event);
    }
    wxFrame *frame = nullptr;
    wxPanel *panel = nullptr;
};

TEST(StretchedImage, CornersKeepTheirPixelsAndTheMiddleColumnRepeats)
{
    guitest::ensureApp();
    const wxBitmap source = guitest::threeColumns(10, 4, *wxRED, *wxGREEN, *wxBLUE);
    // IsSameAs compares the shared data, not the pixels: for -1 and for the source's own width the
    // very same bitmap has to come back, without a copy.
    EXPECT_TRUE(loadStretchedImage(-1, source).IsSameAs(source));
    EXPECT_TRUE(loadStretchedImage(10, source).IsSameAs(source));
    // From 10 to 30 pixels: the left 5 columns, then 30 - 10 = 20 copies of the middle column,
    // then the right 5 columns.
    const wxImage wide = loadStretchedImage(30, source).ConvertToImage();
    ASSERT_EQ(30, wide.GetWidth());
    ASSERT_EQ(4, wide.GetHeight());
    for (int x = 0; x < 5; ++x)
        EXPECT_EQ(*wxRED, guitest::pixel(wide, x, 2)) << x;
    for (int x = 5; x < 25; ++x)
        EXPECT_EQ(*wxGREEN, guitest::pixel(wide, x, 2)) << x;
    // The right half of the source is its column 5 (the middle) and then blue.
    EXPECT_EQ(*wxGREEN, guitest::pixel(wide, 25, 2));
    for (int x = 26; x < 30; ++x)
        EXPECT_EQ(*wxBLUE, guitest::pixel(wide, x, 2)) << x;
}

TEST_F(TabTest, SizeFollowsTheBackgroundUnlessTheLabelIsWider)
{
    auto *tab = new TabButton(panel, 900, "Sync", wxBitmap(), tabImages());
    EXPECT_EQ(wxSize(70, 70), tab->GetSize());
    EXPECT_EQ(wxSize(70, 70), tab->GetMinSize());
    EXPECT_EQ(wxString("button"), tab->GetName());
    const wxString longLabel = "A label much wider than the background picture";
    auto *wide = new TabButton(panel, 901, longLabel, wxBitmap(), tabImages());
    // The label decides the width once its extent plus 20 pixels exceeds the picture's 70.
    EXPECT_EQ(wide->GetTextExtent(longLabel).x + 20, wide->GetSize().x);
    EXPECT_EQ(70, wide->GetSize().y);  // never taller than the picture
    auto *withIcon = new TabButton(panel, 902, "x", guitest::solid(90, 20, *wxRED), tabImages());
    // The icon is the widest content here, so it takes the label's place in the sum: 90 + 20 =
    // 110.
    EXPECT_EQ(110, withIcon->GetSize().x);
}

TEST_F(TabTest, PressAndReleaseInsideSendsOneClickWithTheValue)
{
    auto *tab = new TabButton(panel, 910, "Tab", wxBitmap(), tabImages());
    std::vector<int> clicks;
    wxObject *source = nullptr;
    // Command events travel up to the parent, so a handler on the panel receives the tab's click.
    panel->Bind(wxEVT_BUTTON, [&](wxCommandEvent &event) {
        clicks.push_back(event.GetId());
        source = event.GetEventObject();
    });
    mouse(tab, wxEVT_LEFT_DOWN);
    EXPECT_TRUE(tab->isPressed());
    // The release point differs from the press point on purpose: it only has to lie inside the
    // tab.
    mouse(tab, wxEVT_LEFT_UP, 10, 10);
    EXPECT_FALSE(tab->isPressed());
    ASSERT_EQ(1u, clicks.size());
    EXPECT_EQ(910, clicks[0]);
    EXPECT_EQ(tab, source);

    // Released outside: nothing.
    mouse(tab, wxEVT_LEFT_DOWN);
    // The tab covers x from 0 to 69, so 70 and, below, -1 are the first columns outside on either
    // side.
    mouse(tab, wxEVT_LEFT_UP, 70, 10);
    mouse(tab, wxEVT_LEFT_DOWN);
    mouse(tab, wxEVT_LEFT_UP, -1, 10);
    EXPECT_EQ(1u, clicks.size());

    // A double click: press, release, double click, release -- one click only.
    clicks.clear();
    mouse(tab, wxEVT_LEFT_DOWN);
    mouse(tab, wxEVT_LEFT_UP);
    // The second press of a double click arrives as this event instead of a normal press, so the
    // release after it has no press to complete.
    mouse(tab, wxEVT_LEFT_DCLICK);
    mouse(tab, wxEVT_LEFT_UP);
    EXPECT_EQ(1u, clicks.size());

    // A release without a press (the press went elsewhere) sends nothing.
    clicks.clear();
    mouse(tab, wxEVT_LEFT_UP);
    EXPECT_TRUE(clicks.empty());
    // Losing the capture cancels a press.
    mouse(tab, wxEVT_LEFT_DOWN);
    wxMouseCaptureChangedEvent changed(tab->GetId(), nullptr);
    tab->GetEventHandler()->ProcessEvent(changed);
    EXPECT_FALSE(tab->isPressed());
    mouse(tab, wxEVT_LEFT_UP);
    EXPECT_TRUE(clicks.empty());
    // The event above was only simulated, so the tab may still hold the real capture, and
    // wxWidgets asserts when a window is destroyed while holding it.
    if (tab->HasCapture())
        tab->ReleaseMouse();
}

TEST_F(TabTest, PicturePerStateAndHoverIgnoredWhileSelected)
{
    auto *tab = new TabButton(panel, 920, "Tab", wxBitmap(), tabImages());
    tab->Move(20, 20);
    const wxImage normal = guitest::capture(tab);
    // Point (2, 2) lies in the corner, clear of the centred label, so it shows the state picture
    // alone.
    EXPECT_EQ(kNormal, guitest::pixel(normal, 2, 2));
    mouse(tab, wxEVT_ENTER_WINDOW);
    EXPECT_TRUE(tab->isHovered());
    EXPECT_EQ(kHover, guitest::pixel(guitest::capture(tab), 2, 2));
    mouse(tab, wxEVT_LEAVE_WINDOW);
    EXPECT_TRUE(guitest::samePixels(normal, guitest::capture(tab)));

    tab->setSelected(true);
    const wxImage selected = guitest::capture(tab);
    EXPECT_EQ(kSelected, guitest::pixel(selected, 2, 2));
    mouse(tab, wxEVT_ENTER_WINDOW);
    EXPECT_FALSE(tab->isHovered());
    EXPECT_TRUE(guitest::samePixels(selected, guitest::capture(tab)));
    // The label is drawn in grey (99, 99, 99): over the grey picture its pixels stay grey and
    // darker than the picture.
    int grey = 0, darkest = 255;
    for (int y = 0; y < normal.GetHeight(); ++y)
        for (int x = 0; x < normal.GetWidth(); ++x) {
            const wxColour c = guitest::pixel(normal, x, y);
            // The picture's grey is 200, so the limit of 190 leaves out the background and the
            // faintest edges of the letters. A pixel half covered by the label is about (200 + 99)
            // / 2 = 149, so a darkest value under 150 means that some pixel is at least half
            // covered.
            if (c.Red() == c.Green() && c.Green() == c.Blue() && c.Red() < 190) {
                ++grey;
                darkest = std::min<int>(darkest, c.Red());
            }
        }
    EXPECT_GT(grey, 5);
    EXPECT_LT(darkest, 150);
    EXPECT_GE(darkest, 99);
}

TEST_F(TabTest, LabelAndIconPositions)
{
    auto *plain = new TabButton(panel, 930, "Tab", wxBitmap(), tabImages());
    const wxSize extent = plain->labelExtent();
    // An unselected label sits 2 pixels below the centre and moves up when selected. For a label
    // 17 pixels high: (70 - 17) / 2 = 26, so 28 and then 26.
    EXPECT_EQ((70 - extent.y) / 2 + 2, plain->labelPosition().y);
    plain->setSelected(true);
    EXPECT_EQ((70 - extent.y) / 2, plain->labelPosition().y);
    EXPECT_EQ((70 - extent.x) / 2, plain->labelPosition().x);

    auto *icon = new TabButton(panel, 931, "Tab", guitest::solid(24, 24, *wxRED), tabImages());
    // The label's bottom lies 13 pixels above the tab's bottom edge.
    EXPECT_EQ(70 - 13, icon->labelPosition().y + icon->labelExtent().y);
    // The icon is centred across, (70 - 24) / 2 = 23, and takes half of the height that label,
    // icon and bottom gap leave. For a label 17 pixels high: (70 - 17 - 24 - 13) / 2 = 8.
    EXPECT_EQ(wxPoint((70 - 24) / 2, (70 - extent.y - 24 - 13) / 2), icon->iconPosition());
    icon->Move(100, 20);
    const wxImage image = guitest::capture(icon);
    EXPECT_EQ(*wxRED, guitest::pixel(image, icon->iconPosition().x + 12,
                                      icon->iconPosition().y + 12));
}

TEST_F(TabTest, AnimatedStripFramesAndTimer)
{
    struct Case
    {
        int width, height, frames, frameWidth;
    };
    // The first two strips hold whole squares of their height: 288 / 24 = 12 and 100 / 20 = 5. The
    // last is narrower than high, 10 / 20 = 0 squares, and still has to count as one frame of its
    // full width.
    for (const Case &c : {Case{288, 24, 12, 24}, Case{100, 20, 5, 20}, Case{10, 20, 1, 10}}) {
        auto *animation = new AnimatedBitmap(panel, guitest::solid(c.width, c.height, *wxRED));
        EXPECT_EQ(c.frames, animation->frameCount()) << c.width;
        EXPECT_EQ(c.frameWidth, animation->frameWidth()) << c.width;
        EXPECT_EQ(wxSize(c.frameWidth, c.height), animation->GetSize()) << c.width;
        EXPECT_EQ(wxString("staticBitmap"), animation->GetName());
        animation->Destroy();
    }
    // Three square frames of three colours (75 is no multiple of 12): the shown frame follows
    // the timer.
    wxImage strip(75, 25);
    strip.SetRGB(wxRect(0, 0, 25, 25), 255, 0, 0);
    strip.SetRGB(wxRect(25, 0, 25, 25), 0, 255, 0);
    strip.SetRGB(wxRect(50, 0, 25, 25), 0, 0, 255);
    auto *animation = new AnimatedBitmap(panel, wxBitmap(strip));
    animation->Move(10, 10);
    ASSERT_EQ(wxSize(25, 25), animation->GetClientSize());
    EXPECT_EQ(*wxRED, guitest::pixel(guitest::capture(animation), 10, 10));
    animation->start();
    EXPECT_TRUE(animation->isRunning());
    EXPECT_EQ(70, animation->interval());
    ASSERT_TRUE(guitest::waitUntil([&] { return animation->currentFrame() == 1; }));
    animation->start();  // a second start does not restart
    // The wait above ended on frame 1, so a start() that began again would show here as frame 0.
    EXPECT_NE(0, animation->currentFrame());
    ASSERT_TRUE(guitest::waitUntil([&] { return animation->currentFrame() == 2; }));
    // After the last of the three frames the strip wraps round to the first.
    ASSERT_TRUE(guitest::waitUntil([&] { return animation->currentFrame() == 0; }));
    animation->stop();
    EXPECT_FALSE(animation->isRunning());
    EXPECT_EQ(0, animation->currentFrame());
    animation->stop();  // nothing happens
    EXPECT_EQ(*wxRED, guitest::pixel(guitest::capture(animation), 10, 10));
}

TEST_F(TabTest, AnimatedStripBlendsOverTheParentBackground)
{
    // The strip is black but fully clear, so a control that ignored the alpha would show black
    // where the panel's white is expected.
    auto *animation = new AnimatedBitmap(panel, guitest::solid(40, 20, *wxBLACK, 0));
    animation->Move(10, 10);
    const wxImage image = guitest::capture(animation);
    EXPECT_EQ(kPanel, guitest::pixel(image, 5, 5));
    EXPECT_TRUE(animation->HasTransparentBackground());
    EXPECT_FALSE(animation->AcceptsFocus());
}

TEST_F(TabTest, TransparentPictureShowsTheParentThroughClearPixels)
{
    wxImage picture(20, 20);
    picture.SetRGB(wxRect(0, 0, 20, 20), 255, 0, 0);
    // The image needs an alpha channel before single alpha values can be set. The clear right half
    // keeps its red colour, so red at x = 15 would mean that the alpha was ignored.
    picture.InitAlpha();
    for (int y = 0; y < 20; ++y)
        for (int x = 0; x < 20; ++x)
            picture.SetAlpha(x, y, x < 10 ? 255 : 0);
    auto *bitmap = new wxTransparentStaticBitmap(panel, wxID_ANY, wxBitmap(picture));
    bitmap->Move(30, 30);
    EXPECT_EQ(wxSize(20, 20), bitmap->GetSize());
    const wxImage image = guitest::capture(bitmap);
    EXPECT_EQ(*wxRED, guitest::pixel(image, 5, 10));
    EXPECT_EQ(kPanel, guitest::pixel(image, 15, 10));
    EXPECT_FALSE(bitmap->AcceptsFocus());
}

}  // namespace
