/*
 * Draws amounts as a row of stretched image slices and keeps the arithmetic that places them. The
 * setters store a value and invalidate the control; drawing happens later in onPaint, which takes
 * its rectangles from segmentRects. A quota bar first decides in shouldZoom whether to zoom, then
 * updateZoom picks the range to draw against, and the segment's value is set last. Zooming affects
 * both the range and the scale, so updateZoom changes the two together.
 */
#include "app/gui/FancyGauge.h"

#include <algorithm>
#include <cmath>
#include <limits>

#include <wx/dcclient.h>

namespace {
// The golden section, about 0.618: the part of the width that a full range takes up while zoomed.
const double kGolden = 2.0 / (1.0 + std::sqrt(5.0));
}

FancyGauge::FancyGauge(wxWindow *parent, const wxSize &size, const GaugeImages &images)
    : m_images(images)
{
    // The base class was default-constructed, so the style can be set before Create makes the
    // window; it leaves the background to onPaint.
    SetBackgroundStyle(wxBG_STYLE_PAINT);
    wxControl::Create(parent, wxID_ANY, wxDefaultPosition, size, wxBORDER_NONE,
                      wxDefaultValidator, "gauge");
    SetMinSize(wxSize(-1, size.y));
    Bind(wxEVT_PAINT, &FancyGauge::onPaint, this);
    Bind(wxEVT_ERASE_BACKGROUND, &FancyGauge::onEraseBackground, this);
}

void FancyGauge::SetRange(int range)
{
    // Goes through the virtual setRange64, so on a quota bar this sets the total.
    if (range >= 0)
        setRange64(static_cast<std::uint64_t>(range));
}

void FancyGauge::SetValue(int value)
{
    if (value >= 0)
        setValue64(static_cast<std::uint64_t>(value));
}

void FancyGauge::setRange64(std::uint64_t range)
{
    setRangeInternal(range);
}

void FancyGauge::setRangeInternal(std::uint64_t range)
{
    // Separate from the virtual setRange64, so QuotaBar can change the drawn range without coming
    // back into setTotal.
    if (range == m_range)
        return;
    m_range = range;
    Refresh();
}

void FancyGauge::setValue64(std::uint64_t value)
{
    // Drives the segment with the lowest key, because the list is sorted; without segments the
    // value is dropped.
    if (m_segments.empty() || m_segments.front().value == value)
        return;
    m_segments.front().value = value;
    Refresh();
}

void FancyGauge::setSegmentValue(int key, std::uint64_t value)
{
    for (Segment &segment : m_segments) {
        if (segment.key == key) {
            segment.value = value;
            Refresh();
            return;
        }
    }
}

void FancyGauge::addSegment(int key, std::uint64_t value, const wxBitmap &image)
{
    // Finds the first segment whose key is not below the new one, which keeps the list sorted:
    // adding 2 to keys 1 and 3 inserts before 3, while adding 3 again replaces that segment's
    // value and image.
    auto it = std::lower_bound(m_segments.begin(), m_segments.end(), key,
                               [](const Segment &s, int k) { return s.key < k; });
    if (it == m_segments.end())
        m_segments.push_back(Segment{key, value, image});
    else if (it->key == key)
        *it = Segment{key, value, image};
    else
        m_segments.insert(it, Segment{key, value, image});
    Refresh();
}

bool FancyGauge::Enable(bool enable)
{
    // IsEnabled still gives the old state here; Refresh merely invalidates, so the later paint
    // sees the new one.
    if (enable != IsEnabled())
        Refresh();
    return wxControl::Enable(enable);
}

double FancyGauge::scale() const
{
    return m_zoomed ? kGolden : 1.0;
}

