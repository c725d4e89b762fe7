/*
 * Shows transfer progress and storage use on one page and settings on another, inside one frame.
 * The constructor builds both pages; afterwards engine notifications and a timer lead to
 * updateActivity, which fills the transfer lines and bars and goes on to updateQuota for the
 * storage block. Settings handlers write to the preferences store or call the client. m_timer
 * doubles as the sign that the window is still in use: OnClose deletes and clears it, and later
 * notifications are ignored. m_lastQuotaTotal, when 0, makes the refresh code work on the
 * unlimited storage layout instead of the limited one.
 */
#include "app/gui/StatusWindow.h"

#include <algorithm>
#include <cmath>

#include <boost/exception/diagnostic_information.hpp>
#include <wx/bmpbuttn.h>
#include <wx/cursor.h>
#include <wx/dialog.h>
#include <wx/panel.h>
#include <wx/sizer.h>
#include <wx/slider.h>
#include <wx/stattext.h>
#include <wx/textctrl.h>
#include <wx/timer.h>
#include <wx/tooltip.h>

#include "app/core/bandwidth.h"
#include "app/core/conflict_names.h"
#include "app/core/os_utils.h"
#include "app/core/preferences.h"
#include "app/core/service_access.h"
#include "app/core/sync_folder_ops.h"
#include "app/core/text_builders.h"
#include "app/gui/BitmapControls.h"
#include "app/gui/FancyGauge.h"
#include "app/gui/LocalPasswordGate.h"
#include "app/gui/MessageBoxDialog.h"
#include "app/gui/Prompt.h"
#include "app/gui/ProxyDialog.h"
#include "app/gui/PvxControls.h"
#include "app/gui/ResourceImages.h"
#include "app/gui/StockFonts.h"
#include "app/gui/TabButton.h"
#include "app/gui/TextLayout.h"
#include "app/gui/UiResources.h"
#include "app/gui/ZoSyncWinClient.h"
#include "ostrel/log.h"
#include "ostrel/timer.h"
#include "sync/services/fs_utils.h"
#include "sync/services/service_urls.h"

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:prefui");

// Resource texts.
enum : unsigned {
    kTextSyncing = 105,
    kTextConnecting = 108,
    kTextVersion = 109,
    kTextMove = 112,
    kTextRename = 117,
    kTextFolderName = 118,
    kTextInvalidName = 119,
    kTextTitle = 142,
    kTextBadges = 147,
    kTextChangeName = 148,
    kTextMin = 151,
    kTextMax = 156,
    kTextPause = 188,
    kTextResume = 189,
    kTextCalculating = 193,
    kTextUnlinkQuestion = 195,
    kTextBackup = 225,
    kTextOpenFolder = 228,
    kTextComputer = 231,
    kTextAccount = 233,
    kTextNotifications = 235,
    kTextStartAtLogin = 237,
    kTextDevice = 238,
    kTextCancel = 239,
    kTextUnlink = 240,
    kTextLimitBandwidth = 241,
    kTextNetwork = 242,
    kTextStatusHeading = 243,
    kTextAccountHeading = 244,
    kTextViewAccount = 246,
    kTextStorageHeading = 247,
    kTextTotal = 248,
    kTextUsed = 249,
    kTextAvailable = 250,
    kTextStatusTab = 251,
    kTextSettingsTab = 252,
    kTextSync = 256,
    kTextUsedAmount = 257,
    kTextNoActivity = 268,
    kTextName = 269,
    kTextFolderHeading = 284,
    kTextMoveConfirm = 287,
    kTextLowStorage = 334,
    kTextOk = 1325,
    kTextProxy = 1363,
    kTextRestartQuestion = 1367,
    kTextRestart = 1368,
    kTextDontRestart = 1369,
    kTextPassword = 1400,
    kTextOptions = 1616,
    kTextDevelopmentBuild = 21421,
};

// Resource images.
enum : unsigned {
    kImageFooter = 2002,
    kImageStatusTab = 2010,
    kImageSettingsTab = 2011,
    kImageOpenFolderTab = 2012,
    kImageTabNormal = 2013,
    kImageTabSelected = 2014,
    kImageTabHover = 2015,
    kImageGaugeDisabled = 2020,
    kImageBackupUsed = 2021,
    kImageSyncUsed = 2022,
    kImageGaugeEmpty = 2023,
    kImageOpenFolderNormal = 2030,
    kImageOpenFolderHover = 2031,
    kImageZoomMarker = 2048,
    kImageStorageLow = 2054,
    kImageStorageVeryLow = 2055,
};

const wxColour kLineColour(189, 190, 193);
const wxColour kWhite(255, 255, 255);
const wxColour kFooterText(51, 51, 51);
const wxColour kEnabledScale(0, 0, 0);
const wxColour kDisabledScale(192, 192, 192);
// Least distance between two quota refreshes that notifications cause while the timer runs, in the
// units of TimerManager::now().
constexpr unsigned long long kQuotaThrottleMicros = 500000;
// The quota bar's zoomed scale puts its middle label at the golden section.
const double kZoomedRatio = 2.0 / (1.0 + std::sqrt(5.0));
// The proxy dialog's result when it saved a change.
constexpr int kProxySaved = wxID_RESET;
// The rename dialog's text field.
constexpr int kRenameField = 2052;

std::string utf8(const wxString &text)
{
    return std::string(text.utf8_str());
}

wxString fromUtf8(const std::string &text)
{
    return wxString::FromUTF8(text.data(), text.size());
}

wxString sizeText(std::uint64_t bytes)
{
    return fromU16(formatByteSize(bytes, 1));
}

pvxStaticText *text(wxWindow *parent, int font, const wxString &label)
{
    return new pvxStaticText(font, parent, label);
}

pvxStaticText *heading(wxWindow *parent, unsigned textId)
{
    return text(parent, 6, uiText(textId));
}

pvxStaticLine *rule(wxWindow *parent)
{
    return new pvxStaticLine(parent, kLineColour, wxHORIZONTAL);
}

// A one-pixel piece of the rule under the tabs, fixed in width.
pvxStaticLine *fixedRule(wxWindow *parent, int width)
{
    pvxStaticLine *line = rule(parent);
    line->SetMinSize(wxSize(width, 1));
    line->SetMaxSize(wxSize(width, 1));
    return line;
}

// The legend row uses the same two pictures as samples, used for the sync figure and otherUsed for
// the backup figure, so a change here has to be made in buildLimitedLayout too.
GaugeImages gaugeImages()
{
    GaugeImages images;
    images.empty = loadResourceBitmap(kImageGaugeEmpty);
    images.disabled = loadResourceBitmap(kImageGaugeDisabled);
    images.marker = loadResourceBitmap(kImageZoomMarker);
    images.used = loadResourceBitmap(kImageSyncUsed);
    images.otherUsed = loadResourceBitmap(kImageBackupUsed);
    return images;
}

// A stored 0 is skipped, which leaves the value that QuotaBarTuning starts with; 20 percent and
// 512 MiB are the fallbacks handed to the store.
QuotaBarTuning quotaBarTuning()
{
    Preferences app;
    app.open();
    QuotaBarTuning tuning;
    const Preferences::DWORD threshold = app.getDword(u"quotabar.threshold", 20);
    if (threshold != 0)
        tuning.thresholdPercent = threshold;
    const Preferences::DWORD minZoom = app.getDword(u"quotabar.minzoom", 512);
    if (minZoom != 0)
        tuning.minZoomMiB = minZoom;
    return tuning;
}

void setTextColour(pvxStaticText *label, const wxColour &colour)
{
    label->SetForegroundColour(colour);
    label->Refresh();
}

}  // namespace

