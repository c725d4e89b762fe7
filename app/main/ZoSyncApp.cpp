#include "app/main/ZoSyncApp.h"

#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include <boost/exception/diagnostic_information.hpp>
#include <boost/make_shared.hpp>
#include <wx/dialog.h>
#include <wx/image.h>
#include <wx/msgdlg.h>

#include "app/core/crash_handler.h"
#include "app/core/ipc_emblem_notifier.h"
#include "app/core/ipc_pipe_name.h"
#include "app/core/ipc_request.h"
#include "app/core/ipc_server.h"
#include "app/core/os_utils.h"
#include "app/core/preferences.h"
#include "app/core/proxy_config_store.h"
#include "app/core/resource_library.h"
#include "app/core/run_on.h"
#include "app/core/single_instance.h"
#include "app/core/sleep_monitor.h"
#include "app/core/ui_language.h"
#include "app/core/webauth.h"
#include "app/gui/StockFonts.h"
#include "app/gui/UiResources.h"
#include "app/gui/ZoSyncWinClient.h"
#include "commands/command_framework.h"
#include "commands/command_server.h"
#include "ostrel/http/proxy.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/log.h"
#include "ostrel/string.h"
#include "ostrel/workerpool.h"
#include "sync/core/client_settings.h"
#include "sync/services/encryption_policy.h"
#include "sync/services/fs_utils.h"
#include "sync/services/net_monitor.h"
#include "sync/services/network_auth.h"
#include "sync/services/proxy_settings.h"
#include "sync/services/request_logger.h"
#include "sync/services/rotating_log.h"
#include "sync/services/service_urls.h"

#include "kelvane/key_manager.h"

wxBEGIN_EVENT_TABLE(ZoSyncApp, wxApp)
    EVT_END_SESSION(ZoSyncApp::onEndSession)
wxEND_EVENT_TABLE()

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:main");
Ostrel::Logger::ptr g_wxLog = Ostrel::Log::lookup("zosync:wx");

Ostrel::ConfigVar<int>::ptr g_grabIeSettings = Ostrel::Config::lookup(
    "zosync.proxy.grabiesettings", 0, "Whether to grab user's IE proxy settings for connection");

// "%1 needs to restart."
constexpr unsigned kTextNeedsRestart = 110;

CommandLine g_commandLine;

std::string lower(std::string text)
{
    for (char &c : text)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return text;
}

std::u16string u16(const std::string &text)
{
    return Ostrel::toUtf16(text);
}

std::string utf8(const std::u16string &text)
{
    return Ostrel::toUtf8(text);
}

// One line of standard input without its line end; empty at the end of input.
std::string readSecretLine(std::FILE *in)
{
    std::string line;
    for (int c; in && (c = std::fgetc(in)) != EOF && c != '\n';)
        line.push_back(static_cast<char>(c));
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

void wipe(char *text)
{
    if (text)
        std::memset(text, 0, std::strlen(text));
}

std::string programFileName()
{
    char path[4096];
    const ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
    if (n <= 0)
        return std::string();
    std::string p(path, static_cast<size_t>(n));
    return p.substr(p.rfind('/') + 1);
}

std::string stateFolder()
{
    const char *state = std::getenv("XDG_STATE_HOME");
    if (state && *state == '/')
        return state;
    const char *home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.local/state";
}

// A toolkit assertion is logged: a modal report would stop the whole program until someone
// answers it, which a tray program nobody watches never gets.
void logToolkitAssertion(const wxString &file, int line, const wxString &func,
                         const wxString &cond, const wxString &msg)
{
    OSTREL_LOG_ERROR(g_wxLog) << "Toolkit assertion in " << func.utf8_str().data() << ": "
                              << cond.utf8_str().data() << " " << msg.utf8_str().data() << " ("
                              << file.utf8_str().data() << ":" << line << ")";
}

}  // namespace

// --- command line -----------------------------------------------------------------------------

