// The transfer history window: what it loads from the engine and in what order, the live
// transfer events (failures cleared by a later success, the cap of 100), the errors-only and
// text filters, the details of a selection, and the two buttons reaching the file manager and
// the engine.
#include <spawn.h>
#include <sys/wait.h>

#include <clocale>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <set>

#include <boost/date_time/posix_time/posix_time.hpp>
#include <gtest/gtest.h>
#include <wx/checkbox.h>
#include <wx/listctrl.h>
#include <wx/panel.h>
#include <wx/srchctrl.h>

#include "app/core/fake_engine.h"
#include "app/core/os_utils.h"
#include "app/gui/BitmapControls.h"
#include "app/gui/PvxControls.h"
#include "app/gui/TransferHistory.h"
#include "client_env_util.h"
#include "gui_test_util.h"
#include "signin_util.h"
#include "sync/services/file_metadata.h"
#include "sync/services/fs_utils.h"
#include "sync/transfer/transfer_notifications.h"

// Feeds hand-made transfer outcomes to a TransferHistory window and compares the rows, entry lists
// and details that result. Outcomes stored with keep() before open() reach the window through the
// engine's kept transfers, while live() hands them to the open window. The engine object also
// answers which paths are being retried and records the retries asked for, and a replaced launcher
// records commands instead of starting them. The helpers that read or change controls use the
// window pointer, so open() has to come first. A test that closes or destroys the window itself
// must reset that pointer, since TearDown() destroys whatever it still points to.
extern char **environ;

namespace {

using Sync::Notification;
typedef TransferHistory::Entry Entry;

// The engine's side of the history: the kept outcomes, which files are being retried, and the
// retries asked for.
class HistoryEngine : public apptest::FakeEngine
{
public:
    // The store is a real TransferNotifications, not an imitation, so the window loads what that
    // class keeps, in the form in which it keeps it.
    HistoryEngine() : kept(new Sync::TransferNotifications) {}
    boost::shared_ptr<Sync::ITransferNotifications> getTransferNotifications() override
    {
        return kept;
    }
    bool isFileBeingRetried(const std::string &path) override
    {
        // The lookup takes the same mutex under which retried() changes the set.
        std::lock_guard<std::mutex> lock(mutex);
        return retrying.count(path) != 0;
    }
    // Both directions end in retried(); the prefix in front of the path is what lets a test tell
    // which one was asked for.
    void retryUploadNow(const std::string &path) override { retried("up:" + path); }
    void retryDownloadNow(const std::string &path) override { retried("down:" + path); }

    // Records the request and, unless retryEndsRetrying is off, empties the whole set of retried
    // paths, not just this one. A question asked right after the retry is then answered with no,
    // which is what disables the retry button.
    void retried(const std::string &what)
    {
        std::lock_guard<std::mutex> lock(mutex);
        retries.push_back(what);
        if (retryEndsRetrying)
            retrying.clear();
    }