// Buttons, boxes and the slider sit on nested panels, and their command events climb to the frame,
// so this table serves both pages. The scroll entries carry no id: they would also receive the
// events of a second slider added to the window.
wxBEGIN_EVENT_TABLE(StatusWindow, wxFrame)
    EVT_CLOSE(StatusWindow::OnClose)
    EVT_BUTTON(StatusWindow::ID_STATUS_TAB, StatusWindow::onStatusTab)
    EVT_BUTTON(StatusWindow::ID_SETTINGS_TAB, StatusWindow::onSettingsTab)
    EVT_BUTTON(StatusWindow::ID_OPEN_FOLDER, StatusWindow::onOpenFolder)
    EVT_BUTTON(StatusWindow::ID_UNLINK, StatusWindow::onUnlink)
    EVT_BUTTON(StatusWindow::ID_MOVE, StatusWindow::onChangeLocation)
    EVT_BUTTON(StatusWindow::ID_RENAME, StatusWindow::onRenameFolder)
    EVT_BUTTON(StatusWindow::ID_PAUSE, StatusWindow::onPause)
    EVT_BUTTON(StatusWindow::ID_VIEW_ACCOUNT, StatusWindow::onViewAccount)
    EVT_BUTTON(StatusWindow::ID_PROXY, StatusWindow::onProxySettings)
    EVT_CHECKBOX(StatusWindow::ID_LIMIT_BANDWIDTH, StatusWindow::onLimitBandwidth)
    EVT_CHECKBOX(StatusWindow::ID_NOTIFICATIONS, StatusWindow::onNotificationsOption)
    EVT_CHECKBOX(StatusWindow::ID_BADGES, StatusWindow::onBadgesOption)
    EVT_CHECKBOX(StatusWindow::ID_PASSWORD, StatusWindow::onPasswordOption)
    EVT_CHECKBOX(StatusWindow::ID_START_AT_LOGIN, StatusWindow::onStartAtLoginOption)
    EVT_SCROLL_THUMBTRACK(StatusWindow::onSliderTrack)
    EVT_SCROLL_CHANGED(StatusWindow::onSliderChanged)
    EVT_TIMER(StatusWindow::ID_TIMER, StatusWindow::onTimer)
    EVT_BUTTON(StatusWindow::ID_STORAGE_WARNING, StatusWindow::onStorageWarning)
wxEND_EVENT_TABLE()

// --- creation -----------------------------------------------------------------------------------

StatusWindow::StatusWindow(ZoSyncWinClient *client)
    : wxFrame(nullptr, wxID_ANY, uiFormat(kTextTitle, {uiAppName()}), wxDefaultPosition,
              wxSize(kWidth, kHeight),
              wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX | wxCLIP_CHILDREN, "frame"),
      m_client(client), m_lastThrottledQuotaRefresh(Ostrel::TimerManager::now())
{
    // Has to come before the build calls, which take stock fonts for their labels and buttons.
    initStockFonts();
    SetMinSize(wxSize(kWidth, kHeight));
    SetIcon(loadResourceIcon(1));
    // Created without being started; queue notifications and updateActivity start it when there is
    // work.
    m_timer = new wxTimer(this, ID_TIMER);

    buildHeader();
    buildFooter();
    m_container = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                              wxTAB_TRAVERSAL | wxBORDER_NONE);
    wxBoxSizer *pages = new wxBoxSizer(wxVERTICAL);
    buildStatusPage(m_container);
    buildSettingsPage(m_container);
    pages->Add(m_statusPage, 1, wxEXPAND | wxLEFT | wxRIGHT, 30);
    pages->Add(m_settingsPage, 1, wxEXPAND | wxLEFT | wxRIGHT, 30);
    m_container->SetSizer(pages);

    wxBoxSizer *frame = new wxBoxSizer(wxVERTICAL);
    frame->Add(m_header, 0, wxEXPAND);
    frame->Add(m_container, 1, wxEXPAND | wxBOTTOM, 10);
    frame->Add(rule(this), 0, wxEXPAND);
    frame->Add(m_footer, 0, wxEXPAND);

    // The frame's size hints come from the taller page, so that neither page is ever cut.
    m_statusPage->Fit();
    m_settingsPage->Fit();
    // A hidden page takes no space in the sizer, so hiding the shorter one makes SetSizeHints
    // measure the taller: with pages 500 and 430 high, the frame is fitted round the 500.
    if (m_settingsPage->GetSize().y >= m_statusPage->GetSize().y)
        m_statusPage->Hide();
    else
        m_settingsPage->Hide();
    SetSizer(frame);
    frame->SetSizeHints(this);
    SetSize(wxSize(std::max(kWidth, GetSize().x), std::max(kHeight, GetSize().y)));
    // Both pages are hidden because selectPage shows just the page it is given and hides the one
    // recorded as current.
    m_statusPage->Hide();
    m_settingsPage->Hide();

    SetBackgroundColour(m_statusPage->GetBackgroundColour());
    // selectPage returns early for the page already recorded as current, so m_currentPage must not
    // start as PAGE_STATUS, or the container would stay empty.
    selectPage(PAGE_STATUS);
}

// Covers destruction without a close event; after OnClose the pointer is null and the delete does
// nothing.
StatusWindow::~StatusWindow()
{
    delete m_timer;
    m_timer = nullptr;
}

void StatusWindow::buildHeader()
{
    m_header = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                           wxTAB_TRAVERSAL | wxBORDER_NONE);
    m_header->SetBackgroundColour(kWhite);
    m_header->SetMinSize(wxSize(-1, 81));
    TabImages tabImages;
    tabImages.normal = loadResourceBitmap(kImageTabNormal);
    tabImages.selected = loadResourceBitmap(kImageTabSelected);
    tabImages.hover = loadResourceBitmap(kImageTabHover);
    m_statusTab = new TabButton(m_header, ID_STATUS_TAB, uiText(kTextStatusTab),
                                loadResourceBitmap(kImageStatusTab), tabImages);
    m_settingsTab = new TabButton(m_header, ID_SETTINGS_TAB, uiText(kTextSettingsTab),
                                  loadResourceBitmap(kImageSettingsTab), tabImages);
    TabImages folderImages;
    folderImages.normal = loadResourceBitmap(kImageOpenFolderNormal);
    folderImages.selected = folderImages.normal;
    folderImages.hover = loadResourceBitmap(kImageOpenFolderHover);
    TabButton *openFolder = new TabButton(m_header, ID_OPEN_FOLDER, uiText(kTextOpenFolder),
                                          loadResourceBitmap(kImageOpenFolderTab), folderImages);

    // Rule pieces fill the gaps beside the tabs along the bottom edge: 18 pixels at either end, 3
    // between the two page tabs, and a stretching one that pushes the folder button to the right.
    wxBoxSizer *row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(fixedRule(m_header, 18), 0, wxALIGN_BOTTOM);
    row->Add(m_statusTab, 0, wxALIGN_BOTTOM);
    row->Add(fixedRule(m_header, 3), 0, wxALIGN_BOTTOM);
    row->Add(m_settingsTab, 0, wxALIGN_BOTTOM);
    row->Add(rule(m_header), 1, wxALIGN_BOTTOM);
    row->Add(openFolder, 0, wxALIGN_BOTTOM);
    row->Add(fixedRule(m_header, 18), 0, wxALIGN_BOTTOM);
    m_header->SetSizer(row);
}

void StatusWindow::buildFooter()
{
    m_footer = new wxPanel(this, wxID_ANY, wxDefaultPosition, wxDefaultSize,
                           wxTAB_TRAVERSAL | wxBORDER_NONE);
    m_footer->SetBackgroundColour(kWhite);
    m_footer->SetMinSize(wxSize(-1, 58));
    wxBoxSizer *row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(new wxTransparentStaticBitmap(m_footer, wxID_ANY, loadResourceBitmap(kImageFooter)),
             0, wxALIGN_CENTER_VERTICAL | wxLEFT, 20);
    row->AddStretchSpacer(1);
    // A build without a version number (a developer's own) says so beside its build time.
    const Sync::SoftwareVersion number = OSUtils::getProductVersionFromResource();
    const bool numbered = number.major > 0 || number.minor > 0 || number.build > 0;
    pvxStaticText *version = text(m_footer, 2,
                                  uiFormat(numbered ? kTextVersion : kTextDevelopmentBuild,
                                           {uiAppName(), fromU16(OSUtils::getVersionText())}));
    version->SetForegroundColour(kFooterText);
    row->Add(version, 0, wxALIGN_CENTER_VERTICAL | wxRIGHT, 20);
    m_footer->SetSizer(row);
}

