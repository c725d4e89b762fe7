// The image-sliced bars: segment layout, the zoom rule of the quota bar, and what the screen shows
// per state (slices, disabled slice, frame, zoom marker and line).
#include <gtest/gtest.h>
#include <wx/panel.h>

#include "app/gui/FancyGauge.h"
#include "gui_test_util.h"

namespace {

// Checks ProgressBar and QuotaBar through the geometry they compute and through pixels read back
// from the screen. The GaugeTest fixture gives each test a fresh frame and panel; the bars are
// children of that panel and take their slices from images(). Every slice has a flat colour of its
// own, so a single pixel tells which slice was drawn there. A bar goes through place() before
// shot() reads it, while checks on numbers alone need no placing.
const wxColour kEmpty(200, 200, 200), kDisabled(90, 90, 90), kUsed(0, 160, 0),
    kOther(0, 0, 200), kMarker(250, 0, 250);
using guitest::kGiB;
using guitest::kMiB;

// The marker is 18 high like the finished bar (16 for the slices plus 2 for the frame), and its
// odd width of 11 gives it a middle column at offset 5, which the marker test samples.
GaugeImages images()
{
    GaugeImages result;
    result.empty = guitest::solid(16, 16, kEmpty);
    result.disabled = guitest::solid(16, 16, kDisabled);
    result.marker = guitest::solid(11, 18, kMarker);
    result.used = guitest::solid(16, 16, kUsed);
    result.otherUsed = guitest::solid(16, 16, kOther);
    return result;
}

class GaugeTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        frame = guitest::makeFrame(wxSize(300, 60));
        panel = new wxPanel(frame);
        panel->SetBackgroundColour(*wxWHITE);
        panel->SetSize(frame->GetClientSize());
    }
    // Destroying a top-level window is only a request, which the idle handling in settle() carries
    // out. The panel and its bars go with the frame, so tests need not delete them.
    void TearDown() override { frame->Destroy(); guitest::settle(); }

    // The height comes from the bar's own minimum size. At the default width the bar spans x = 10
    // to 209, well inside the 300 pixel frame, so shot() finds all of it on show.
    template <class Bar> Bar *place(Bar *bar, int width = 200)
    {
        bar->SetSize(10, 10, width, bar->GetMinSize().y);
        guitest::settle();
        return bar;
    }
    wxImage shot(wxWindow *bar) { return guitest::capture(bar); }

    wxFrame *frame = nullptr;
    wxPanel *panel = nullptr;
};

TEST_F(GaugeTest, ProgressBarIsTheSliceHeightPlusTwoAndStartsEmpty)
{
    auto *bar = place(new ProgressBar(panel, images()));
    EXPECT_EQ(18, bar->GetSize().y);
    EXPECT_EQ(100u, bar->range());
    ASSERT_EQ(1u, bar->segments().size());
    EXPECT_EQ(0u, bar->segments()[0].value);
    EXPECT_FALSE(bar->AcceptsFocus());
    const wxImage image = shot(bar);
    EXPECT_EQ(wxColour(155, 155, 155), guitest::pixel(image, 0, 0));
    EXPECT_EQ(wxColour(155, 155, 155), guitest::pixel(image, 199, 17));
    EXPECT_EQ(kEmpty, guitest::pixel(image, 1, 5));
    EXPECT_EQ(kEmpty, guitest::pixel(image, 198, 5));
}

TEST_F(GaugeTest, SegmentWidthsFollowTheValueWithATwoPixelMinimumAndStopInsideTheFrame)
{
    auto *bar = place(new ProgressBar(panel, images()));
    struct Case
    {
        std::uint64_t range, value;
        int width;  // of the segment; the empty slice takes the rest up to w - 2
    };
    // Widths scale with the full 200 pixels, not the 198 inside the frame: 50 of 100 gives 100,
    // and 100 of 100 gives 200, which is then cut to 198.
    const Case cases[] = {
        {100, 0, 0}, {1000, 1, 2},   // 0.2 px: at least two pixels
        {100, 50, 100}, {100, 100, 198},  // full: ends at w - 2
        {100, 150, 198},  // past the range: cut inside the frame
    };
    for (const Case &c : cases) {
        bar->setRange64(c.range);
        bar->setValue64(c.value);
        wxRect empty;
        const auto rects = bar->segmentRects(wxSize(200, 18), &empty);
        ASSERT_EQ(1u, rects.size());
        EXPECT_EQ(1, rects[0].x);
        EXPECT_EQ(c.width, rects[0].width) << c.value << "/" << c.range;
        EXPECT_EQ(1 + c.width, empty.x);
        EXPECT_EQ(c.width == 198 ? 0 : 198 - c.width, empty.width);
    }
    // What the screen shows at half: used up to x = 100, empty after it.
    bar->setRange64(100);
    bar->setValue64(50);
    const wxImage image = shot(bar);
    EXPECT_EQ(kUsed, guitest::pixel(image, 1, 8));
    EXPECT_EQ(kUsed, guitest::pixel(image, 100, 8));
    EXPECT_EQ(kEmpty, guitest::pixel(image, 101, 8));
}

