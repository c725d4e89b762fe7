#pragma once
// The application object of the client program: it reads the command line, brings up the images,
// fonts, resource library, configuration, language and log, takes the single-instance lock,
// installs crash handling, stores account data given on the command line, creates the
// application's worker pool (the GUI thread) and I/O manager with the configuration watch and the
// network monitor, creates and starts the main client, and starts the shell status pipe and, when
// configured, the localhost command server. OnExit takes all of it down again in a fixed order.
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>
#include <wx/app.h>
#include <wx/log.h>

#include "ostrel/config.h"
#include "platform/registry.h"

class CommandServer;
class EmblemRefreshInstallation;
class NetMonitor;
class SingleInstance;
class SleepMonitor;
class ZoSyncWinClient;

namespace Ostrel {
class IOManager;
class Stream;
class WorkerPool;
}  // namespace Ostrel

namespace Sync {
class IPCServer;
}

// What the command line says. Values of secrets ("/password", "/customkeytext") may be given as
// "-": they are then read from standard input, one line each in that order.
struct CommandLine
{
    std::string userName, password, folder, customKeyText, customKeyFile, webAuthCode;
    bool selfRestart = false;
    // The arguments (the program path included) and how many were not a value switch with its
    // value; they differ when at least one value switch was given.
    int argumentCount = 0;
    int otherCount = 0;
    // A secret was given on the command line itself (not as "-").
    bool secretOnCommandLine = false;
    bool hasAccountData() const { return argumentCount != otherCount; }
};

// Reads the switches (letter case ignored). With wipe, the values of "/password" and
// "/customkeytext" are overwritten in argv once read, so that other users of the computer no
// longer see them in the process list. A "-" value is read from in (standard input).
CommandLine parseCommandLine(int argc, char **argv, bool wipe, std::FILE *in);

// The part of a "/webauthcode" argument after its first "code=", to the end; empty without one.
std::string webAuthCodeOf(const std::string &argument);
// Stores the code for the running instance (protected "WebAuthCode" of the "webauth" sub-key)
// when a sign-in waits for it; true when stored. Refusals are told on standard error.
bool storeWebAuthCode(const std::string &argument);
// Imports the desktop's proxy settings once when "zosync.proxy.grabiesettings" asks for it, then
// hands the stored proxy password to the connection layer.
void importIEProxySettings();
// The client's log file: the log folder + short application name + ".log".
std::string clientLogPath();

// The toolkit's log messages on the framework logger "zosync:wx".
class wxOstrelLogSink : public wxLog
{
protected:
    void DoLogRecord(wxLogLevel level, const wxString &msg, const wxLogRecordInfo &info) override;
    void DoLogTextAtLevel(wxLogLevel level, const wxString &msg) override;
    void DoLogText(const wxString &msg) override;
};

// The program's exit statuses besides 0. Another start that ends early (another instance runs,
// the resource library is missing, a bad "/customkeyfile") ends with the toolkit's 255.
enum ProgramExitStatus {
    // No display to show the tray icon on.
    kExitNoDisplay = 1,
    // The single-instance lock could not be made (its folder or file).
    kExitInstanceLockFailed = 3,
};

class ZoSyncApp : public wxApp
{
public:
    ZoSyncApp();
    ~ZoSyncApp() override;

    // The command line as main read it before the toolkit started (the secrets wiped in argv).
    static void setCommandLine(const CommandLine &commandLine);
    // The status the program ends with when the start failed in a way of its own (a
    // ProgramExitStatus), else 0; the application object is gone by the time main reads it.
    static int startFailureStatus();

    // The toolkit's set-up: without a display, one line on standard error.
    bool Initialize(int &argc, wxChar **argv) override;
    bool OnInit() override;
    int OnExit() override;
    void OnUnhandledException() override;
    bool OnExceptionInMainLoop() override;

    void onEndSession(wxCloseEvent &event);
    void onNetworkChange(int count);
    void monitorConfigRegistry(platform::HKEY root, const std::u16string &subKey);
    void waitForActivation();
    void onActivation();
    void releaseSingleInstance();
    void handleIpcConnection(const boost::shared_ptr<Ostrel::Stream> &stream);

    ZoSyncWinClient *mainClient() const { return m_mainClient; }

private:
    // SIGTERM, SIGINT and SIGHUP: the session or the user ends the program.
    static void onTerminationSignal(int signal);

    static int s_startFailure;

    ZoSyncWinClient *m_mainClient = nullptr;
    boost::shared_ptr<SingleInstance> m_instance;
    boost::shared_ptr<Ostrel::Config::RegistryMonitor> m_registryMonitor;
    boost::shared_ptr<Ostrel::IOManager> m_ioManager;
    boost::shared_ptr<Ostrel::WorkerPool> m_workerPool;
    boost::shared_ptr<NetMonitor> m_netMonitor;
    boost::shared_ptr<Sync::IPCServer> m_ipcServer;
    // Badge refreshes go to the same user's file-manager modules while the program runs.
    boost::shared_ptr<EmblemRefreshInstallation> m_emblemRefresh;
    boost::shared_ptr<CommandServer> m_commandServer;
    // logind's word of sleep and resume, heard on the GUI thread's loop.
    std::unique_ptr<SleepMonitor> m_sleepMonitor;

    wxDECLARE_EVENT_TABLE();
};

