#pragma once
// A system bus of the test's own and a stand-in for logind on it. The bus is a dbus-daemon with a
// configuration of its own, listening on a socket in a private folder (point a program at it
// through DBUS_SYSTEM_BUS_ADDRESS); the stand-in (fake_logind.py) owns logind's name, or with
// notLogind is just another process on the bus, and sends PrepareForSleep when told to. Both end
// (TERM, then KILL) with their objects.
#include <fstream>
#include <memory>
#include <string>

#include "peers/command.h"
#include "peers/files.h"
#include "peers/line_peer.h"
#include "peers/runtime_dir.h"
#include "peers/shell.h"

namespace bustest {

class PrivateSystemBus
{
public:
    PrivateSystemBus()
    {
        const std::string config = m_dir.path() + "/bus.conf";
        std::ofstream(config)
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration "
               "1.0//EN\"\n"
               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
               "<busconfig>\n"
               "  <type>system</type>\n"
               "  <listen>unix:path="
            << m_dir.path()
            << "/system_bus_socket</listen>\n"
               "  <auth>EXTERNAL</auth>\n"
               "  <policy context=\"default\">\n"
               "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
               "    <allow eavesdrop=\"true\"/>\n"
               "    <allow own=\"*\"/>\n"
               "  </policy>\n"
               "</busconfig>\n";
        m_daemon.reset(
            new kivotest::LinePeer("exec dbus-daemon --nofork --print-address=1 --config-file=" +
                                       kivotest::shellQuote(config),
                                   m_dir.path() + "/daemon.err"));
        m_address = m_daemon->readLine(20000);
    }
    // Empty when the daemon did not start.
    const std::string &address() const { return m_address; }
    std::string errors() const { return kivotest::readFile(m_dir.path() + "/daemon.err"); }

private:
    // The bus's socket is there: a folder with a socket address's room whatever TMPDIR names.
    kivotest::RuntimeDir m_dir;
    std::unique_ptr<kivotest::LinePeer> m_daemon;
    std::string m_address;
};

class FakeLogind
{
public:
    FakeLogind(const std::string &busAddress, bool notLogind = false)
        : m_peer("DBUS_SYSTEM_BUS_ADDRESS=" + kivotest::shellQuote(busAddress) + " exec " +
                     kivotest::python3() + " -u " KIVO_SOURCE_DIR "/tests/app/core/fake_logind.py" +
                     (notLogind ? " --not-logind" : ""),
                 m_dir.path() + "/logind.err")
    {
        m_ready = m_peer.readLine(20000) == "READY";
    }
    bool ready() const { return m_ready; }
    // Sends PrepareForSleep(true) for "sleep", (false) for "resume"; true once it has left.
    bool send(const std::string &command)
    {
        return m_peer.writeLine(command) && m_peer.readLine(20000) == "SENT " + command;
    }
    std::string errors() const { return kivotest::readFile(m_dir.path() + "/logind.err"); }

private:
    kivotest::TempDir m_dir;
    kivotest::LinePeer m_peer;
    bool m_ready = false;
};

}  // namespace bustest