TEST_F(GaugeTest, NegativeRangeAndValueAreIgnoredAndAZeroRangeFillsNothing)
{
    auto *bar = place(new ProgressBar(panel, images()));
    bar->SetRange(-5);
    EXPECT_EQ(100u, bar->range());
    bar->SetValue(40);
    bar->SetValue(-1);
    EXPECT_EQ(40u, bar->segments()[0].value);
    // Zero is accepted as a range, unlike -5: were it ignored, 40 of 100 would still give 80
    // pixels. The two-pixel minimum does not apply here either, although the value is not zero.
    bar->SetRange(0);
    const auto rects = bar->segmentRects(wxSize(200, 18));
    EXPECT_EQ(0, rects[0].width);
}

TEST_F(GaugeTest, DisabledBarDrawsEverySegmentWithTheDisabledSliceAndEnablingRestoresThem)
{
    auto *bar = place(new ProgressBar(panel, images()));
    bar->SetValue(50);
    const wxImage enabled = shot(bar);
    bar->Enable(false);
    const wxImage disabled = shot(bar);
    EXPECT_EQ(kDisabled, guitest::pixel(disabled, 20, 8));
    EXPECT_EQ(kEmpty, guitest::pixel(disabled, 150, 8));
    bar->Enable(true);
    EXPECT_TRUE(guitest::samePixels(enabled, shot(bar)));
    EXPECT_FALSE(guitest::samePixels(enabled, disabled));
}

TEST_F(GaugeTest, SegmentsStaySortedByKeyAndASameKeyReplaces)
{
    auto *bar = place(new ProgressBar(panel, images()));
    bar->addSegment(5, 10, guitest::solid(16, 16, *wxRED));
    bar->addSegment(3, 20, guitest::solid(16, 16, *wxBLUE));
    bar->addSegment(5, 30, guitest::solid(16, 16, *wxGREEN));
    ASSERT_EQ(3u, bar->segments().size());
    EXPECT_EQ(1, bar->segments()[0].key);
    EXPECT_EQ(3, bar->segments()[1].key);
    EXPECT_EQ(5, bar->segments()[2].key);
    EXPECT_EQ(30u, bar->segments()[2].value);
    // Segments follow each other left to right in key order.
    const auto rects = bar->segmentRects(wxSize(200, 18));
    // GetRight() is the last column inside a rectangle, hence the + 1. The first segment has value
    // 0 and no width, so its GetRight() is 0 and the second starts at x = 1.
    EXPECT_EQ(rects[0].GetRight() + 1, rects[1].x);
    EXPECT_EQ(rects[1].GetRight() + 1, rects[2].x);
}

TEST_F(GaugeTest, QuotaBarZoomRule)
{
    struct Case
    {
        const char *name;
        std::uint64_t total, used, other;
        bool zoomed;
        std::uint64_t range;
    };
    const Case cases[] = {
        {"small share of a big quota", 3 * kGiB, 150 * kMiB, 50 * kMiB, true, 512 * kMiB},
        {"share above the threshold", 3 * kGiB, 900 * kMiB, 0, false, 3 * kGiB},
        {"total of exactly 2 GiB", 2 * kGiB, 150 * kMiB, 0, false, 2 * kGiB},
        {"used of exactly 100 MiB", 3 * kGiB, 100 * kMiB, 0, false, 3 * kGiB},
        {"nothing used", 3 * kGiB, 0, 0, false, 3 * kGiB},
        {"no total", 0, 400 * kMiB, 0, true, 1024 * kMiB},  // 1.5 x 400 = 600 MiB
        {"range doubles up to 1.5 x used", 100 * kGiB, 5 * kGiB, 0, true, 8 * kGiB},
        {"doubling stops above the total", 2 * kGiB + 1, 1500 * kMiB / 10 * 3, 0, false,
         2 * kGiB + 1},
    };
    for (const Case &c : cases) {
        auto *bar = place(new QuotaBar(panel, images()));
        bar->setTotal(c.total);
        bar->setUsed(c.used);
        bar->setOtherUsed(c.other);
        EXPECT_EQ(c.zoomed, bar->isZoomed()) << c.name;
        EXPECT_EQ(c.range, bar->range()) << c.name;
        if (c.zoomed) {
            EXPECT_EQ(bar->zoomRange(), bar->range()) << c.name;
        }
        bar->Destroy();
    }
}