CommandLine parseCommandLine(int argc, char **argv, bool wipeSecrets, std::FILE *in)
{
    CommandLine c;
    c.argumentCount = argc;
    if (argc <= 1) {
        c.otherCount = argc;
        return c;
    }
    for (int i = 0; i < argc; ++i) {
        const std::string arg = lower(argv[i] ? argv[i] : "");
        const bool hasValue = i + 1 < argc;
        std::string *target = nullptr;
        bool secret = false;
        if (arg == "/username")
            target = &c.userName;
        else if (arg == "/password")
            target = &c.password, secret = true;
        else if (arg == "/folder")
            target = &c.folder;
        else if (arg == "/customkeytext")
            target = &c.customKeyText, secret = true;
        else if (arg == "/customkeyfile")
            target = &c.customKeyFile;
        if (target && hasValue) {
            std::string value = argv[++i];
            if (secret && value == "-") {
                value = readSecretLine(in);
            } else if (secret) {
                c.secretOnCommandLine = true;
                if (wipeSecrets)
                    wipe(argv[i]);
            }
            *target = value;
            continue;
        }
        ++c.otherCount;
        if (arg == "/webauthcode" && hasValue)
            c.webAuthCode = argv[++i];
        else if (i > 0 && argv[i] && WebAuth::isReturnAddress(argv[i]))
            // The desktop starts the program on the sign-in return address itself.
            c.webAuthCode = argv[i];
        else if (arg == "/selfrestart")
            c.selfRestart = true;
    }
    return c;
}

std::string webAuthCodeOf(const std::string &argument)
{
    return WebAuth::codeOf(argument);
}

bool storeWebAuthCode(const std::string &argument)
{
    return WebAuth::storeCode(argument, stderr) == WebAuth::StoreResult::Stored;
}

void importIEProxySettings()
{
    ProxyConfigStore keys;
    if (g_grabIeSettings->value() != 0) {
        // The desktop's proxy settings of another browser have no reader here: the machine
        // default comes from the environment at every connection instead.
        const OSUtils::OptionalApis &apis = OSUtils::loadOptionalApis();
        if (!apis.WinHttpGetIEProxyConfigForCurrentUser)
            errno = ENOSYS;
        keys.setDword(0, u"zosync.proxy.grabiesettings");
    }
    Sync::setProxyPassword(utf8(keys.getProxyPassword()));
}

std::string clientLogPath()
{
    const std::string folder = stateFolder() + "/" + utf8(OSUtils::getShortAppName());
    Sync::mkdir_p(folder, 0700);
    return folder + "/" + utf8(OSUtils::getShortAppName()) + ".log";
}

// --- toolkit log bridge -----------------------------------------------------------------------

void wxOstrelLogSink::DoLogRecord(wxLogLevel level, const wxString &msg, const wxLogRecordInfo &)
{
    DoLogTextAtLevel(level, msg);
}

void wxOstrelLogSink::DoLogTextAtLevel(wxLogLevel level, const wxString &msg)
{
    static const Ostrel::LogLevel levels[] = {Ostrel::FATAL, Ostrel::ERROR,   Ostrel::WARN,
                                              Ostrel::INFO,  Ostrel::INFO,    Ostrel::VERBOSE,
                                              Ostrel::DEBUG, Ostrel::TRACE};
    if (level > 7)
        return;
    const Ostrel::LogLevel to = levels[level];
    if (to == Ostrel::FATAL || g_wxLog->enabled(to))
        g_wxLog->log(to, std::string(msg.utf8_str()));
}

void wxOstrelLogSink::DoLogText(const wxString &msg)
{
    if (g_wxLog->enabled(Ostrel::DEBUG))
        g_wxLog->log(Ostrel::DEBUG, std::string(msg.utf8_str()));
}

// --- the application --------------------------------------------------------------------------

ZoSyncApp::ZoSyncApp() {}

ZoSyncApp::~ZoSyncApp()
{
    m_sleepMonitor.reset();
    m_commandServer.reset();
    m_ipcServer.reset();
    m_netMonitor.reset();
    m_workerPool.reset();
    m_ioManager.reset();
    m_registryMonitor.reset();
}