std::vector<wxRect> FancyGauge::segmentRects(const wxSize &size, wxRect *emptyRect) const
{
    const int w = size.x;
    const int H = m_images.empty.IsOk() ? m_images.empty.GetHeight() : 16;
    const double a = scale();
    std::vector<wxRect> rects;
    // Starts at 1 to leave room for the frame. With width 200, range 100 and value 50, an unzoomed
    // segment gets 100 pixels and the empty slice starts at 101 with width 98; zoomed, the share
    // is 61.8 and the segment gets 61 pixels.
    int x = 1;
    for (const Segment &segment : m_segments) {
        // A zero range would divide by zero: nothing of the bar is then filled.
        const float share =
            m_range == 0 ? 0.0f
                         : static_cast<float>(static_cast<double>(segment.value) /
                                              static_cast<double>(m_range) * a * w);
        // A non-zero value gets at least 2 pixels so that it stays visible. The cap at half the
        // int maximum keeps the cast in range and x + width from overflowing.
        int width = 0;
        if (share > 0)
            width = share >= static_cast<float>(std::numeric_limits<int>::max() / 2)
                        ? std::numeric_limits<int>::max() / 2
                        : std::max(2, static_cast<int>(share));
        // A segment that would run into the right frame is cut back to the scaled width: at width
        // 200 a full unzoomed one gets 200 - 1 - 1 = 198 pixels. If x is already past that end,
        // the width becomes 0.
        if (x + width > w - 1)
            width = std::max(0, static_cast<int>(w * a - x - 1));
        rects.emplace_back(x, 1, width, H);
        x += width;
    }
    if (emptyRect)
        *emptyRect = x < w - 1 ? wxRect(x, 1, w - x - 1, H) : wxRect(x, 1, 0, H);
    return rects;
}

int FancyGauge::markerX(int width) const
{
    // Centres the marker at the golden section of the space right of the zoom line, about 0.854 of
    // the width. For width 200 and an 11-pixel marker that is 170 - 5 = 165.
    const double a = kGolden;
    const double e = (1 - a) * (1 - a);
    const int markerWidth = m_images.marker.IsOk() ? m_images.marker.GetWidth() : 0;
    return static_cast<int>((1 - e) * width) - markerWidth / 2;
}

int FancyGauge::zoomLineX(int width) const
{
    return static_cast<int>(width * kGolden);
}

void FancyGauge::onPaint(wxPaintEvent &)
{
    wxPaintDC dc(this);
    const wxSize size = GetSize();
    const int w = size.x, h = size.y;
    wxRect emptyRect;
    const std::vector<wxRect> rects = segmentRects(size, &emptyRect);
    auto stretch = [&](const wxBitmap &image, const wxRect &to) {
        if (!image.IsOk() || to.width <= 0)
            return;
        // A bitmap can be selected into one device context at a time, hence the release after the
        // copy. Source and target heights are equal, so a slice is stretched in width alone.
        m_memory.SelectObjectAsSource(image);
        dc.StretchBlit(to.x, to.y, to.width, to.height, &m_memory, 0, 0, image.GetWidth(),
                       to.height);
        m_memory.SelectObject(wxNullBitmap);
    };
    for (size_t i = 0; i < rects.size(); ++i)
        stretch(IsEnabled() ? m_segments[i].image : m_images.disabled, rects[i]);
    stretch(m_images.empty, emptyRect);
    // Without the transparent brush the frame's rectangle would be filled over the slices.
    dc.SetBrush(*wxTRANSPARENT_BRUSH);
    dc.SetPen(wxPen(wxColour(155, 155, 155), 1, wxPENSTYLE_SOLID));
    dc.DrawRectangle(0, 0, w, h);
    if (m_zoomed) {
        if (m_images.marker.IsOk())
            dc.DrawBitmap(m_images.marker, markerX(w), 0, true);
        dc.SetPen(wxPen(wxColour(182, 181, 181), 1, wxPENSTYLE_SOLID));
        const int lineX = zoomLineX(w);
        dc.DrawLine(lineX, 1, lineX, h - 1);
    }
}

// ---- ProgressBar

namespace {
wxSize barSize(const GaugeImages &images)
{
    // The 2 extra pixels are the top and bottom rows of the frame.
    return wxSize(-1, (images.empty.IsOk() ? images.empty.GetHeight() : 16) + 2);
}
}  // namespace

