// The local password gate: when it asks, the sequence of answers (wrong, right, cancel, close),
// the remember option, modeless requests and the one-prompt-at-a-time rule.
#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/textctrl.h>

#include "app/gui/LocalPasswordGate.h"
#include "app/gui/Prompt.h"
#include "client_env_util.h"
#include "gui_test_util.h"

namespace {

// Checks the local password gate in its two forms: modal requests that return the outcome
// directly, and modeless ones that return Pending and report later through a callback. The fixture
// stores a user name, a password and an auto-login value in a test environment and builds the gate
// over a small frame. Modal prompts are answered from the prompt answerer, while modeless ones are
// fetched with currentDialog and driven by hand. After a modeless answer the event loop has to
// run, through waitUntil or settle, before the callback's results are looked at.
typedef SecurityOperationProtector P;

class GateTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        frame = guitest::makeFrame(wxSize(100, 100));
        env.setUserProtected(u"Username", u"alice@example.com");
        env.setUserProtected(u"Password", u"correct horse");
        // With this value the gate asks for the password. Tests that need the opposite store the
        // marker "quelba" instead.
        env.setUserProtected(u"EnableAutoLogin", u"don't");
        protector = new P(frame);
    }
    void TearDown() override
    {
        // The order matters: the answerer may hold this fixture, and the gate was built over the
        // frame, so both go before the frame does. wx deletes top-level windows later, from the
        // event loop, and settle gives it the chance to do so before the next test.
        setPromptAnswerer(PromptAnswerer());
        protector->Destroy();
        frame->Destroy();
        guitest::settle();
    }
    static void type(wxWindow *dialog, const wxString &text)
    {
        // SetValue sends a text event, unlike ChangeValue, so the dialog notices the new text and
        // updates its OK button.
        static_cast<wxTextCtrl *>(dialog->FindWindow(LocalAuthenticateDialog::ID_PASSWORD))
            ->SetValue(text);
    }
    static void click(wxWindow *dialog, int id)
    {
        wxWindow *button = dialog->FindWindow(id);
        ASSERT_NE(nullptr, button);
        wxCommandEvent event(wxEVT_BUTTON, id);
        event.SetEventObject(button);
        button->GetEventHandler()->ProcessEvent(event);
    }
    // Answers modal prompts from a script: each entry types a password and presses OK, or
    // (empty) presses Cancel; message boxes are counted and answered OK.
    void script(std::vector<wxString> answers, bool tickRemember = false)
    {
        // The lambda owns a copy of the answers and removes one per prompt, which is why it is
        // mutable. When the list runs out the answer is empty and the prompt is cancelled, so a
        // gate that keeps asking still comes to an end.
        setPromptAnswerer([this, answers, tickRemember](PromptRequest &request) mutable {
            if (request.kind == PromptRequest::MessageBox) {
                // Message boxes are not run, so none appears on screen; only the text is kept.
                // They do not use up an answer from the script.
                messages.push_back(request.text);
                return wxOK;
            }
            wxDialog *dialog = request.dialog;
            ++prompts;
            EXPECT_FALSE(dialog->FindWindow(200)->IsEnabled());  // OK waits for a password
            wxString answer = answers.empty() ? wxString() : answers.front();
            if (!answers.empty())
                answers.erase(answers.begin());
            // Everything is captured by value because this runs later, inside the modal loop that
            // request.run() starts.
            dialog->CallAfter([dialog, answer, tickRemember] {
                if (answer.empty()) {
                    click(dialog, LocalAuthenticateDialog::ID_CANCEL);
                    return;
                }
                type(dialog, answer);
                if (tickRemember) {
                    // FindWindow gives null when the prompt was opened without the remember
                    // option. The tick is then skipped, so the same script serves both kinds of
                    // prompt.
                    if (auto *box = static_cast<wxCheckBox *>(
                            dialog->FindWindow(LocalAuthenticateDialog::ID_REMEMBER)))
                        box->SetValue(true);
                }
                click(dialog, LocalAuthenticateDialog::ID_OK);
            });
            return request.run();
        });
    }

    guitest::ClientEnvironment env;
    wxFrame *frame = nullptr;
    P *protector = nullptr;
    // Counts password prompts only; message boxes go to messages, so tries and complaints can be
    // checked apart.
    int prompts = 0;
    std::vector<wxString> messages;
};

