// Hyperlinks (colours per state, clicks, keys, focus frame), the line-breaking routine, the
// ellipsized label, and the wrapping sizer in its single and flow layouts.
#include <memory>

#include <gtest/gtest.h>
#include <wx/dcscreen.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/stattext.h>

#include "app/gui/HyperLink.h"
#include "app/gui/PvxControls.h"
#include "app/gui/StockFonts.h"
#include "app/gui/TextLayout.h"
#include "app/gui/WrappingSizer.h"
#include "gui_test_util.h"

namespace {

// Gives each test a shown frame with a white panel and swaps the process-wide link opener for one
// that records the target in opened. Tests drive a link with send and key, which run its handlers
// before they return, then check its state, the recorded targets or the captured pixels. The frame
// owns the panel and the panel owns the controls, so tests never delete a control they put on it.
class LinkTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        frame = guitest::makeFrame(wxSize(500, 300));
        panel = new wxPanel(frame);
        panel->SetBackgroundColour(*wxWHITE);
        panel->SetSize(frame->GetClientSize());
        // setOpener hands back the opener it replaces, kept here for TearDown. Returning true
        // tells the link that its target was opened, without starting a browser.
        previousOpener = wxHyperLink::setOpener([this](const wxString &target) {
            opened.push_back(target);
            return true;
        });
        guitest::settle();
    }
    void TearDown() override
    {
        // The recording opener holds a pointer to this fixture, so it has to be taken out before
        // the fixture goes; a later click would otherwise write into a destroyed vector.
        wxHyperLink::setOpener(previousOpener);
        // Destroy on a frame is carried out at idle time, so the settle that follows is what
        // really removes it and the controls on it.
        frame->Destroy();
        guitest::settle();
    }
    // ProcessEvent is synchronous and needs no pointer on the screen, so an expectation can follow
    // the call directly. A press sent here has no matching release.
    void send(wxWindow *window, wxEventType type)
    {
        wxMouseEvent event(type);
        event.SetEventObject(window);
        event.SetId(window->GetId());
        window->GetEventHandler()->ProcessEvent(event);
    }
    void key(wxWindow *window, int code)
    {
        wxKeyEvent event(wxEVT_KEY_DOWN);
        event.m_keyCode = code;
        event.SetEventObject(window);
        window->GetEventHandler()->ProcessEvent(event);
    }
    // Counts exact matches. Blended pixels at the edges of letters do not count, so callers
    // compare with a low threshold such as 20 instead of an expected total.
    int countColour(const wxImage &image, const wxColour &colour)
    {
        int n = 0;
        for (int y = 0; y < image.GetHeight(); ++y)
            for (int x = 0; x < image.GetWidth(); ++x)
                n += guitest::pixel(image, x, y) == colour;
        return n;
    }

    wxFrame *frame = nullptr;
    wxPanel *panel = nullptr;
    std::vector<wxString> opened;
    wxHyperLink::Opener previousOpener;
};

TEST_F(LinkTest, LinkIsKnownByItsClassNameAndStartsUnvisited)
{
    auto *link = new wxHyperLink(panel, 501, "Open account");
    EXPECT_TRUE(link->IsKindOf(wxClassInfo::FindClass("wxHyperLink")));
    // Creation by name works through the toolkit's class registry and the default constructor. The
    // object has no window behind it yet, so a plain delete is right here.
    wxObject *made = wxCreateDynamicObject("wxHyperLink");
    ASSERT_NE(nullptr, made);
    delete made;
    EXPECT_FALSE(link->isVisited());
    EXPECT_EQ(wxColour("BLUE"), link->GetForegroundColour());
    EXPECT_TRUE(link->GetFont().GetUnderlined());
    EXPECT_TRUE(link->hoverFont().GetUnderlined());
    EXPECT_EQ(wxColour("RED"), link->hoverColour());
    EXPECT_EQ(wxColour("PURPLE"), link->visitedColour());
}

