/*
 * Shows finished and failed transfers in a window: a list of rows above a details area for the
 * selected one. Entries are built from notifications, first in bulk by load, then one at a time by
 * onTransferEvent, and are copied into the full list, the failures' list and, during a search, the
 * results. m_shownList points at the one on display, and row i of the control stands for its
 * element i, so both must change in step. Selecting a row fills the details; losing the selection
 * starts a short timer that hides them unless another row is selected by then. Once m_closing is
 * set, the handlers that touch the lists do nothing.
 */
#include "app/gui/TransferHistory.h"

#include <algorithm>
#include <exception>

#include <wx/imaglist.h>
#include <wx/listctrl.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/srchctrl.h>

#include "app/core/os_utils.h"
#include "app/core/text_builders.h"
#include "app/gui/BitmapControls.h"
#include "app/gui/PvxControls.h"
#include "app/gui/ResourceImages.h"
#include "app/gui/StockFonts.h"
#include "app/gui/TextLayout.h"
#include "app/gui/UiResources.h"
#include "ostrel/log.h"
#include "sync/services/file_metadata.h"
#include "sync/services/fs_utils.h"
#include "sync/transfer/transfer_notifications.h"

wxDEFINE_EVENT(TransferHistoryTransferEvent, TransferHistoryEvent);

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:historyui");

const wxColour kWindowGrey(241, 241, 241);
const wxColour kPanelGrey(225, 225, 225);
const int kFrameWidth = 850;
const int kFrameHeight = 550;
const int kListWidth = 810;
const int kListHeight = 200;
const int kDetailsWidth = 770;
const int kPanel1Height = 64;
const int kPanel2Height = 40;
const int kSelectionDelayMs = 500;
// The list's columns (status, item, time, description) and their widths at the start.
const int kColumns = 4;
const int kColumnWidths[kColumns] = {50, 150, 250, 355};
// Room a cell needs beside its text.
const int kColumnPadding = 16;
const char *const kTimeFormat = "%A, %B %d, %Y %I:%M:%S %p";

// Text ids.
enum : unsigned {
    TEXT_TITLE = 1501,
    TEXT_ACTIVITY = 1502,
    TEXT_STATUS = 1503,
    TEXT_ITEM = 1504,
    TEXT_TIME = 1505,
    TEXT_DESCRIPTION = 1506,
    TEXT_NOT_FOUND = 1507,
    TEXT_SHOW_IN_FOLDER = 1546,
    TEXT_RETRY_NOW = 1547,
    TEXT_PATH = 1549,
    TEXT_ERRORS_ONLY = 1550,
};
// Image ids: the list's four row images (index = kind) and the details pictures.
const unsigned kRowImages[] = {2047, 2041, 2043, 2039};
const unsigned IMAGE_SUCCESS = 2040;
const unsigned IMAGE_RETRYING = 2042;
const unsigned IMAGE_FAILED = 2038;

// The size is a pixel height; the width of 0 leaves the character width to the platform.
wxFont segoe(int pixels)
{
    return wxFont(wxSize(0, pixels), wxFONTFAMILY_SWISS, wxFONTSTYLE_NORMAL, wxFONTWEIGHT_NORMAL,
                  false, "Segoe UI");
}

bool isSuccess(const Sync::Notification &n)
{
    return n.type == Sync::Notification::UPLOAD_SUCCESS ||
           n.type == Sync::Notification::DOWNLOAD_SUCCESS;
}

// Gates both load and the live events, so makeEntry can treat whatever is not a success as an
// error.
bool isTransferOutcome(const Sync::Notification &n)
{
    return isSuccess(n) || n.type == Sync::Notification::UPLOAD_ERROR ||
           n.type == Sync::Notification::DOWNLOAD_ERROR;
}

bool isFailure(const TransferHistory::Entry &e)
{
    return e.kind == TransferHistory::KIND_RETRYING || e.kind == TransferHistory::KIND_FAILED;
}