TEST_F(GateTest, AutoLoginMarkerOrNetworkCredentialsGrantAtOnce)
{
    std::vector<P::PermissionCheckResult> results;
    auto record = [&](P::PermissionCheckResult r) { results.push_back(r); };
    // The marker alone switches protection off, and both kinds of request are granted without a
    // prompt.
    env.setUserProtected(u"EnableAutoLogin", u"quelba");
    EXPECT_FALSE(protector->isProtectionRequired());
    EXPECT_EQ(P::Granted, protector->checkPermission(record));
    EXPECT_EQ(P::Granted, protector->checkPermissionWithAutoLogin(record));
    env.setUserProtected(u"EnableAutoLogin", u"don't");
    // The marker is gone again, so protection counts as required, yet the request is still granted
    // because of the Subdomain setting. The two reasons for granting are separate, and
    // isProtectionRequired reflects only the first.
    env.setUserString(u"Subdomain", u"corp");
    EXPECT_TRUE(protector->isProtectionRequired());
    EXPECT_EQ(P::Granted, protector->checkPermission(record));
    // There is no waiting here: an immediate grant has already called the callback by the time the
    // request returns, once for each of the three requests.
    EXPECT_EQ((std::vector<P::PermissionCheckResult>{P::Granted, P::Granted, P::Granted}),
              results);
    EXPECT_EQ(nullptr, protector->currentDialog());
}

TEST_F(GateTest, ModalSequenceWrongThenRight)
{
    // The second answer differs from the stored password only in its capital letter, so the
    // comparison must be case-sensitive. Three prompts and two messages follow: each wrong try
    // brings one message and the right one none.
    script({"wrong", "Correct horse", "correct horse"});
    EXPECT_EQ(P::Granted, protector->showAuthenticateDialog(false));
    EXPECT_EQ(3, prompts);
    ASSERT_EQ(2u, messages.size());
    EXPECT_TRUE(messages[0].StartsWith("Invalid credentials."));
    EXPECT_EQ(nullptr, protector->currentDialog());
}

// Return typed in the password field presses OK, the prompt's default button (real keys).
TEST_F(GateTest, ReturnInThePasswordFieldPressesOk)
{
    setPromptAnswerer([this](PromptRequest &request) {
        if (request.kind == PromptRequest::MessageBox) {
            messages.push_back(request.text);
            return wxOK;
        }
        wxDialog *dialog = request.dialog;
        ++prompts;
        dialog->CallAfter([dialog] {
            // Nothing here clicks OK. The grant can come only from the Return key reaching the
            // dialog's default button, and a single prompt without messages shows that the typed
            // text arrived complete.
            guitest::typeThenReturn(dialog->FindWindow(LocalAuthenticateDialog::ID_PASSWORD),
                                    "correct horse");
        });
        return request.run();
    });
    EXPECT_EQ(P::Granted, protector->showAuthenticateDialog(false));
    EXPECT_EQ(1, prompts);
    EXPECT_TRUE(messages.empty());
}

TEST_F(GateTest, ModalCancelDeniesAndAnEmptyStoredPasswordMatchesNothing)
{
    script({""});
    EXPECT_EQ(P::Denied, protector->showAuthenticateDialog(false));
    env.setUserProtected(u"Password", u"");
    // The cancelled prompt above was counted too, so the count starts again. messages needs no
    // reset, because cancelling produced none.
    prompts = 0;
    // With an empty stored password "anything" is refused with a message, the gate asks again, and
    // the empty answer cancels. That makes two prompts and one message.
    script({"anything", ""});
    EXPECT_EQ(P::Denied, protector->showAuthenticateDialog(false));
    EXPECT_EQ(2, prompts);
    EXPECT_EQ(1u, messages.size());
}

TEST_F(GateTest, RememberingStoresTheMarkerSoTheNextRequestIsGranted)
{
    script({"correct horse"}, true);
    // Only this variant of the request offers the remember box, and ticking it writes the marker
    // that makes the next request pass unasked.
    EXPECT_EQ(P::Granted, protector->showAuthenticateDialogWithAutoLogin(false));
    EXPECT_EQ(u"quelba", env.userProtected(u"EnableAutoLogin"));
    EXPECT_FALSE(protector->isProtectionRequired());
    // Without the remember option the box is not there and nothing is stored.
    env.setUserProtected(u"EnableAutoLogin", u"don't");
    // A new script is needed because the first has used up its only answer. The tick is asked for
    // again but finds no box.
    script({"correct horse"}, true);
    EXPECT_EQ(P::Granted, protector->showAuthenticateDialog(false));
    EXPECT_EQ(u"don't", env.userProtected(u"EnableAutoLogin"));
}