void StatusWindow::buildStatusPage(wxWindow *parent)
{
    wxPanel *page = m_statusPage = new wxPanel(parent, wxID_ANY, wxDefaultPosition,
                                               wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE);
    wxBoxSizer *sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(heading(page, kTextStatusHeading), 0, wxTOP, 20);

    wxBoxSizer *stateRow = new wxBoxSizer(wxHORIZONTAL);
    m_statusLine = text(page, 0, uiText(kTextConnecting));
    stateRow->Add(m_statusLine, 0, wxALIGN_BOTTOM);
    stateRow->AddStretchSpacer(1);
    pvxButton *pause = new pvxButton(page, ID_PAUSE, uiText(kTextPause));
    // The button keeps one size whichever of its two labels it shows.
    const wxSize pauseSize = pause->GetBestSize();
    pause->SetLabel(uiText(kTextResume));
    pause->InvalidateBestSize();
    const wxSize resumeSize = pause->GetBestSize();
    pause->SetLabel(uiText(kTextPause));
    pause->SetMinSize(wxSize(std::max(pauseSize.x, resumeSize.x),
                             std::max(pauseSize.y, resumeSize.y)));
    m_pauseButton = pause;
    stateRow->Add(pause, 0, wxALIGN_BOTTOM);
    sizer->Add(stateRow, 0, wxEXPAND | wxTOP, 5);

    const GaugeImages images = gaugeImages();
    m_uploadLine = text(page, 2, wxString());
    sizer->Add(m_uploadLine, 0, wxTOP, 10);
    m_uploadBar = new ProgressBar(page, images);
    sizer->Add(m_uploadBar, 0, wxEXPAND | wxTOP, 5);
    m_downloadLine = text(page, 2, wxString());
    sizer->Add(m_downloadLine, 0, wxTOP, 10);
    m_downloadBar = new ProgressBar(page, images);
    sizer->Add(m_downloadBar, 0, wxEXPAND | wxTOP, 5);

    sizer->Add(rule(page), 0, wxEXPAND | wxTOP | wxBOTTOM, 20);
    sizer->Add(heading(page, kTextStorageHeading));
    // Both storage layouts share this row with equal weight, and showQuotaBar keeps the items of
    // one of them hidden, so the visible one gets the full width.
    m_storageRow = new wxBoxSizer(wxHORIZONTAL);
    m_storageRow->Add(buildLimitedLayout(page), 1, wxEXPAND);
    m_storageRow->Add(buildUnlimitedLayout(page), 1, wxEXPAND);
    sizer->Add(m_storageRow, 0, wxEXPAND);

    sizer->Add(rule(page), 0, wxEXPAND | wxTOP | wxBOTTOM, 20);
    sizer->Add(heading(page, kTextAccountHeading));
    sizer->Add(buildAccountBlock(page), 0, wxEXPAND | wxTOP, 10);
    sizer->Add(30, 30);
    page->SetSizer(sizer);

    // Nothing is known of the storage yet: no totals to show, and the bar waits greyed.
    m_limited->Show(m_totalsRow, false, true);
    m_quotaBar->Enable(false);
}

wxSizer *StatusWindow::buildLimitedLayout(wxWindow *page)
{
    m_limited = new wxBoxSizer(wxVERTICAL);

    m_legendRow = new wxBoxSizer(wxHORIZONTAL);
    m_legendRow->Add(
        new wxTransparentStaticBitmap(page, wxID_ANY, loadResourceBitmap(kImageSyncUsed)), 0,
        wxALIGN_CENTER_VERTICAL);
    m_legendRow->Add(text(page, 2, uiText(kTextSync)), 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 5);
    m_syncValue = text(page, 3, uiText(kTextCalculating));
    m_legendRow->Add(m_syncValue, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 5);
    m_backupImage =
        new wxTransparentStaticBitmap(page, wxID_ANY, loadResourceBitmap(kImageBackupUsed));
    m_legendRow->Add(m_backupImage, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 10);
    m_backupLabel = text(page, 2, uiText(kTextBackup));
    m_legendRow->Add(m_backupLabel, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 5);
    m_backupValue = text(page, 3, uiText(kTextCalculating));
    m_legendRow->Add(m_backupValue, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 5);
    m_legendRow->AddStretchSpacer(1);
    // m_warningImage records which picture the button holds, so updateQuota loads a new one only
    // on a change.
    m_warningImage = kImageStorageLow;
    m_warning = new wxBitmapButton(page, ID_STORAGE_WARNING, loadResourceBitmap(kImageStorageLow),
                                   wxDefaultPosition, wxDefaultSize, wxBORDER_NONE);
    m_warning->Hide();
    m_legendRow->Add(m_warning, 0, wxALIGN_CENTER_VERTICAL);
    m_limited->Add(m_legendRow, 0, wxEXPAND | wxTOP, 15);

    m_quotaBar = new QuotaBar(page, gaugeImages(), quotaBarTuning());
    m_limited->Add(m_quotaBar, 0, wxEXPAND | wxTOP, 10);

    // The order of the items matters: layoutScaleLabels and scaleProportion reach the two spacers
    // as items 1 and 3, so inserting an item here would shift them.
    m_scaleRow = new wxBoxSizer(wxHORIZONTAL);
    m_zeroLabel = text(page, 2, "0");
    m_middleLabel = text(page, 2, wxString());
    m_endLabel = text(page, 2, wxString());
    m_scaleRow->Add(m_zeroLabel);
    m_scaleRow->AddStretchSpacer(1);
    m_scaleRow->Add(m_middleLabel);
    m_scaleRow->AddStretchSpacer(1);
    m_scaleRow->Add(m_endLabel);
    m_limited->Add(m_scaleRow, 0, wxEXPAND | wxTOP, 5);

    // Stretch spacers on both sides keep the totals centred whatever their widths.
    m_totalsRow = new wxBoxSizer(wxHORIZONTAL);
    m_totalsRow->AddStretchSpacer(1);
    m_totalsRow->Add(text(page, 2, uiText(kTextTotal)), 0, wxRIGHT, 5);
    // The 1.0GB texts are placeholders that give the labels a size; the row is hidden until
    // updateQuota has real figures.
    m_totalValue = text(page, 3, "1.0GB");
    m_totalsRow->Add(m_totalValue, 0, wxRIGHT, 10);
    m_totalsRow->Add(text(page, 2, uiText(kTextUsed)), 0, wxRIGHT, 5);
    m_usedValue = text(page, 3, "1.0GB");
    m_totalsRow->Add(m_usedValue, 0, wxRIGHT, 10);
    m_totalsRow->Add(text(page, 2, uiText(kTextAvailable)), 0, wxRIGHT, 5);
    m_availableValue = text(page, 3, "1.0GB");
    m_totalsRow->Add(m_availableValue);
    m_totalsRow->AddStretchSpacer(1);
    m_limited->Add(m_totalsRow, 0, wxEXPAND | wxTOP, 15);
    return m_limited;
}