// The name a row shows: what follows the path's last separator.
std::string lastName(const std::string &path)
{
    // "docs/a.txt" gives "a.txt"; a path without a separator is returned whole, and one that ends
    // in a separator gives an empty name.
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The part of the list that shows the rows (below the column headers), whose client width is
// what the rows can use beside a vertical scroll bar: the list's tallest child.
wxWindow *rowsWindow(wxListCtrl *list)
{
    wxWindow *rows = list;
    for (wxWindow *child : list->GetChildren())
        if (rows == list || child->GetSize().y > rows->GetSize().y)
            rows = child;
    return rows;
}

// A grey panel of the details area: a text that takes the row's free width, then the buttons the
// caller adds to the row.
wxPanel *makePanel(wxWindow *parent, const wxSize &size, int textPixels, pvxStaticText *&text,
                   wxBoxSizer *&row)
{
    wxPanel *panel = new wxPanel(parent, wxID_ANY, wxDefaultPosition, size);
    panel->SetBackgroundColour(kPanelGrey);
    // The minimum size keeps the sizer from shrinking the panel to its text, which is still empty
    // here.
    panel->SetMinSize(size);
    row = new wxBoxSizer(wxHORIZONTAL);
    text = new pvxStaticText(panel, wxString());
    text->SetFont(segoe(textPixels));
    row->Add(text, 1, wxALIGN_CENTER_VERTICAL | wxLEFT, 10);
    panel->SetSizer(row);
    return panel;
}

}  // namespace

TransferHistoryEvent::TransferHistoryEvent(wxEventType type, const Sync::Notification &notification)
    : wxEvent(wxID_ANY, type), m_notification(notification)
{
}

wxBEGIN_EVENT_TABLE(TransferHistory, wxFrame)
    EVT_CLOSE(TransferHistory::OnClose)
    EVT_LIST_ITEM_SELECTED(wxID_ANY, TransferHistory::onItemSelected)
    EVT_LIST_ITEM_DESELECTED(wxID_ANY, TransferHistory::onItemDeselected)
    EVT_TEXT(TransferHistory::ID_SEARCH, TransferHistory::onSearchText)
    EVT_BUTTON(TransferHistory::ID_SHOW_IN_FOLDER, TransferHistory::onShowInFolder)
    EVT_BUTTON(TransferHistory::ID_RETRY_NOW, TransferHistory::onRetryNow)
    EVT_CHECKBOX(TransferHistory::ID_ERRORS_ONLY, TransferHistory::onErrorsOnly)
    EVT_TIMER(wxID_ANY, TransferHistory::onSelectionTimer)
wxEND_EVENT_TABLE()

TransferHistory::TransferHistory(IZoSyncWinClient *client, wxEvtHandler *clientFrame,
                                 const EngineSource &engine)
    : wxFrame(nullptr, wxID_ANY, uiText(TEXT_TITLE), wxDefaultPosition,
              wxSize(kFrameWidth, kFrameHeight)),
      m_client(client), m_clientFrame(clientFrame), m_engine(engine),
      m_shownList(&m_allEntries)
{
    Bind(TransferHistoryTransferEvent, &TransferHistory::onTransferEvent, this);
    SetIcon(loadResourceIcon(1));
    SetBackgroundColour(kWindowGrey);
    // Created before the list is filled, because showList may need it to hide the details when no
    // row gets selected.
    m_selectionTimer = new wxTimer(this);
    createControls();
    load();
    // Selecting row 0 opens the details of the newest transfer through the selection event; with
    // no entries nothing is selected and the details stay hidden.
    showList(m_allEntries, 0);
}

TransferHistory::~TransferHistory()
{
    // Null when OnClose has already deleted the timer, which delete accepts.
    delete m_selectionTimer;
}