void ZoSyncApp::setCommandLine(const CommandLine &commandLine)
{
    g_commandLine = commandLine;
}

int ZoSyncApp::s_startFailure = 0;

int ZoSyncApp::startFailureStatus()
{
    return s_startFailure;
}

bool ZoSyncApp::Initialize(int &argc, wxChar **argv)
{
    {
        // Without a display the toolkit would give its own error (and the program 255): one
        // line says it below instead.
        wxLogNull quiet;
        if (wxApp::Initialize(argc, argv))
            return true;
    }
    std::string named;
    for (const char *variable : {"WAYLAND_DISPLAY", "DISPLAY"}) {
        const char *value = std::getenv(variable);
        if (value && *value)
            named += (named.empty() ? "" : " or ") + std::string(variable) + "=" + value;
    }
    const std::string why =
        named.empty() ? "neither DISPLAY nor WAYLAND_DISPLAY is set" : "cannot open " + named;
    std::fprintf(stderr, "kivosync: no display to show the tray icon on (%s)\n", why.c_str());
    s_startFailure = kExitNoDisplay;
    return false;
}

bool ZoSyncApp::OnInit()
{
    // 1, 2. The command line was read by main, before the toolkit saw it.
    const CommandLine &cmd = g_commandLine;
    if (!cmd.webAuthCode.empty()) {
        storeWebAuthCode(cmd.webAuthCode);
        return false;
    }

    // 3. Images and fonts.
    m_mainClient = nullptr;
    wxImage::AddHandler(new wxPNGHandler);
    initStockFonts();

    // 4. The resource library.
    if ((resourceLibrary() && resourceLibrary()->loaded()) ||
        !loadResourceLibrary(kLangpackFileName)) {
        const std::string program = programFileName();
        if (!program.empty())
            wxMessageBox("Failed to load resources", wxString::FromUTF8(program.c_str()),
                         wxOK | wxICON_ERROR);
        return false;
    }

    // 5. Configuration: defaults, the machine's key, the environment, the user's key.
    Sync::setStartupConfigDefaults();
    if (Ostrel::ConfigVarBase::ptr var = Ostrel::Config::lookup("socket.useconnectex"))
        var->fromString("0");
    try {
        Ostrel::Config::loadFromRegistry(platform::HKEY_LOCAL_MACHINE,
                                         OSUtils::getConfigRegistryPath());
    } catch (...) {
    }
    Ostrel::Config::loadFromEnvironment();
    try {
        Ostrel::Config::loadFromRegistry(platform::HKEY_CURRENT_USER,
                                         OSUtils::getConfigRegistryPath());
    } catch (...) {
    }

    // 6, 7.
    importIEProxySettings();
    selectUILanguages(std::u16string());

    // 8. The names.
    if (OSUtils::getShortAppName().empty() || OSUtils::getAppName().empty()) {
        wxMessageBox("Failed to load settings from the registry.\nReinstalling the application "
                     "may fix this problem.",
                     "Kivo Sync", wxOK | wxICON_ERROR);
        return false;
    }

    // The installation's client secret towards the authentication service, kept in the
    // machine's product key (never logged).
    {
        Preferences machine;
        if (machine.open(std::u16string(), false, platform::HKEY_LOCAL_MACHINE, false, true))
            Sync::AuthClient::setClientSecret(utf8(machine.getString(u"ClientSecret")));
    }

    // 9. The log file.
    const std::string logPath = clientLogPath();
    OSTREL_LOG_INFO(g_log) << "Logging to " << logPath;
    try {
        // "zosync.logbuffer.size" belongs to the rotating log sink.
        unsigned int buffer = 0;
        if (auto size = boost::dynamic_pointer_cast<Ostrel::ConfigVar<unsigned int>>(
                Ostrel::Config::lookup("zosync.logbuffer.size")))
            buffer = size->value();
        Sync::RotatingFileLogSink::ptr sink(new Sync::RotatingFileLogSink(logPath, buffer));
        Ostrel::Log::root()->addSink(sink);
    } catch (...) {
        std::fprintf(stderr, "Failed to create log file %s\n", logPath.c_str());
    }

    // 10, 11.
    Sync::installRequestLogger();
    delete wxLog::SetActiveTarget(new wxOstrelLogSink);
    wxLog::SetLogLevel(wxLOG_Trace);
    wxSetAssertHandler(logToolkitAssertion);

    // 12. Single instance: a second start hands over the switch names (never their values).
    std::vector<std::string> switches;
    if (cmd.selfRestart)
        switches.push_back("/selfrestart");
    SingleInstanceFailure failure;
    m_instance = acquireSingleInstance(makeSingleInstanceEventName(OSUtils::getAppName()),
                                       cmd.selfRestart, switches, &failure);
    if (!m_instance && failure.failed()) {
        // No other instance is known to run: the log (written by the lock's maker) and the
        // terminal say what failed, and the status is not that of a second start.
        std::fprintf(stderr, "kivosync: cannot make the single-instance lock %s: %s\n",
                     failure.path.c_str(), failure.error.c_str());
        s_startFailure = kExitInstanceLockFailed;
        return false;
    }
    if (!m_instance) {
        OSTREL_LOG_INFO(g_log) << "An instance of the app is already running, quitting";
        return false;
    }

    // 13.
    {
        Preferences app;
        app.open();
        // A failed write is logged by the store, with its error code.
        app.setDword(u"pid", static_cast<Preferences::DWORD>(::getpid()));
        struct utsname system;
        std::string release = ::uname(&system) == 0 ? system.release : "?";
        OSTREL_LOG_INFO(g_log) << "Starting app (Linux v" << release << ") Admin: "
                               << (OSUtils::isAdmin() ? 1 : 0)
                               << " CanElevate: " << (OSUtils::canElevate() ? 1 : 0)
                               << " SelfRestart: " << (cmd.selfRestart ? 1 : 0);
    }
    if (cmd.secretOnCommandLine) {
        OSTREL_LOG_WARNING(g_log)
            << "A password or key was given on the command line, which other users of this "
               "computer can read; give \"-\" as its value to read it from standard input";
    }

    // 14. Crash handling.
    OSUtils::installCrashHandler(
        OSUtils::getDataDirectory() + utf8(OSUtils::getShortAppName()),
        utf8(formatResourceString(kTextNeedsRestart, OSUtils::getAppName())), !cmd.selfRestart);

    // 15. Account data from the command line.
    if (cmd.hasAccountData()) {
        Preferences app;
        app.open();
        if (!cmd.userName.empty())
            app.setProtectedString(u"Username", u16(cmd.userName));
        if (!cmd.password.empty())
            app.setProtectedString(u"Password", u16(cmd.password));
        if (!cmd.folder.empty())
            app.setString(u"Folder", u16(cmd.folder));
        if (!cmd.customKeyText.empty()) {
            std::string key;
            try {
                Kelvane::KeyManager::compressUserKey(cmd.customKeyText, &key, nullptr, nullptr,
                                                     true);
                app.setPrivateKey(key);
            } catch (...) {
                OSTREL_LOG_ERROR(g_log) << "Exception processing /customkeytext argument\n\n"
                                        << boost::current_exception_diagnostic_information();
                return false;
            }
        }
        if (!cmd.customKeyFile.empty()) {
            try {
                std::string key;
                if (!Sync::compressUserKeyFromFile(cmd.customKeyFile, key)) {
                    OSTREL_LOG_ERROR(g_log)
                        << "Failed to process /customkeyfile argument. The file is invalid: "
                        << cmd.customKeyFile;
                    return false;
                }
                app.setPrivateKey(key);
            } catch (...) {
                OSTREL_LOG_ERROR(g_log) << "Exception processing /customkeyfile argument "
                                        << cmd.customKeyFile << "\n\n"
                                        << boost::current_exception_diagnostic_information();
                return false;
            }
        }
    }
    g_commandLine = CommandLine();

    // 16. The worker pool (this, the GUI thread) and the I/O manager.
    m_workerPool.reset(new Ostrel::WorkerPool(1, true));
    Ostrel::IOManager::enableTickleErrorTolerance();
    m_ioManager.reset(new Ostrel::IOManager(1, false));

    // 17. The watch on the user's configuration key.
    // (run there to its end, so that the monitor is in place before anything can release it).
    runOnScheduler(*m_ioManager, [this] {
        monitorConfigRegistry(platform::HKEY_CURRENT_USER, OSUtils::getConfigRegistryPath());
    });

    // 18. The network monitor, made on the I/O manager.
    runOnScheduler(*m_ioManager, [this] {
        m_netMonitor = NetMonitor::create(m_ioManager, [this](unsigned int count) {
            onNetworkChange(static_cast<int>(count));
        });
    });

    // SIGTERM and the end of the session take the same road as Exit.
    for (int signal : {SIGTERM, SIGINT, SIGHUP})
        SetSignalHandler(signal, &ZoSyncApp::onTerminationSignal);

    // The file managers hear of the items whose badges change (before the engine can start).
    // The modules' sockets carry the status pipe's name, lower-cased as the pipe's is.
    std::string emblemName = Ostrel::toUtf8(OSUtils::getShortAppName());
    for (char &c : emblemName)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    m_emblemRefresh = boost::make_shared<EmblemRefreshInstallation>(emblemName);

    // 19. The main client.
    m_mainClient = new ZoSyncWinClient();
    SetTopWindow(m_mainClient);
    SetExitOnFrameDelete(false);
    m_mainClient->start();

    // Sleep and resume reach the main client as the computer's power events.
    m_sleepMonitor.reset(new SleepMonitor([this](bool suspending) {
        try {
            if (m_mainClient)
                m_mainClient->onPowerEvent(suspending);
        } catch (...) {
            OSTREL_LOG_ERROR(g_log) << "Failed to process power event "
                                    << boost::current_exception_diagnostic_information();
        }
    }));

    // 20.
    // Started from this thread, which alone reads and releases the instance (a termination
    // signal releases it here too); the serving itself runs on the I/O manager.
    waitForActivation();

    // 21. The status pipe of the overlay extension.
    ZoSyncWinClient *client = m_mainClient;
    m_ipcServer.reset(new Sync::IPCServer(
        m_ioManager,
        [this](const boost::shared_ptr<Ostrel::Stream> &stream) { handleIpcConnection(stream); },
        makeIpcPipeName(OSUtils::getShortAppName())));
    m_ipcServer->start();

    // 22. The localhost command server.
    const int clientPort = Sync::configuredClientPort();
    if (clientPort > 0) {
        m_commandServer = boost::make_shared<CommandServer>();
        m_commandServer->setContextFactory([client] { return client->createCommandContext(); });
        try {
            m_commandServer->start(clientPort, *m_ioManager);
            OSTREL_LOG_INFO(g_log) << "Command server listening on port " << clientPort;
        } catch (...) {
            OSTREL_LOG_ERROR(g_log) << "Failed to start the command server: "
                                    << boost::current_exception_diagnostic_information();
            m_commandServer.reset();
        }
    }
    return true;
}