TEST_F(GaugeTest, QuotaBarValueSettersDoNothingAndRangeSettersSetTheTotal)
{
    auto *bar = place(new QuotaBar(panel, images()));
    bar->SetRange(1000);
    EXPECT_EQ(1000u, bar->total());
    bar->SetValue(10);
    bar->setValue64(10);
    EXPECT_EQ(0u, bar->segments()[0].value);
    bar->setUsed(10);
    bar->setOtherUsed(20);
    EXPECT_EQ(10u, bar->segments()[0].value);
    EXPECT_EQ(20u, bar->segments()[1].value);
    EXPECT_FLOAT_EQ(0.03f, bar->ratio());
}

TEST_F(GaugeTest, QuotaBarTuningFromTheUserKey)
{
    // Zeros select the defaults. In the tuned bar below, 50 is a percentage and 4096 a number of
    // MiB.
    auto *plain = new QuotaBar(panel, images(), QuotaBarTuning{0, 0});
    EXPECT_FLOAT_EQ(0.2f, plain->threshold());
    EXPECT_EQ(512 * kMiB, plain->minimumZoomRange());
    auto *tuned = new QuotaBar(panel, images(), QuotaBarTuning{50, 4096});
    EXPECT_FLOAT_EQ(0.5f, tuned->threshold());
    EXPECT_EQ(4 * kGiB, tuned->minimumZoomRange());
    // A higher threshold zooms where the default would not: 900 MiB of 3 GiB is 29 %.
    tuned->setTotal(30 * kGiB);
    // 9 of 30 GiB is 30 %, over the default 20 % but under the tuned 50 %. The range must hold
    // 13.5 GiB, so 4 GiB doubles twice to 16.
    tuned->setUsed(9 * kGiB);
    EXPECT_TRUE(tuned->isZoomed());
    EXPECT_EQ(16 * kGiB, tuned->range());
}

TEST_F(GaugeTest, ZoomedQuotaBarShowsTheScaleLineAndTheMarker)
{
    auto *bar = place(new QuotaBar(panel, images()), 200);
    bar->setTotal(3 * kGiB);
    // 256 MiB is about 8 % of the total, and 1.5 times that is 384 MiB, so the range stays at its
    // 512 MiB minimum.
    bar->setUsed(512 * kMiB / 2);  // half the zoom range
    ASSERT_TRUE(bar->isZoomed());
    const wxImage zoomed = shot(bar);
    const int lineX = bar->zoomLineX(200);
    // Fractions are dropped: 123.6 becomes 123 here, and 170.8 becomes 170 for the marker's
    // centre.
    EXPECT_EQ(123, lineX);  // 200 x 0.618
    EXPECT_EQ(wxColour(182, 181, 181), guitest::pixel(zoomed, lineX, 9));
    const int markerX = bar->markerX(200);
    EXPECT_EQ(170 - 5, markerX);  // 85.4 % of the width, less half the marker
    EXPECT_EQ(kMarker, guitest::pixel(zoomed, markerX + 5, 8));
    // Used fills half of the zoomed scale: 0.5 x 0.618 x 200 = 61 pixels.
    EXPECT_EQ(kUsed, guitest::pixel(zoomed, 61, 8));
    EXPECT_EQ(kEmpty, guitest::pixel(zoomed, 63, 8));
    // Back to no zoom and back again shows the same picture.
    bar->setUsed(2 * kGiB);
    EXPECT_FALSE(bar->isZoomed());
    const wxImage plain = shot(bar);
    EXPECT_FALSE(guitest::samePixels(zoomed, plain));
    bar->setUsed(512 * kMiB / 2);
    EXPECT_TRUE(guitest::samePixels(zoomed, shot(bar)));
}

}  // namespace