void TransferHistory::createControls()
{
    wxPanel *root = new wxPanel(this);
    root->SetBackgroundColour(kWindowGrey);
    wxBoxSizer *column = new wxBoxSizer(wxVERTICAL);

    wxBoxSizer *top = new wxBoxSizer(wxHORIZONTAL);
    pvxStaticText *activity = new pvxStaticText(6, root, uiText(TEXT_ACTIVITY));
    top->Add(activity, 0, wxALIGN_CENTER_VERTICAL);
    top->AddStretchSpacer();
    m_errorsOnlyBox = new pvxCheckBox(root, ID_ERRORS_ONLY, uiText(TEXT_ERRORS_ONLY));
    m_errorsOnlyBox->SetFont(segoe(13));
    top->Add(m_errorsOnlyBox, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 10);
    m_search = new wxSearchCtrl(root, ID_SEARCH, wxString(), wxDefaultPosition, wxSize(200, -1));
    top->Add(m_search, 0, wxALIGN_CENTER_VERTICAL);
    column->Add(top, 0, wxEXPAND | wxLEFT | wxRIGHT | wxTOP, 20);

    m_list = new wxListCtrl(root, wxID_ANY, wxDefaultPosition, wxSize(kListWidth, kListHeight),
                            wxLC_REPORT | wxLC_HRULES | wxLC_VRULES | wxLC_SINGLE_SEL);
    // The client's small face, so that a whole date fits its column.
    m_list->SetFont(getStockFont(0));
    wxImageList *images = new wxImageList(16, 16, true, 4);
    for (unsigned id : kRowImages) {
        wxBitmap bitmap = loadResourceBitmap(id);
        // A missing image is replaced by an empty one instead of being skipped, since a row finds
        // its image by position and a gap would shift the ones after it.
        images->Add(bitmap.IsOk() ? bitmap : wxBitmap(16, 16));
    }
    // AssignImageList hands the image list to the control, which deletes it; SetImageList would
    // leave that to this class.
    m_list->AssignImageList(images, wxIMAGE_LIST_SMALL);
    const unsigned headers[] = {TEXT_STATUS, TEXT_ITEM, TEXT_TIME, TEXT_DESCRIPTION};
    for (int i = 0; i < kColumns; ++i)
        m_list->InsertColumn(i, uiText(headers[i]),
                             i == 0 ? wxLIST_FORMAT_CENTRE : wxLIST_FORMAT_LEFT, kColumnWidths[i]);
    // The list takes the pane's height above the details, and its columns its width.
    column->Add(m_list, 1, wxEXPAND | wxLEFT | wxRIGHT | wxTOP | wxBOTTOM, 20);
    rowsWindow(m_list)->Bind(wxEVT_SIZE, [this](wxSizeEvent &event) {
        // Skip lets the control's own size handling run too.
        event.Skip();
        fitColumns();
    });

    pvxStaticLine *line = new pvxStaticLine(root, wxColour(150, 150, 150), wxHORIZONTAL);
    line->SetMinSize(wxSize(kFrameWidth, 1));
    column->Add(line, 0, wxEXPAND);

    m_details = new wxPanel(root);
    m_details->SetBackgroundColour(kWindowGrey);
    wxBoxSizer *details = new wxBoxSizer(wxHORIZONTAL);
    m_pictureId = IMAGE_SUCCESS;
    m_picture = new wxTransparentStaticBitmap(m_details, wxID_ANY, loadResourceBitmap(IMAGE_SUCCESS));
    details->Add(m_picture, 0, wxALIGN_TOP | wxRIGHT, 10);
    // The panels get what the picture leaves of the details' width, so the picture must be created
    // before them.
    const int pictureWidth = m_picture->GetBestSize().x;
    const int panelWidth = kDetailsWidth - pictureWidth;
    wxBoxSizer *panels = new wxBoxSizer(wxVERTICAL);

    wxBoxSizer *row1 = nullptr;
    m_panel1 = makePanel(m_details, wxSize(panelWidth, kPanel1Height), 14, m_text1, row1);
    // Both buttons for showing the folder share one id and so one handler: m_show1 serves
    // successes, m_show2 failures, and showDetails shows the one that applies.
    m_show1 = new pvxButton(m_panel1, ID_SHOW_IN_FOLDER, uiText(TEXT_SHOW_IN_FOLDER));
    row1->Add(m_show1, 0, wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT, 10);
    panels->Add(m_panel1, 0, wxBOTTOM, 6);

    wxBoxSizer *row2 = nullptr;
    m_panel2 = makePanel(m_details, wxSize(panelWidth, kPanel2Height), 13, m_text2, row2);
    m_show2 = new pvxButton(m_panel2, ID_SHOW_IN_FOLDER, uiText(TEXT_SHOW_IN_FOLDER));
    row2->Add(m_show2, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 10);
    m_retry = new pvxButton(m_panel2, ID_RETRY_NOW, uiText(TEXT_RETRY_NOW));
    row2->Add(m_retry, 0, wxALIGN_CENTER_VERTICAL | wxLEFT | wxRIGHT, 10);
    panels->Add(m_panel2, 0);

    details->Add(panels, 0);
    m_details->SetSizer(details);
    column->Add(m_details, 0, wxLEFT | wxRIGHT | wxTOP, 20);
    root->SetSizer(column);

    // The room for the path texts is worked out once from the buttons' best sizes; showDetails
    // cuts the paths to it.
    m_wrapWidth1 = panelWidth - m_show1->GetBestSize().x - 20;
    m_wrapWidth2 = panelWidth - m_show2->GetBestSize().x - m_retry->GetBestSize().x - 60;
    m_details->Hide();
    // The list takes the room the details leave.
    m_list->GetParent()->Layout();
}

