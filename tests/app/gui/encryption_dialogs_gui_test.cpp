// The encryption dialogs driven by events: which sources the choice dialog offers and selects,
// its enabling rules, what each accepted choice stores, key files good and bad, the selection
// for a choice made before, and the key-required dialog's signature check.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>

#include <wx/textctrl.h>

#include "app/core/key_choice.h"
#include "app/gui/EncryptionDialogs.h"
#include "app/gui/HyperLink.h"
#include "app/gui/PvxControls.h"
#include "app/gui/UiResources.h"
#include "client_env_util.h"
#include "gui_test_util.h"
#include "kelvane/key_manager.h"
#include "signin_util.h"
#include "sync/services/encryption_policy.h"

namespace {

using namespace KeyChoices;
using signintest::click;
using signintest::choose;
using signintest::PromptScript;

// Stands in for the owner behind the dialogs. A test sets the fields before building a dialog, the
// dialog reads them through the interface and writes its result into choice, and the test inspects
// that afterwards.
class FakeOwner : public IKeyChoiceOwner
{
public:
    KeyChoice choice;
    // A bit mask: several sources can be allowed at once.
    std::uint32_t allowed = Sync::KEY_SOURCE_DEFAULT;
    // As long as the keys the tests put into key files, 56 characters.
    std::string adminKey = std::string(56, 'A');
    // Filled only by the key-required tests, with the keyHash of the key that is to be accepted.
    std::string hash;
    // False plays an owner that refuses the save step, which must keep the dialog open.
    bool exportAnswer = true;
    int exports = 0;

    // Returns a reference, so what a dialog stores is at once visible in choice.
    KeyChoice &keyChoice() override { return choice; }
    std::uint32_t allowedKeySources() override { return allowed; }
    std::string administratorKey() override { return adminKey; }
    std::string accountKeyHash() override { return hash; }
    // Counts its calls, so a test can tell a choice refused before the save step from one that
    // reached it.
    bool exportPersonalKey() override
    {
        ++exports;
        return exportAnswer;
    }
};

// Common ground for the dialog tests. The environment is a member, so it is complete, with the
// resource library loaded, before SetUp prepares the toolkit and the key folder.
class EncryptionDialogsTest : public ::testing::Test
{
protected:
    void SetUp() override
    {
        guitest::ensureApp();
        dir = env.base() + "/keys";
        ::mkdir(dir.c_str(), 0700);
    }
    // Runs before the members are destroyed, so the library and the folders still exist while the
    // windows settle.
    void TearDown() override { guitest::settle(); }

    // Writes the content byte for byte and returns the full path. The stream is closed within the
    // statement, so a dialog can read the file at once; the same name again replaces the earlier
    // content.
    std::string writeFile(const std::string &name, const std::string &content)
    {
        std::string path = dir + "/" + name;
        std::ofstream(path, std::ios::binary) << content;
        return path;
    }