wxSizer *StatusWindow::buildUnlimitedLayout(wxWindow *page)
{
    m_unlimited = new wxBoxSizer(wxVERTICAL);
    wxBoxSizer *syncRow = new wxBoxSizer(wxHORIZONTAL);
    syncRow->Add(text(page, 2, uiText(kTextSync)), 0, wxALIGN_CENTER_VERTICAL);
    m_unlimitedSyncValue = text(page, 3, wxString());
    syncRow->Add(m_unlimitedSyncValue, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 5);
    m_unlimited->Add(syncRow, 0, wxEXPAND | wxTOP, 15);
    m_unlimitedBackupRow = new wxBoxSizer(wxHORIZONTAL);
    m_unlimitedBackupRow->Add(text(page, 2, uiText(kTextBackup)), 0, wxALIGN_CENTER_VERTICAL);
    m_unlimitedBackupValue = text(page, 3, wxString());
    m_unlimitedBackupRow->Add(m_unlimitedBackupValue, 0, wxALIGN_CENTER_VERTICAL | wxLEFT, 5);
    m_unlimited->Add(m_unlimitedBackupRow, 0, wxEXPAND | wxTOP, 15);
    // Starts hidden, in step with the quota bar, which starts shown: showQuotaBar takes the bar's
    // visibility as the record of which layout is up, and would not bring the two into line
    // otherwise.
    m_unlimited->ShowItems(false);
    return m_unlimited;
}

// Machine name and user name are read once, while the page is built, and no handler refreshes
// these fields afterwards. Without an engine the machine name is left empty.
wxSizer *StatusWindow::buildAccountBlock(wxWindow *page)
{
    Sync::ISyncEngine::ptr engine = m_client ? m_client->syncEngine() : Sync::ISyncEngine::ptr();
    const wxString machine = engine ? fromUtf8(engine->getMachineName()) : wxString();
    Preferences app;
    app.open();
    const wxString user = fromU16(app.getProtectedString(u"Username"));

    wxBoxSizer *left = new wxBoxSizer(wxVERTICAL);
    wxBoxSizer *computerRow = new wxBoxSizer(wxHORIZONTAL);
    computerRow->Add(text(page, 1, uiText(kTextComputer)), 0, wxALIGN_CENTER_VERTICAL);
    computerRow->Add(new pvxSelectableStaticText(page, machine), 0,
                     wxALIGN_CENTER_VERTICAL | wxLEFT, 5);
    left->Add(computerRow);
    wxBoxSizer *accountRow = new wxBoxSizer(wxHORIZONTAL);
    accountRow->Add(text(page, 1, uiFormat(kTextAccount, {uiCompanyName()})), 0,
                    wxALIGN_CENTER_VERTICAL);
    accountRow->Add(new pvxSelectableStaticText(page, user), 0, wxALIGN_CENTER_VERTICAL | wxLEFT,
                    5);
    left->Add(accountRow, 0, wxTOP, 5);

    wxBoxSizer *right = new wxBoxSizer(wxVERTICAL);
    right->Add(new pvxButton(page, ID_VIEW_ACCOUNT, uiText(kTextViewAccount)), 0,
               wxALIGN_RIGHT | wxTOP, 5);

    wxBoxSizer *block = new wxBoxSizer(wxHORIZONTAL);
    block->Add(left);
    block->AddStretchSpacer(1);
    block->Add(right, 0, wxALIGN_BOTTOM);
    return block;
}

void StatusWindow::buildSettingsPage(wxWindow *parent)
{
    wxPanel *page = m_settingsPage = new wxPanel(parent, wxID_ANY, wxDefaultPosition,
                                                 wxDefaultSize, wxTAB_TRAVERSAL | wxBORDER_NONE);
    wxBoxSizer *sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(heading(page, kTextDevice), 0, wxTOP, 20);

    Sync::ISyncEngine::ptr engine = m_client ? m_client->syncEngine() : Sync::ISyncEngine::ptr();
    wxBoxSizer *deviceRow = new wxBoxSizer(wxHORIZONTAL);
    deviceRow->Add(text(page, 1, uiText(kTextName)), 0, wxALIGN_BOTTOM);
    deviceRow->Add(text(page, 0, engine ? fromUtf8(engine->getMachineName()) : wxString()), 0,
                   wxALIGN_BOTTOM | wxLEFT, 5);
    deviceRow->AddStretchSpacer(1);
    deviceRow->Add(new pvxButton(page, ID_UNLINK, uiText(kTextUnlink)), 0, wxALIGN_BOTTOM);
    sizer->Add(deviceRow, 0, wxEXPAND | wxTOP, 10);

    sizer->Add(rule(page), 0, wxEXPAND | wxTOP | wxBOTTOM, 20);
    sizer->Add(heading(page, kTextFolderHeading));
    wxBoxSizer *folderRow = new wxBoxSizer(wxHORIZONTAL);
    pvxButton *move = new pvxButton(page, ID_MOVE, uiText(kTextMove));
    pvxButton *rename = new pvxButton(page, ID_RENAME, uiText(kTextRename));
    // The path gets what 595 pixels leave beside the two buttons: with buttons 90 and 110 wide
    // that is 395. showPath shortens the text to this width, so it has to be set first.
    m_pathWidth = 595 - move->GetBestSize().x - rename->GetBestSize().x;
    m_pathLabel = text(page, 0, wxString());
    showPath();
    folderRow->Add(m_pathLabel, 0, wxALIGN_BOTTOM | wxLEFT, 5);
    folderRow->AddStretchSpacer(1);
    folderRow->Add(move, 0, wxALIGN_BOTTOM);
    folderRow->Add(5, 5);
    folderRow->Add(rename, 0, wxALIGN_BOTTOM);
    sizer->Add(folderRow, 0, wxEXPAND | wxTOP, 10);

    sizer->Add(rule(page), 0, wxEXPAND | wxTOP | wxBOTTOM, 20);
    sizer->Add(heading(page, kTextNetwork));
    sizer->Add(buildBandwidthBlock(page), 0, wxEXPAND | wxTOP, 10);
    sizer->Add(new pvxButton(page, ID_PROXY, uiText(kTextProxy)), 0, wxTOP, 10);

    sizer->Add(rule(page), 0, wxEXPAND | wxTOP | wxBOTTOM, 20);
    sizer->Add(heading(page, kTextOptions));
    // Each call adds its box to the sizer at once, so the order of the calls is the order on the
    // page.
    auto option = [&](int id, const wxString &label) {
        pvxCheckBox *box = new pvxCheckBox(page, id, label);
        box->SetFont(getStockFont(0));
        sizer->Add(box, 0, wxTOP, 10);
        return box;
    };
    m_startAtLogin = option(ID_START_AT_LOGIN, uiFormat(kTextStartAtLogin, {uiAppName()}));
    m_notifications = option(ID_NOTIFICATIONS, uiText(kTextNotifications));
    m_badges = option(ID_BADGES, uiText(kTextBadges));
    {
        Preferences app;
        app.open();
        // Network-credential accounts have no local password to ask for.
        if (app.getString(u"Subdomain").empty())
            m_password = option(ID_PASSWORD, uiText(kTextPassword));
    }
    page->SetSizer(sizer);
    readOptions();
}

wxSizer *StatusWindow::buildBandwidthBlock(wxWindow *page)
{
    m_limitBox = new pvxCheckBox(page, ID_LIMIT_BANDWIDTH, uiText(kTextLimitBandwidth));
    m_limitBox->SetFont(getStockFont(0));
    m_minLabel = text(page, 2, uiText(kTextMin));
    m_rateLabel = text(page, 2, wxString());
    m_maxLabel = text(page, 2, uiText(kTextMax));
    // Positions run from 1 to kBandwidthNoCapPosition, where the top end stands for no limit, and
    // the slider starts there.
    m_slider = new wxSlider(page, ID_SLIDER, kBandwidthNoCapPosition, 1, kBandwidthNoCapPosition,
                            wxDefaultPosition, wxDefaultSize, wxSL_HORIZONTAL | wxSL_BOTTOM);

    wxBoxSizer *labels = new wxBoxSizer(wxHORIZONTAL);
    labels->Add(m_minLabel);
    labels->AddStretchSpacer(1);
    labels->Add(m_rateLabel);
    labels->AddStretchSpacer(1);
    labels->Add(m_maxLabel);
    wxBoxSizer *column = new wxBoxSizer(wxVERTICAL);
    column->Add(labels, 0, wxEXPAND);
    column->Add(m_slider, 0, wxEXPAND);

    wxBoxSizer *row = new wxBoxSizer(wxHORIZONTAL);
    row->Add(m_limitBox, 0, wxALIGN_CENTER_VERTICAL);
    row->Add(column, 1, wxLEFT, 20);
    return row;
}