void TransferHistory::fitColumns()
{
    // The columns share what the rows show (the scroll bar excepted), nothing more: no row runs
    // on under a horizontal scroll bar and no band stays empty on the right. The status column
    // keeps its width and the time column takes what its texts need; the item and description
    // columns get what theirs need and share what is left over, or share the room in the
    // proportion of their needs when it is short.
    const int width = rowsWindow(m_list)->GetClientSize().x;
    // The status column holds only an image, so its need is fixed and the measuring loops start at
    // column 1.
    int need[kColumns] = {kColumnWidths[0], 0, 0, 0};
    for (int i = 1; i < kColumns; ++i) {
        wxListItem header;
        header.SetMask(wxLIST_MASK_TEXT);
        m_list->GetColumn(i, header);
        // Starting from the header's width keeps the titles readable in an empty list and keeps
        // the needs above zero, so the divisions below have a nonzero divisor.
        need[i] = m_list->GetTextExtent(header.GetText()).x + kColumnPadding;
    }
    for (long row = 0, rows = m_list->GetItemCount(); row < rows; ++row)
        for (int i = 1; i < kColumns; ++i)
            need[i] = std::max(need[i], m_list->GetTextExtent(m_list->GetItemText(row, i)).x +
                                            kColumnPadding);
    int widths[kColumns] = {need[0], 0, need[2], 0};
    int rest = width - need[0] - need[2];
    if (rest < 2 * kColumnPadding) {
        // Too narrow for the time column's full width: the three share by need.
        rest = width - need[0];
        widths[2] = rest * need[2] / (need[1] + need[2] + need[3]);
        rest -= widths[2];
    }
    // Without any room, as before the window is laid out, the columns keep the widths they have.
    if (rest <= 0)
        return;
    // Spare room is split 150 to 355, as in the starting widths. With 810 pixels and needs of 50,
    // 100, 250 and 200, rest is 510 and 210 are spare: the item column gets 100 + 210 * 150 / 505
    // = 162 and the description 348. With needs of 300 and 400 for these two, the item column gets
    // 510 * 300 / 700 = 218 and the description 292.
    if (need[1] + need[3] <= rest)
        widths[1] = need[1] + (rest - need[1] - need[3]) * kColumnWidths[1] /
                                  (kColumnWidths[1] + kColumnWidths[3]);
    else
        widths[1] = rest * need[1] / (need[1] + need[3]);
    // Taken as the remainder, so the pixels lost to integer division land here and the four widths
    // add up to the full width.
    widths[3] = rest - widths[1];
    for (int i = 0; i < kColumns; ++i)
        if (m_list->GetColumnWidth(i) != widths[i])
            m_list->SetColumnWidth(i, widths[i]);
}

void TransferHistory::fitColumnsToRow(long row)
{
    // A new row sets the columns anew only when one of its texts does not fit.
    for (int i = 1; i < kColumns; ++i)
        if (m_list->GetTextExtent(m_list->GetItemText(row, i)).x + kColumnPadding >
            m_list->GetColumnWidth(i)) {
            // One text that does not fit is enough, since fitColumns measures all rows again.
            fitColumns();
            return;
        }
}

// Asks the source anew at each call, as the engine may be absent. An empty source and an exception
// from it both give a null pointer, so callers need only test for null.
Sync::ISyncEngine::ptr TransferHistory::engine() const
{
    if (!m_engine)
        return Sync::ISyncEngine::ptr();
    try {
        return m_engine();
    } catch (const std::exception &e) {
        OSTREL_LOG_ERROR(g_log) << "Unexpected exception " << e.what();
        return Sync::ISyncEngine::ptr();
    }
}

bool TransferHistory::detailsShown() const
{
    return m_details->IsShown();
}

bool TransferHistory::selectionTimerRunning() const
{
    return m_selectionTimer && m_selectionTimer->IsRunning();
}

