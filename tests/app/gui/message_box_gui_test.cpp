// The client's message box: which buttons each style and label set shows, where they sit, the
// code each way of answering returns, the proxy button, and the wrap width of the message.
#include <gtest/gtest.h>
#include <wx/button.h>

#include "app/gui/MessageBoxDialog.h"
#include "app/gui/Prompt.h"
#include "app/gui/PvxControls.h"
#include "client_env_util.h"
#include "gui_test_util.h"

namespace {

// Runs the client's message box modally and checks its buttons, layout and return codes. A test
// builds a box, fills in its label ids and passes a function to run, which queues that function on
// the dialog and then shows it. The function therefore works on a live box and has to answer it,
// because ShowModal returns only when the modal loop ends. The prompt answerer is shared state
// outside the fixture, so each test leaves it empty again. The last test replaces the dialog
// altogether and answers from the answerer itself.
class MessageBoxTest : public ::testing::Test
{
protected:
    void SetUp() override { guitest::ensureApp(); }
    // The installed answerers capture locals of run or of the test by reference. An empty one
    // takes their place so that no later prompt calls into a finished stack frame.
    void TearDown() override { setPromptAnswerer(PromptAnswerer()); }

    // Runs the box for real; once it is up, inspect is called and act answers it.
    int run(pvxMessageBoxDialog &box, std::function<void(pvxMessageBoxDialog &)> act)
    {
        setPromptAnswerer([&](PromptRequest &request) {
            EXPECT_EQ(PromptRequest::Dialog, request.kind);
            // CallAfter only queues the call, and the modal loop started by request.run() picks it
            // up, so act finds the box already running. act is copied because the call comes
            // later; box can be a reference because ShowModal keeps its owner waiting.
            request.dialog->CallAfter([&box, act] { act(box); });
            return request.run();
        });
        return box.ShowModal();
    }
    static void click(wxWindow *dialog, int id)
    {
        wxWindow *button = dialog->FindWindow(id);
        // ASSERT_NE leaves only this helper, which is why click returns void; the calling function
        // carries on after a failure.
        ASSERT_NE(nullptr, button) << id;
        // A command event travels up from the button to its parents, so handlers bound on the
        // dialog see it too. ProcessEvent is synchronous: they have finished when click returns.
        wxCommandEvent event(wxEVT_BUTTON, id);
        event.SetEventObject(button);
        button->GetEventHandler()->ProcessEvent(event);
    }
    static wxString label(wxWindow *dialog, int id)
    {
        wxWindow *button = dialog->FindWindow(id);
        // Blanks around the label are padding and are dropped. A missing button becomes "(none)",
        // so the case table can expect absence with an ordinary string comparison.
        return button ? button->GetLabel().Strip(wxString::both) : wxString("(none)");
    }

