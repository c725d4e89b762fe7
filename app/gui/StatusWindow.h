#pragma once
// The client's preferences and status window: a Status page (client state with pause/resume, the
// current upload and download with their bars, the storage usage with the quota bar, the account)
// and a Settings page (device and unlink, sync folder place and name, bandwidth limit and proxy,
// options). The main client creates at most one; it follows the client's state and the engine's
// notifications through setStatusText and onNotification, and pulls the rest from the engine.
#include <cstdint>
#include <string>

#include <wx/frame.h>

#include "app/gui/LocalPasswordGate.h"
#include "sync/services/notifications.h"

class ZoSyncWinClient;
class pvxCheckBox;
class pvxStaticText;
class ProgressBar;
class QuotaBar;
class TabButton;
class wxBitmapButton;
class wxBoxSizer;
class wxPanel;
class wxScrollEvent;
class wxSizer;
class wxSlider;
class wxTimer;
class wxTimerEvent;
class wxTransparentStaticBitmap;

class StatusWindow : public wxFrame
{
public:
    // Control ids.
    enum {
        ID_STATUS_TAB = 2005,
        ID_SETTINGS_TAB = 2006,
        ID_OPEN_FOLDER = 1033,
        ID_PAUSE = 1021,
        ID_VIEW_ACCOUNT = 2008,
        ID_UNLINK = 1025,
        ID_MOVE = 2050,
        ID_RENAME = 2051,
        ID_LIMIT_BANDWIDTH = 2007,
        ID_SLIDER = 1013,
        ID_PROXY = 1023,
        ID_START_AT_LOGIN = 2032,
        ID_NOTIFICATIONS = 2019,
        ID_BADGES = 1024,
        ID_PASSWORD = 2037,
        ID_TIMER = 2009,
        ID_STORAGE_WARNING = 2053,
    };
    // Pages.
    enum { PAGE_NONE = 0, PAGE_STATUS = 1, PAGE_SETTINGS = 2 };
    // Frame size (also its minimum) and the update timer's interval.
    static constexpr int kWidth = 685;
    static constexpr int kHeight = 650;
    static constexpr int kTimerMs = 1500;

    // Builds the window hidden; the caller shows it and gives it the status text.
    explicit StatusWindow(ZoSyncWinClient *client);
    ~StatusWindow() override;

    // The client-state banner: the status line, the pause/resume button, then the activity.
    void setStatusText(const wxString &text);
    // An engine notification, on the GUI thread.
    void onNotification(const Sync::Notification &notification);
    // Ticks the password option exactly when "EnableAutoLogin" does not hold the auto-login
    // marker; nothing when the account has no such option.
    void refreshPasswordOption();
    // The answer of the password prompt that unticking the password option asks for: access
    // granted stores the auto-login marker and spares the rest of this window's life another
    // prompt; any other answer (denied, a prompt already open, no engine) changes nothing.
    void onPasswordCheckResult(SecurityOperationProtector::PermissionCheckResult result);
    void selectPage(int page);

    // What the tests read.
    int currentPage() const { return m_currentPage; }
    wxPanel *statusPage() const { return m_statusPage; }
    wxPanel *settingsPage() const { return m_settingsPage; }
    wxPanel *headerPanel() const { return m_header; }
    wxPanel *footerPanel() const { return m_footer; }
    TabButton *tab(int page) const { return page == PAGE_STATUS ? m_statusTab : m_settingsTab; }
    pvxStaticText *statusLine() const { return m_statusLine; }
    pvxStaticText *transferLine(bool upload) const
    {
        return upload ? m_uploadLine : m_downloadLine;
    }
    ProgressBar *transferBar(bool upload) const { return upload ? m_uploadBar : m_downloadBar; }
    QuotaBar *quotaBar() const { return m_quotaBar; }
    // The storage area's values: "sync" and "backup" of the limited and unlimited layouts,
    // "total", "used", "available", and the scale's "zero", "middle" and "end".
    pvxStaticText *storageLabel(const std::string &which) const;
    bool limitedLayoutShown() const;
    bool unlimitedBackupShown() const;
    bool limitedBackupShown() const;
    bool totalsShown() const;
    wxBitmapButton *warningButton() const { return m_warning; }
    unsigned warningImage() const { return m_warningImage; }
    bool timerRunning() const;
    bool timerDeleted() const { return m_timer == nullptr; }
    double middleRatio() const { return m_middleRatio; }
    // The scale row's two stretch proportions (after the "0" and after the middle label).
    int scaleProportion(int index) const;
    std::uint64_t transferRange(bool upload) const
    {
        return upload ? m_uploadRange : m_downloadRange;
    }
    pvxStaticText *pathLabel() const { return m_pathLabel; }
    int pathWidth() const { return m_pathWidth; }
    pvxStaticText *rateLabel() const { return m_rateLabel; }
    pvxStaticText *scaleEndLabel(bool max) const { return max ? m_maxLabel : m_minLabel; }
    wxSlider *slider() const { return m_slider; }
    pvxCheckBox *option(int id) const;
    bool passwordConfirmed() const { return m_passwordConfirmed; }