TEST_F(LinkTest, HoverAndVisitColoursAndTheirPictures)
{
    auto *link = new wxHyperLink(panel, 502, "WWWWWW");
    link->SetFont(getStockFont(5));
    link->Move(10, 10);
    link->setUrl("https://example.com/");
    panel->Bind(wxEVT_BUTTON, [](wxCommandEvent &) {}, 502);  // handled: nothing opens
    const wxImage normal = guitest::capture(link);
    EXPECT_GT(countColour(normal, wxColour(0, 0, 255)), 20);

    send(link, wxEVT_ENTER_WINDOW);
    EXPECT_TRUE(link->isHovered());
    EXPECT_EQ(wxColour("RED"), link->GetForegroundColour());
    const wxImage hovered = guitest::capture(link);
    EXPECT_GT(countColour(hovered, wxColour(255, 0, 0)), 20);
    // Not one pure blue pixel may remain: the hovered label has to be painted over completely, not
    // just in part.
    EXPECT_EQ(0, countColour(hovered, wxColour(0, 0, 255)));

    send(link, wxEVT_LEAVE_WINDOW);
    EXPECT_TRUE(guitest::samePixels(normal, guitest::capture(link)));

    send(link, wxEVT_LEFT_DOWN);
    EXPECT_TRUE(link->isVisited());
    // The press marks the link visited even though the panel's handler took the click and no
    // address was opened.
    EXPECT_TRUE(opened.empty());
    send(link, wxEVT_ENTER_WINDOW);
    send(link, wxEVT_LEAVE_WINDOW);
    // Leaving a visited link restores the visited colour, not the normal one.
    EXPECT_EQ(wxColour("PURPLE"), link->GetForegroundColour());
    // On a visited link a new normal colour is only remembered, while a new visited colour shows
    // at once.
    link->setNormalColour(wxColour(0, 200, 0));
    EXPECT_EQ(wxColour("PURPLE"), link->GetForegroundColour());
    link->setVisitedColour(wxColour(10, 20, 30));
    EXPECT_EQ(wxColour(10, 20, 30), link->GetForegroundColour());
}

TEST_F(LinkTest, ClickGoesToTheParentByIdOrOpensTheAddressOrLabel)
{
    auto *handled = new wxHyperLink(panel, 510, "handled");
    auto *withUrl = new wxHyperLink(panel, 511, "label");
    withUrl->setUrl("https://example.com/page");
    auto *bare = new wxHyperLink(panel, 512, "https://example.com/label");
    int handledClicks = 0;
    wxObject *source = nullptr;
    panel->Bind(wxEVT_BUTTON,
                [&](wxCommandEvent &event) {
                    ++handledClicks;
                    source = event.GetEventObject();
                },
                510);
    // A press, a double click and Return each send one button event to the parent, so the count is
    // 1 + 1 + 1 = 3. The double click is sent alone, without the press that would come before it
    // from a real mouse.
    send(handled, wxEVT_LEFT_DOWN);
    send(handled, wxEVT_LEFT_DCLICK);
    key(handled, WXK_RETURN);
    EXPECT_EQ(3, handledClicks);
    EXPECT_EQ(handled, source);
    EXPECT_TRUE(opened.empty());

    send(withUrl, wxEVT_LEFT_DOWN);
    // With no address set, the label itself is the target.
    send(bare, wxEVT_LEFT_DOWN);
    ASSERT_EQ(2u, opened.size());
    EXPECT_EQ(wxString("https://example.com/page"), opened[0]);
    EXPECT_EQ(wxString("https://example.com/label"), opened[1]);

    // Other keys are left to the default processing.
    bool skipped = false;
    // Handlers bound later run first, so this one sees the key before the link does, and Skip
    // passes it on to the link's own handling.
    bare->Bind(wxEVT_KEY_DOWN, [&](wxKeyEvent &event) {
        event.Skip();
        skipped = true;
    });
    key(bare, 'a');
    EXPECT_TRUE(skipped);
    EXPECT_EQ(2u, opened.size());
}