// Turns a notification into a row's data, with its texts built once and stored. The engine is
// asked only about failures, and its answer is a snapshot: the entry keeps its kind even if the
// retrying ends later.
TransferHistory::Entry TransferHistory::makeEntry(const Sync::Notification &n)
{
    Entry e;
    // Serials rise in the order of creation. They identify the same transfer in the several lists,
    // which hold copies; trim relies on this.
    e.serial = m_nextSerial++;
    e.time = n.time;
    e.path = n.path;
    if (isSuccess(n)) {
        e.kind = KIND_SUCCESS;
        // The notification's code has two meanings: the kind of transfer for a success, the error
        // for a failure.
        e.transferKind = n.code;
        e.activityText = fromU16(buildHistoryActivityText(n.code));
        e.isUpload = n.type == Sync::Notification::UPLOAD_SUCCESS;
    } else {
        e.kind = KIND_FAILED;
        e.errorCode = n.code;
        e.activityText = fromU16(buildTransferErrorStatus(n));
        e.description = fromU16(buildTransferErrorDescription(n));
        e.isUpload = n.type == Sync::Notification::UPLOAD_ERROR;
        Sync::ISyncEngine::ptr eng = engine();
        // Without an engine or a path the failure counts as final, not as being retried.
        e.isRetrying = eng && !e.path.empty() && eng->isFileBeingRetried(e.path);
        if (e.isRetrying)
            e.kind = KIND_RETRYING;
    }
    if (!e.path.empty())
        e.name = lastName(e.path);
    // An unset time leaves the text empty, and the row's time cell with it.
    if (!e.time.is_not_a_date_time())
        e.timeText = wxString::FromUTF8(Sync::formatTimestamp(e.time, false, kTimeFormat));
    return e;
}

// Rebuilds the lists from the engine's stored notifications without touching the control; the
// caller shows the result with showList. Without an engine, or when reading fails, the lists stay
// empty.
void TransferHistory::load()
{
    m_allEntries.clear();
    m_errorEntries.clear();
    m_errorPaths.clear();
    Sync::ISyncEngine::ptr eng = engine();
    if (!eng)
        return;
    std::vector<Sync::Notification> kept;
    try {
        boost::shared_ptr<Sync::ITransferNotifications> list = eng->getTransferNotifications();
        if (list)
            list->getAll(kept);
    } catch (const std::exception &e) {
        OSTREL_LOG_ERROR(g_log) << "Unexpected exception " << e.what();
        return;
    }
    // Newest first; only the newest transfers are kept.
    kept.erase(std::remove_if(kept.begin(), kept.end(),
                              [](const Sync::Notification &n) { return !isTransferOutcome(n); }),
               kept.end());
    if (kept.size() > MAX_ENTRIES)
        kept.resize(MAX_ENTRIES);
    // Walks from oldest to newest, as if the transfers came in one by one, so that serials rise
    // towards the top and a success clears only the failures before it. For one file, a failure
    // followed by a success leaves just the success; a success followed by a failure leaves both.
    for (auto it = kept.rbegin(); it != kept.rend(); ++it) {
        Entry e = makeEntry(*it);
        if (e.kind == KIND_SUCCESS)
            clearEarlierFailures(e, false);
        else
            addFailure(e);
        putOnTop(m_allEntries, e);
    }
}

void TransferHistory::putOnTop(std::vector<Entry> &list, const Entry &entry)
{
    list.insert(list.begin(), entry);
}

void TransferHistory::addFailure(const Entry &entry)
{
    putOnTop(m_errorEntries, entry);
    // Remembers the path so that clearEarlierFailures can skip the lists for a success that had no
    // failure before it.
    m_errorPaths.insert(entry.path);
}

// Drops the failures of the success's file from one list, and their rows if that list is on
// display. The success must not be an element of the list itself, because erasing would move it
// while it is still being compared.
void TransferHistory::removeFailuresOf(std::vector<Entry> &list, const Entry &success,
                                       bool updateView)
{
    const bool shown = updateView && &list == m_shownList;
    // Goes from the end, so that an erased element does not shift those still to be visited: with
    // failures at 1 and 4, removing 4 leaves 1 in place.
    for (size_t i = list.size(); i-- > 0;) {
        const Entry &e = list[i];
        if (!isFailure(e) || e.name != success.name || e.path != success.path)
            continue;
        // The reference e is invalid from here on; only the index is used to find the row.
        list.erase(list.begin() + i);
        if (shown && (long)i < m_list->GetItemCount()) {
            m_list->DeleteItem((long)i);
            // The row may have been the selected one: its details go when no row is left selected.
            startSelectionTimer();
        }
    }
}

