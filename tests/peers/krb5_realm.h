/*
 * Builds a complete realm in the constructor and reports the outcome through ok() and error(). The
 * steps of build() depend on each other: the configuration files come first, then the database,
 * the service principal and its keytab, and last the KDC, which counts as started once its TCP
 * port answers. After that, addUser() adds principals and kinit() fetches tickets, both as shell
 * commands prefixed with env(). applyToProcess() is for Kerberos calls made inside the test
 * program itself. Check ok() before using the rest.
 */
#pragma once
// A private MIT Kerberos realm for tests: its own krb5.conf and kdc.conf in a temporary folder, a
// database made with kdb5_util, principals and a keytab made with kadmin.local, and a KDC on a free
// loopback port. Nothing of the machine's own realm or configuration is used; the KDC is stopped
// and the folder removed when the realm object goes.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>

#include "peers/command.h"
#include "peers/free_port.h"
#include "peers/shell.h"

namespace kivotest {

// Whether something accepts TCP connections on 127.0.0.1:port within timeoutMs.
inline bool waitForTcpListener(int port, int timeoutMs = 10000)
{
    // A steady clock, so that a change of the system time neither shortens nor stretches the wait.
    // With a timeout of 0 or less no attempt is made and the answer is false.
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (std::chrono::steady_clock::now() < deadline) {
        // Each attempt gets a new socket, because the state of one whose connect failed is
        // unspecified.
        int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a = {};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        bool up = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr *>(&a), sizeof a) == 0;
        if (fd >= 0)
            ::close(fd);
        if (up)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Ends a child: TERM, up to three seconds for it to go, then KILL; always reaped.
inline void stopChild(pid_t pid)
{
    // kill() takes 0 as the caller's own process group and -1 as every process it may signal, so
    // these values must stop here. A realm whose KDC was never started arrives with -1.
    if (pid <= 0)
        return;
    ::kill(pid, SIGTERM);
    // 150 rounds of 20 ms make the three seconds. With WNOHANG, waitpid returns 0 while the child
    // still runs and its pid once it has been reaped.
    for (int i = 0; i < 150; ++i) {
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid)
            return;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::kill(pid, SIGKILL);
    // This wait may block, since KILL cannot be caught or ignored.
    int status = 0;
    ::waitpid(pid, &status, 0);
}

class Krb5Realm
{
public:
    // The configuration texts and two of the commands in build() spell the name out, so a change
    // here has to be made there too.
    static constexpr const char *kRealm = "KIVO.TEST";

    Krb5Realm() { m_ok = build(); }
    // Runs before the members are destroyed, so the KDC has ended before m_dir removes the
    // database and logs it uses.
    ~Krb5Realm() { stopChild(m_kdcPid); }
    Krb5Realm(const Krb5Realm &) = delete;
    Krb5Realm &operator=(const Krb5Realm &) = delete;

    bool ok() const { return m_ok; }
    const std::string &error() const { return m_error; }
    std::string realm() const { return kRealm; }
    std::string folder() const { return m_dir.path(); }
    std::string krb5Config() const { return m_dir.file("krb5.conf"); }
    std::string keytab() const { return m_dir.file("http.keytab"); }
    std::string ccache() const { return "FILE:" + m_dir.file("ccache"); }
    int port() const { return m_port; }

    // The environment for a shell command that must use this realm.
    std::string env() const
    {
        // Ends in a space so that a command can follow directly; the assignments hold for that one
        // command. The KDC profile is set here but not in applyToProcess(), as it is the
        // server-side tools that read it.
        return "KRB5_CONFIG=" + shellQuote(krb5Config()) +
               " KRB5_KDC_PROFILE=" + shellQuote(m_dir.file("kdc.conf")) +
               " KRB5CCNAME=" + shellQuote(ccache()) +
               " KRB5_KTNAME=" + shellQuote("FILE:" + keytab()) + " ";
    }
    // Points this process's Kerberos library at the realm and at the private credential cache.
    void applyToProcess() const
    {
        ::setenv("KRB5_CONFIG", krb5Config().c_str(), 1);
        ::setenv("KRB5CCNAME", ccache().c_str(), 1);
        ::setenv("KRB5_KTNAME", ("FILE:" + keytab()).c_str(), 1);
    }

    bool addUser(const std::string &name, const std::string &password)
    {
        // kadmin splits the query at spaces, so neither the name nor the password may contain one.
        return admin("addprinc -pw " + password + " " + name);
    }
    // A ticket for the user in the private credential cache.
    bool kinit(const std::string &name, const std::string &password)
    {
        // The password is given as a line on standard input, which keeps it out of the command
        // text.
        return runCommand(env() + "kinit " + name + "@" + std::string(kRealm), password + "\n", 30)
                   .status == 0;
    }
    // With env() in front, it is the private cache that gets removed, not the one of the user
    // running the tests.
    bool kdestroy() { return runCommand(env() + "kdestroy -q", "", 30).status == 0; }

private:
    // kadmin.local opens the database files directly, so this works before the KDC is up as well
    // as after. A run cut off by the time limit also ends with a status other than 0 and counts as
    // failed.
    bool admin(const std::string &query)
    {
        CommandResult r = runCommand(
            env() + "kadmin.local -r " + std::string(kRealm) + " -q " + shellQuote(query), "", 60);
        if (r.status != 0)
            m_error = "kadmin.local " + query + " failed";
        return r.status == 0;
    }

    bool build()
    {
        if (m_dir.path().empty()) {
            m_error = "no temporary folder";
            return false;
        }
        for (const char *program : {"krb5kdc", "kdb5_util", "kadmin.local", "kinit"})
            if (!haveProgram(program) &&
                ::access((std::string("/usr/sbin/") + program).c_str(), X_OK) != 0) {
                m_error = std::string(program) + " is not installed";
                return false;
            }
        m_port = freeLoopbackPort();
        if (m_port == 0) {
            m_error = "no free port";
            return false;
        }
        const std::string d = m_dir.path();
        // The same port goes into both files below: the client's kdc entry and the KDC's listen
        // addresses have to agree.
        const std::string port = std::to_string(m_port);
        // The DNS and reverse lookups are turned off so that names resolve to this realm without a
        // name server. A udp_preference_limit of 1 makes clients try TCP first, the transport that
        // waitForTcpListener() checks.
        writeFile(m_dir.file("krb5.conf"), "[libdefaults]\n"
                                           " default_realm = KIVO.TEST\n"
                                           " dns_lookup_kdc = false\n"
                                           " dns_lookup_realm = false\n"
                                           " dns_canonicalize_hostname = false\n"
                                           " rdns = false\n"
                                           " ignore_acceptor_hostname = true\n"
                                           " udp_preference_limit = 1\n"
                                           "[realms]\n"
                                           " KIVO.TEST = {\n"
                                           "  kdc = 127.0.0.1:" +
                                               port +
                                               "\n"
                                               " }\n"
                                               "[domain_realm]\n"
                                               " localhost = KIVO.TEST\n"
                                               " 127.0.0.1 = KIVO.TEST\n");
        // The database, stash and log paths all lie in the scratch folder, and both listen
        // addresses are loopback, the first for UDP and the second for TCP.
        writeFile(m_dir.file("kdc.conf"), "[kdcdefaults]\n"
                                          " kdc_listen = 127.0.0.1:" +
                                              port +
                                              "\n"
                                              " kdc_tcp_listen = 127.0.0.1:" +
                                              port +
                                              "\n"
                                              "[realms]\n"
                                              " KIVO.TEST = {\n"
                                              "  database_name = " +
                                              d +
                                              "/principal\n"
                                              "  key_stash_file = " +
                                              d +
                                              "/stash\n"
                                              "  acl_file = " +
                                              d +
                                              "/kadm5.acl\n"
                                              "  max_life = 1h\n"
                                              "  max_renewable_life = 1h\n"
                                              " }\n"
                                              "[logging]\n"
                                              " kdc = FILE:" +
                                              d +
                                              "/kdc.log\n"
                                              " default = FILE:" +
                                              d + "/krb5.log\n");
        writeFile(m_dir.file("kadm5.acl"), "");
        // Needs kdc.conf in place, which tells it where the database goes. -s stores the master
        // key in the stash file, so that kadmin.local and the KDC can open the database later
        // without asking for a password.
        if (runCommand(env() + "kdb5_util -r KIVO.TEST create -s -P kivo-master-key", "", 60)
                .status != 0) {
            m_error = "kdb5_util create failed";
            return false;
        }
        // The principal must exist before its key can be exported. A failure in the first command
        // skips the second, and admin() has already set the error text.
        if (!admin("addprinc -randkey HTTP/localhost") ||
            !admin("ktadd -k " + keytab() + " HTTP/localhost"))
            return false;
        // -n keeps the KDC in the foreground and exec puts it in the shell's place, so the pid
        // kept here is that of the KDC itself and stopChild() reaches it.
        m_kdcPid =
            spawnShell(env() + "exec krb5kdc -n -r KIVO.TEST -P " + shellQuote(d + "/kdc.pid") +
                       " >" + shellQuote(d + "/kdc.out") + " 2>&1");
        // On failure the pid stays set, so the destructor still ends a KDC that runs but never
        // answered. Its output is read into the error now, before the folder goes.
        if (m_kdcPid <= 0 || !waitForTcpListener(m_port)) {
            m_error = "krb5kdc did not start: " + readFile(d + "/kdc.out");
            return false;
        }
        return true;
    }

    // Declared first and so destroyed last; the methods that build paths rely on it throughout.
    TempDir m_dir;
    int m_port = 0;
    pid_t m_kdcPid = -1;
    bool m_ok = false;
    std::string m_error;
};

}  // namespace kivotest