ProgressBar::ProgressBar(wxWindow *parent, const GaugeImages &images)
    : FancyGauge(parent, barSize(images), images)
{
    addSegment(1, 0, images.used);
}

// ---- QuotaBar

QuotaBar::QuotaBar(wxWindow *parent, const GaugeImages &images, const QuotaBarTuning &tuning)
    : FancyGauge(parent, barSize(images), images)
{
    addSegment(1, 0, images.used);
    addSegment(2, 0, images.otherUsed);
    if (tuning.thresholdPercent != 0)
        m_threshold = static_cast<float>(tuning.thresholdPercent) / 100.0f;
    // Widened before the multiplication: 4096 MiB is 2^32 bytes, which would wrap to 0 in 32 bits.
    if (tuning.minZoomMiB != 0)
        m_minZoom = static_cast<std::uint64_t>(tuning.minZoomMiB) * 1048576ULL;
}

bool QuotaBar::shouldZoom()
{
    // Also refreshes m_ratio. Used space without a total zooms, as there is nothing to compare it
    // with. Otherwise the total must exceed 2 GiB, the used amount 100 MiB, and the ratio must be
    // below the threshold: 1 GiB of 10 GiB gives 0.1, under the default 0.2, so the bar zooms.
    const std::uint64_t used = m_used + m_otherUsed;
    if (m_total != 0)
        m_ratio = static_cast<float>(static_cast<double>(used) / static_cast<double>(m_total));
    if (used == 0)
        return false;
    if (m_total == 0) {
        m_ratio = 0;
        return true;
    }
    return m_total > 2147483648ULL && used > 104857600ULL && m_threshold > m_ratio;
}

void QuotaBar::computeZoomRange()
{
    // Doubles the minimum range until it reaches 1.5 times the used amount or passes a non-zero
    // total. With 1 GiB used and a 512 MiB minimum, d goes from 512 MiB to 1 GiB to 2 GiB. The
    // limit is clamped because casting a double too large for 64 bits is undefined.
    const std::uint64_t used = m_used + m_otherUsed;
    const double limitD = 1.5 * static_cast<double>(used);
    const std::uint64_t limit =
        limitD >= 18446744073709551615.0 ? std::numeric_limits<std::uint64_t>::max()
                                         : static_cast<std::uint64_t>(limitD);
    std::uint64_t d = m_minZoom;
    // The last condition stops before d * 2 could wrap to 0 and keep the loop running forever.
    while ((d <= m_total || m_total == 0) && d < limit &&
           d <= std::numeric_limits<std::uint64_t>::max() / 2)
        d *= 2;
    m_zoomRange = d;
}

void QuotaBar::updateZoom(bool zoom)
{
    if (zoom) {
        computeZoomRange();
        if (m_zoomRange != m_range)
            setRangeInternal(m_zoomRange);
        // The flag changes the scale even when the range stays the same, so it needs its own
        // repaint.
        if (!m_zoomed) {
            m_zoomed = true;
            Refresh();
        }
    } else {
        if (m_range != m_total)
            setRangeInternal(m_total);
        if (m_zoomed) {
            m_zoomed = false;
            Refresh();
        }
    }
}

void QuotaBar::setTotal(std::uint64_t total)
{
    if (total == m_total)
        return;
    m_total = total;
    updateZoom(shouldZoom());
}

void QuotaBar::setUsed(std::uint64_t used)
{
    if (used == m_used)
        return;
    // The zoom is worked out from the new m_used before the segment changes; both steps just
    // invalidate, so one later paint shows them together.
    m_used = used;
    updateZoom(shouldZoom());
    setSegmentValue(1, used);
}

void QuotaBar::setOtherUsed(std::uint64_t otherUsed)
{
    if (otherUsed == m_otherUsed)
        return;
    m_otherUsed = otherUsed;
    updateZoom(shouldZoom());
    setSegmentValue(2, otherUsed);
}