// A success settles its file, so the file's earlier failures leave every list that may hold them.
// Rows go only with updateView, which load leaves off because the rows are not built yet.
void TransferHistory::clearEarlierFailures(const Entry &success, bool updateView)
{
    auto found = m_errorPaths.find(success.path);
    if (found == m_errorPaths.end())
        return;
    m_errorPaths.erase(found);
    removeFailuresOf(m_allEntries, success, updateView);
    removeFailuresOf(m_errorEntries, success, updateView);
    // The results hold copies and need their own pass. Failures of this file have the same name as
    // the success, so if that does not match the search, none of them is in the results.
    if (m_searchActive && nameMatches(success))
        removeFailuresOf(m_searchResults, success, updateView);
}

// Drops the oldest transfer once the full list exceeds MAX_ENTRIES. One call removes one entry,
// which is enough as each event adds one.
void TransferHistory::trim()
{
    if (m_allEntries.size() <= MAX_ENTRIES)
        return;
    const std::uint64_t oldest = m_allEntries.back().serial;
    // The shown list may be any of the three. Its last element and the last row go together, to
    // keep rows and elements in step.
    if (!m_shownList->empty() && m_shownList->back().serial == oldest) {
        m_shownList->pop_back();
        if (m_list->GetItemCount() > 0) {
            m_list->DeleteItem(m_list->GetItemCount() - 1);
            startSelectionTimer();
        }
    }
    // If the full list is the one on display, its oldest entry is already gone; comparing the
    // serial again keeps a second one from being dropped. The same holds for the failures below.
    if (!m_allEntries.empty() && m_allEntries.back().serial == oldest)
        m_allEntries.pop_back();
    if (!m_errorEntries.empty() && m_errorEntries.back().serial == oldest)
        m_errorEntries.pop_back();
}

void TransferHistory::insertRow(long index, const Entry &entry)
{
    // The first column has no text, only the image chosen by the entry's kind, so the kinds must
    // match the order of kRowImages.
    const long row = m_list->InsertItem(index, wxString(), entry.kind);
    m_list->SetItem(row, 1, wxString::FromUTF8(entry.name));
    m_list->SetItem(row, 2, entry.timeText);
    m_list->SetItem(row, 3, entry.activityText);
}

// Makes a list the one on display and rebuilds all rows from it. A negative or too large select
// leaves no row selected, and the timer then hides the details.
void TransferHistory::showList(std::vector<Entry> &list, long select)
{
    // Set before any row is selected: selecting one calls onItemSelected, which looks the row up
    // in m_shownList.
    m_shownList = &list;
    m_list->DeleteAllItems();
    for (size_t i = 0; i < list.size(); ++i)
        insertRow((long)i, list[i]);
    fitColumns();
    if (select >= 0 && select < m_list->GetItemCount()) {
        m_list->SetItemState(select, wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED,
                             wxLIST_STATE_SELECTED | wxLIST_STATE_FOCUSED);
        m_list->EnsureVisible(select);
    } else {
        startSelectionTimer();
    }
}

void TransferHistory::startSelectionTimer()
{
    // A timer already running is not restarted, so a burst of deletions cannot keep putting off
    // the check.
    if (m_selectionTimer && !m_selectionTimer->IsRunning())
        m_selectionTimer->StartOnce(kSelectionDelayMs);
}

bool TransferHistory::nameMatches(const Entry &entry) const
{
    // Case-blind on whole characters, so that names outside ASCII match too.
    return wxString::FromUTF8(entry.name).Lower().Contains(m_searchText.Lower());
}

// Collects the matches from the list the errors-only box allows, in the same order, newest first.
// The results are copies, so later arrivals, cleared failures and trimming have to be applied to
// them separately. With no search text the unfiltered or failures' list is shown again.
void TransferHistory::search()
{
    m_searchResults.clear();
    if (m_searchActive) {
        const std::vector<Entry> &source = m_errorsOnly ? m_errorEntries : m_allEntries;
        for (const Entry &e : source)
            if (nameMatches(e))
                m_searchResults.push_back(e);
        showList(m_searchResults, -1);
    } else {
        showList(m_errorsOnly ? m_errorEntries : m_allEntries, -1);
    }
}

void TransferHistory::onSearchText(wxCommandEvent &)
{
    if (m_closing)
        return;
    m_searchText = m_search->GetValue();
    m_searchActive = !m_searchText.empty();
    search();
}

void TransferHistory::onErrorsOnly(wxCommandEvent &)
{
    if (m_closing)
        return;
    m_errorsOnly = m_errorsOnlyBox->GetValue();
    // The results depend on the box as well, so an active search is run again over the other list.
    if (m_searchActive)
        search();
    else
        showList(m_errorsOnly ? m_errorEntries : m_allEntries, 0);
}