TEST_F(LinkTest, TheDefaultOpenerRefusesAnythingButWebAddresses)
{
    // Puts back the opener that was in place before SetUp, so that the click below goes through it
    // and not through the recorder.
    wxHyperLink::setOpener(previousOpener);
    auto *link = new wxHyperLink(panel, 520, "/bin/sh");
    // Refused before anything is started (a browser would be started for a web address).
    EXPECT_FALSE(previousOpener("/bin/sh"));
    EXPECT_FALSE(previousOpener("file:///etc/passwd"));
    EXPECT_FALSE(previousOpener("javascript:alert(1)"));
    // The label is the target here. The link becomes visited although the opener refuses it: the
    // state follows the click, not the result of opening.
    send(link, wxEVT_LEFT_DOWN);
    EXPECT_TRUE(link->isVisited());
}

TEST_F(LinkTest, FocusFrameOnlyAfterKeyboardFocus)
{
    auto *link = new wxHyperLink(panel, 530, "focus me");
    link->Move(20, 20);
    guitest::settle();
    // The focus events are sent here as the toolkit would: without a window manager the
    // display may not hand the frame the keyboard focus at all.
    auto focus = [&] {
        wxFocusEvent event(wxEVT_SET_FOCUS, link->GetId());
        event.SetEventObject(link);
        link->GetEventHandler()->ProcessEvent(event);
    };
    // The press comes before the focus event, which is how the link tells focus by mouse from
    // focus by keyboard.
    send(link, wxEVT_LEFT_DOWN);
    focus();
    EXPECT_TRUE(link->isFocused());
    EXPECT_FALSE(link->hasKeyboardFocus());
    const wxImage mouse = guitest::capture(link);
    EXPECT_NE(wxColour(0, 0, 0), guitest::pixel(mouse, 0, 0));
    // Announces that the next focus comes from the keyboard. The order matters: the focus event
    // sent afterwards picks this up.
    link->SetFocusFromKbd();
    focus();
    EXPECT_TRUE(link->hasKeyboardFocus());
    const wxImage keyboard = guitest::capture(link);
    // The dotted frame: black at the top-left corner, alternating along the top edge.
    EXPECT_EQ(wxColour(0, 0, 0), guitest::pixel(keyboard, 0, 0));
    // With every other pixel black, the top edge alone gives about half the width. A link 60 wide
    // has some 30 there, and the other three edges bring the count above the limit of 30.
    EXPECT_GT(countColour(keyboard, wxColour(0, 0, 0)), link->GetSize().x / 2);
}

TEST_F(LinkTest, PvxLinkIsUnderlinedOnlyWhileHovered)
{
    auto *link = new pvxHyperLink(panel, 540, "mmmmmmmm");
    link->SetFont(getStockFont(0));
    EXPECT_FALSE(link->GetFont().GetUnderlined());
    EXPECT_TRUE(link->hoverFont().GetUnderlined());
    // The three colours are the same, so the underline is the one thing that can make the hovered
    // picture differ from the plain one.
    EXPECT_EQ(wxColour(0, 142, 215), link->GetForegroundColour());
    EXPECT_EQ(wxColour(0, 142, 215), link->hoverColour());
    EXPECT_EQ(wxColour(0, 142, 215), link->visitedColour());
    EXPECT_TRUE(link->HasTransparentBackground());
    link->Move(10, 10);
    const wxImage plain = guitest::capture(link);
    send(link, wxEVT_ENTER_WINDOW);
    const wxImage hovered = guitest::capture(link);
    // The underline adds painted pixels; leaving takes them away again.
    EXPECT_LT(countColour(hovered, *wxWHITE), countColour(plain, *wxWHITE));
    send(link, wxEVT_LEAVE_WINDOW);
    EXPECT_TRUE(guitest::samePixels(plain, guitest::capture(link)));
}

TEST_F(LinkTest, LinkBestSizeAndAutoResize)
{
    auto *link = new wxHyperLink(panel, 550, wxString());
    wxScreenDC dc;
    dc.SetFont(link->GetFont());
    // An empty label takes no width but keeps the height of one line, so a row holding it does not
    // collapse.
    EXPECT_EQ(0, link->GetBestSize().x);
    EXPECT_EQ(dc.GetCharHeight(), link->GetBestSize().y);
    link->SetLabel("grown");
    // No sizer is involved: SetLabel itself has to resize the link to the new text.
    EXPECT_EQ(dc.GetTextExtent("grown").x, link->GetSize().x);
}

