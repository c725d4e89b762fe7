#pragma once
// The desktop peers of the program's display tests, started as processes of the test's own display
// and D-Bus session (scripts/with-display): the tray host (tests/app/tools/tray_host.cpp) that docks
// XEmbed tray icons, and the fake notification service (tests/app/tools/fake_notifications.py) that
// records Notify calls and clicks notifications. Each is stopped by its destructor even when the
// test failed; every wait is bounded.
#include <sys/types.h>

#include <map>
#include <string>
#include <vector>

namespace traytest {

// A child process whose standard output goes to a file, stopped with SIGTERM (then SIGKILL).
class Peer
{
public:
    Peer(const std::vector<std::string> &argv, const std::string &outputFile);
    ~Peer();
    Peer(const Peer &) = delete;
    Peer &operator=(const Peer &) = delete;

    pid_t pid() const { return m_pid; }
    std::string output() const;
    // Waits (bounded) until the output holds a line that starts with the prefix; that line.
    std::string waitLine(const std::string &prefix, int timeoutMs = 10000) const;
    // Ends the process; true when it exited with code 0 after SIGTERM.
    bool stop();

private:
    pid_t m_pid = -1;
    std::string m_outputFile;
};

// A folder for the peers' files, removed at the end.
class Scratch
{
public:
    Scratch();
    ~Scratch();
    const std::string &path() const { return m_path; }
    std::string file(const std::string &name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

struct DockedIcon
{
    unsigned long window = 0;
    int x = 0, y = 0, width = 0, height = 0;
    bool mapped = false;
};

class TrayHost
{
public:
    explicit TrayHost(int iconSize = 24);
    unsigned long panel() const { return m_panel; }
    std::vector<DockedIcon> icons() const;
    // Waits (bounded) until this many icons are docked and mapped; the icons then.
    std::vector<DockedIcon> waitIcons(size_t count, int timeoutMs = 10000) const;
    // Asks for a snapshot of every docked icon (SIGUSR1); the PPM files it wrote, by window.
    std::map<unsigned long, std::string> snapshot(int timeoutMs = 10000);
    bool stop() { return m_peer.stop(); }

private:
    Scratch m_scratch;
    Peer m_peer;
    unsigned long m_panel = 0;
};

// One Notify call as the fake service recorded it.
struct Notified
{
    unsigned id = 0;
    unsigned replacesId = 0;
    std::string appName, appIcon, summary, body;
    std::vector<std::string> actions;
    std::map<std::string, std::string> hints;  // each value as JSON text
    int expireTimeout = 0;
};

class FakeNotifications
{
public:
    // caps: the capabilities the service announces.
    explicit FakeNotifications(const std::string &caps = "actions,body,body-markup");
    std::vector<Notified> calls() const;
    // Waits (bounded) until at least count calls were recorded; the calls then.
    std::vector<Notified> waitCalls(size_t count, int timeoutMs = 10000) const;
    // Clicks an action of a shown notification (ActionInvoked); true when the service did.
    bool invoke(unsigned id, const std::string &action = "default") const;
    bool stop() { return m_peer.stop(); }

private:
    Scratch m_scratch;
    std::string m_record;
    Peer m_peer;
};

// Runs a program and waits for it (bounded); its exit code, -1 when it did not end normally.
int run(const std::vector<std::string> &argv, int timeoutMs = 10000);

}  // namespace traytest