int ZoSyncApp::OnExit()
{
    m_sleepMonitor.reset();
    releaseSingleInstance();
    m_registryMonitor.reset();
    if (m_netMonitor) {
        // Released on its own I/O manager, where its watch runs.
        boost::shared_ptr<NetMonitor> monitor;
        monitor.swap(m_netMonitor);
        runOnScheduler(*m_ioManager, [&monitor] { monitor.reset(); });
    }
    if (m_mainClient && m_mainClient->syncEngine()) {
        OSTREL_LOG_WARNING(g_log) << "Sync engine still alive at OnExit";
        m_mainClient->stopSyncEngine();
    }
    if (m_ipcServer)
        m_ipcServer->stop();
    // The file managers keep the emblems they were given: with nothing left to answer for them,
    // they are told to ask again, and find no badge.
    if (m_emblemRefresh)
        m_emblemRefresh->statusPipeClosed();
    m_emblemRefresh.reset();
    if (m_commandServer)
        m_commandServer->stop();
    if (m_ioManager)
        m_ioManager->stop();
    m_commandServer.reset();
    m_ioManager.reset();
    if (m_workerPool)
        m_workerPool->stop();
    m_workerPool.reset();
    m_ipcServer.reset();
    unloadResourceLibrary();
    OSTREL_LOG_INFO(g_log) << "Shutdown complete";
    Ostrel::Log::root()->clearSinks();
    return 0;
}