    guitest::ClientEnvironment env;
};

TEST_F(MessageBoxTest, ButtonSetsAndTheirCodes)
{
    // A label id of -1 means that no label is given. The id in press doubles as the expected
    // return value of the box.
    struct Case
    {
        const char *name;
        long style;
        int yes, no, cancel;
        const char *yesText, *noText, *cancelText;
        int press;  // button id pressed
    };
    // A button needs both its style bit and a label. With wxYES | wxCANCEL and a yes label of -1,
    // only button 16 appears; with wxCANCEL alone, the labels 1325 and 290 bring up nothing and
    // again only 16 is there.
    const Case cases[] = {
        {"find rebuild cancel", wxYES | wxNO | wxCANCEL, 289, 290, 239, "Find...", "Rebuild",
         "Cancel", 8},
        {"same, find", wxYES | wxNO | wxCANCEL, 289, 290, 239, "Find...", "Rebuild", "Cancel", 2},
        {"same, cancel", wxYES | wxNO | wxCANCEL, 289, 290, 239, "Find...", "Rebuild", "Cancel",
         16},
        {"yes and cancel only", wxYES | wxCANCEL, 1325, -1, 239, "OK", "(none)", "Cancel", 2},
        {"yes bit without a label", wxYES | wxCANCEL, -1, -1, 239, "(none)", "(none)", "Cancel",
         16},
        {"label without its bit", wxCANCEL, 1325, 290, 239, "(none)", "(none)", "Cancel", 16},
    };
    for (const Case &c : cases) {
        pvxMessageBoxDialog box(nullptr, "Message text", "Caption", c.style);
        box.yesLabelId = c.yes;
        box.noLabelId = c.no;
        box.cancelLabelId = c.cancel;
        const int result = run(box, [&](pvxMessageBoxDialog &shown) {
            EXPECT_EQ(wxString(c.yesText), label(&shown, 2)) << c.name;
            EXPECT_EQ(wxString(c.noText), label(&shown, 8)) << c.name;
            EXPECT_EQ(wxString(c.cancelText), label(&shown, 16)) << c.name;
            EXPECT_EQ(nullptr, shown.FindWindow(200)) << c.name;
            click(&shown, c.press);
        });
        // The box returns the button's own id, 2, 8 or 16, and not a wxID_ constant.
        EXPECT_EQ(c.press, result) << c.name;
    }
}

TEST_F(MessageBoxTest, ButtonsSitRightInOrderWithTenPixelsBetween)
{
    pvxMessageBoxDialog box(nullptr, "Text", "Caption", wxYES | wxNO | wxCANCEL);
    box.yesLabelId = 289;
    box.noLabelId = 290;
    box.cancelLabelId = 239;
    run(box, [&](pvxMessageBoxDialog &shown) {
        wxWindow *yes = shown.FindWindow(2), *no = shown.FindWindow(8),
                 *cancel = shown.FindWindow(16);
        // GetRight() is the last pixel inside the rectangle, so 1 is added to reach the first
        // pixel after it. A button at x 100 that is 80 wide has its right at 179, and the next one
        // must start at 190.
        EXPECT_EQ(yes->GetRect().GetRight() + 1 + 10, no->GetPosition().x);
        EXPECT_EQ(no->GetRect().GetRight() + 1 + 10, cancel->GetPosition().x);
        // A 10 x 10 spacer after Cancel, at the right edge of the bar.
        EXPECT_EQ(cancel->GetParent()->GetClientSize().x - 10, cancel->GetRect().GetRight() + 1);
        EXPECT_GE(shown.GetSize().x, 500);
        EXPECT_GE(cancel->GetParent()->GetSize().y, 50);
        EXPECT_EQ(wxColour(241, 241, 241), cancel->GetParent()->GetBackgroundColour());
        click(&shown, 16);
    });
}

TEST_F(MessageBoxTest, EscapeAndTheCloseBoxGiveCancel)
{
    for (const char *how : {"escape", "close box"}) {
        // The box has no No button, and neither way of leaving it touches a button, yet both must
        // give Cancel's 16.
        pvxMessageBoxDialog box(nullptr, "Text", "Caption", wxYES | wxCANCEL);
        box.yesLabelId = 1325;
        box.cancelLabelId = 239;
        const int result = run(box, [&](pvxMessageBoxDialog &shown) {
            if (std::string(how) == "escape") {
                // wxEVT_CHAR_HOOK reaches the dialog ahead of ordinary key handling. The key code
                // is set by hand because no key is really pressed.
                wxKeyEvent key(wxEVT_CHAR_HOOK);
                key.m_keyCode = WXK_ESCAPE;
                key.SetEventObject(&shown);
                shown.GetEventHandler()->ProcessEvent(key);
            } else {
                shown.Close();
            }
        });
        EXPECT_EQ(16, result) << how;
    }
}

TEST_F(MessageBoxTest, ProxyButtonOpensTheSettingsAndLeavesTheBoxOpen)
{
    int opened = 0;
    wxWindow *openedOver = nullptr;
    // The opener is static and outlives the box. The setter hands back the one before, which is
    // put back at the end because this lambda refers to locals of the test.
    auto previous = pvxMessageBoxDialog::setProxySettingsOpener([&](wxWindow *parent) {
        ++opened;
        openedOver = parent;
    });
    pvxMessageBoxDialog box(nullptr, "Cannot connect", "Caption", 0x100010A);
    box.yesLabelId = 1125;
    box.cancelLabelId = 239;
    const int result = run(box, [&](pvxMessageBoxDialog &shown) {
        EXPECT_EQ(wxString("Proxy Settings..."), label(&shown, 200));
        EXPECT_EQ(wxString("Retry"), label(&shown, 2));
        EXPECT_EQ(wxString("(none)"), label(&shown, 8));  // No bit set but no label
        auto *yes = static_cast<wxButton *>(shown.FindWindow(2));
        EXPECT_EQ(yes, shown.GetDefaultItem());
        // The proxy button is the leftmost, 10 pixels in.
        EXPECT_EQ(10, shown.FindWindow(200)->GetPosition().x);
        // Two clicks show that the first neither closed the box nor disabled the button. Only the
        // later click on 2 ends the modal loop, so opened is 2 and the result is 2 as well.
        click(&shown, 200);
        click(&shown, 200);
        EXPECT_TRUE(shown.IsModal());
        click(&shown, 2);
    });
    EXPECT_EQ(2, result);
    EXPECT_EQ(2, opened);
    EXPECT_EQ(&box, openedOver);
    pvxMessageBoxDialog::setProxySettingsOpener(previous);
}

// Return presses the default button ("Retry", with the focus) of the box that has one: real
// keys through the display server.
TEST_F(MessageBoxTest, ReturnPressesTheDefaultButton)
{
    pvxMessageBoxDialog box(nullptr, "Cannot connect", "Caption", 0x100010A);
    box.yesLabelId = 1125;
    box.cancelLabelId = 239;
    const int result = run(box, [&](pvxMessageBoxDialog &shown) {
        // The empty string types nothing, so the Return key alone has to produce the result. click
        // would not do here, since it sends the button event directly and skips the keyboard path.
        guitest::typeThenReturn(shown.FindWindow(2), wxString());
    });
    EXPECT_EQ(2, result);
}

TEST_F(MessageBoxTest, MessageWrapsAt450OrBesideTheIcon)
{
    const wxString longText(
        "This message is long enough that it certainly needs more than one line in the box, "
        "whatever font the system gives us for it, and then it goes on a little more.");
    // Without an icon the text may be 450 pixels wide; with one the limit is 445 - 52 = 393.
    for (bool icon : {false, true}) {
        pvxMessageBoxDialog box(nullptr, longText, "Caption",
                                wxYES | (icon ? wxICON_EXCLAMATION : 0));
        box.yesLabelId = 1325;
        run(box, [&](pvxMessageBoxDialog &shown) {
            auto *text = static_cast<pvxStaticText *>(shown.FindWindow("message"));
            ASSERT_NE(nullptr, text);
            // Image 2029 is 52 pixels wide.
            EXPECT_EQ(icon ? 445 - 52 : 450, text->wrapWidth()) << icon;
            // Lines break between words, so the text may end up narrower than the limit but not
            // wider. A height above two character heights shows that it really was broken into
            // lines.
            EXPECT_LE(text->GetSize().x, text->wrapWidth());
            EXPECT_GT(text->GetSize().y, 2 * text->GetCharHeight());
            click(&shown, 2);
        });
    }
}

TEST_F(MessageBoxTest, StandardBoxesAndFolderChoosersGoThroughTheSeam)
{
    std::vector<PromptRequest::Kind> seen;
    // This answerer does not call request.run(), so no window opens and its return value stands in
    // for the user's answer.
    setPromptAnswerer([&](PromptRequest &request) {
        seen.push_back(request.kind);
        if (request.kind == PromptRequest::ChooseFolder) {
            EXPECT_EQ(wxString("/start"), request.path);
            // path works in both directions: it arrives as the start folder and, after wxOK, goes
            // back as the folder chosen.
            request.path = "/chosen";
            return wxOK;
        }
        EXPECT_EQ(wxString("Question?"), request.text);
        EXPECT_EQ(wxYES_NO | wxICON_EXCLAMATION, request.style);
        return wxNO;
    });
    EXPECT_EQ(wxNO, showMessageBox("Question?", "Caption", wxYES_NO | wxICON_EXCLAMATION));
    EXPECT_EQ(wxString("/chosen"), chooseFolder("Pick", "/start"));
    ASSERT_EQ(2u, seen.size());
}

}  // namespace
