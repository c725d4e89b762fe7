#pragma once
// Horizontal bars drawn from small slice images: FancyGauge, a bar of coloured segments;
// ProgressBar, one segment driven like a gauge with 64-bit values; QuotaBar, two used amounts
// against a quota, zoomed in when the used part would be too thin to see.
#include <cstdint>
#include <vector>

#include <wx/bitmap.h>
#include <wx/control.h>
#include <wx/dcmemory.h>

// The pictures of a bar: slices are 16 x 16, the zoom marker 11 x 18.
struct GaugeImages
{
    wxBitmap empty;
    wxBitmap disabled;
    wxBitmap marker;
    wxBitmap used;  // segment 1
    wxBitmap otherUsed;  // segment 2 (quota bar only)
};

class FancyGauge : public wxControl
{
public:
    struct Segment
    {
        int key;
        std::uint64_t value;
        wxBitmap image;
    };

    FancyGauge(wxWindow *parent, const wxSize &size, const GaugeImages &images);

    // The toolkit gauge's setters: a negative argument is ignored.
    void SetRange(int range);
    void SetValue(int value);
    virtual void setRange64(std::uint64_t range);
    virtual void setValue64(std::uint64_t value);
    void addSegment(int key, std::uint64_t value, const wxBitmap &image);
    bool Enable(bool enable = true) override;
    bool AcceptsFocus() const override { return false; }
    bool AcceptsFocusFromKeyboard() const override { return false; }

    std::uint64_t range() const { return m_range; }
    bool isZoomed() const { return m_zoomed; }
    const std::vector<Segment> &segments() const { return m_segments; }

    // Where each segment is drawn for a control of the given size, in key order, and where the
    // empty slice goes (width 0 when it is not drawn).
    std::vector<wxRect> segmentRects(const wxSize &size, wxRect *emptyRect = nullptr) const;
    // The zoom marker's left edge and the zoom line's x for a control of the given width.
    int markerX(int width) const;
    int zoomLineX(int width) const;

protected:
    void setRangeInternal(std::uint64_t range);
    void setSegmentValue(int key, std::uint64_t value);
    double scale() const;

    std::uint64_t m_range = 100;
    bool m_zoomed = false;

private:
    void onPaint(wxPaintEvent &event);
    void onEraseBackground(wxEraseEvent &) {}

    GaugeImages m_images;
    std::vector<Segment> m_segments;
    wxMemoryDC m_memory;
};

class ProgressBar : public FancyGauge
{
public:
    ProgressBar(wxWindow *parent, const GaugeImages &images);
};

// The tuning kept in the per-user key: "quotabar.threshold" (percent) and "quotabar.minzoom"
// (MiB); 0 keeps the default.
struct QuotaBarTuning
{
    std::uint32_t thresholdPercent = 20;
    std::uint32_t minZoomMiB = 512;
};

class QuotaBar : public FancyGauge
{
public:
    QuotaBar(wxWindow *parent, const GaugeImages &images,
             const QuotaBarTuning &tuning = QuotaBarTuning());

    void setTotal(std::uint64_t total);
    void setUsed(std::uint64_t used);
    void setOtherUsed(std::uint64_t otherUsed);
    // The gauge's range setters set the total; its value setters do nothing on a quota bar.
    void setRange64(std::uint64_t range) override { setTotal(range); }
    void setValue64(std::uint64_t) override {}

    std::uint64_t total() const { return m_total; }
    std::uint64_t zoomRange() const { return m_zoomRange; }
    std::uint64_t minimumZoomRange() const { return m_minZoom; }
    float ratio() const { return m_ratio; }
    float threshold() const { return m_threshold; }

    bool shouldZoom();
    void computeZoomRange();

private:
    void updateZoom(bool zoom);

    std::uint64_t m_total = 0;
    std::uint64_t m_zoomRange = 0;
    std::uint64_t m_used = 0;
    std::uint64_t m_otherUsed = 0;
    std::uint64_t m_minZoom = 536870912;
    float m_ratio = 0;
    float m_threshold = 0.2f;
};
