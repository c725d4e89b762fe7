#pragma once
// The "Transfer History" window: the last 100 uploads and downloads, successful and failed, newest
// first; a filter to failures only and one by a text in the file name; the details of the
// selected transfer with "Show in Folder" and "Retry now".
#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <boost/date_time/posix_time/ptime.hpp>
#include <wx/event.h>
#include <wx/frame.h>
#include <wx/timer.h>

#include "sync/core/isync_engine.h"
#include "sync/services/notifications.h"

class IZoSyncWinClient;
class pvxStaticText;
class wxButton;
class wxCheckBox;
class wxListCtrl;
class wxListEvent;
class wxPanel;
class wxSearchCtrl;
class wxTransparentStaticBitmap;

// Posted to the main client's frame as the history window closes, so that the client forgets it.
wxDECLARE_EVENT(TransferHistoryClosedEvent, wxCommandEvent);

// One transfer outcome on its way to the window; the event carries its own copy of the
// notification, so a queued event that is never handled frees it with itself.
class TransferHistoryEvent : public wxEvent
{
public:
    TransferHistoryEvent(wxEventType type, const Sync::Notification &notification);
    wxEvent *Clone() const override { return new TransferHistoryEvent(*this); }
    const Sync::Notification &notification() const { return m_notification; }

private:
    Sync::Notification m_notification;
};

wxDECLARE_EVENT(TransferHistoryTransferEvent, TransferHistoryEvent);

class TransferHistory : public wxFrame
{
public:
    // Control ids.
    enum {
        ID_SEARCH = 100,
        ID_ERRORS_ONLY = 101,
        ID_SHOW_IN_FOLDER = 102,
        ID_RETRY_NOW = 103,
    };
    // Entry kinds; also the row's image index.
    enum { KIND_SUCCESS = 1, KIND_RETRYING = 2, KIND_FAILED = 3 };
    static constexpr size_t MAX_ENTRIES = 100;

    struct Entry {
        int kind = 0;
        std::string name;
        wxString timeText;
        wxString activityText;
        wxString description;
        boost::posix_time::ptime time;
        std::string path;
        int transferKind = -1;
        int errorCode = 0;
        bool isUpload = false;
        bool isRetrying = false;
        // Tells entries apart that share a time, so that trimming removes exactly the oldest.
        std::uint64_t serial = 0;
    };

    // The engine of the main client as it is now (empty when none runs).
    typedef std::function<Sync::ISyncEngine::ptr()> EngineSource;

    // client: the main client (not owned); clientFrame: where the closed event goes (may be null).
    TransferHistory(IZoSyncWinClient *client, wxEvtHandler *clientFrame,
                    const EngineSource &engine);
    ~TransferHistory() override;

    // Queues one UPLOAD_SUCCESS, DOWNLOAD_SUCCESS, UPLOAD_ERROR or DOWNLOAD_ERROR for the window;
    // other types are dropped. Safe from any thread.
    void postTransfer(const Sync::Notification &notification);

    // What the window holds, for the client and for tests.
    const std::vector<Entry> &allEntries() const { return m_allEntries; }
    const std::vector<Entry> &errorEntries() const { return m_errorEntries; }
    const std::vector<Entry> &searchResults() const { return m_searchResults; }
    const std::vector<Entry> &shownEntries() const { return *m_shownList; }
    const Entry &selectedEntry() const { return m_selected; }
    bool hasSelection() const { return m_hasSelected; }
    bool detailsShown() const;
    wxListCtrl *list() const { return m_list; }
    // The details area's parts: panel 0 (path or description), panel 1 (path of a failure).
    wxPanel *detailsPanel(int index) const { return index == 0 ? m_panel1 : m_panel2; }
    pvxStaticText *detailsText(int index) const { return index == 0 ? m_text1 : m_text2; }
    wxButton *showInFolderButton(int index) const { return index == 0 ? m_show1 : m_show2; }
    wxButton *retryButton() const { return m_retry; }
    wxTransparentStaticBitmap *picture() const { return m_picture; }
    unsigned pictureId() const { return m_pictureId; }
    bool selectionTimerRunning() const;

    void OnClose(wxCloseEvent &event);
    void onItemSelected(wxListEvent &event);
    void onItemDeselected(wxListEvent &event);
    void onSearchText(wxCommandEvent &event);
    void onShowInFolder(wxCommandEvent &event);
    void onRetryNow(wxCommandEvent &event);
    void onErrorsOnly(wxCommandEvent &event);
    void onSelectionTimer(wxTimerEvent &event);
    void onTransferEvent(TransferHistoryEvent &event);

private:
    void createControls();
    void fitColumns();
    void fitColumnsToRow(long row);
    void load();
    Entry makeEntry(const Sync::Notification &notification);
    void addFailure(const Entry &entry);
    void clearEarlierFailures(const Entry &success, bool updateView);
    void removeFailuresOf(std::vector<Entry> &list, const Entry &success, bool updateView);
    void trim();
    void putOnTop(std::vector<Entry> &list, const Entry &entry);
    void insertRow(long index, const Entry &entry);
    void showNewEntry(const Entry &entry);
    void showList(std::vector<Entry> &list, long select);
    void search();
    bool nameMatches(const Entry &entry) const;
    void startSelectionTimer();
    void showDetails(const Entry &entry);
    void hideDetails();
    Sync::ISyncEngine::ptr engine() const;

    IZoSyncWinClient *m_client;
    wxEvtHandler *m_clientFrame;
    EngineSource m_engine;

    std::vector<Entry> m_allEntries;
    std::vector<Entry> m_errorEntries;
    std::vector<Entry> m_searchResults;
    std::vector<Entry> *m_shownList;
    std::set<std::string> m_errorPaths;
    wxString m_searchText;
    bool m_searchActive = false;
    bool m_errorsOnly = false;
    Entry m_selected;
    bool m_hasSelected = false;
    bool m_closing = false;
    std::uint64_t m_nextSerial = 1;
    wxTimer *m_selectionTimer = nullptr;

    wxCheckBox *m_errorsOnlyBox = nullptr;
    wxSearchCtrl *m_search = nullptr;
    wxListCtrl *m_list = nullptr;
    wxWindow *m_details = nullptr;
    wxTransparentStaticBitmap *m_picture = nullptr;
    unsigned m_pictureId = 0;
    wxPanel *m_panel1 = nullptr;
    wxPanel *m_panel2 = nullptr;
    pvxStaticText *m_text1 = nullptr;
    pvxStaticText *m_text2 = nullptr;
    wxButton *m_show1 = nullptr;
    wxButton *m_show2 = nullptr;
    wxButton *m_retry = nullptr;
    int m_wrapWidth1 = 0;
    int m_wrapWidth2 = 0;

    wxDECLARE_EVENT_TABLE();
};