// A fixed-width measure: every character is 10 pixels wide.
const TextExtentsFn tenEach = [](const wxString &s, wxArrayInt &widths) {
    // The widths are cumulative, as the toolkit's partial text extents are: "abc" gives 10, 20,
    // 30. Entries left from an earlier call would shift the indexes, hence the clear.
    widths.clear();
    for (size_t i = 0; i < s.length(); ++i)
        widths.push_back(static_cast<int>(10 * (i + 1)));
    return true;
};

TEST(TextWrap, BreaksAtOpportunitiesAndKeepsLongWordsWhole)
{
    struct Case
    {
        const char *text;
        int width;
        const char *expected;
    };
    // With ten pixels to a character, "aaa bbb" is exactly 70 wide and fits in 70. At 80 the next
    // word would need 110, so the break stays where it was. At width 0 nothing fits, yet each word
    // still gets its own line and the routine ends.
    const Case cases[] = {
        {"short", 100, "short"},
        {"aaa bbb ccc", 70, "aaa bbb\nccc"},
        {"aaa bbb ccc", 80, "aaa bbb\nccc"},
        {"aaa    bbb", 40, "aaa\nbbb"},  // blanks at the break are dropped
        {"aaaaaaaaaa bb", 50, "aaaaaaaaaa\nbb"},  // a word wider than the line stays whole
        {"one\ntwo three", 70, "one\ntwo\nthree"},  // existing breaks stay and reset the width
        {"well-known", 60, "well-\nknown"},  // a line may start after a hyphen
        {"exactly", 70, "exactly"},  // exactly as wide as the room: fits
        {"", 50, ""},
        {"a b", 0, "a\nb"},
    };
    for (const Case &c : cases)
        EXPECT_EQ(wxString(c.expected), wrapWithExtents(c.text, c.width, tenEach))
            << c.text << " @" << c.width;
    // A measure that fails leaves the text as it is, although at width 10 it would otherwise be
    // broken at both blanks.
    const TextExtentsFn broken = [](const wxString &, wxArrayInt &) { return false; };
    EXPECT_EQ(wxString("a b c"), wrapWithExtents("a b c", 10, broken));
}

TEST(TextWrap, NoLineIsWiderThanTheWidthUnlessItIsOneWord)
{
    const wxString text = "The quick brown fox jumps over the lazy dog and keeps running far";
    for (int width = 30; width <= 300; width += 17) {
        const wxString wrapped = wrapWithExtents(text, width, tenEach);
        // The '\0' turns off wxSplit's escape character, so a backslash in the text would not be
        // taken as one.
        for (const wxString &line : wxSplit(wrapped, '\n', '\0')) {
            // A line with a blank in it could have been broken there, so it has to fit. A single
            // word may stick out: "quick" needs 50 pixels at width 30.
            if (line.Find(' ') != wxNOT_FOUND) {
                EXPECT_LE(static_cast<int>(line.length()) * 10, width) << line;
            }
        }
        wxString joined = wrapped;
        // Each break replaced exactly one blank, so putting the blanks back must give the input
        // again. This holds because the text has single blanks and no hyphens.
        joined.Replace("\n", " ");
        EXPECT_EQ(text, joined) << width;
    }
}

TEST_F(LinkTest, WrapTextToWidthUsesTheWindowsFont)
{
    auto *text = new wxStaticText(panel, wxID_ANY, "x");
    text->SetFont(getStockFont(0));
    const wxString input = "alpha beta gamma delta epsilon zeta eta theta";
    // The limit is measured with the control's own font, so the test does not depend on which
    // fonts the machine has.
    const int width = text->GetTextExtent("alpha beta gamma").x;
    const wxString wrapped = wrapTextToWidth(text, input, width);
    for (const wxString &line : wxSplit(wrapped, '\n', '\0'))
        EXPECT_LE(text->GetTextExtent(line).x, width) << line;
    EXPECT_GT(wxSplit(wrapped, '\n', '\0').size(), 2u);
}