// Loads the stored settings into the controls; the fallbacks are notifications on and badges off.
// Start at login is taken from the presence of the shortcut and not from the store, so a shortcut
// removed elsewhere shows up here as an unticked box.
void StatusWindow::readOptions()
{
    Preferences app;
    app.open();
    m_startAtLogin->SetValue(OSUtils::hasStartupShortcut());
    m_notifications->SetValue(app.getDword(u"EnableNotifications", 1) != 0);
    m_badges->SetValue(app.getDword(u"ShellStatusBadges", 0) != 0);
    refreshPasswordOption();

    const std::uint32_t cap = app.getDword(u"BandwidthCap", 0);
    const int position = sliderPositionFromBandwidth(cap);
    m_slider->SetValue(position);
    // The tick follows the slider position rather than the stored number, so a cap that converts
    // to the top position counts as unlimited. The rate label shows the stored cap itself, not a
    // value converted back from the slider.
    const bool capped = position != kBandwidthNoCapPosition;
    enableBandwidthControls(capped);
    m_limitBox->SetValue(capped);
    showBandwidthRate(cap);
}

// --- what the main client calls -----------------------------------------------------------------

void StatusWindow::refreshPasswordOption()
{
    if (!m_password)
        return;
    Preferences app;
    app.open();
    // The box is ticked unless the stored text equals the auto-login marker, so another text, such
    // as the one onPasswordOption writes, shows as ticked.
    m_password->SetValue(app.getProtectedString(u"EnableAutoLogin") !=
                         SecurityOperationProtector::kAutoLoginMarker);
}

// Unknown page numbers and the page already shown are ignored. The old page is hidden before the
// new one is shown and the container laid out, so the two do not share its height.
void StatusWindow::selectPage(int page)
{
    if (page == m_currentPage || (page != PAGE_STATUS && page != PAGE_SETTINGS))
        return;
    if (m_currentPage == PAGE_STATUS)
        m_statusPage->Hide();
    else if (m_currentPage == PAGE_SETTINGS)
        m_settingsPage->Hide();
    wxPanel *shown = page == PAGE_STATUS ? m_statusPage : m_settingsPage;
    shown->Show();
    m_container->Layout();
    shown->Refresh(true);
    m_currentPage = page;
    for (TabButton *tab : {m_statusTab, m_settingsTab}) {
        const bool selected = tab == (page == PAGE_STATUS ? m_statusTab : m_settingsTab);
        if (tab->isSelected() != selected) {
            tab->setSelected(selected);
            tab->Refresh(false);
        }
    }
}

// --- page refresh -------------------------------------------------------------------------------

void StatusWindow::setStatusText(const wxString &text)
{
    m_statusLine->SetLabel(text);
    // The button offers Resume while paused and Pause otherwise, and can be pressed when there is
    // something to stop or to resume.
    m_pauseButton->SetLabel(uiText(m_client->isPaused() ? kTextResume : kTextPause));
    m_pauseButton->Enable(m_client->isSyncActive() || m_client->isPaused());
    updateActivity(false);
}

// Reacts to engine events, and ignores them once OnClose has cleared m_timer, since Destroy may
// leave the frame existing for a while after that. Queue events start and stop the timer, finished
// files update the activity lines straight away, and the account error hides the window without
// closing it.
void StatusWindow::onNotification(const Sync::Notification &n)
{
    if (!m_timer)
        return;
    switch (n.type) {
    case Sync::Notification::APP_STATE:
        if (n.code == Sync::INITIAL_SYNC)
            setStatusText(uiText(kTextSyncing));
        return;
    case Sync::Notification::QUEUE_WORKING:
        // Code 1 means the queue has begun work; other codes are taken as its end.
        if (n.code == 1) {
            if (!m_timer->IsRunning()) {
                OSTREL_LOG_DEBUG(g_log) << "Starting timer on Network Activity";
                m_timer->Start(kTimerMs);
            } else {
                OSTREL_LOG_DEBUG(g_log) << "Avoiding repeated timer execution";
            }
            updateActivity(false);
        } else {
            m_timer->Stop();
            OSTREL_LOG_DEBUG(g_log) << "Stop update timer";
            updateQuota();
            // With the timer stopped, this call may start it again if the counts still show files
            // or retries waiting.
            updateActivity(false);
        }
        return;
    case Sync::Notification::UPLOAD_SUCCESS:
    case Sync::Notification::DOWNLOAD_SUCCESS:
        updateActivity(false);
        return;
    case Sync::Notification::ACCOUNT_ERROR_PERM:
        Hide();
        return;
    default:
        return;
    }
}

// Fills the transfer lines and bars from the engine's counts. Without counts the lines say that
// there is no activity while paused and are blank otherwise, and the bars keep their last value.
// Storage figures follow at the end: at once on a timer tick or with the timer stopped, otherwise
// at a limited pace. fromTimer tells a tick from a call made by a notification or a status change.
void StatusWindow::updateActivity(bool fromTimer)
{
    Sync::ISyncEngine::ptr engine = m_client->syncEngine();
    Sync::TransferCounts counts;
    const bool paused = m_client->isPaused();
    if (engine && engine->getTransferCounts(counts)) {
        m_uploadLine->SetLabel(fromU16(
            buildTransferStatusText(TRANSFER_OUTGOING, m_client->currentUploadPath(), counts)));
        updateBar(m_uploadBar, counts.uploadFiles, counts.uploadBytes, m_uploadRange,
                  m_uploadLastRemaining);
        m_downloadLine->SetLabel(fromU16(buildTransferStatusText(
            TRANSFER_INCOMING, m_client->currentDownloadPath(), counts)));
        updateBar(m_downloadBar, counts.downloadFiles, counts.downloadBytes, m_downloadRange,
                  m_downloadLastRemaining);
        const bool work = counts.uploadFiles != 0 || counts.uploadRetryFiles != 0 ||
                          counts.downloadFiles != 0 || counts.downloadRetryFiles != 0;
        // Starts the timer from the counts when no queue event did. Retries count as work too, so
        // the window keeps polling while files wait for another attempt.
        if (!fromTimer && work && m_timer && !m_timer->IsRunning()) {
            OSTREL_LOG_DEBUG(g_log) << "Starting timer - Missed network activity starting";
            m_timer->Start(kTimerMs);
        }
    } else if (paused) {
        m_uploadLine->SetLabel(uiText(kTextNoActivity));
        m_downloadLine->SetLabel(uiText(kTextNoActivity));
    } else {
        m_uploadLine->SetLabel(wxString());
        m_downloadLine->SetLabel(wxString());
    }
    m_uploadBar->Enable(!paused);
    m_downloadBar->Enable(!paused);

    if (!m_timer || !m_timer->IsRunning() || fromTimer) {
        updateQuota();
        return;
    }
    // Finished files may notify in quick succession, so quota refreshes are spaced here: with the
    // last at 0, a call at 200000 is passed over, and one at 600000 refreshes and becomes the new
    // mark.
    const unsigned long long now = Ostrel::TimerManager::now();
    if (now - m_lastThrottledQuotaRefresh > kQuotaThrottleMicros) {
        updateQuota();
        m_lastThrottledQuotaRefresh = now;
    }
}