void ZoSyncApp::OnUnhandledException()
{
    throw;
}

bool ZoSyncApp::OnExceptionInMainLoop()
{
    try {
        throw;
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "Unhandled exception in UI thread.  Application must shutdown\n"
                                << boost::current_exception_diagnostic_information();
        throw;
    }
}

void ZoSyncApp::onEndSession(wxCloseEvent &)
{
    if (!m_mainClient)
        return;
    OSTREL_LOG_VERBOSE(g_log) << "Shutdown - Session is ending";
    releaseSingleInstance();
    m_mainClient->quit();
}

void ZoSyncApp::onTerminationSignal(int signal)
{
    ZoSyncApp &app = *static_cast<ZoSyncApp *>(wxTheApp);
    OSTREL_LOG_INFO(g_log) << "Shutdown - signal " << signal;
    // A question the user has not answered must not keep the program alive: each open modal
    // dialog ends as if cancelled, before the exit road runs.
    for (wxWindow *window : wxTopLevelWindows) {
        // Not the toolkit's cast macro: it converts the pointer before it checks the type.
        wxDialog *dialog = dynamic_cast<wxDialog *>(window);
        if (dialog && dialog->IsModal())
            dialog->EndModal(wxID_CANCEL);
    }
    if (!app.m_mainClient) {
        app.ExitMainLoop();
        return;
    }
    app.releaseSingleInstance();
    app.m_mainClient->quit();
}