TEST_F(LinkTest, EllipsizedLabels)
{
    auto *text = new wxStaticText(panel, wxID_ANY, "x");
    text->SetFont(getStockFont(0));
    // Five pixels hold no character of the text, so the dots stand alone and the tooltip carries
    // the tip.
    setEllipsizedLabel(text, "anything at all", 5, "tip");
    EXPECT_EQ(wxString("..."), text->GetLabel());
    ASSERT_NE(nullptr, text->GetToolTip());
    EXPECT_EQ(wxString("tip"), text->GetToolTipText());

    setEllipsizedLabel(text, "fits", 400, "tip");
    EXPECT_EQ(wxString("fits"), text->GetLabel());
    // A text that fits also removes the tooltip left by the call before.
    EXPECT_EQ(nullptr, text->GetToolTip());

    const wxString first = "a first line that is far too wide for the space";
    const int width = text->GetTextExtent("a first line that").x;
    setEllipsizedLabel(text, first + "\nsecond", width, "full text");
    const wxString shown = text->GetLabel();
    EXPECT_TRUE(shown.EndsWith("...")) << shown;
    EXPECT_EQ(wxNOT_FOUND, shown.Find("second"));
    // Without its three dots, the label must be an unchanged beginning of the first line.
    EXPECT_TRUE(first.StartsWith(shown.Left(shown.length() - 3)));
    EXPECT_EQ(wxString("full text"), text->GetToolTipText());

    // A second line survives when the first fits.
    setEllipsizedLabel(text, "ok\nsecond line that is far too wide for the space", width,
                       wxString());
    EXPECT_TRUE(text->GetLabel().StartsWith("ok\nsecond"));
    EXPECT_TRUE(text->GetLabel().EndsWith("..."));
    // The text was cut, but an empty tip means no tooltip, and the earlier one is removed.
    EXPECT_EQ(nullptr, text->GetToolTip());

    setEllipsizedLabel(text, wxString(), 100, "tip");
    EXPECT_EQ(wxString(), text->GetLabel());
}

TEST_F(LinkTest, WrappingSizerSingleModeWrapsToItsWidth)
{
    auto *text = new pvxStaticText(0, panel, "alpha beta gamma delta epsilon zeta eta theta iota");
    // Laid out by hand, not given to a window: the test owns it.
    const auto wrapping = std::make_unique<wxWrappingSizer>(text);
    EXPECT_FALSE(wrapping->isWrapped());
    EXPECT_EQ(10, wrapping->CalcMin().x);  // no width demanded before the first layout
    wrapping->SetDimension(wxPoint(0, 0), wxSize(150, 300));
    guitest::settle();
    EXPECT_TRUE(wrapping->isWrapped());
    EXPECT_NE(wxNOT_FOUND, text->GetLabel().Find('\n'));
    for (const wxString &line : wxSplit(text->GetLabel(), '\n', '\0'))
        EXPECT_LE(text->GetTextExtent(line).x, 150) << line;
    const int narrowLines = static_cast<int>(wxSplit(text->GetLabel(), '\n', '\0').size());
    // The wider layout has to start from the full text again. The wrapping routine keeps breaks it
    // finds, so wrapping the already broken label would never give fewer lines.
    wrapping->SetDimension(wxPoint(0, 0), wxSize(450, 300));
    guitest::settle();
    EXPECT_LT(static_cast<int>(wxSplit(text->GetLabel(), '\n', '\0').size()), narrowLines);
    EXPECT_EQ(wxString("alpha beta gamma delta epsilon zeta eta theta iota"),
              wrapping->fullText());

    // A new text replaces both the kept full text and the shown label at once, without another
    // layout.
    wrapping->setText("new words");
    EXPECT_EQ(wxString("new words"), wrapping->fullText());
    EXPECT_EQ(wxString("new words"), text->GetLabel());
}