// Turns a count of remaining bytes into progress. range is the size of the batch and lastRemaining
// the count seen last; both belong to the caller, one pair for uploads and one for downloads.
// Example: 100 bytes start a range of 100; with 40 left the bar stands at 60; if 160 are then
// left, the range grows by 120 to 220 and the bar still stands at 60.
void StatusWindow::updateBar(ProgressBar *bar, std::int64_t files, std::int64_t bytes,
                             std::uint64_t &range, std::uint64_t &lastRemaining)
{
    // A negative count is treated as 0, since the cast to unsigned would make it huge.
    const std::uint64_t remaining = bytes > 0 ? std::uint64_t(bytes) : 0;
    if (files != 0 && remaining != 0) {
        // Work that arrives while more remains than the range holds widens the range by the
        // increase, so the bar keeps showing the bytes done of the whole batch.
        if (range < remaining) {
            range = range == 0 ? remaining : range + remaining - lastRemaining;
            lastRemaining = remaining;
            bar->setRange64(range);
        } else {
            lastRemaining = remaining;
        }
        bar->setValue64(range - lastRemaining);
    } else {
        // No files or no bytes left ends the batch; clearing the range lets the next one start
        // from its own size.
        bar->SetValue(0);
        range = 0;
        lastRemaining = 0;
    }
}

// Brings the storage block up to date. With a quota the figures, bar, scale and warning are
// renewed; a total of 0 selects the unlimited layout and ends early. While paused, the figures
// reported earlier stay. With neither, the values read as being calculated, the totals disappear
// and the bar is disabled.
void StatusWindow::updateQuota()
{
    // The old widths are kept because SetLabel resizes a label at once; at the end, rows are laid
    // out again where a width or the warning has changed.
    const int syncWidth = m_syncValue->GetSize().x;
    const int totalWidth = m_totalValue->GetSize().x;
    const int usedWidth = m_usedValue->GetSize().x;
    const int middleWidth = m_middleLabel->GetSize().x;
    const int endWidth = m_endLabel->GetSize().x;
    const bool warningShown = m_warning->IsShown();

    Sync::ISyncEngine::ptr engine = m_client->syncEngine();
    Sync::QuotaInfo quota;
    bool information = false;
    if (engine && engine->getQuotaInfo(quota)) {
        information = true;
        m_quotaKnown = true;
        // Stored before the show calls below: showBackupUsage picks its layout by
        // m_lastQuotaTotal, and the paused case relies on both values later.
        m_lastBackupUsage = quota.otherUsed;
        m_lastQuotaTotal = quota.total;
        showQuotaBar(quota.total != 0);
        if (quota.total == 0) {
            m_unlimitedBackupValue->SetLabel(
                uiFormat(kTextUsedAmount, {sizeText(quota.otherUsed)}));
            m_unlimitedSyncValue->SetLabel(uiFormat(kTextUsedAmount, {sizeText(quota.used)}));
            // Needed after showQuotaBar as well, because that call shows the whole unlimited
            // layout, including a backup row that may have nothing to report.
            showBackupUsage(quota.otherUsed != 0);
            return;
        }
        m_totalValue->SetLabel(sizeText(quota.total));
        // Use beyond the total is capped for display, and the comparison comes first because the
        // unsigned subtraction would wrap. With a total of 10, 7 for sync and 5 for backup, 12 is
        // over: available shows 0 and used shows 10, while the bar below gets the raw 7 and 5.
        const std::uint64_t used = quota.used + quota.otherUsed;
        if (used < quota.total) {
            m_availableValue->SetLabel(sizeText(quota.total - used));
            m_usedValue->SetLabel(sizeText(used));
        } else {
            m_availableValue->SetLabel(sizeText(0));
            m_usedValue->SetLabel(sizeText(quota.total));
        }
        m_quotaBar->setTotal(quota.total);
        m_quotaBar->setUsed(quota.used);
        m_quotaBar->setOtherUsed(quota.otherUsed);
        m_backupValue->SetLabel(uiFormat(kTextUsedAmount, {sizeText(quota.otherUsed)}));
        m_syncValue->SetLabel(uiFormat(kTextUsedAmount, {sizeText(quota.used)}));

        double ratio;
        // Zoom state, range and ratio are asked of the bar after its setters have run, so that the
        // scale labels and the warning describe the new figures.
        if (m_quotaBar->isZoomed()) {
            m_middleLabel->SetLabel(sizeText(m_quotaBar->range()));
            ratio = kZoomedRatio;
        } else {
            m_middleLabel->SetLabel(sizeText(quota.total / 2));
            ratio = 0.5;
        }
        m_endLabel->SetLabel(sizeText(quota.total));
        // The two ratios are fixed constants, so an exact comparison is enough to notice a change
        // of scale. The labels have their new text by now, which matters because layoutScaleLabels
        // measures them.
        if (ratio != m_middleRatio) {
            m_middleRatio = ratio;
            layoutScaleLabels();
        }

        m_warning->Enable();
        // From 90 percent the warning shows, and from 95 with the other picture: 92 gives
        // kImageStorageLow, 96 gives kImageStorageVeryLow, and 89 hides the button. The hide is
        // also needed after showQuotaBar, which reveals the whole limited layout, the button
        // included.
        const float percent = m_quotaBar->ratio() * 100.0f;
        if (percent >= 90.0f) {
            const unsigned image = percent >= 95.0f ? kImageStorageVeryLow : kImageStorageLow;
            if (image != m_warningImage) {
                m_warningImage = image;
                m_warning->SetBitmap(loadResourceBitmap(image));
            }
            m_warning->Show();
        } else {
            m_warning->Hide();
        }
        if (m_warning->IsShown() && engine->hasNoRootAdmin()) {
            m_warning->SetToolTip(uiText(kTextLowStorage));
            m_warning->SetCursor(wxCursor(wxCURSOR_HAND));
            wxToolTip::Enable(true);
        }
    } else if (engine && m_client->isPaused() && m_quotaKnown) {
        // A paused engine answers no quota: what it reported last still holds.
        information = true;
        // The button stays visible but cannot be pressed until a fresh quota enables it again.
        if (m_warning->IsShown())
            m_warning->Disable();
    }

    showBackupUsage(m_lastBackupUsage != 0);
    if (!information) {
        for (pvxStaticText *value :
             {m_syncValue, m_backupValue, m_unlimitedSyncValue, m_unlimitedBackupValue})
            value->SetLabel(uiText(kTextCalculating));
    }
    // The rest concerns the limited layout. Without this exit a paused unlimited account would
    // have the totals row revealed inside its hidden layout.
    if (m_lastQuotaTotal == 0)
        return;
    if (m_limited->IsShown(m_totalsRow) != information) {
        m_limited->Show(m_totalsRow, information, true);
        m_statusPage->Layout();
    }
    m_quotaBar->Enable(information);
    if (m_syncValue->GetSize().x != syncWidth || m_warning->IsShown() != warningShown)
        m_legendRow->Layout();
    if (m_totalValue->GetSize().x != totalWidth || m_usedValue->GetSize().x != usedWidth)
        m_totalsRow->Layout();
    // The end label is kept flush with the bar's end too when a new total changes its width.
    if (m_middleLabel->GetSize().x != middleWidth || m_endLabel->GetSize().x != endWidth)
        m_scaleRow->Layout();
}

// Swaps the two storage layouts. ShowItems works on a layout as a whole, so parts that should stay
// hidden, such as the warning or a backup entry of 0, have to be hidden again by the caller, as
// updateQuota does.
void StatusWindow::showQuotaBar(bool limited)
{
    if (m_quotaBar->IsShown() == limited)
        return;
    m_limited->ShowItems(limited);
    m_unlimited->ShowItems(!limited);
    m_statusPage->Layout();
    m_statusPage->Refresh();
}