void TransferHistory::onItemSelected(wxListEvent &)
{
    if (m_closing)
        return;
    const long row = m_list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED);
    if (row < 0 || (size_t)row >= m_shownList->size()) {
        // The list and the rows disagree: start over from the unfiltered list. The search box
        // and its state are emptied together, so that the shown list matches the filters again.
        m_search->ChangeValue(wxString());
        // ChangeValue sends no text event, so onSearchText does not run and the search state has
        // to be reset here.
        m_searchText.clear();
        m_searchActive = false;
        m_searchResults.clear();
        showList(m_errorsOnly ? m_errorEntries : m_allEntries, 0);
        return;
    }
    showDetails((*m_shownList)[row]);
}

void TransferHistory::onItemDeselected(wxListEvent &)
{
    // Moving from one row to another also deselects the first. Waiting instead of hiding at once
    // keeps the details from flickering away between the two events.
    if (!m_closing)
        startSelectionTimer();
}

void TransferHistory::onSelectionTimer(wxTimerEvent &)
{
    if (m_closing)
        return;
    // A row selected in the meantime has already filled the details, so they stay.
    if (m_list->GetNextItem(-1, wxLIST_NEXT_ALL, wxLIST_STATE_SELECTED) >= 0)
        return;
    hideDetails();
}

void TransferHistory::hideDetails()
{
    // Clearing the copy together with the flag keeps the buttons and onTransferEvent from acting
    // on a transfer that is no longer shown.
    m_selected = Entry();
    m_hasSelected = false;
    m_details->Hide();
    // The list takes the room the details leave.
    m_list->GetParent()->Layout();
}

// Fills the details for one entry. A success uses only the first panel, for path and folder
// button; a failure puts its description there without a button, and path, folder and retry
// buttons in the second.
void TransferHistory::showDetails(const Entry &entry)
{
    // A copy is kept because the entry may move or disappear from its list while its details stay
    // open; the buttons work on the copy.
    m_selected = entry;
    m_hasSelected = true;
    // Checked when the details open, as the file may have been moved or deleted since the
    // transfer.
    const bool exists = !entry.path.empty() && Sync::exists(entry.path);
    const wxString pathText = wxString::FromUTF8(entry.path);
    // Held until Thaw, so that the changes of texts, colours and visible parts appear in one step.
    m_details->Freeze();
    if (entry.kind == KIND_SUCCESS) {
        m_pictureId = IMAGE_SUCCESS;
        m_panel2->Hide();
        m_text1->SetFont(segoe(14));
        if (!entry.path.empty()) {
            m_panel1->SetBackgroundColour(kPanelGrey);
            setEllipsizedLabel(m_text1, uiFormat(TEXT_PATH, {"\n", pathText}), m_wrapWidth1,
                               pathText);
            m_show1->Show(exists);
            m_show1->Enable(exists);
        } else {
            m_panel1->SetBackgroundColour(kWindowGrey);
            m_text1->SetToolTip(nullptr);
            m_text1->SetLabel(uiText(TEXT_NOT_FOUND));
            m_show1->Hide();
        }
    } else {
        // The picture follows the state stored in the entry, while the retry button below asks the
        // engine for the present one. A failure that was being retried earlier can thus show the
        // retrying picture with a disabled button.
        m_pictureId = entry.isRetrying ? IMAGE_RETRYING : IMAGE_FAILED;
        m_panel1->SetBackgroundColour(kWindowGrey);
        m_show1->Hide();
        m_text1->SetToolTip(nullptr);
        // No button stands beside the description, so it may use the full width next to the
        // picture and is wrapped, not cut.
        m_text1->SetLabel(wrapTextToWidth(m_text1, entry.description,
                                          kDetailsWidth - m_picture->GetBestSize().x));
        if (!entry.path.empty())
            setEllipsizedLabel(m_text2, uiFormat(TEXT_PATH, {wxString(), pathText}), m_wrapWidth2,
                               pathText);
        else {
            m_text2->SetToolTip(nullptr);
            m_text2->SetLabel(uiText(TEXT_NOT_FOUND));
        }
        m_show2->Enable(exists);
        Sync::ISyncEngine::ptr eng = engine();
        m_retry->Enable(eng && !entry.path.empty() && eng->isFileBeingRetried(entry.path));
        m_panel2->Show();
    }
    m_picture->SetBitmap(loadResourceBitmap(m_pictureId));
    // Texts and buttons have changed size or visibility, so the inner rows are laid out first,
    // then the details, and last the window, where the list gives up the room.
    m_panel1->Layout();
    m_panel2->Layout();
    m_details->Show();
    m_details->Layout();
    m_details->Thaw();
    m_list->GetParent()->Layout();
    m_panel1->Refresh();
    m_panel2->Refresh();
}