    boost::shared_ptr<Sync::TransferNotifications> kept;
    // Tests fill this directly. A failure whose path is in here when it is listed becomes kind 2,
    // otherwise kind 3.
    std::set<std::string> retrying;
    std::vector<std::string> retries;
    // Set to false, a retry request leaves the path in the set, as if the file were still waiting
    // for its next try.
    bool retryEndsRetrying = true;
};

// Stands for the main client's frame: counts the closed events it is sent.
class ClientFrame : public wxEvtHandler
{
public:
    ClientFrame()
    {
        Bind(TransferHistoryClosedEvent, [this](wxCommandEvent &) { ++closed; });
    }
    // A count rather than a flag, so that a second closed event would be noticed.
    int closed = 0;
};

// A fixed start makes the order of entries and the date in the time column predictable.
const boost::posix_time::ptime kStart(boost::gregorian::date(2026, 3, 14),
                                      boost::posix_time::hours(9));

// Builds a notification that lies the given number of seconds after kStart, so a larger number
// means a newer entry: second 90 is 09:01:30. For a success the code ends up as the entry's
// transfer kind, for a failure as its error code.
Notification outcome(Notification::ChangeType type, const std::string &path, int code,
                     int second)
{
    Notification n(type, code, std::string());
    n.path = path;
    n.time = kStart + boost::posix_time::seconds(second);
    return n;
}

class History : public ::testing::Test
{
protected:
    void SetUp() override
    {
        guitest::ensureApp();
        folder = env.base() + "/sync";
        Sync::mkdir_p(folder);
        // Commands are recorded and reported as started, so no file manager opens during the
        // tests.
        OSUtils::setLauncher([this](const std::vector<std::string> &argv) {
            launched.push_back(argv);
            return true;
        });
    }
    void TearDown() override
    {
        // The pointer is null when a test has closed or destroyed the window itself; destroying it
        // again would touch a deleted object.
        if (window)
            window->Destroy();
        guitest::settle();
        // The recording launcher captured this fixture, so it has to be replaced before the
        // fixture is gone.
        OSUtils::setLauncher(OSUtils::Launcher());
    }
    // Opens the window over the engine (or none).
    TransferHistory *open(bool withEngine = true)
    {
        // Without an engine the source stays an empty function, which the window has to cope with.
        TransferHistory::EngineSource source;
        if (withEngine)
            source = [this] { return Sync::ISyncEngine::ptr(engine); };
        // The client is passed as the handler that is told when the window closes.
        window = new TransferHistory(nullptr, &client, source);
        window->Show();
        guitest::settle();
        return window;
    }
    void keep(const Notification &n) { engine->kept->onNotification(n, 0); }
    // Passes an outcome to the open window and lets events run, so the caller can compare rows
    // straight away.
    void live(const Notification &n)
    {
        window->postTransfer(n);
        guitest::settle();
    }
    // Returns the path in the sync folder whether or not the file is created. With create off it
    // names a file that does not exist, for which the details offer no way to show it in its
    // folder.
    std::string file(const std::string &name, bool create = true)
    {
        std::string path = folder + "/" + name;
        // The temporary stream is closed at the end of this statement, so the file is on disk when
        // the path is returned.
        if (create)
            std::ofstream(path) << "x";
        return path;
    }
    // The names of the rows on screen, top to bottom.
    std::vector<std::string> rows() const
    {
        // Read from the list control, column 1, and not from the window's entries, so this checks
        // what is really displayed.
        std::vector<std::string> names;
        for (long i = 0; i < window->list()->GetItemCount(); ++i)
            names.push_back(window->list()->GetItemText(i, 1).utf8_string());
        return names;
    }
    // The counterpart of rows() for the window's entry lists, which hold the entries whether or
    // not a filter hides them from the screen.
    static std::vector<std::string> names(const std::vector<Entry> &entries)
    {
        std::vector<std::string> out;
        for (const Entry &e : entries)
            out.push_back(e.name);
        return out;
    }
    long selectedRow() const
    {
        // The search starts before the first row, and the result is -1 when no row is selected.
        return window->list()->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    }
    void select(long row)
    {
        // The list allows a single selection, so selecting a row also gives up the one selected
        // before.
        window->list()->SetItemState(row, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
        guitest::settle();
    }
    void deselect(long row)
    {
        // The state is 0 while the mask names the selected bit, which clears that bit and leaves
        // the others alone.
        window->list()->SetItemState(row, 0, wxLIST_STATE_SELECTED);
        guitest::settle();
    }
    void setSearch(const wxString &text)
    {
        auto *search = static_cast<wxSearchCtrl *>(window->FindWindow(TransferHistory::ID_SEARCH));
        // A failed ASSERT leaves only this helper, not the calling test, and it compiles only in a
        // function returning void.
        ASSERT_NE(nullptr, search);
        search->SetValue(text);  // sends the text event, as typing does
        guitest::settle();
    }
    void setErrorsOnly(bool on)
    {
        auto *box = static_cast<wxCheckBox *>(window->FindWindow(TransferHistory::ID_ERRORS_ONLY));
        ASSERT_NE(nullptr, box);
        // Unlike the search text, setting a check box from code sends no event, so the event of a
        // real click is built and sent below.
        box->SetValue(on);
        wxCommandEvent event(wxEVT_CHECKBOX, TransferHistory::ID_ERRORS_ONLY);
        event.SetEventObject(box);
        // The event carries the new state as its number, which is where a handler's IsChecked()
        // reads it from.
        event.SetInt(on);
        box->GetEventHandler()->ProcessEvent(event);
        guitest::settle();
    }
    static void click(wxButton *button)
    {
        ASSERT_NE(nullptr, button);
        wxCommandEvent event(wxEVT_BUTTON, button->GetId());
        event.SetEventObject(button);
        // The event is delivered even when the button is disabled, so tests check IsEnabled()
        // separately where it matters.
        button->GetEventHandler()->ProcessEvent(event);
        guitest::settle();
    }

    // Declared first, so it is set up before the engine and the client and destroyed after them.
    guitest::ClientEnvironment env;
    boost::shared_ptr<HistoryEngine> engine{new HistoryEngine};
    ClientFrame client;
    // Not owned through this pointer: TearDown() destroys the window while the engine and the
    // client still exist.
    TransferHistory *window = nullptr;
    std::string folder;
    std::vector<std::vector<std::string>> launched;
};

// The width the rows of a list can use: the client width of its tallest part (the column headers
// are the other).
int rowsWidth(wxListCtrl *list)
{
    // Picks the tallest child window. Its client width leaves out a vertical scroll bar, which the
    // columns cannot use. A list without child windows is measured itself.
    wxWindow *rows = nullptr;
    for (wxWindow *child : list->GetChildren())
        if (!rows || child->GetSize().y > rows->GetSize().y)
            rows = child;
    return rows ? rows->GetClientSize().x : list->GetClientSize().x;
}

TEST_F(History, WindowTextsColumnsAndControls)
{
    open(false);
    EXPECT_EQ("Transfer History", window->GetTitle());
    EXPECT_EQ(wxSize(850, 550), window->GetSize());
    EXPECT_EQ(wxColour(241, 241, 241), window->GetBackgroundColour());
    wxListCtrl *list = window->list();
    ASSERT_EQ(4, list->GetColumnCount());
    struct Column
    {
        const char *text;
        wxListColumnFormat align;
    } columns[] = {{"Status", wxLIST_FORMAT_CENTRE},
                   {"Item", wxLIST_FORMAT_LEFT},
                   {"Time", wxLIST_FORMAT_LEFT},
                   {"Description", wxLIST_FORMAT_LEFT}};
    int widths = 0;
    for (int i = 0; i < 4; ++i) {
        wxListItem item;
        // GetColumn() fills in only the fields named in the mask, so text, width and alignment
        // have to be asked for.
        item.SetMask(wxLIST_MASK_TEXT | wxLIST_MASK_WIDTH | wxLIST_MASK_FORMAT);
        ASSERT_TRUE(list->GetColumn(i, item));
        EXPECT_EQ(columns[i].text, item.GetText()) << i;
        EXPECT_EQ(columns[i].align, item.GetAlign()) << i;
        widths += list->GetColumnWidth(i);
    }
    // The status column is 50 pixels wide; all four fill the list's width.
    EXPECT_EQ(50, list->GetColumnWidth(0));
    // The sum must match exactly: more would need sideways scrolling, less would leave an empty
    // strip on the right.
    EXPECT_EQ(rowsWidth(list), widths);
    EXPECT_TRUE(list->HasFlag(wxLC_SINGLE_SEL));
    // Blanks around the label only serve the layout, so they are stripped before the comparison.
    EXPECT_EQ("Errors only",
              static_cast<wxCheckBox *>(window->FindWindow(TransferHistory::ID_ERRORS_ONLY))
                  ->GetLabel()
                  .Strip(wxString::both));
    EXPECT_NE(nullptr, dynamic_cast<wxSearchCtrl *>(window->FindWindow(TransferHistory::ID_SEARCH)));
    EXPECT_NE(wxString::npos, window->showInFolderButton(0)->GetLabel().find("Show in Folder"));
    EXPECT_NE(wxString::npos, window->retryButton()->GetLabel().find("Retry now"));
    // Without an engine nothing is listed and the details stay hidden.
    EXPECT_EQ(0, list->GetItemCount());
    EXPECT_FALSE(window->detailsShown());
}

// The list fills its pane above the details, and its columns share its width so that no text
// is cut while the texts fit, with the details shown and hidden, in the window's first size and
// a wider one, and after a live row with a longer name.
TEST_F(History, TheListFillsItsPaneAndItsColumnsShareItsWidth)
{
    // Every third file is a failed download, i = 0, 3 and so on up to 27, which gives 10 failures
    // among 30 rows and so two kinds of description for the last column to fit.
    for (int i = 0; i < 30; ++i)
        keep(outcome(i % 3 ? Notification::UPLOAD_SUCCESS : Notification::DOWNLOAD_ERROR,
                     file("Quarterly report for the board, final " + std::to_string(i) + ".xlsx"),
                     i % 3 ? 1 : 1002, i));
    open();
    wxListCtrl *list = window->list();
    // Checks each text in every row against its column; the text has to be strictly narrower than
    // the column. The trace names the step that failed, since the same check runs four times.
    const auto columnsFit = [&](const char *when) {
        SCOPED_TRACE(when);
        guitest::settle();
        int widths = 0;
        for (int i = 0; i < 4; ++i) {
            widths += list->GetColumnWidth(i);
            for (long row = 0; row < list->GetItemCount(); ++row)
                EXPECT_LT(list->GetTextExtent(list->GetItemText(row, i)).x, list->GetColumnWidth(i))
                    << "column " << i << " row " << row;
        }
        EXPECT_EQ(rowsWidth(list), widths);
    };
    const auto shownRows = [&] { return list->GetCountPerPage(); };

    select(2);
    ASSERT_TRUE(window->detailsShown());
    EXPECT_GE(shownRows(), 12);
    columnsFit("details shown");
    EXPECT_FALSE(signintest::screenshot("transfer_history_details").empty());

    deselect(2);
    // The details do not go at once when the selection is lost, but after a delay, so this has to
    // wait.
    ASSERT_TRUE(guitest::waitUntil([&] { return !window->detailsShown(); }));
    guitest::settle();
    // Kept for the comparison after the window has grown, where the list must show more rows than
    // this.
    const int rowsWithoutDetails = shownRows();
    EXPECT_GE(rowsWithoutDetails, 16);
    // Nothing but the margin and the rule lies between the list and the window's bottom.
    const int below = window->GetClientSize().y -
                      (list->GetScreenRect().GetBottom() - window->ClientToScreen(wxPoint()).y);
    EXPECT_LE(below, 45);
    columnsFit("details hidden");
    EXPECT_FALSE(signintest::screenshot("transfer_history_list").empty());

    window->SetSize(wxSize(1100, 650));
    guitest::settle();
    EXPECT_GT(shownRows(), rowsWithoutDetails);
    columnsFit("wider");

    // Second 40 is later than the 0 to 29 of the kept entries, so this is a new top row, and its
    // longer name makes the columns share the width anew.
    live(outcome(Notification::UPLOAD_SUCCESS,
                 file("A much longer name of a presentation for the whole company.pptx"), 1, 40));
    columnsFit("a longer live name");
}

TEST_F(History, LoadsTheKeptTransfersNewestFirstAtMostAHundred)
{
    // 105 outcomes at seconds 0 to 104: the newest hundred are f104 down to f5, and the five
    // oldest, f0 to f4, are left out.
    for (int i = 0; i < 105; ++i)
        keep(outcome(Notification::UPLOAD_SUCCESS, "/s/f" + std::to_string(i), 1, i));
    open();
    EXPECT_EQ(100u, window->allEntries().size());
    std::vector<std::string> shown = rows();
    ASSERT_EQ(100u, shown.size());
    EXPECT_EQ("f104", shown.front());
    EXPECT_EQ("f5", shown.back());
    // Row 0 is selected at start and its details are shown.
    EXPECT_EQ(0, selectedRow());
    EXPECT_TRUE(window->detailsShown());
    EXPECT_EQ("/s/f104", window->selectedEntry().path);
}

TEST_F(History, RowsOfSuccessesAndFailures)
{
    keep(outcome(Notification::UPLOAD_SUCCESS, "/s/docs/report.txt", 1, 0));
    keep(outcome(Notification::DOWNLOAD_ERROR, "/s/photo.jpg", 1002, 1));
    keep(outcome(Notification::UPLOAD_ERROR, "/s/big.iso", 2403, 2));
    // Filled before open(), so the window already finds photo.jpg being retried while it loads;
    // big.iso is not in the set.
    engine->retrying.insert("/s/photo.jpg");
    open();
    const std::vector<Entry> &all = window->allEntries();
    ASSERT_EQ(3u, all.size());
    // Newest first; kind 2 for a failure the engine retries, 3 for one it does not.
    EXPECT_EQ((std::vector<std::string>{"big.iso", "photo.jpg", "report.txt"}), names(all));
    EXPECT_EQ((std::vector<int>{3, 2, 1}), (std::vector<int>{all[0].kind, all[1].kind, all[2].kind}));
    EXPECT_EQ("out of storage", all[0].activityText);
    EXPECT_EQ("download delayed (timeout error)", all[1].activityText);
    EXPECT_EQ("File added to Kivo Co cloud.", all[2].activityText);
    EXPECT_TRUE(all[2].description.empty());
    EXPECT_FALSE(all[1].description.empty());
    EXPECT_TRUE(all[0].isUpload);
    EXPECT_FALSE(all[1].isUpload);
    // The one code of a notification ends up in one of two fields. The failure's 1002 becomes the
    // error code and leaves the transfer kind at -1; the success's 1 becomes the transfer kind and
    // leaves the error code at 0.
    EXPECT_EQ(1002, all[1].errorCode);
    EXPECT_EQ(-1, all[1].transferKind);
    EXPECT_EQ(1, all[2].transferKind);
    EXPECT_EQ(0, all[2].errorCode);
    EXPECT_EQ((std::vector<std::string>{"big.iso", "photo.jpg"}), names(window->errorEntries()));
    // The columns: image = kind, name, local time in words, description.
    wxListCtrl *list = window->list();
    wxListItem item;
    // The item must name its row and the wanted fields before GetItem() can fill it. Row 1 is
    // photo.jpg, of kind 2.
    item.SetId(1);
    item.SetMask(wxLIST_MASK_IMAGE);
    ASSERT_TRUE(list->GetItem(item));
    EXPECT_EQ(2, item.GetImage());
    EXPECT_EQ("photo.jpg", list->GetItemText(1, 1));
    // The expected text comes from the formatter and not from a literal, because the column shows
    // local time, which depends on the time zone of the machine.
    const std::string time = Sync::formatTimestamp(kStart + boost::posix_time::seconds(1), false,
                                                   "%A, %B %d, %Y %I:%M:%S %p");
    EXPECT_NE(std::string::npos, time.find("March 14, 2026"));
    EXPECT_EQ(wxString::FromUTF8(time), list->GetItemText(1, 2));
    EXPECT_EQ("download delayed (timeout error)", list->GetItemText(1, 3));
}

TEST_F(History, NamesAreWhatFollowsTheLastSeparator)
{
    // Only the slash separates: a backslash is an ordinary character in a file name here. A path
    // that ends in a slash, like an empty one, gives an empty name and is still listed.
    struct Case
    {
        const char *path;
        const char *name;
    } cases[] = {
        {"/s/a/b/c.txt", "c.txt"}, {"plain.txt", "plain.txt"}, {"", ""}, {"/s/dir/", ""},
        {"/s/back\\slash.txt", "back\\slash.txt"},
    };
    open();
    for (const Case &c : cases) {
        // All of these carry the same second, so the check of the front entry also needs a later
        // arrival to go in front of entries of equal time.
        live(outcome(Notification::UPLOAD_SUCCESS, c.path, 1, 0));
        EXPECT_EQ(c.name, window->allEntries().front().name) << c.path;
    }
}

TEST_F(History, LoadingDropsFailuresThatALaterSuccessEnded)
{
    keep(outcome(Notification::UPLOAD_ERROR, "/s/a.txt", 1000, 0));
    keep(outcome(Notification::UPLOAD_ERROR, "/s/b.txt", 1000, 1));
    keep(outcome(Notification::UPLOAD_SUCCESS, "/s/a.txt", 1, 2));
    keep(outcome(Notification::UPLOAD_ERROR, "/s/a.txt", 1000, 3));
    open();
    // The success at second 2 ends the failure of a.txt at second 0, but not the later one at
    // second 3. The failure of b.txt has no success after it and stays.
    EXPECT_EQ((std::vector<std::string>{"a.txt", "a.txt", "b.txt"}), rows());
    EXPECT_EQ((std::vector<int>{3, 1, 3}),
              (std::vector<int>{window->allEntries()[0].kind, window->allEntries()[1].kind,
                                window->allEntries()[2].kind}));
    EXPECT_EQ((std::vector<std::string>{"a.txt", "b.txt"}), names(window->errorEntries()));
}

TEST_F(History, ALiveSuccessClearsTheFileFailuresFromEveryList)
{
    keep(outcome(Notification::UPLOAD_SUCCESS, "/s/other.txt", 1, 0));
    keep(outcome(Notification::UPLOAD_ERROR, "/s/a.txt", 1000, 1));
    keep(outcome(Notification::DOWNLOAD_ERROR, "/s/a.txt", 1002, 2));
    open();
    // The capital letter still finds a.txt, while other.txt does not match, so the two failures of
    // a.txt are the only results.
    setSearch("A.");
    ASSERT_EQ(2u, window->searchResults().size());
    // An upload success also clears the failed download: failures are matched by path, not by
    // direction. They have to leave the rows, the search results, the errors and the full list
    // together.
    live(outcome(Notification::UPLOAD_SUCCESS, "/s/a.txt", 1, 3));
    EXPECT_EQ((std::vector<std::string>{"a.txt"}), rows());
    EXPECT_EQ(1, window->searchResults().front().kind);
    EXPECT_EQ(1u, window->searchResults().size());
    EXPECT_TRUE(window->errorEntries().empty());
    EXPECT_EQ((std::vector<std::string>{"a.txt", "other.txt"}), names(window->allEntries()));
    setSearch("");
    EXPECT_EQ((std::vector<std::string>{"a.txt", "other.txt"}), rows());

    // A success of a file without failures only adds its own row; a file of the same name
    // elsewhere keeps its failure.
    live(outcome(Notification::UPLOAD_ERROR, "/s/sub/other.txt", 1000, 4));
    live(outcome(Notification::UPLOAD_SUCCESS, "/s/other.txt", 1, 5));
    // From the top these are seconds 5, 4, 3 and 0. The failure in the sub folder survives because
    // the whole path is compared, not the name shown in the row.
    EXPECT_EQ((std::vector<std::string>{"other.txt", "other.txt", "a.txt", "other.txt"}), rows());
    EXPECT_EQ(1u, window->errorEntries().size());
}

TEST_F(History, TheDetailsOfAFailureThatASuccessEndedGoAway)
{
    keep(outcome(Notification::UPLOAD_ERROR, file("a.txt"), 1000, 0));
    open();
    ASSERT_EQ(0, selectedRow());
    ASSERT_TRUE(window->detailsShown());
    // The same path as the failure, written out so that the file is not created a second time.
    live(outcome(Notification::UPLOAD_SUCCESS, folder + "/a.txt", 1, 1));
    EXPECT_EQ((std::vector<std::string>{"a.txt"}), rows());
    // The selected row was removed, and the row that took its place is not selected in its stead,
    // so the details have nothing left to show.
    EXPECT_EQ(-1, selectedRow());
    EXPECT_TRUE(guitest::waitUntil([&] { return !window->detailsShown(); }));
    EXPECT_FALSE(window->hasSelection());
}

TEST_F(History, ErrorsOnlyShowsFailuresAndKeepsNewSuccessesInTheFullList)
{
    keep(outcome(Notification::UPLOAD_SUCCESS, "/s/ok.txt", 1, 0));
    keep(outcome(Notification::UPLOAD_ERROR, "/s/bad.txt", 1000, 1));
    open();
    setErrorsOnly(true);
    EXPECT_EQ((std::vector<std::string>{"bad.txt"}), rows());
    // Changing the filter rebuilds the rows and selects the first of them.
    EXPECT_EQ(0, selectedRow());
    // The success is hidden by the filter but must not be lost: it comes back in its place by
    // time, second 2, when the box is cleared below.
    live(outcome(Notification::DOWNLOAD_SUCCESS, "/s/new.txt", 10, 2));
    EXPECT_EQ((std::vector<std::string>{"bad.txt"}), rows());
    EXPECT_EQ("new.txt", window->allEntries().front().name);
    live(outcome(Notification::DOWNLOAD_ERROR, "/s/worse.txt", 1002, 3));
    EXPECT_EQ((std::vector<std::string>{"worse.txt", "bad.txt"}), rows());
    setErrorsOnly(false);
    EXPECT_EQ((std::vector<std::string>{"worse.txt", "new.txt", "bad.txt", "ok.txt"}), rows());
    EXPECT_EQ(0, selectedRow());
}

TEST_F(History, TextFilterIgnoresCaseAndCombinesWithErrorsOnly)
{
    keep(outcome(Notification::UPLOAD_SUCCESS, "/s/Report.txt", 1, 0));
    keep(outcome(Notification::UPLOAD_ERROR, "/s/report-old.txt", 1000, 1));
    keep(outcome(Notification::UPLOAD_SUCCESS, "/s/REPORT/notes.md", 1, 2));
    keep(outcome(Notification::UPLOAD_SUCCESS, "/s/\xc3\x89t\xc3\xa9.txt", 1, 3));
    open();
    // Case is compared in the program's locale, which the toolkit takes from the user's setting.
    const std::string oldLocale = std::setlocale(LC_CTYPE, nullptr);
    // In the plain C locale letters outside ASCII have no upper and lower case, so the accented
    // name could not match in the other case.
    ASSERT_NE(nullptr, std::setlocale(LC_CTYPE, "C.UTF-8"));
    struct Case
    {
        const char *text;
        bool errorsOnly;
        std::vector<std::string> rows;
    } cases[] = {
        {"report", false, {"report-old.txt", "Report.txt"}},  // the folder's name does not count
        {"REPORT", true, {"report-old.txt"}},
        {"\xc3\xa9t\xc3\x89", false, {"\xc3\x89t\xc3\xa9.txt"}},
        {".md", false, {"notes.md"}},
        {"", true, {"report-old.txt"}},
        {"", false, {"\xc3\x89t\xc3\xa9.txt", "notes.md", "report-old.txt", "Report.txt"}},
    };
    // Each case sets both filters, so none depends on the one before it. The last one clears both,
    // which the live entries below rely on.
    for (const Case &c : cases) {
        setErrorsOnly(c.errorsOnly);
        setSearch(wxString::FromUTF8(c.text));
        EXPECT_EQ(c.rows, rows()) << c.text << " " << c.errorsOnly;
        EXPECT_EQ(c.rows, names(window->shownEntries())) << c.text;
    }
    // Live entries under a search: only matching names enter the rows.
    setSearch("rep");
    // The name contains the search text, so it enters at the top. The next one, zzz.txt, does not
    // match and counts only in the full list: 4 kept and 2 live make 6.
    live(outcome(Notification::UPLOAD_SUCCESS, "/s/reply.txt", 1, 4));
    live(outcome(Notification::UPLOAD_ERROR, "/s/zzz.txt", 1000, 5));
    EXPECT_EQ((std::vector<std::string>{"reply.txt", "report-old.txt", "Report.txt"}), rows());
    EXPECT_EQ(6u, window->allEntries().size());
    // The locale belongs to the whole process, so the old one is put back for the tests that
    // follow.
    std::setlocale(LC_CTYPE, oldLocale.c_str());
}

TEST_F(History, ASearchThatMatchesNothingHidesTheDetailsAfterHalfASecond)
{
    keep(outcome(Notification::UPLOAD_SUCCESS, file("a.txt"), 1, 0));
    open();
    ASSERT_TRUE(window->detailsShown());
    setSearch("nothing like it");
    // The rows go at once, while the details stay until the timer has run out; the next checks
    // follow that order.
    EXPECT_EQ(0, window->list()->GetItemCount());
    EXPECT_TRUE(window->selectionTimerRunning());
    EXPECT_TRUE(guitest::waitUntil([&] { return !window->detailsShown(); },
                                   std::chrono::milliseconds(3000)));
    EXPECT_FALSE(window->hasSelection());
    // A row that is deselected and selected again within the delay keeps its details.
    setSearch("");
    select(0);
    ASSERT_TRUE(window->detailsShown());
    // Deselecting starts the delay and selecting again falls within it. When the timer is done, a
    // row is selected again, so the details have to stay.
    deselect(0);
    select(0);
    guitest::waitUntil([&] { return !window->selectionTimerRunning(); });
    EXPECT_TRUE(window->detailsShown());
}

TEST_F(History, TheHundredAndFirstEntryRemovesTheOldest)
{
    // This failure is the oldest of exactly 100 entries: second 0, followed by 99 successes at
    // seconds 1 to 99.
    keep(outcome(Notification::UPLOAD_ERROR, "/s/first.txt", 1000, 0));
    for (int i = 1; i < 100; ++i)
        keep(outcome(Notification::UPLOAD_SUCCESS, "/s/f" + std::to_string(i), 1, i));
    open();
    setErrorsOnly(true);
    ASSERT_EQ((std::vector<std::string>{"first.txt"}), rows());
    // The oldest entry is the one shown as the last row: it goes from the rows as well.
    live(outcome(Notification::UPLOAD_SUCCESS, "/s/new1", 1, 100));
    EXPECT_EQ(100u, window->allEntries().size());
    EXPECT_TRUE(rows().empty());
    EXPECT_TRUE(window->errorEntries().empty());
    setErrorsOnly(false);
    EXPECT_EQ("f1", rows().back());
    // Entries of one time: only the oldest goes.
    for (int i = 0; i < 3; ++i)
        live(outcome(Notification::UPLOAD_SUCCESS, "/s/same" + std::to_string(i), 1, 200));
    EXPECT_EQ(100u, window->allEntries().size());
    EXPECT_EQ(100, window->list()->GetItemCount());
    EXPECT_EQ("f4", rows().back());
    EXPECT_EQ("same2", rows().front());
}

TEST_F(History, DetailsOfASuccess)
{
    const std::string there = file("there.txt");
    const std::string gone = file("gone.txt", false);
    // Oldest first, so the rows on screen run the other way: the existing file is row 0, the
    // missing one row 1 and the empty path row 2.
    keep(outcome(Notification::UPLOAD_SUCCESS, "", 1, 0));
    keep(outcome(Notification::UPLOAD_SUCCESS, gone, 1, 1));
    keep(outcome(Notification::UPLOAD_SUCCESS, there, 1, 2));
    open();
    ASSERT_EQ(0, selectedRow());
    EXPECT_EQ(2040u, window->pictureId());
    // The second panel belongs to failures; a success uses the first one alone.
    EXPECT_FALSE(window->detailsPanel(1)->IsShown());
    EXPECT_EQ(wxColour(225, 225, 225), window->detailsPanel(0)->GetBackgroundColour());
    const wxString label = window->detailsText(0)->GetLabel();
    EXPECT_TRUE(label.StartsWith("Path: \n    ")) << label;
    // The path is there whole, or cut with "..." and then whole in the tooltip.
    if (label.EndsWith("..."))
        EXPECT_EQ(wxString::FromUTF8(there), window->detailsText(0)->GetToolTipText());
    else
        EXPECT_EQ(wxString("Path: \n    ") + wxString::FromUTF8(there), label);
    EXPECT_TRUE(window->showInFolderButton(0)->IsShown());
    EXPECT_TRUE(window->showInFolderButton(0)->IsEnabled());

    select(1);
    EXPECT_EQ(gone, window->selectedEntry().path);
    // The entry has a path, but no file is there any more, so the button is hidden and not merely
    // disabled.
    EXPECT_FALSE(window->showInFolderButton(0)->IsShown());

    select(2);
    // An empty path gets a sentence in place of the path, and the panel takes the window's own
    // background colour instead of the lighter grey used above.
    EXPECT_EQ("File not found in your sync", window->detailsText(0)->GetLabel());
    EXPECT_EQ(wxColour(241, 241, 241), window->detailsPanel(0)->GetBackgroundColour());
    EXPECT_FALSE(window->showInFolderButton(0)->IsShown());
}

TEST_F(History, DetailsOfAFailure)
{
    const std::string retried = file("retried.txt");
    // The older failure becomes row 1. Its file does not exist and it is not being retried, so
    // both buttons of its panel have to be disabled.
    keep(outcome(Notification::UPLOAD_ERROR, "/s/missing.txt", 2403, 0));
    keep(outcome(Notification::UPLOAD_ERROR, retried, 1000, 1));
    engine->retrying.insert(retried);
    open();
    ASSERT_EQ(0, selectedRow());
    EXPECT_EQ(2042u, window->pictureId());
    EXPECT_TRUE(window->detailsPanel(1)->IsShown());
    EXPECT_FALSE(window->showInFolderButton(0)->IsShown());
    EXPECT_EQ(wxColour(241, 241, 241), window->detailsPanel(0)->GetBackgroundColour());
    wxString description = window->detailsText(0)->GetLabel();
    // The label may be broken into lines to fit the panel, so line breaks count as blanks on both
    // sides of the comparison.
    description.Replace("\n", " ");
    wxString expected = window->selectedEntry().description;
    expected.Replace("\n", " ");
    EXPECT_EQ(expected, description);
    EXPECT_TRUE(window->detailsText(1)->GetLabel().StartsWith("Path:     ")) << window->detailsText(1)->GetLabel();
    EXPECT_TRUE(window->showInFolderButton(1)->IsEnabled());
    EXPECT_TRUE(window->retryButton()->IsEnabled());

    select(1);
    // The picture follows the kind: 2042 for the failure being retried in row 0, 2038 for this
    // one, 2040 for a success.
    EXPECT_EQ(2038u, window->pictureId());
    EXPECT_FALSE(window->showInFolderButton(1)->IsEnabled());
    EXPECT_FALSE(window->retryButton()->IsEnabled());
    // Back to a success: the second panel goes.
    live(outcome(Notification::UPLOAD_SUCCESS, "/s/ok.txt", 1, 2));
    // The new success is row 0, but it does not take over the selection when it arrives, so it has
    // to be selected here.
    select(0);
    EXPECT_EQ(2040u, window->pictureId());
    EXPECT_FALSE(window->detailsPanel(1)->IsShown());
}

TEST_F(History, ShowInFolderReachesTheFileManager)
{
    // The blank in the name checks that the path reaches the command as part of one argument.
    const std::string path = file("my file.txt");
    keep(outcome(Notification::UPLOAD_SUCCESS, path, 1, 0));
    open();
    click(window->showInFolderButton(0));
    ASSERT_EQ(1u, launched.size());
    EXPECT_EQ("dbus-send", launched[0][0]);
    // The recorded command is an argument vector with the program at 0, so these are the D-Bus
    // method at index 6 and the list of files at index 7.
    EXPECT_EQ("org.freedesktop.FileManager1.ShowItems", launched[0][6]);
    EXPECT_EQ("array:string:" + OSUtils::fileUrl(path), launched[0][7]);
    // From a failure's panel too.
    live(outcome(Notification::DOWNLOAD_ERROR, path, 1002, 1));
    select(0);
    click(window->showInFolderButton(1));
    ASSERT_EQ(2u, launched.size());
    EXPECT_EQ("array:string:" + OSUtils::fileUrl(path), launched[1][7]);
}

TEST_F(History, RetryNowAsksTheEngineInTheTransferDirection)
{
    // The asked text is the prefix retried() records. The last field follows from endsRetrying:
    // once the engine no longer retries the file, the button has nothing more to offer.
    struct Case
    {
        Notification::ChangeType type;
        bool endsRetrying;
        const char *asked;
        bool enabledAfter;
    } cases[] = {
        {Notification::UPLOAD_ERROR, true, "up:", false},
        {Notification::DOWNLOAD_ERROR, true, "down:", false},
        {Notification::UPLOAD_ERROR, false, "up:", true},
    };
    const std::string path = file("r.txt");
    open();
    int second = 0;
    for (const Case &c : cases) {
        engine->retries.clear();
        // Set before the live failure arrives, so that it is listed with kind 2 and the button is
        // enabled when it is selected.
        engine->retrying = {path};
        engine->retryEndsRetrying = c.endsRetrying;
        // The growing second makes each failure the newest one, so row 0 is the one just added
        // even though those of earlier cases remain.
        live(outcome(c.type, path, 1000, ++second));
        select(0);
        ASSERT_EQ(2, window->allEntries().front().kind);
        ASSERT_TRUE(window->retryButton()->IsEnabled());
        click(window->retryButton());
        EXPECT_EQ((std::vector<std::string>{c.asked + path}), engine->retries);
        // The button's state is asked of the engine again after the click: disabled when the retry
        // emptied the set, still enabled when the file stayed in it.
        EXPECT_EQ(c.enabledAfter, window->retryButton()->IsEnabled()) << c.asked;
    }
}

TEST_F(History, ANewRetriedFailureOfTheSelectedFileEnablesRetry)
{
    const std::string path = file("r.txt");
    keep(outcome(Notification::UPLOAD_ERROR, path, 1000, 0));
    engine->retrying = {path};
    open();
    ASSERT_TRUE(window->retryButton()->IsEnabled());
    // With the path no longer in the set, the click below leaves the button disabled, which is the
    // starting point for the next step.
    engine->retrying.clear();
    click(window->retryButton());
    ASSERT_FALSE(window->retryButton()->IsEnabled());
    engine->retrying = {path};
    // No row is selected anew here: a live failure of the same path, which the engine retries
    // again, has to enable the button by itself.
    live(outcome(Notification::UPLOAD_ERROR, path, 1000, 1));
    EXPECT_TRUE(window->retryButton()->IsEnabled());
    // Without an engine there is nothing to ask: no entry retries.
    window->Destroy();
    // Reset at once, so that TearDown() does not destroy this window a second time; open() then
    // sets the pointer to a new one.
    window = nullptr;
    guitest::settle();
    open(false);
    live(outcome(Notification::UPLOAD_ERROR, path, 1000, 2));
    EXPECT_EQ(3, window->allEntries().front().kind);
    select(0);
    ASSERT_TRUE(window->detailsShown());
    EXPECT_FALSE(window->retryButton()->IsEnabled());
}

TEST_F(History, OtherNotificationTypesAreNotListed)
{
    keep(outcome(Notification::UPLOAD_SUCCESS, "/s/a", 1, 0));
    open();
    // Neither type is the outcome of a transfer. Both have a path of their own, so either would
    // show up as an extra row if it were let in.
    live(outcome(Notification::TRANSFER_QUEUED, "/s/b", 1, 1));
    live(outcome(Notification::APP_STATE, "/s/c", 4, 2));
    EXPECT_EQ((std::vector<std::string>{"a"}), rows());
}

TEST_F(History, ClosingTellsTheClientAndIgnoresLateEvents)
{
    keep(outcome(Notification::UPLOAD_SUCCESS, "/s/a", 1, 0));
    open();
    // Sent without letting events run, so that closing can overtake it.
    window->postTransfer(outcome(Notification::UPLOAD_SUCCESS, "/s/late", 1, 1));
    // The forced close cannot be refused by the window. The pointer is dropped right after it,
    // because the window deletes itself.
    window->Close(true);
    window = nullptr;
    EXPECT_TRUE(guitest::waitUntil([&] { return client.closed == 1; }));
    // Events run once more before the second check, so that a closed event sent twice would be
    // counted.
    guitest::settle();
    EXPECT_EQ(1, client.closed);
}

// Runs a program with an argument vector and waits for it; its exit status (-1 when it did not run).
int run(const std::vector<std::string> &args)
{
    // The pointers refer to the strings in args, which outlive the call, and the list has to end
    // with a null pointer. The cast is needed because the spawn call takes pointers to non-const
    // characters.
    std::vector<char *> argv;
    for (const std::string &a : args)
        argv.push_back(const_cast<char *>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid;
    // Looks the program up in PATH and passes on this process's environment, which a screen tool
    // needs to find the display. Errors come back as the return value, not in errno.
    if (posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ) != 0)
        return -1;
    int status = 0;
    if (waitpid(pid, &status, 0) != pid)
        return -1;
    // A program ended by a signal has no exit status and counts as -1, so only a normal exit with
    // 0 passes for success.
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

TEST_F(History, ScreenshotOfAFewEntries)
{
    keep(outcome(Notification::UPLOAD_SUCCESS, file("Quarterly report.xlsx"), 1, 0));
    keep(outcome(Notification::DOWNLOAD_SUCCESS, file("holiday.jpg"), 10, 30));
    keep(outcome(Notification::UPLOAD_ERROR, file("notes.txt"), 1000, 60));
    keep(outcome(Notification::DOWNLOAD_ERROR, file("big video.mp4"), 4000, 90));
    // The rows run from second 90 down to 0, so notes.txt is row 1, the one selected below, and
    // its details are those of a failure being retried.
    engine->retrying.insert(folder + "/notes.txt");
    open();
    // The picture is taken of the whole screen, so the window is moved to its corner.
    window->SetPosition(wxPoint(0, 0));
    select(1);
    guitest::settle();
    // The details of the selected failure are on the screen.
    wxImage shot = guitest::capture(window);
    ASSERT_TRUE(shot.IsOk());
    const std::string out = KIVO_BINARY_DIR "/tests/app/gui/transfer_history.png";
    // A picture left by an earlier run is removed first, so that finding the file at the end shows
    // that this run wrote it.
    std::remove(out.c_str());
    ASSERT_EQ(0, run({"import", "-window", "root", out}));
    EXPECT_TRUE(Sync::exists(out));
}

}  // namespace
