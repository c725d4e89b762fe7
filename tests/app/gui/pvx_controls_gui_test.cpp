// The stock font table and the pvx controls: sizes, labels, painting per state, and the
// transparent refresh that makes the parent repaint under a control.
#include <vector>

#include <gtest/gtest.h>
#include <wx/dcscreen.h>
#include <wx/panel.h>
#include <wx/settings.h>
#include <wx/sizer.h>

#include "app/gui/PvxControls.h"
#include "app/gui/StockFonts.h"
#include "app/gui/TextLayout.h"
#include "gui_test_util.h"

namespace {

// A parent that records the rectangles it is asked to repaint.
class RecordingPanel : public wxPanel
{
public:
    explicit RecordingPanel(wxWindow *parent) : wxPanel(parent) {}
    // Every call is logged before it is passed on, so the panel still repaints as usual. A call
    // for the whole window, with a null rect, is stored as an empty wxRect, which keeps it apart
    // from a refresh of one control's area.
    void Refresh(bool erase = true, const wxRect *rect = nullptr) override
    {
        refreshes.push_back(rect ? *rect : wxRect());
        erases.push_back(erase);
        wxPanel::Refresh(erase, rect);
    }
    std::vector<wxRect> refreshes;
    std::vector<bool> erases;
};

class PvxTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        frame = guitest::makeFrame(wxSize(400, 200));
        panel = new RecordingPanel(frame);
        panel->SetBackgroundColour(wxColour(30, 60, 90));
        panel->SetSize(frame->GetClientSize());
        // Pending layout and paint work runs first, so that refreshes caused by the setup itself
        // are recorded now and dropped by the clear below. In the other order they could show up
        // in a test's counts.
        guitest::settle();
        panel->refreshes.clear();
    }
    void TearDown() override
    {
        // The frame takes the panel and the controls on it along, which is why the tests create
        // controls with new and never delete them. A top-level window is only queued for deletion
        // by Destroy, so the events are run afterwards.
        frame->Destroy();
        guitest::settle();
    }
    wxFrame *frame = nullptr;
    RecordingPanel *panel = nullptr;
};

TEST(StockFonts, TableOfSizesAndWeights)
{
    guitest::ensureApp();
    initStockFonts();
    struct Row
    {
        int index, height;
        wxFontWeight weight;
    };
    // Each row is a slot of the table, its pixel height and its weight. Slots 0 to 7 must hold
    // valid fonts.
    const Row rows[] = {{0, 12, wxFONTWEIGHT_NORMAL}, {1, 12, wxFONTWEIGHT_BOLD},
                        {2, 11, wxFONTWEIGHT_NORMAL}, {3, 11, wxFONTWEIGHT_BOLD},
                        {4, 9, wxFONTWEIGHT_NORMAL},  {5, 27, wxFONTWEIGHT_NORMAL},
                        {6, 13, wxFONTWEIGHT_BOLD},   {7, 15, wxFONTWEIGHT_NORMAL}};
    for (const Row &row : rows) {
        const wxFont font = getStockFont(row.index);
        ASSERT_TRUE(font.IsOk()) << row.index;
        EXPECT_EQ(row.weight, font.GetWeight()) << row.index;
        EXPECT_EQ(wxFONTSTYLE_NORMAL, font.GetStyle()) << row.index;
        EXPECT_FALSE(font.GetUnderlined()) << row.index;
        // Sized by pixel height: a taller slot never measures smaller.
        wxScreenDC dc;
        dc.SetFont(font);
        // A tenth of slack is allowed for fonts that measure a little under the asked height. In
        // whole numbers, 12 gives a floor of 108 / 10 = 10 and 27 gives 243 / 10 = 24.
        EXPECT_GE(dc.GetCharHeight(), row.height * 9 / 10) << row.index;
    }
    // Two kinds of index lie outside the rows: slot 8 yields an invalid font, while -1 and 9 fall
    // back to the system's GUI font.
    EXPECT_FALSE(getStockFont(8).IsOk());
    const wxFont system = wxSystemSettings::GetFont(wxSYS_DEFAULT_GUI_FONT);
    EXPECT_EQ(system, getStockFont(-1));
    EXPECT_EQ(system, getStockFont(9));
}

