// The console window on a real display: its title and control, Enter running the line at the end,
// Tab recalling the last command, clear, a second show bringing the same window, exit closing it.
#include <wx/app.h>
#include <wx/init.h>
#include <wx/textctrl.h>

#include <gtest/gtest.h>

#include "commands/gui/ConsoleWindow.h"
#include "sync/core/isync_engine.h"

namespace {

class WxEnvironment : public ::testing::Environment
{
public:
    void SetUp() override
    {
        static int argc = 1;
        static char name[] = "console_window_gui_test";
        static char *argv[] = {name, nullptr};
        // A GUI application object, so that the toolkit is set up on the display.
        wxApp::SetInstance(new wxApp);
        ASSERT_TRUE(wxEntryStart(argc, argv));
        ASSERT_TRUE(wxTheApp->CallOnInit());
    }
    void TearDown() override
    {
        wxTheApp->OnExit();
        wxEntryCleanup();
    }
};

::testing::Environment *const g_wx = ::testing::AddGlobalTestEnvironment(new WxEnvironment);

void press(ConsoleWindow *w, int key)
{
    wxKeyEvent event(wxEVT_CHAR_HOOK);
    event.m_keyCode = key;
    event.SetEventObject(w->textControl());
    w->GetEventHandler()->ProcessEvent(event);
}

std::string text(ConsoleWindow *w) { return w->textControl()->GetValue().utf8_string(); }

void type(ConsoleWindow *w, const std::string &s)
{
    w->textControl()->SetInsertionPointEnd();
    w->textControl()->WriteText(wxString::FromUTF8(s));
}

TEST(ConsoleWindow, RunsLinesAndClosesOnExit)
{
    int asked = 0;
    auto engine = [&] {
        ++asked;
        return Sync::ISyncEngine::ptr();
    };
    // The title is the client's text as given; the banner names the application.
    ConsoleWindow *w = showConsoleWindow(nullptr, "Kivo-Konsole", "Kivo", engine);
    ASSERT_TRUE(w);
    EXPECT_EQ(w, ConsoleWindow::current());
    EXPECT_EQ("Kivo-Konsole", w->GetTitle().utf8_string());
    EXPECT_EQ(ConsoleWindow::ID_CONSOLE_TEXT, w->textControl()->GetId());
    EXPECT_TRUE(w->IsShown());
    EXPECT_EQ("Kivo Console.  Type help for list of available commands\n>", text(w));

    type(w, "help");
    press(w, WXK_RETURN);
    std::string t = text(w);
    EXPECT_NE(std::string::npos, t.find(">help\nSupported Commands\n"));
    EXPECT_NE(std::string::npos, t.find("UI Commands\n-----------\n"));
    EXPECT_EQ("\n>", t.substr(t.size() - 2));

    type(w, "state --appstate");
    press(w, WXK_RETURN);
    EXPECT_EQ(">state --appstate\nUNINITIALIZED\n>", text(w).substr(text(w).size() - 33));
    // Asked for each line run (help included), at the moment it is entered.
    EXPECT_EQ(2, asked);

    // A second show brings the same window with its contents.
    const std::string before = text(w);
    EXPECT_EQ(w, showConsoleWindow(nullptr, "Kivo-Konsole", "Kivo", engine));
    EXPECT_EQ(before, text(w));

    type(w, "clear");
    press(w, WXK_RETURN);
    EXPECT_EQ(">", text(w));
    // Tab inserts the last command at the caret, never a tab character.
    press(w, WXK_TAB);
    EXPECT_EQ(">clear", text(w));
    press(w, WXK_RETURN);
    EXPECT_EQ(">", text(w));

    type(w, "exit");
    press(w, WXK_RETURN);
    EXPECT_EQ(nullptr, ConsoleWindow::current());
    wxTheApp->ProcessIdle();
    // A new window starts with a fresh banner.
    ConsoleWindow *again = showConsoleWindow(nullptr, "Kivo-Konsole", "Kivo", engine);
    EXPECT_EQ("Kivo Console.  Type help for list of available commands\n>", text(again));
    again->Close();
    wxTheApp->ProcessIdle();
    EXPECT_EQ(nullptr, ConsoleWindow::current());
}

}  // namespace