TEST_F(LinkTest, WrappingSizerFlowPutsLinksAfterTheLastLine)
{
    const wxFont font = getStockFont(0);
    auto *text = new pvxStaticText(0, panel, "Some words before the links");
    auto *first = new pvxHyperLink(panel, 601, "first");
    first->SetFont(font);
    auto *second = new pvxHyperLink(panel, 602, "second");
    second->SetFont(font);
    // Laid out by hand, not given to a window: the test owns it.
    const auto wrapping = std::make_unique<wxWrappingSizer>(text);
    wrapping->addFollowing(first);
    wrapping->addFollowing(second);
    EXPECT_TRUE(wrapping->isFlow());
    const int textWidth = text->GetTextExtent("Some words before the links").x;
    const int firstWidth = first->GetSize().x;
    const int secondWidth = second->GetSize().x;

    // Wide enough for the text and the first link, not for the second too.
    const int width = textWidth + 4 + firstWidth + 4 + secondWidth / 2;
    wrapping->SetDimension(wxPoint(5, 7), wxSize(width, 200));
    guitest::settle();
    EXPECT_EQ(wxString("Some words before the links"), wrapping->lastLine());
    EXPECT_EQ(wxPoint(5, 7), text->GetPosition());
    EXPECT_EQ(5 + textWidth + 4, first->GetPosition().x);
    EXPECT_EQ(7, first->GetPosition().y);  // same font: the same baseline
    // The second link starts the next line at the left edge.
    EXPECT_EQ(5, second->GetPosition().x);
    EXPECT_EQ(7 + text->GetSize().y, second->GetPosition().y);

    // Narrow: the text wraps and the first link follows the last line after the gap.
    wrapping->SetDimension(wxPoint(0, 0), wxSize(textWidth * 2 / 3, 200));
    guitest::settle();
    const wxString last = wrapping->lastLine();
    EXPECT_NE(wxNOT_FOUND, text->GetLabel().Find('\n'));
    EXPECT_TRUE(text->GetLabel().EndsWith(last));
    const int lastWidth = text->GetTextExtent(last).x;
    // Where the last line ends depends on the font, so the place beside it is checked only when
    // the first link has room there.
    if (lastWidth + 4 + firstWidth < textWidth * 2 / 3) {
        EXPECT_EQ(lastWidth + 4, first->GetPosition().x);
        // The link's top is the top of the last line: with two lines of 15, 30 - 15 = 15.
        EXPECT_EQ(text->GetSize().y - text->GetTextExtent(last).y, first->GetPosition().y);
        // A second link that no longer fits goes below; one that fits follows after 4 pixels.
        if (lastWidth + 8 + firstWidth + secondWidth < textWidth * 2 / 3)
            EXPECT_EQ(first->GetPosition().x + firstWidth + 4, second->GetPosition().x);
        else
            EXPECT_EQ(0, second->GetPosition().x);
    }
    const wxSize min = wrapping->CalcMin();
    EXPECT_LE(min.x, textWidth * 2 / 3);
    EXPECT_GE(min.y, text->GetSize().y);
}

TEST_F(LinkTest, WrappingSizerAlignsALinkWithABiggerFontOnTheBaseline)
{
    auto *text = new pvxStaticText(0, panel, "Text");
    auto *link = new pvxHyperLink(panel, 603, "Big");
    link->SetFont(getStockFont(5));
    // Laid out by hand, not given to a window: the test owns it.
    const auto wrapping = std::make_unique<wxWrappingSizer>(text);
    wrapping->addFollowing(link);
    wrapping->SetDimension(wxPoint(0, 50), wxSize(400, 100));
    guitest::settle();
    wxScreenDC dc;
    dc.SetFont(getStockFont(0));
    const int small = dc.GetFontMetrics().ascent;
    dc.SetFont(getStockFont(5));
    const int big = dc.GetFontMetrics().ascent;
    // Baselines meet when the link's top plus its ascent equals 50 plus the text's ascent. With
    // ascents of 12 and 20 the link goes to 50 + 12 - 20 = 42, above the sizer's own top.
    EXPECT_EQ(50 + small - big, link->GetPosition().y);
}

}  // namespace