TEST(StockFonts, ASecondInitLeavesTheFontsAndCopiesShareTheSlot)
{
    guitest::ensureApp();
    initStockFonts();
    // This copy holds a reference to the font data, so a replaced font could not come back at the
    // same address and pass the pointer comparison below by chance.
    const wxFont before = getStockFont(1);
    initStockFonts();
    EXPECT_TRUE(before.IsSameAs(getStockFont(1)));
    // Shared references: the same underlying font object, not a new one.
    EXPECT_EQ(before.GetRefData(), getStockFont(1).GetRefData());
}

TEST_F(PvxTest, StaticTextBestSizeForEmptyAndWrappedLabels)
{
    // The first argument picks the stock font. It is slot 0 here, so the expected sizes are
    // measured with getStockFont(0) on a screen DC.
    auto *text = new pvxStaticText(0, panel, wxString());
    const wxSize empty = text->GetBestSize();
    EXPECT_EQ(0, empty.x);
    wxScreenDC dc;
    dc.SetFont(getStockFont(0));
    // An empty label has no width but still takes the height of one line.
    EXPECT_EQ(dc.GetCharHeight(), empty.y);
    text->SetLabel("alpha beta gamma delta epsilon");
    const wxSize oneLine = text->GetBestSize();
    EXPECT_EQ(empty.y, oneLine.y);
    EXPECT_EQ(dc.GetTextExtent("alpha beta gamma delta epsilon").x, oneLine.x);
    text->Wrap(oneLine.x / 2);
    // Both flags are masked together, so this checks that Wrap turned word breaking on and that
    // the ellipsis flag is off.
    EXPECT_EQ(DT_WORDBREAK, text->format() & (DT_WORDBREAK | DT_END_ELLIPSIS));
    const wxSize wrapped = text->GetBestSize();
    EXPECT_LE(wrapped.x, oneLine.x / 2);
    EXPECT_GE(wrapped.y, 2 * oneLine.y);
    // The wrap width is kept as the control's maximum width, and -1 there means no limit.
    EXPECT_EQ(oneLine.x / 2, text->GetMaxSize().x);
    // Zero or negative widths lift the limit but keep word breaking.
    for (int width : {0, -5}) {
        text->Wrap(width);
        EXPECT_EQ(-1, text->GetMaxSize().x) << width;
        EXPECT_TRUE(text->format() & DT_WORDBREAK) << width;
        EXPECT_EQ(oneLine, text->GetBestSize()) << width;
    }
}

TEST_F(PvxTest, StaticTextLabelChangesRepaintOnlyUncoveredStrips)
{
    auto *text = new pvxStaticText(0, panel, "a fairly long label here");
    text->Move(20, 30);
    text->SetSize(text->GetBestSize());
    const wxSize longSize = text->GetSize();
    EXPECT_EQ(wxString("a fairly long label here"), text->GetLabel());
    guitest::settle();

    panel->refreshes.clear();
    text->SetLabel("a fairly long label here");  // same text: nothing happens
    EXPECT_TRUE(panel->refreshes.empty());
    EXPECT_EQ(longSize, text->GetSize());

    text->SetLabel("short");
    const wxSize shortSize = text->GetSize();
    ASSERT_LT(shortSize.x, longSize.x);
    ASSERT_EQ(1u, panel->refreshes.size());
    // The label shrinks in place, so only the part to the right of its new edge is uncovered. If
    // it went from 120 to 40 pixels wide, the strip would start at x = 20 + 40 = 60 and be 80
    // wide.
    EXPECT_EQ(wxRect(20 + shortSize.x, 30, longSize.x - shortSize.x, shortSize.y),
              panel->refreshes[0]);
    EXPECT_TRUE(panel->erases[0]);
    EXPECT_EQ(wxPoint(20, 30), text->GetPosition());

    panel->refreshes.clear();
    text->SetLabel("a much longer label than before");
    // A wider label on a single line covers all of its old area, so the parent has nothing to
    // repaint.
    EXPECT_TRUE(panel->refreshes.empty());

    // Fewer lines: the strip below is repainted, as wide as the wider of the two sizes.
    text->SetLabel("one\ntwo\nthree");
    const wxSize tall = text->GetSize();
    panel->refreshes.clear();
    text->SetLabel("one");
    const wxSize low = text->GetSize();
    ASSERT_LT(low.y, tall.y);
    // Going from three lines to "one" also narrows the text, since "three" is wider. A strip on
    // the right may therefore be recorded too, and the one below is looked for as the last entry.
    ASSERT_FALSE(panel->refreshes.empty());
    EXPECT_EQ(wxRect(20, 30 + low.y, std::max(tall.x, low.x), tall.y - low.y),
              panel->refreshes.back());
}