TEST_F(GateTest, ModelessRequestCallsBackOnceAndASecondRequestIsRaisedInstead)
{
    std::vector<P::PermissionCheckResult> first, second;
    setPromptAnswerer([&](PromptRequest &request) {
        messages.push_back(request.text);
        return wxOK;
    });
    // Pending means that the outcome will come through the callback; the call does not wait for
    // the user.
    EXPECT_EQ(P::Pending,
              protector->checkPermission([&](P::PermissionCheckResult r) { first.push_back(r); }));
    // This pointer is used to the end of the test, since the gate shows the same dialog again
    // after a wrong password and only hides it after the right one.
    LocalAuthenticateDialog *dialog = protector->currentDialog();
    ASSERT_NE(nullptr, dialog);
    EXPECT_TRUE(dialog->IsShown());
    EXPECT_FALSE(dialog->hasRememberOption());
    EXPECT_EQ(P::AlreadyShowing,
              protector->showAuthenticateDialog(true));
    // A wrong password: message, the prompt comes back, no callback yet.
    type(dialog, "nope");
    click(dialog, LocalAuthenticateDialog::ID_OK);
    ASSERT_TRUE(guitest::waitUntil([&] { return messages.size() == 1; }));
    EXPECT_TRUE(first.empty());
    EXPECT_TRUE(guitest::waitUntil([&] { return dialog->IsShown(); }));
    // The right one: exactly one callback with 300.
    type(dialog, "correct horse");
    click(dialog, LocalAuthenticateDialog::ID_OK);
    ASSERT_TRUE(guitest::waitUntil([&] { return !first.empty(); }));
    // Waiting stops at the first callback. Running the remaining events gives a second one time to
    // arrive, so the comparison below would catch a duplicate.
    guitest::settle();
    EXPECT_EQ(std::vector<P::PermissionCheckResult>{P::Granted}, first);
    EXPECT_TRUE(second.empty());
    EXPECT_EQ(nullptr, protector->currentDialog());
    // The typed text is gone from the dialog.
    EXPECT_TRUE(static_cast<wxTextCtrl *>(dialog->FindWindow(LocalAuthenticateDialog::ID_PASSWORD))
                    ->IsEmpty());
    EXPECT_EQ(u"", dialog->takePassword());
}

TEST_F(GateTest, ClosingAModelessPromptDeniesOnce)
{
    std::vector<P::PermissionCheckResult> results;
    EXPECT_EQ(P::Pending, protector->checkPermissionWithAutoLogin(
                              [&](P::PermissionCheckResult r) { results.push_back(r); }));
    LocalAuthenticateDialog *dialog = protector->currentDialog();
    ASSERT_NE(nullptr, dialog);
    EXPECT_TRUE(dialog->hasRememberOption());
    // The dialog is fully on screen and its pending events are handled before it is closed, so the
    // close meets a prompt in its normal state.
    guitest::waitUntil([&] { return dialog->IsShownOnScreen(); });
    guitest::settle();
    // Close() sends the close event that the window's close box would, with no button involved,
    // and it must count as a denial.
    dialog->Close();
    ASSERT_TRUE(guitest::waitUntil([&] { return !results.empty(); }));
    guitest::settle();
    EXPECT_EQ(std::vector<P::PermissionCheckResult>{P::Denied}, results);
    EXPECT_FALSE(dialog->IsShown());
    // Cancel on the next request: again exactly one denial.
    results.clear();
    protector->checkPermission([&](P::PermissionCheckResult r) { results.push_back(r); });
    // The dialog is fetched anew because this is a separate request. That there is one to fetch
    // also shows that the denial left the gate ready to ask again.
    click(protector->currentDialog(), LocalAuthenticateDialog::ID_CANCEL);
    ASSERT_TRUE(guitest::waitUntil([&] { return !results.empty(); }));
    guitest::settle();
    EXPECT_EQ(std::vector<P::PermissionCheckResult>{P::Denied}, results);
}

TEST_F(GateTest, DialogShowsTheUserAndTheRightTexts)
{
    // The callback is default-constructed, as nobody waits for the outcome here. Cancel at the end
    // still takes the gate through its normal finish with it.
    protector->checkPermissionWithAutoLogin(P::PermissionCallback());
    LocalAuthenticateDialog *dialog = protector->currentDialog();
    ASSERT_NE(nullptr, dialog);
    EXPECT_EQ(wxString("Kivo Test - Password Required"), dialog->GetTitle());
    EXPECT_TRUE(dialog->HasFlag(wxSTAY_ON_TOP));
    EXPECT_EQ(wxColour(241, 241, 241), dialog->GetBackgroundColour());
    EXPECT_GE(dialog->GetSize().x, 290);
    EXPECT_NE(nullptr, dialog->FindWindow(LocalAuthenticateDialog::ID_FORGOT));
    EXPECT_NE(nullptr, dialog->FindWindow(LocalAuthenticateDialog::ID_REMEMBER));
    wxWindow *okButton = dialog->FindWindow(LocalAuthenticateDialog::ID_OK);
    EXPECT_FALSE(okButton->IsEnabled());
    // The OK button follows every change of the text: one character enables it and clearing the
    // field disables it again.
    type(dialog, "x");
    EXPECT_TRUE(okButton->IsEnabled());
    type(dialog, "");
    EXPECT_FALSE(okButton->IsEnabled());
    click(dialog, LocalAuthenticateDialog::ID_CANCEL);
}

}  // namespace