void TransferHistory::onShowInFolder(wxCommandEvent &)
{
    if (m_hasSelected && !m_selected.path.empty())
        OSUtils::showFileInFolder(m_selected.path);
}

// Acts on the copied entry, whose isUpload decides which of the engine's two retry queues is
// addressed.
void TransferHistory::onRetryNow(wxCommandEvent &)
{
    if (!m_hasSelected || m_selected.path.empty())
        return;
    Sync::ISyncEngine::ptr eng = engine();
    if (!eng)
        return;
    if (m_selected.isUpload)
        eng->retryUploadNow(m_selected.path);
    else
        eng->retryDownloadNow(m_selected.path);
    // The button stays enabled only while the engine still counts the file as being retried;
    // onTransferEvent enables it again if a new failure says so.
    if (!eng->isFileBeingRetried(m_selected.path))
        m_retry->Disable();
}

// Hands an outcome over through the event queue, which may be fed from another thread; the entry
// is made later in onTransferEvent on the GUI thread. wxQueueEvent takes ownership of the event.
void TransferHistory::postTransfer(const Sync::Notification &notification)
{
    if (isTransferOutcome(notification))
        wxQueueEvent(this, new TransferHistoryEvent(TransferHistoryTransferEvent, notification));
}

void TransferHistory::showNewEntry(const Entry &entry)
{
    // The shown list already holds the entry unless it is the search's (the full list gets it
    // after this, the failures' list before).
    if (!m_searchActive) {
        insertRow(0, entry);
        fitColumnsToRow(0);
    } else if (nameMatches(entry)) {
        // The results are a separate copy, so the entry is added to them together with its row. An
        // entry that does not match gets no row, but still reaches the other lists.
        putOnTop(m_searchResults, entry);
        insertRow(0, entry);
        fitColumnsToRow(0);
    }
}

// Adds one transfer to the lists and the display. The order matters: earlier failures are removed
// by row index, so this must happen before the new row 0 pushes the others down, and trim compares
// the ends of list and control, so it must come after both have the entry.
void TransferHistory::onTransferEvent(TransferHistoryEvent &event)
{
    if (m_closing || !isTransferOutcome(event.notification()))
        return;
    Entry e = makeEntry(event.notification());
    if (e.kind == KIND_SUCCESS) {
        clearEarlierFailures(e, true);
        // With errors only, a success gets no row but still joins the full list below and appears
        // once the box is cleared.
        if (!m_errorsOnly)
            showNewEntry(e);
    } else {
        // onRetryNow may have disabled the button for this file. A new failure that is being
        // retried makes it usable again for the open details.
        if (e.isRetrying && m_hasSelected && m_selected.isRetrying &&
            m_selected.path == e.path)
            m_retry->Enable();
        // Does not replace an older failure of the same file: each stays as its own row until a
        // success clears them all.
        addFailure(e);
        showNewEntry(e);
    }
    putOnTop(m_allEntries, e);
    trim();
}

void TransferHistory::OnClose(wxCloseEvent &)
{
    // Destroy deletes the window later, not at once, so a second close event can still come in.
    if (m_closing)
        return;
    m_closing = true;
    // Queued, not sent directly, so the client frame handles the news after this handler has
    // returned. Without a client frame nobody is told.
    if (m_clientFrame)
        wxQueueEvent(m_clientFrame, new wxCommandEvent(TransferHistoryClosedEvent));
    if (m_selectionTimer) {
        m_selectionTimer->Stop();
        delete m_selectionTimer;
        // Cleared so that startSelectionTimer and the destructor do not use the deleted timer.
        m_selectionTimer = nullptr;
    }
    m_list->DeleteAllItems();
    m_shownList = &m_allEntries;
    m_allEntries.clear();
    m_errorEntries.clear();
    m_searchResults.clear();
    m_errorPaths.clear();
    OSTREL_LOG_VERBOSE(g_log) << "TransferHistory::OnClose";
    Destroy();
}