TEST_F(PvxTest, TransparentRefreshGoesToTheParentsRectangle)
{
    auto *text = new pvxStaticText(0, panel, "label");
    text->Move(11, 13);
    auto *box = new pvxCheckBox(panel, wxID_ANY, "box");
    box->Move(50, 100);
    guitest::settle();
    for (wxWindow *control : std::vector<wxWindow *>{text, box}) {
        panel->refreshes.clear();
        // The defaults are erase = true and no rectangle. This is the one combination that is
        // handed to the parent, as a single refresh of the control's rectangle in the parent's
        // coordinates.
        control->Refresh();
        ASSERT_EQ(1u, panel->refreshes.size());
        EXPECT_EQ(control->GetRect(), panel->refreshes[0]);
        // Without erasing, or for a part of the control, the control repaints itself.
        panel->refreshes.clear();
        control->Refresh(false);
        const wxRect part(0, 0, 2, 2);
        control->Refresh(true, &part);
        EXPECT_TRUE(panel->refreshes.empty());
    }
}

TEST_F(PvxTest, StaticTextPaintsInItsColourOverTheParentAndGreyWhenDisabled)
{
    // Slot 5 is the tallest font of the table, so its strokes are broad enough to hold pixels of
    // the pure text colour. Blended pixels at the glyph edges match neither colour and fall in
    // neither count.
    auto *text = new pvxStaticText(5, panel, "WWWW");
    text->SetForegroundColour(wxColour(255, 255, 0));
    text->Move(10, 10);
    const wxImage enabled = guitest::capture(text);
    int yellow = 0, background = 0;
    for (int y = 0; y < enabled.GetHeight(); ++y)
        for (int x = 0; x < enabled.GetWidth(); ++x) {
            const wxColour c = guitest::pixel(enabled, x, y);
            // The comparison adds 1 for a match and 0 otherwise.
            yellow += c == wxColour(255, 255, 0);
            background += c == wxColour(30, 60, 90);
        }
    EXPECT_GT(yellow, 20);
    // Around the glyphs the parent's colour shows: the control paints no background.
    EXPECT_GT(background, enabled.GetWidth() * enabled.GetHeight() / 3);
    text->Disable();
    const wxImage disabled = guitest::capture(text);
    const wxColour grey = wxSystemSettings::GetColour(wxSYS_COLOUR_GRAYTEXT);
    int greyPixels = 0, yellowLeft = 0;
    for (int y = 0; y < disabled.GetHeight(); ++y)
        for (int x = 0; x < disabled.GetWidth(); ++x) {
            const wxColour c = guitest::pixel(disabled, x, y);
            greyPixels += c == grey;
            yellowLeft += c == wxColour(255, 255, 0);
        }
    EXPECT_GT(greyPixels, 20);
    // The foreground colour was never changed, so the disabled state must override it completely.
    // The capture after Enable then shows that the chosen colour was kept.
    EXPECT_EQ(0, yellowLeft);
    text->Enable();
    EXPECT_TRUE(guitest::samePixels(enabled, guitest::capture(text)));
}

TEST_F(PvxTest, ButtonAndCheckBoxLabelsArePadded)
{
    auto *button = new pvxButton(panel, 77, "OK");
    // Four spaces go on each side, so "OK" becomes 4 + 2 + 4 = 10 characters. SetLabel pads in the
    // same way, and GetLabel returns the padded text.
    EXPECT_EQ(wxString("    OK    "), button->GetLabel());
    EXPECT_EQ(10u, button->GetLabel().length());
    button->SetLabel("Go");
    EXPECT_EQ(wxString("    Go    "), button->GetLabel());
    EXPECT_TRUE(getStockFont(0).IsSameAs(button->GetFont()));
    EXPECT_GE(button->GetMinSize().y, 3);
    // Only the height has a minimum; -1 leaves the width open.
    EXPECT_EQ(-1, button->GetMinSize().x);

    auto *box = new pvxCheckBox(panel, 78, "Remember");
    // A check box gets a single space in front and none behind.
    EXPECT_EQ(wxString(" Remember"), box->GetLabel());
    box->SetLabel("Again");
    EXPECT_EQ(wxString(" Again"), box->GetLabel());
    EXPECT_TRUE(box->HasTransparentBackground());
}