    guitest::ClientEnvironment env;
    std::string dir;
    FakeOwner owner;
};

// A source that is not offered has no radio button and gives a null pointer, so each comparison
// adds 0 or 1.
int radioCount(EncryptionPanel *panel)
{
    return (panel->administratorRadio() != nullptr) + (panel->defaultRadio() != nullptr) +
           (panel->personalRadio() != nullptr);
}

// Bit 1 offers the default key, 2 and 4 both lead to the one personal radio, and 8 offers the
// administrator's key. All four bits therefore give three radios and not four. The first one
// offered is selected, in the order administrator, default, personal: 8 | 4 selects the
// administrator, 4 | 1 the default.
TEST_F(EncryptionDialogsTest, SourcesOfferedAndFirstSelected)
{
    struct Case
    {
        std::uint32_t allowed;
        int radios;
        const char *selected;
    } cases[] = {
        {1, 1, "default"},
        {1 | 2 | 4 | 8, 3, "administrator"},
        {2, 1, "personal"},
        {4 | 1, 2, "default"},
        {8 | 4, 2, "administrator"},
    };
    for (const Case &c : cases) {
        owner.allowed = c.allowed;
        EncryptionDlg dialog(nullptr, &owner);
        EncryptionPanel *panel = dialog.panel();
        EXPECT_EQ(c.radios, radioCount(panel)) << c.allowed;
        EXPECT_EQ(c.allowed, panel->builtFor());
        wxRadioButton *selected = std::string(c.selected) == "default" ? panel->defaultRadio()
                                  : std::string(c.selected) == "administrator"
                                      ? panel->administratorRadio()
                                      : panel->personalRadio();
        // Stops here if the expected radio is missing, since the next line uses the pointer.
        ASSERT_NE(nullptr, selected) << c.allowed;
        EXPECT_TRUE(selected->GetValue()) << c.allowed;
        const bool personalFirst = selected == panel->personalRadio();
        // OK waits for a key only when the personal radio is selected.
        EXPECT_EQ(!personalFirst, panel->FindWindow(EncryptionPanel::ID_OK)->IsEnabled());
        // The key fields need not exist when no personal source is allowed, so their state is
        // checked only if they do.
        if (panel->keyField()) {
            EXPECT_EQ(personalFirst, panel->keyField()->IsEnabled());
            EXPECT_FALSE(panel->pathField()->IsEnabled());
        }
        EXPECT_EQ(uiText(1222), dialog.GetTitle());
    }
}

TEST_F(EncryptionDialogsTest, EnablingFollowsTheRadiosAndTheFields)
{
    // The default key and both personal bits without the administrator, so the default radio
    // starts out selected and OK needs no input.
    owner.allowed = 1 | 6;
    EncryptionDlg dialog(nullptr, &owner);
    EncryptionPanel *panel = dialog.panel();
    wxWindow *ok = panel->FindWindow(EncryptionPanel::ID_OK);
    wxWindow *browse = panel->FindWindow(EncryptionPanel::ID_BROWSE);
    EXPECT_TRUE(ok->IsEnabled());
    EXPECT_FALSE(panel->keyField()->IsEnabled());
    EXPECT_FALSE(panel->FindWindow(EncryptionPanel::ID_ENTER_KEY)->IsEnabled());

    // Choosing the personal radio lands on the typed key first: its field opens, while browsing
    // stays off until the import radio is chosen.
    choose(panel->personalRadio());
    EXPECT_TRUE(panel->keyField()->IsEnabled());
    EXPECT_FALSE(browse->IsEnabled());
    EXPECT_FALSE(ok->IsEnabled());
    panel->keyField()->SetValue("x");
    EXPECT_TRUE(ok->IsEnabled());

    // FindWindow returns a plain window, hence the cast. The "x" typed before is still in the key
    // field, yet OK goes off again, because only the field of the selected way counts.
    choose(static_cast<wxRadioButton *>(panel->FindWindow(EncryptionPanel::ID_IMPORT_KEY)));
    EXPECT_FALSE(panel->keyField()->IsEnabled());
    EXPECT_TRUE(panel->pathField()->IsEnabled());
    EXPECT_TRUE(browse->IsEnabled());
    EXPECT_FALSE(ok->IsEnabled());
    // A path that need not exist is enough to enable OK; the file is looked at only when the
    // choice is accepted.
    panel->pathField()->SetValue("/some/file");
    EXPECT_TRUE(ok->IsEnabled());

    choose(panel->defaultRadio());
    EXPECT_FALSE(panel->pathField()->IsEnabled());
    EXPECT_FALSE(browse->IsEnabled());
    EXPECT_TRUE(ok->IsEnabled());
}

TEST_F(EncryptionDialogsTest, AcceptedChoicesAreStored)
{
    // Eight characters of header and then the 56 of the key. Only the key part is expected in the
    // stored choice.
    const std::string keyFile = writeFile("key.dat", "KIVOKEY3" + std::string(56, 'F'));
    owner.allowed = 1 | 6 | 8;
    {
        // Nothing is chosen in this block: with all sources allowed the administrator's key is
        // preselected, and a bare OK takes it. Each later block opens a new dialog on the same
        // owner and must overwrite what the one before has stored.
        EncryptionDlg dialog(nullptr, &owner);
        click(dialog.panel(), EncryptionPanel::ID_OK);
        EXPECT_EQ(EncryptionPanel::ID_OK, dialog.GetReturnCode());
        EXPECT_EQ(kKindPersonal, owner.choice.kind);
        EXPECT_EQ(Sync::KEY_SOURCE_URL, owner.choice.source);
        EXPECT_EQ(owner.adminKey, owner.choice.key);
        EXPECT_EQ(1, owner.exports);
    }
    {
        EncryptionDlg dialog(nullptr, &owner);
        choose(dialog.panel()->defaultRadio());
        click(dialog.panel(), EncryptionPanel::ID_OK);
        EXPECT_EQ(kKindDefault, owner.choice.kind);
        EXPECT_EQ(Sync::KEY_SOURCE_DEFAULT, owner.choice.source);
        // The administrator's key from the block above must be gone, not merely unused.
        EXPECT_EQ("", owner.choice.key);
    }
    {
        EncryptionDlg dialog(nullptr, &owner);
        choose(dialog.panel()->personalRadio());
        dialog.panel()->keyField()->SetValue("my\nsecret\n");
        click(dialog.panel(), EncryptionPanel::ID_OK);
        EXPECT_EQ(kKindPersonal, owner.choice.kind);
        EXPECT_EQ(Sync::KEY_SOURCE_CUSTOMFROMTEXTBOX, owner.choice.source);
        // Line feeds are dropped before the digest is made, so "my\nsecret\n" gives the same key
        // as "mysecret". The label keeps the text exactly as typed.
        EXPECT_EQ(Kelvane::KeyManager::digestUserKey("mysecret"), owner.choice.key);
        EXPECT_EQ(u"my\nsecret\n", owner.choice.label);
    }
    {
        EncryptionDlg dialog(nullptr, &owner);
        // The personal radio comes first because the two ways of giving a key below it are
        // disabled while another source is selected.
        choose(dialog.panel()->personalRadio());
        choose(static_cast<wxRadioButton *>(dialog.panel()->FindWindow(EncryptionPanel::ID_IMPORT_KEY)));
        dialog.panel()->pathField()->SetValue(wxString::FromUTF8(keyFile));
        click(dialog.panel(), EncryptionPanel::ID_OK);
        EXPECT_EQ(Sync::KEY_SOURCE_CUSTOMFROMFILE, owner.choice.source);
        EXPECT_EQ(std::string(56, 'F'), owner.choice.key);
        EXPECT_EQ(wxString::FromUTF8(keyFile), fromU16(owner.choice.label));
    }
    // The wizard's save step says no: the choice is stored, the dialog stays open.
    owner.exportAnswer = false;
    EncryptionDlg dialog(nullptr, &owner);
    // A known starting value, so that a 0 after the click shows that the dialog was not ended.
    dialog.SetReturnCode(0);
    choose(dialog.panel()->defaultRadio());
    click(dialog.panel(), EncryptionPanel::ID_OK);
    EXPECT_EQ(0, dialog.GetReturnCode());
    // The kind was personal after the last block, so this shows that the choice is stored before
    // the owner is asked.
    EXPECT_EQ(kKindDefault, owner.choice.kind);
}

TEST_F(EncryptionDialogsTest, RefusedKeysKeepTheDialogOpen)
{
    const std::string empty = writeFile("empty.dat", "");
    // Only personal sources, so the typed key is selected from the start and its field can be
    // filled at once.
    owner.allowed = 6;
    // An earlier choice of another kind, so that a refused key written by mistake would show.
    owner.choice.store(kKindDefault, Sync::KEY_SOURCE_DEFAULT, std::string());
    const KeyChoice before = owner.choice;
    EncryptionDlg dialog(nullptr, &owner);
    dialog.SetReturnCode(0);
    EncryptionPanel *panel = dialog.panel();
    // A text made only of line feeds gives no key: refused without a message.
    panel->keyField()->SetValue("\n\n");
    // The field is not empty, so OK is enabled, but nothing is left once the line feeds are
    // dropped.
    click(panel, EncryptionPanel::ID_OK);
    EXPECT_EQ(0, dialog.GetReturnCode());
    // A 0-byte key file: the message, the path field focused, nothing stored.
    choose(static_cast<wxRadioButton *>(panel->FindWindow(EncryptionPanel::ID_IMPORT_KEY)));
    panel->pathField()->SetValue(wxString::FromUTF8(empty));
    {
        // Answers the message box in place of a user and records what it asked; without an answer
        // a modal box would wait.
        PromptScript script;
        script.reply(wxOK);
        click(panel, EncryptionPanel::ID_OK);
        ASSERT_EQ(1u, script.asked().size());
        EXPECT_EQ(uiText(1219), script.asked()[0].text);
        EXPECT_EQ(uiText(1218), script.asked()[0].caption);
        EXPECT_TRUE(script.asked()[0].style & wxICON_ERROR);
    }
    EXPECT_EQ(0, dialog.GetReturnCode());
    // The refusal comes before the save step, so the owner must not have been asked at all.
    EXPECT_EQ(0, owner.exports);
    EXPECT_EQ(before.kind, owner.choice.kind);
    EXPECT_EQ(before.source, owner.choice.source);
}

TEST_F(EncryptionDialogsTest, BrowsePutsTheChosenPath)
{
    owner.allowed = 6;
    EncryptionDlg dialog(nullptr, &owner);
    choose(static_cast<wxRadioButton *>(dialog.panel()->FindWindow(EncryptionPanel::ID_IMPORT_KEY)));
    PromptScript script;
    // Two answers for two clicks, used in order: a path first, then an empty string, which stands
    // for a cancelled file dialog.
    script.choose("/media/usb/mykey.dat").choose(wxString());
    click(dialog.panel(), EncryptionPanel::ID_BROWSE);
    EXPECT_EQ("/media/usb/mykey.dat", dialog.panel()->pathField()->GetValue());
    // The insertion point is at the start, so a long path shows its beginning.
    EXPECT_EQ(0, dialog.panel()->pathField()->GetInsertionPoint());
    EXPECT_EQ(uiText(1220), script.asked()[0].text);
    // Cancelled: the field keeps its text.
    click(dialog.panel(), EncryptionPanel::ID_BROWSE);
    EXPECT_EQ("/media/usb/mykey.dat", dialog.panel()->pathField()->GetValue());
}

// The radio is found from kind and source together: a personal kind with the URL source selects
// the administrator's radio, and the two custom sources select the personal one with either the
// typed or the file field filled from the label.
TEST_F(EncryptionDialogsTest, ShownWithTheEarlierChoiceSelected)
{
    owner.allowed = 1 | 6 | 8;
    struct Case
    {
        std::int32_t kind, source;
        const char16_t *label;
        int radio;  // 0 admin, 1 default, 2 personal typed, 3 personal file
    } cases[] = {
        {kKindDefault, Sync::KEY_SOURCE_DEFAULT, u"", 1},
        {kKindPersonal, Sync::KEY_SOURCE_CUSTOMFROMTEXTBOX, u"typed words", 2},
        {kKindPersonal, Sync::KEY_SOURCE_CUSTOMFROMFILE, u"/keys/k.dat", 3},
        {kKindPersonal, Sync::KEY_SOURCE_URL, u"", 0},
    };
    for (const Case &c : cases) {
        // Starts from a fresh choice, so nothing from the previous case can influence the
        // selection.
        owner.choice = KeyChoice();
        owner.choice.kind = c.kind;
        owner.choice.source = c.source;
        owner.choice.label = c.label;
        EncryptionDlg dialog(nullptr, &owner);
        EncryptionPanel *panel = dialog.panel();
        PromptScript script;
        // The modal run blocks until the dialog ends, so the click is queued with CallAfter and
        // carried out inside the dialog's own event loop, which request.run() starts. Clicking
        // directly would come before the dialog is shown.
        script.then([&](PromptRequest &request) {
            request.dialog->CallAfter([&] { click(panel, EncryptionPanel::ID_CANCEL); });
            return request.run();
        });
        EXPECT_EQ(EncryptionPanel::ID_CANCEL, dialog.run());
        EXPECT_EQ(c.radio == 0, panel->administratorRadio()->GetValue()) << c.radio;
        EXPECT_EQ(c.radio == 1, panel->defaultRadio()->GetValue()) << c.radio;
        // Codes 2 and 3 share the personal radio; the fields checked below tell them apart.
        EXPECT_EQ(c.radio >= 2, panel->personalRadio()->GetValue()) << c.radio;
        if (c.radio == 2) {
            EXPECT_EQ("typed words", panel->keyField()->GetValue());
        }
        if (c.radio == 3) {
            EXPECT_EQ("/keys/k.dat", panel->pathField()->GetValue());
            EXPECT_TRUE(panel->pathField()->IsEnabled());
        }
        // Cancel leaves the choice as it was.
        EXPECT_EQ(c.source, owner.choice.source);
    }
}

TEST_F(EncryptionDialogsTest, ShownAndAcceptedModally)
{
    owner.allowed = 1 | 6 | 8;
    EncryptionDlg dialog(nullptr, &owner);
    std::string shot;
    PromptScript script;
    script.then([&](PromptRequest &request) {
        request.dialog->CallAfter([&] {
            choose(dialog.panel()->personalRadio());
            dialog.panel()->keyField()->SetValue("a personal key");
            // Taken before the click on OK, while the dialog is still on the screen.
            shot = signintest::screenshot("encryption_dialog");
            click(dialog.panel(), EncryptionPanel::ID_OK);
        });
        return request.run();
    });
    EXPECT_EQ(EncryptionPanel::ID_OK, dialog.run());
    EXPECT_EQ(Sync::KEY_SOURCE_CUSTOMFROMTEXTBOX, owner.choice.source);
    // Filled only inside the queued step, so it also shows that the step ran.
    EXPECT_FALSE(shot.empty());
}

// Storing compares the new key with the old one. The same key leaves confirmPending and exported
// alone, so a user is not asked again for a key already confirmed; a different key sets the first
// and clears the second, because the earlier confirmation and export belong to the old key.
TEST_F(EncryptionDialogsTest, SameKeyAgainKeepsTheConfirmationState)
{
    owner.allowed = 6;
    EncryptionDlg dialog(nullptr, &owner);
    dialog.panel()->keyField()->SetValue("same");
    click(dialog.panel(), EncryptionPanel::ID_OK);
    EXPECT_TRUE(owner.choice.confirmPending);
    // Plays the steps that come after the dialog: the key has been confirmed and saved to a file.
    owner.choice.confirmPending = false;
    owner.choice.exported = true;
    // The dialog is not run modally, so the same object can be accepted several times.
    click(dialog.panel(), EncryptionPanel::ID_OK);
    EXPECT_FALSE(owner.choice.confirmPending);
    EXPECT_TRUE(owner.choice.exported);
    dialog.panel()->keyField()->SetValue("different");
    click(dialog.panel(), EncryptionPanel::ID_OK);
    EXPECT_TRUE(owner.choice.confirmPending);
    EXPECT_FALSE(owner.choice.exported);
}

TEST_F(EncryptionDialogsTest, KeyRequiredAcceptsOnlyTheAccountsKey)
{
    // The typed text is digested to make the key, and the owner holds the hash of that key, so the
    // dialog has to do both steps before it can compare.
    const std::string right = Kelvane::KeyManager::digestUserKey("the account key");
    owner.hash = keyHash(right);
    // Set beforehand to show that this dialog leaves the label alone, unlike the choice dialog,
    // which stores the typed text there.
    owner.choice.label = u"kept";
    EncryptionKeyRequiredDlg dialog(nullptr, &owner);
    EXPECT_EQ(uiText(1202), dialog.GetTitle());
    dialog.SetReturnCode(0);
    EXPECT_TRUE(dialog.keyField()->IsEnabled());
    EXPECT_FALSE(dialog.pathField()->IsEnabled());
    EXPECT_FALSE(dialog.FindWindow(EncryptionKeyRequiredDlg::ID_BROWSE)->IsEnabled());

    PromptScript script;
    // Empty field.
    script.reply(wxOK);
    click(&dialog, EncryptionKeyRequiredDlg::ID_OK);
    ASSERT_EQ(1u, script.asked().size());
    EXPECT_EQ(uiText(1212), script.asked()[0].text);
    EXPECT_EQ(uiText(1211), script.asked()[0].caption);
    // The wrong key: the signature message; never stored.
    dialog.keyField()->SetValue("another key");
    script.reply(wxOK);
    click(&dialog, EncryptionKeyRequiredDlg::ID_OK);
    // The record grows over the whole test, so the second message is at index 1.
    ASSERT_EQ(2u, script.asked().size());
    EXPECT_EQ(uiText(20551), script.asked()[1].text);
    EXPECT_EQ(uiText(1202), script.asked()[1].caption);
    EXPECT_EQ(0, dialog.GetReturnCode());
    // Still the initial value, so neither the empty field nor the wrong key has touched the
    // choice.
    EXPECT_EQ(kUndecided, owner.choice.kind);
    // The right key with extra line feeds: accepted.
    dialog.keyField()->SetValue("the account\n key\n");
    // Only the line feeds go and the space stays, so the text becomes "the account key" again and
    // gives the same digest.
    click(&dialog, EncryptionKeyRequiredDlg::ID_OK);
    EXPECT_EQ(EncryptionKeyRequiredDlg::ID_OK, dialog.GetReturnCode());
    EXPECT_EQ(kKindPersonal, owner.choice.kind);
    EXPECT_EQ(Sync::KEY_SOURCE_CUSTOMFROMTEXTBOX, owner.choice.source);
    EXPECT_EQ(right, owner.choice.key);
    EXPECT_EQ(u"kept", owner.choice.label);  // this dialog stores no text
    // Still two messages: accepting the right key asks nothing more.
    EXPECT_EQ(2u, script.asked().size());
}

TEST_F(EncryptionDialogsTest, KeyRequiredFromAFile)
{
    // A key from a file is used as it stands, without a digest, so its hash is taken directly.
    const std::string right(56, 'R');
    owner.hash = keyHash(right);
    const std::string good = writeFile("good.dat", "KIVOKEY3" + right);
    // Well formed and of the right length, so only the comparison with the account's hash can
    // refuse it.
    const std::string wrong = writeFile("wrong.dat", "KIVOKEY3" + std::string(56, 'W'));
    EncryptionKeyRequiredDlg dialog(nullptr, &owner);
    dialog.SetReturnCode(0);
    choose(static_cast<wxRadioButton *>(dialog.FindWindow(EncryptionKeyRequiredDlg::ID_IMPORT_KEY)));
    EXPECT_FALSE(dialog.keyField()->IsEnabled());
    EXPECT_TRUE(dialog.pathField()->IsEnabled());

    PromptScript script;
    // One answer for each of the three failing clicks: no path, a missing file and a wrong key.
    // Each has a different message, and their order is checked below.
    script.reply(wxOK).reply(wxOK).reply(wxOK);
    click(&dialog, EncryptionKeyRequiredDlg::ID_OK);  // no path
    dialog.pathField()->SetValue(wxString::FromUTF8(dir + "/missing.dat"));
    click(&dialog, EncryptionKeyRequiredDlg::ID_OK);
    dialog.pathField()->SetValue(wxString::FromUTF8(wrong));
    click(&dialog, EncryptionKeyRequiredDlg::ID_OK);
    std::vector<wxString> messages = script.messages();
    ASSERT_EQ(3u, messages.size());
    EXPECT_EQ(uiText(1217), messages[0]);
    EXPECT_EQ(uiText(1219), messages[1]);
    EXPECT_EQ(uiText(20551), messages[2]);
    EXPECT_EQ(uiText(1218), script.asked()[0].caption);
    EXPECT_EQ(0, dialog.GetReturnCode());

    dialog.pathField()->SetValue(wxString::FromUTF8(good));
    // The same dialog accepts the right file after three refusals, so a failed attempt leaves it
    // usable.
    click(&dialog, EncryptionKeyRequiredDlg::ID_OK);
    EXPECT_EQ(EncryptionKeyRequiredDlg::ID_OK, dialog.GetReturnCode());
    EXPECT_EQ(Sync::KEY_SOURCE_CUSTOMFROMFILE, owner.choice.source);
    EXPECT_EQ(right, owner.choice.key);

    // Cancel gives the toolkit's cancel code and leaves the choice.
    EncryptionKeyRequiredDlg other(nullptr, &owner);
    click(&other, EncryptionKeyRequiredDlg::ID_CANCEL);
    EXPECT_EQ(wxID_CANCEL, other.GetReturnCode());
    // The key accepted by the first dialog is still there, as the cancelled one stored nothing.
    EXPECT_EQ(right, owner.choice.key);
}

TEST_F(EncryptionDialogsTest, LearnMoreAddress)
{
    EXPECT_EQ(uiText(10002), learnMoreAddress());
    owner.allowed = 6;
    EncryptionDlg dialog(nullptr, &owner);
    // The dynamic cast gives null for a control of another type as well as for a missing one, and
    // the assertion stops the test in both cases.
    auto *link = dynamic_cast<wxHyperLink *>(dialog.panel()->FindWindow(EncryptionPanel::ID_LEARN_MORE));
    ASSERT_NE(nullptr, link);
    EXPECT_EQ(uiText(10002), link->url());
}

}  // namespace