// Backup figures appear just when there is some use to report. The test on the current visibility
// spares a layout when nothing changes; picture, label and value are switched together, so the
// picture speaks for the three.
void StatusWindow::showBackupUsage(bool show)
{
    if (m_lastQuotaTotal != 0) {
        if (m_backupImage->IsShown() != show) {
            m_backupImage->Show(show);
            m_backupLabel->Show(show);
            m_backupValue->Show(show);
            m_legendRow->Layout();
        }
        return;
    }
    if (m_unlimited->IsShown(m_unlimitedBackupRow) != show) {
        m_unlimited->Show(m_unlimitedBackupRow, show, true);
        m_statusPage->Layout();
        m_statusPage->Refresh();
    }
}

// Places the middle label's centre at m_middleRatio of the bar by turning free widths into spacer
// weights. With a bar 600 wide, ratio 0.5 and labels 10, 60 and 50 wide, the weights are 300 - 10
// - 30 = 260 and 300 - 50 - 30 = 220; together with the labels they fill the 600, and the centre
// falls at 10 + 260 + 30 = 300.
void StatusWindow::layoutScaleLabels()
{
    const int width = m_quotaBar->GetSize().x;
    const int zero = m_zeroLabel->GetBestSize().x;
    const int middle = m_middleLabel->GetBestSize().x;
    const int end = m_endLabel->GetBestSize().x;
    int s1 = int(width * m_middleRatio - zero - middle / 2);
    int s2 = int((1 - m_middleRatio) * width - end - middle / 2);
    // Labels wider than their share of the bar: the middle one stays centred between the ends.
    if (s1 <= 0 || s2 <= 0)
        s1 = s2 = 1;
    m_scaleRow->GetItem(size_t(1))->SetProportion(s1);
    m_scaleRow->GetItem(size_t(3))->SetProportion(s2);
    m_scaleRow->Layout();
}

// 0 gives the spacer left of the middle label, another index the one on its right.
int StatusWindow::scaleProportion(int index) const
{
    return m_scaleRow->GetItem(size_t(index == 0 ? 1 : 3))->GetProportion();
}

void StatusWindow::onTimer(wxTimerEvent &)
{
    // An exception must not leave the timer handler and reach the event loop, so it is logged and
    // the next tick tries again.
    try {
        updateActivity(true);
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "Exception updating status window "
                                << boost::current_exception_diagnostic_information();
    }
}

void StatusWindow::onStorageWarning(wxCommandEvent &)
{
    // The address arrives on the engine's thread, possibly after this window has gone: the
    // callback holds nothing of the window.
    Sync::requestAccountUrl(m_client->syncEngine(), &StatusWindow::openUrl);
}

void StatusWindow::openUrl(const std::string &url)
{
    if (url.empty())
        return;
    ZoSyncWinClient::openUrlInBrowser(url);
}

// --- bandwidth limit ----------------------------------------------------------------------------

void StatusWindow::enableBandwidthControls(bool enabled)
{
    m_slider->Enable(enabled);
    m_rateLabel->Show(enabled);
    setTextColour(m_minLabel, enabled ? kEnabledScale : kDisabledScale);
    setTextColour(m_maxLabel, enabled ? kEnabledScale : kDisabledScale);
    // Showing or hiding the rate label alters its row, so the page is laid out again.
    m_settingsPage->Layout();
}

void StatusWindow::showBandwidthRate(std::uint32_t rate)
{
    m_rateLabel->SetLabel(fromU16(bandwidthRateText(rate)));
    // The row is laid out after the change because the label resizes itself without telling its
    // sizer.
    m_rateLabel->GetContainingSizer()->Layout();
}

// Unticking sends 0 to the client and puts the slider back at the top. Ticking therefore begins
// from the top position, and the user then drags down to the wanted rate.
void StatusWindow::onLimitBandwidth(wxCommandEvent &)
{
    const bool on = m_limitBox->GetValue();
    enableBandwidthControls(on);
    if (!on)
        m_slider->SetValue(kBandwidthNoCapPosition);
    const std::uint32_t rate = bandwidthFromSliderPosition(m_slider->GetValue());
    showBandwidthRate(rate);
    m_client->setBandwidthCap(on ? rate : 0);
}

// Dragging just previews the rate; the cap is set in onSliderChanged, once the movement is over,
// so the client is not called for every step.
void StatusWindow::onSliderTrack(wxScrollEvent &)
{
    showBandwidthRate(bandwidthFromSliderPosition(m_slider->GetValue()));
}

void StatusWindow::onSliderChanged(wxScrollEvent &)
{
    const std::uint32_t rate = bandwidthFromSliderPosition(m_slider->GetValue());
    showBandwidthRate(rate);
    m_client->setBandwidthCap(rate);
}

// --- buttons and options ------------------------------------------------------------------------

void StatusWindow::onStatusTab(wxCommandEvent &)
{
    selectPage(PAGE_STATUS);
}

void StatusWindow::onSettingsTab(wxCommandEvent &)
{
    selectPage(PAGE_SETTINGS);
}

void StatusWindow::onOpenFolder(wxCommandEvent &)
{
    m_client->syncFolder().open();
}

void StatusWindow::onPause(wxCommandEvent &)
{
    m_client->togglePause();
}

void StatusWindow::onUnlink(wxCommandEvent &)
{
    if (showMessageBox(uiFormat(kTextUnlinkQuestion, {uiCompanyName()}), uiAppName(),
                       wxYES_NO | wxICON_EXCLAMATION) == wxYES)
        m_client->forgetAccount();
}

void StatusWindow::showPath()
{
    setEllipsizedLabel(m_pathLabel, m_client->syncFolder().getPath(), m_pathWidth, wxString());
    // The shortened path can have a new width. The null check is needed because buildSettingsPage
    // calls this before the label has been put in a sizer.
    if (wxSizer *row = m_pathLabel->GetContainingSizer())
        row->Layout();
}

// Moves the folder under a new parent and keeps its name: with Docs as the last component and
// /data chosen, the separator is added and the target is /data/Docs. An empty choice changes
// nothing.
void StatusWindow::onChangeLocation(wxCommandEvent &)
{
    const std::string current =
        SyncFolderOps::stripTrailingSeparators(utf8(m_client->syncFolder().getPath()));
    const wxString parent = fromUtf8(SyncFolderOps::parentFolder(current));
    const wxString name = fromUtf8(SyncFolderOps::lastComponent(current));
    wxString chosen = m_client->syncFolder().chooseLocation(this, parent);
    if (chosen.empty())
        return;
    if (!chosen.EndsWith("/"))
        chosen += "/";
    const wxString target = chosen + name;
    SyncFolder &folder = m_client->syncFolder();
    // The move runs with the engine paused, so that it does not work on files whose place is
    // changing; the label is renewed only when the move reports success.
    if (m_client->runWithEnginePaused(
            [&] { return folder.moveTo(target, kTextMoveConfirm, true, this); }))
        showPath();
}