TEST_F(PvxTest, ButtonMinimumHeightIsThreeAboveTheNaturalHeight)
{
    // This button lives on the stack and leaves the panel when the test body ends, before TearDown
    // destroys the frame. It has the same font as the pvxButton, so the two heights can be
    // compared.
    wxButton plain(panel, wxID_ANY, wxString());
    plain.SetFont(getStockFont(0));
    const int natural = plain.GetSize().y;
    auto *button = new pvxButton(panel, wxID_ANY, "x");
    EXPECT_EQ(natural + 3, button->GetMinSize().y);
}

TEST_F(PvxTest, StaticLineKeepsOnePixelAndPaintsItsColour)
{
    auto *line = new pvxStaticLine(panel, wxColour(255, 0, 0), wxHORIZONTAL);
    auto *sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(line, 1, wxEXPAND | wxALL, 10);  // the sizer asks for all the height
    panel->SetSizer(sizer);
    panel->Layout();
    guitest::settle();
    EXPECT_EQ(1, line->GetSize().y);
    // The panel is 400 wide and the border takes 10 on each side, which leaves 380. The height on
    // offer is refused, as the line stays one pixel high.
    EXPECT_EQ(380, line->GetSize().x);
    EXPECT_FALSE(line->AcceptsFocus());
    EXPECT_EQ(wxString("control"), line->GetName());
    const wxImage image = guitest::capture(line);
    for (int x : {0, 100, 379})
        EXPECT_EQ(wxColour(255, 0, 0), guitest::pixel(image, x, 0)) << x;

    auto *vertical = new pvxStaticLine(panel, wxColour(0, 255, 0), wxVERTICAL);
    EXPECT_EQ(1, vertical->GetMaxSize().x);
    EXPECT_EQ(1, vertical->GetMinSize().x);
    // Detach takes the line out of the layout without destroying it. It remains a child of the
    // panel, so it is also hidden.
    sizer->Detach(line);
    line->Hide();
    sizer->Add(vertical, 1, wxEXPAND | wxALL, 10);  // all the width is on offer
    panel->Layout();
    guitest::settle();
    EXPECT_EQ(1, vertical->GetSize().x);
    // The length follows the panel's height of 200, less the two borders of 10.
    EXPECT_EQ(180, vertical->GetSize().y);
    EXPECT_FALSE(vertical->isHorizontal());
    const wxImage column = guitest::capture(vertical);
    EXPECT_EQ(wxColour(0, 255, 0), guitest::pixel(column, 0, 40));
}

TEST_F(PvxTest, SelectableTextIsReadOnlyAndSizedLikeTheStaticText)
{
    auto *probe = new pvxStaticText(0, panel, "copy me");
    const wxSize size = probe->GetSize();
    // A child window is deleted at once by Destroy, so the search by name at the end can only find
    // a static text left behind by the field.
    probe->Destroy();
    auto *field = new pvxSelectableStaticText(panel, "copy me");
    EXPECT_EQ(wxString("copy me"), field->GetValue());
    EXPECT_FALSE(field->IsEditable());
    EXPECT_EQ(wxString("text"), field->GetName());
    // The field is 10 pixels wider than the static text and equally high. Equal minimum and
    // maximum sizes keep a sizer from stretching it.
    EXPECT_EQ(wxSize(size.x + 10, size.y), field->GetMinSize());
    EXPECT_EQ(wxSize(size.x + 10, size.y), field->GetMaxSize());
    EXPECT_EQ(panel->GetBackgroundColour(), field->GetBackgroundColour());
    // The temporary static text is gone.
    EXPECT_EQ(nullptr, panel->FindWindow("staticText"));
}

TEST_F(PvxTest, RadioButtonRefreshGoesToTheParent)
{
    auto *radio = new pvxRadioButton(panel, wxID_ANY, "choice", wxRB_GROUP);
    radio->Move(5, 150);
    guitest::settle();
    panel->refreshes.clear();
    radio->Refresh();
    ASSERT_EQ(1u, panel->refreshes.size());
    EXPECT_EQ(radio->GetRect(), panel->refreshes[0]);
}

}  // namespace