    // Opens the account-page address of the warning button (nothing for an empty one); any
    // thread, and it needs no window: the address may arrive after the window closed.
    static void openUrl(const std::string &url);

private:
    void buildHeader();
    void buildFooter();
    void buildStatusPage(wxWindow *parent);
    void buildSettingsPage(wxWindow *parent);
    wxSizer *buildLimitedLayout(wxWindow *page);
    wxSizer *buildUnlimitedLayout(wxWindow *page);
    wxSizer *buildAccountBlock(wxWindow *page);
    wxSizer *buildBandwidthBlock(wxWindow *page);
    void readOptions();

    void updateActivity(bool fromTimer);
    void updateBar(ProgressBar *bar, std::int64_t files, std::int64_t bytes,
                   std::uint64_t &range, std::uint64_t &lastRemaining);
    void updateQuota();
    void showQuotaBar(bool limited);
    void showBackupUsage(bool show);
    void layoutScaleLabels();
    void enableBandwidthControls(bool enabled);
    void showBandwidthRate(std::uint32_t rate);
    void showPath();

    void OnClose(wxCloseEvent &event);
    void onStatusTab(wxCommandEvent &event);
    void onSettingsTab(wxCommandEvent &event);
    void onOpenFolder(wxCommandEvent &event);
    void onUnlink(wxCommandEvent &event);
    void onChangeLocation(wxCommandEvent &event);
    void onRenameFolder(wxCommandEvent &event);
    void onPause(wxCommandEvent &event);
    void onViewAccount(wxCommandEvent &event);
    void onProxySettings(wxCommandEvent &event);
    void onLimitBandwidth(wxCommandEvent &event);
    void onNotificationsOption(wxCommandEvent &event);
    void onBadgesOption(wxCommandEvent &event);
    void onPasswordOption(wxCommandEvent &event);
    void onStartAtLoginOption(wxCommandEvent &event);
    void onSliderTrack(wxScrollEvent &event);
    void onSliderChanged(wxScrollEvent &event);
    void onTimer(wxTimerEvent &event);
    void onStorageWarning(wxCommandEvent &event);

    ZoSyncWinClient *m_client;
    bool m_quotaKnown = false;
    std::uint64_t m_lastBackupUsage = 0;
    std::uint64_t m_lastQuotaTotal = 0;
    wxTimer *m_timer = nullptr;
    bool m_passwordConfirmed = false;
    std::uint64_t m_uploadRange = 0, m_uploadLastRemaining = 0;
    std::uint64_t m_downloadRange = 0, m_downloadLastRemaining = 0;
    int m_currentPage = PAGE_NONE;
    double m_middleRatio = 0.5;
    unsigned long long m_lastThrottledQuotaRefresh;
    int m_pathWidth = 0;

    wxPanel *m_header = nullptr;
    wxPanel *m_footer = nullptr;
    wxPanel *m_container = nullptr;
    wxPanel *m_statusPage = nullptr;
    wxPanel *m_settingsPage = nullptr;
    TabButton *m_statusTab = nullptr;
    TabButton *m_settingsTab = nullptr;

    pvxStaticText *m_statusLine = nullptr;
    wxWindow *m_pauseButton = nullptr;
    pvxStaticText *m_uploadLine = nullptr;
    pvxStaticText *m_downloadLine = nullptr;
    ProgressBar *m_uploadBar = nullptr;
    ProgressBar *m_downloadBar = nullptr;

    wxBoxSizer *m_storageRow = nullptr;
    wxBoxSizer *m_limited = nullptr;
    wxBoxSizer *m_legendRow = nullptr;
    wxBoxSizer *m_scaleRow = nullptr;
    wxBoxSizer *m_totalsRow = nullptr;
    wxTransparentStaticBitmap *m_backupImage = nullptr;
    pvxStaticText *m_backupLabel = nullptr;
    pvxStaticText *m_syncValue = nullptr;
    pvxStaticText *m_backupValue = nullptr;
    wxBitmapButton *m_warning = nullptr;
    unsigned m_warningImage = 0;
    QuotaBar *m_quotaBar = nullptr;
    pvxStaticText *m_zeroLabel = nullptr;
    pvxStaticText *m_middleLabel = nullptr;
    pvxStaticText *m_endLabel = nullptr;
    pvxStaticText *m_totalValue = nullptr;
    pvxStaticText *m_usedValue = nullptr;
    pvxStaticText *m_availableValue = nullptr;
    wxBoxSizer *m_unlimited = nullptr;
    wxBoxSizer *m_unlimitedBackupRow = nullptr;
    pvxStaticText *m_unlimitedSyncValue = nullptr;
    pvxStaticText *m_unlimitedBackupValue = nullptr;

    pvxStaticText *m_pathLabel = nullptr;
    pvxCheckBox *m_limitBox = nullptr;
    pvxStaticText *m_minLabel = nullptr;
    pvxStaticText *m_rateLabel = nullptr;
    pvxStaticText *m_maxLabel = nullptr;
    wxSlider *m_slider = nullptr;
    pvxCheckBox *m_startAtLogin = nullptr;
    pvxCheckBox *m_notifications = nullptr;
    pvxCheckBox *m_badges = nullptr;
    pvxCheckBox *m_password = nullptr;

    wxDECLARE_EVENT_TABLE();
};