// Asks for a new folder name and checks it before the engine is paused, so a rejected name does
// not interrupt syncing. The field starts with the application's name, not the folder's present
// one.
void StatusWindow::onRenameFolder(wxCommandEvent &)
{
    wxDialog dialog(this, wxID_ANY, uiText(kTextChangeName), wxDefaultPosition, wxDefaultSize,
                    wxCAPTION | wxSYSTEM_MENU | wxCLOSE_BOX);
    wxBoxSizer *sizer = new wxBoxSizer(wxVERTICAL);
    sizer->Add(15, 15);
    wxStaticText *label = new wxStaticText(&dialog, wxID_ANY, uiText(kTextFolderName));
    label->Wrap(250);
    sizer->Add(label, 0, wxLEFT | wxRIGHT, 25);
    sizer->Add(5, 5);
    wxTextCtrl *field = new wxTextCtrl(&dialog, kRenameField, uiAppName(), wxDefaultPosition,
                                       wxSize(250, -1));
    sizer->Add(field, 0, wxLEFT | wxRIGHT, 25);
    sizer->Add(20, 20);
    sizer->AddStretchSpacer(1);
    wxBoxSizer *buttons = new wxBoxSizer(wxHORIZONTAL);
    wxButton *ok = new wxButton(&dialog, wxID_OK, uiText(kTextOk));
    ok->SetDefault();
    buttons->Add(ok);
    buttons->Add(5, 5);
    buttons->Add(new wxButton(&dialog, wxID_CANCEL, uiText(kTextCancel)));
    sizer->Add(buttons, 0, wxALIGN_RIGHT | wxLEFT | wxRIGHT, 15);
    sizer->Add(15, 15);
    sizer->SetMinSize(wxSize(300, 60));
    dialog.SetSizerAndFit(sizer);

    if (runModalDialog(dialog, [&dialog] { return dialog.ShowModal(); }) != wxID_OK)
        return;
    // The field is a child of the dialog, which lives on this stack frame, so its text can still
    // be read after ShowModal has returned.
    const std::string name = utf8(field->GetValue());
    if (!Sync::isValidFileName(name)) {
        showMessageBox(uiText(kTextInvalidName), uiAppName(), wxOK | wxICON_EXCLAMATION);
        return;
    }
    SyncFolder &folder = m_client->syncFolder();
    if (m_client->runWithEnginePaused([&] { return folder.rename(fromUtf8(name), this); }))
        showPath();
}

void StatusWindow::onViewAccount(wxCommandEvent &)
{
    // The callback captures the client and not the window, so it does not depend on the window
    // still existing when the result arrives.
    ZoSyncWinClient *client = m_client;
    client->runProtectedOperation(
        [client](ZoSyncWinClient::PermissionResult result) { client->openAccountPage(result); },
        false, false);
}

void StatusWindow::onProxySettings(wxCommandEvent &)
{
    ProxyDialog dialog(this);
    const int result = runModalDialog(dialog, [&dialog] { return dialog.ShowModal(); });
    Sync::ISyncEngine::ptr engine = m_client->syncEngine();
    if (result == kProxySaved && engine && !m_client->isPaused()) {
        // Connections made with the old settings go; a new sign-in uses the new ones.
        engine->goIdle(false);
        engine->authenticate(false);
    }
}

void StatusWindow::onNotificationsOption(wxCommandEvent &)
{
    m_client->setNotificationsEnabled(m_notifications->GetValue());
}

void StatusWindow::onBadgesOption(wxCommandEvent &)
{
    const bool on = m_badges->GetValue();
    {
        Preferences app;
        app.open();
        // A failed write is logged with its code by the store itself; the window goes on.
        app.setDword(u"ShellStatusBadges", on ? 1 : 0);
    }
    // The setting is written first and then read back into the process, before the file-manager
    // modules are told to ask again; in another order they could be answered by the old value.
    readShellStatusBadgesSetting();
    // Open file-manager windows show the change at once: their modules ask again about every
    // item of the sync folder, and get badges, or none, as the option now says.
    refreshBadgeOptionChange(utf8(m_client->syncFolder().getPath()));
    // The restart is offered just when badges are turned on, and it happens only on the yes
    // button.
    if (!on)
        return;
    pvxMessageBoxDialog box(this, uiText(kTextRestartQuestion), uiAppName(), wxYES | wxCANCEL);
    box.yesLabelId = kTextRestart;
    box.cancelLabelId = kTextDontRestart;
    if (runModalDialog(box, [&box] { return box.ShowModal(); }) == wxYES)
        OSUtils::restartExplorer();
}

// Ticking is stored straight away, while unticking first needs a granted permission check, unless
// one was granted earlier in this window. The closing refreshPasswordOption sets the box from the
// store, so a box unticked without a granted check goes back to ticked.
void StatusWindow::onPasswordOption(wxCommandEvent &)
{
    if (!m_password)
        return;
    Preferences app;
    app.open();
    if (m_password->GetValue()) {
        app.setProtectedString(u"EnableAutoLogin", u"don't");
    } else if (!m_passwordConfirmed) {
        m_client->runProtectedOperation(
            [this](ZoSyncWinClient::PermissionResult result) { onPasswordCheckResult(result); },
            true, false);
    } else {
        app.setProtectedString(u"EnableAutoLogin", SecurityOperationProtector::kAutoLoginMarker);
    }
    refreshPasswordOption();
}

// Results other than Granted leave the stored value as it is. A grant stores the marker and is
// remembered, so later unticking in this window skips the check.
void StatusWindow::onPasswordCheckResult(SecurityOperationProtector::PermissionCheckResult result)
{
    if (result != SecurityOperationProtector::Granted)
        return;
    Preferences key;
    key.open();
    key.setProtectedString(u"EnableAutoLogin", SecurityOperationProtector::kAutoLoginMarker);
    m_passwordConfirmed = true;
}

void StatusWindow::onStartAtLoginOption(wxCommandEvent &)
{
    // The shortcut is itself the setting: readOptions looks for it, and this handler writes
    // nothing to the preferences.
    if (m_startAtLogin->GetValue())
        OSUtils::createShortcut();
    else
        OSUtils::removeStartupShortcut();
}

// --- closing ------------------------------------------------------------------------------------

void StatusWindow::OnClose(wxCloseEvent &)
{
    OSTREL_LOG_VERBOSE(g_log) << "StatusWindow::OnClose";
    // The timer goes first, so that no new tick is raised while the window is being destroyed, and
    // the null pointer makes onNotification ignore what comes in between.
    if (m_timer) {
        if (m_timer->IsRunning()) {
            OSTREL_LOG_DEBUG(g_log) << "Stopping timer";
            m_timer->Stop();
        }
        delete m_timer;
        m_timer = nullptr;
    }
    // Queued rather than called, so the client handles the news from its event loop and not in the
    // middle of this handler.
    if (m_client)
        wxQueueEvent(m_client->eventSink(), new wxCommandEvent(StatusWindowClosedEvent, 0));
    Destroy();
}

// --- what the tests read ------------------------------------------------------------------------

pvxStaticText *StatusWindow::storageLabel(const std::string &which) const
{
    if (which == "sync")
        return m_syncValue;
    if (which == "backup")
        return m_backupValue;
    if (which == "unlimited sync")
        return m_unlimitedSyncValue;
    if (which == "unlimited backup")
        return m_unlimitedBackupValue;
    if (which == "total")
        return m_totalValue;
    if (which == "used")
        return m_usedValue;
    if (which == "available")
        return m_availableValue;
    if (which == "zero")
        return m_zeroLabel;
    if (which == "middle")
        return m_middleLabel;
    if (which == "end")
        return m_endLabel;
    return nullptr;
}

bool StatusWindow::limitedLayoutShown() const
{
    // The bar stands for the whole limited layout, as in showQuotaBar. IsShown reads the control's
    // own flag, so the answer holds while the status page is hidden.
    return m_quotaBar->IsShown();
}

bool StatusWindow::unlimitedBackupShown() const
{
    return m_unlimitedBackupValue->IsShown();
}

bool StatusWindow::limitedBackupShown() const
{
    return m_backupValue->IsShown();
}

bool StatusWindow::totalsShown() const
{
    return m_totalValue->IsShown();
}

bool StatusWindow::timerRunning() const
{
    return m_timer && m_timer->IsRunning();
}

// Null for an unknown id, and for ID_PASSWORD when the page was built without that box.
pvxCheckBox *StatusWindow::option(int id) const
{
    switch (id) {
    case ID_START_AT_LOGIN:
        return m_startAtLogin;
    case ID_NOTIFICATIONS:
        return m_notifications;
    case ID_BADGES:
        return m_badges;
    case ID_PASSWORD:
        return m_password;
    case ID_LIMIT_BANDWIDTH:
        return m_limitBox;
    default:
        return nullptr;
    }
}