void ZoSyncApp::onNetworkChange(int count)
{
    try {
        OSTREL_LOG_VERBOSE(g_log) << "NetMonitor: " << count;
        Ostrel::HTTP::ProxyCache::resetDetectionResults();
        if (count == 1 && m_mainClient) {
            if (Sync::ISyncEngine::ptr engine = m_mainClient->syncEngine())
                engine->networkReconnect();
        }
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "Failed to process network change "
                                << boost::current_exception_diagnostic_information();
    }
}

void ZoSyncApp::monitorConfigRegistry(platform::HKEY root, const std::u16string &subKey)
{
    try {
        Preferences key;
        key.open(subKey, true, root);
        key.close();
        m_registryMonitor = Ostrel::Config::monitorRegistry(*m_ioManager, root, subKey);
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "failed to monitor registry for configvars: "
                                << boost::current_exception_diagnostic_information();
    }
}

void ZoSyncApp::waitForActivation()
{
    if (m_instance)
        m_instance->waitForActivation(m_ioManager,
                                      [this](const std::vector<std::string> &) { onActivation(); });
}

void ZoSyncApp::onActivation()
{
    OSTREL_LOG_VERBOSE(g_log) << "Activated by another start of the program";
    if (m_mainClient)
        wxQueueEvent(m_mainClient, new wxCommandEvent(ActivateEvent, 0));
}

void ZoSyncApp::releaseSingleInstance()
{
    if (!m_instance)
        return;
    m_instance->release();
    m_instance.reset();
}

void ZoSyncApp::handleIpcConnection(const boost::shared_ptr<Ostrel::Stream> &stream)
{
    ZoSyncWinClient *client = m_mainClient;
    ::handleIpcConnection(stream, engineStatusSource([client] {
                              return client ? client->syncEngine() : Sync::ISyncEngine::ptr();
                          }));
}
