#include "e2e/e2e_util.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <random>
#include <sstream>
#include <thread>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/exception/diagnostic_information.hpp>

#include "kelvane/namedobject.h"
#include "ostrel/json.h"
#include "ostrel/string.h"
#include "ostrel/uri.h"
#include "peers/shell.h"
#include "sync/services/machine_identity.h"
#include "sync/services/network_auth.h"

namespace e2e {

namespace fs = std::filesystem;

// The constructor registers these three with the service and clientArguments passes the same
// values to each client, so both sides agree as long as they are read from here.
const char Suite::kUser[] = "Ada@Example.com";
const char Suite::kPassword[] = "whole engine password";
const char Suite::kClientSecret[] = "whole-engine-client-secret";

namespace {

// Eight characters long, and serviceTree relies on that: it compares and cuts off exactly 8
// characters. A new root of another length needs both numbers changed.
const char kRemoteRoot[] = "/sync/1/";

// Decodes %XX only where two hex digits follow, so "a%20b" becomes "a b" while the "%" in "100%"
// or "%zz" is kept as it stands. A "+" is not turned into a space.
std::string percentDecoded(const std::string &text)
{
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        // The cast to uint8_t matters: std::isxdigit is undefined for negative values, which a
        // plain char above 0x7F may be.
        if (text[i] == '%' && i + 2 < text.size() && std::isxdigit(uint8_t(text[i + 1])) &&
            std::isxdigit(uint8_t(text[i + 2]))) {
            out += static_cast<char>(std::stoi(text.substr(i + 1, 2), nullptr, 16));
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

// A query value as the stand-in's control calls read it.
std::string queryEscaped(const std::string &text)
{
    return Ostrel::escapeComponent(text);
}

// Gives null both when v is no object and when the key is absent. The pointer goes into v, so v
// must outlive it. With textOf and numberOf accepting null, lookups can be chained without checks
// in between.
const Ostrel::JSON::Value *member(const Ostrel::JSON::Value &v, const std::string &key)
{
    const Ostrel::JSON::Object *o = boost::get<Ostrel::JSON::Object>(&v);
    if (!o)
        return nullptr;
    auto it = o->find(key);
    return it == o->end() ? nullptr : &it->second;
}

std::string textOf(const Ostrel::JSON::Value *v)
{
    const std::string *s = v ? boost::get<std::string>(v) : nullptr;
    return s ? *s : std::string();
}

// Yields 0 for an absent member and for one of another type, so a caller can't tell a missing
// number from a real zero.
long long numberOf(const Ostrel::JSON::Value *v)
{
    const long long *n = v ? boost::get<long long>(v) : nullptr;
    return n ? *n : 0;
}

Ostrel::JSON::Value parseJson(const std::string &text)
{
    Ostrel::JSON::Value v;
    Ostrel::JSON::Parser parser(v);
    parser.parse(text);
    return v;
}

}  // namespace

std::string remotePath(const std::string &relative) { return kRemoteRoot + relative; }

// --- Trees ------------------------------------------------------------------------------------

Tree readTree(const std::string &root)
{
    // Each value starts with a kind letter: "D" for a folder, "L" plus the target for a link, "F"
    // plus the whole content for a file. Comparing two strings therefore compares kind and content
    // at once; a file holding "abc" is stored as "Fabc". diffTrees and diffWithService depend on
    // this form.
    Tree tree;
    std::error_code ec;
    // A root that doesn't exist reads as an empty tree, not as an error.
    if (!fs::is_directory(root, ec))
        return tree;
    for (fs::recursive_directory_iterator it(root, fs::directory_options::none, ec), end;
         !ec && it != end; it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), root).string();
        // symlink_status looks at the link itself; following it would report the kind of its
        // target and no entry would ever be an "L".
        fs::file_status st = it->symlink_status(ec);
        if (fs::is_symlink(st))
            tree[rel] = "L" + fs::read_symlink(it->path(), ec).string();
        else if (fs::is_directory(st))
            tree[rel] = "D";
        else
            tree[rel] = "F" + readFile(it->path().string());
    }
    return tree;
}

// Returns an empty string exactly when the trees are equal; converged takes emptiness as
// agreement. The sizes leave out the kind letter, so "Fabc" against "Fab" is reported as 3 and 2
// bytes.
std::string diffTrees(const Tree &a, const Tree &b, const std::string &nameA,
                      const std::string &nameB)
{
    std::ostringstream out;
    for (const auto &e : a) {
        auto it = b.find(e.first);
        if (it == b.end())
            out << "only in " << nameA << ": " << e.first << "\n";
        else if (it->second != e.second)
            out << "differs between " << nameA << " and " << nameB << ": " << e.first << " ("
                << e.second.size() - 1 << " and " << it->second.size() - 1 << " bytes)\n";
    }
    // The first loop has already compared the paths both trees have, so only those missing from a
    // remain.
    for (const auto &e : b)
        if (!a.count(e.first))
            out << "only in " << nameB << ": " << e.first << "\n";
    return out.str();
}

// Searches the whole relative path, so a file inside a folder with such a name counts as well.
bool isConflictedCopy(const std::string &relativePath)
{
    return relativePath.find("'s conflicted copy ") != std::string::npos;
}

std::string randomBytes(size_t size, unsigned seed) { return jobtest::randomBytes(size, seed); }

void writeFile(const std::string &path, const std::string &bytes)
{
    std::ofstream f(path, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f)
        throw std::runtime_error("cannot write " + path);
}

// A file that can't be opened reads as empty. Callers build on this: logTail works before a log
// exists, and alive sees a vanished /proc entry as an ended process.
std::string readFile(const std::string &path)
{
    std::ifstream f(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

void makeDirs(const std::string &path)
{
    std::error_code ec;
    fs::create_directories(path, ec);
    if (ec)
        throw std::runtime_error("cannot create " + path + ": " + ec.message());
}

// --- Client -----------------------------------------------------------------------------------

Client::Client(Suite &suite, const std::string &name_, const std::string &hostName_)
    : name(name_), hostName(hostName_), m_suite(suite)
{
    base = suite.root + "/" + name;
    folder = base + "/sync";
    data = base + "/data";
    cache = base + "/cache";
    // The empty first entry creates the base folder itself. The others are the folders that
    // clientEnvironment and clientArguments point the client to, so a name changed here must
    // change there too.
    for (const char *d : {"", "/sync", "/data", "/cache", "/home", "/xdg-data", "/xdg-cache",
                          "/xdg-config", "/xdg-state", "/identity", "/protect",
                          "/reg-machine", "/reg-user", "/tmp"}) {
        makeDirs(base + d);
        ::chmod((base + d).c_str(), 0700);
    }
    // Only a prefix: start appends a number for each run, and logTail and the Suite destructor
    // find the files by the name's beginning.
    m_errFile = base + "/stderr.txt";
}

Client::~Client()
{
    if (m_peer)
        quit();
}

void Client::start(const ClientOptions &options)
{
    // One process at a time for each Client; call quit or kill9 before starting it again. Folders
    // and earlier lines stay, so a restart continues on the same data.
    if (m_peer)
        throw std::runtime_error(name + " runs already");
    // Quoting happens in two layers. Each word is quoted for the inner shell, then the finished
    // command is quoted once more as the single argument of "sh -c". The host name is set first,
    // inside the new namespace, so the machine's own name stays untouched.
    std::string inner = "hostname " + kivotest::shellQuote(hostName) + " && exec";
    for (const std::string &w : options.runUnder)
        inner += " " + kivotest::shellQuote(w);
    // The runUnder words come before env, so the wrapper starts env and the client. It must exec
    // its command and not fork it, or the PID check below fails.
    inner += " env " + m_suite.clientEnvironment(*this);
    for (const std::string &a : m_suite.clientArguments(*this, options))
        inner += " " + kivotest::shellQuote(a);
    // As root a UTS namespace needs nothing more; otherwise a user namespace maps this user to
    // root inside it.
    const std::string script = std::string("exec unshare ") + (::geteuid() == 0 ? "-u" : "-r -u") +
                               " /bin/sh -c " + kivotest::shellQuote(inner);
    // Lines of earlier runs remain in m_lines. Waiting from this index keeps an old PID or HOST
    // line from passing for the new run's. The same number names the error file: stderr.txt.0 for
    // a first run, stderr.txt.57 for a restart after 57 lines.
    const size_t from = m_lines.size();
    m_runFrom = from;
    m_peer.reset(new kivotest::LinePeer(script, m_errFile + "." + std::to_string(from)));
    if (!m_peer->started())
        throw std::runtime_error("cannot start client " + name);
    // The script execs unshare, which execs the shell, which execs env and then the client: one
    // process all along, so the client's own PID line names the child started here.
    m_pid = m_peer->pid();
    const std::string pidLine = "PID " + std::to_string(m_pid);
    if (!waitLine([&](const std::string &l) { return l.compare(0, 4, "PID ") == 0; }, 30000, from))
        throw std::runtime_error("client " + name + " printed no PID: " + logTail());
    // The timeout of 0 reads nothing more: it only checks the lines the wait above has already
    // collected. A PID other than the child's would make kill9 and alive act on the wrong process.
    if (!waitLine([&](const std::string &l) { return l == pidLine; }, 0, from))
        throw std::runtime_error("client " + name + " is not the process started");
    // Proves that the hostname command took effect in the namespace before any test relies on
    // clients having different hosts.
    if (!waitLine([this](const std::string &l) { return l == "HOST " + hostName; }, 30000, from))
        throw std::runtime_error("client " + name + " does not run as host " + hostName);
}

bool Client::alive() const
{
    // Without a known PID, holding a peer is all there is to go by.
    if (!m_peer || m_pid <= 0)
        return m_peer != nullptr;
    // Still a child of ours until reaped: ended when it is a zombie.
    std::string stat = readFile("/proc/" + std::to_string(m_pid) + "/stat");
    // The stat line reads like "4242 (client) S 1 ...". The name in parentheses may itself hold
    // spaces or ")", so the last ")" is the one to use; the state letter stands two characters
    // after it.
    std::string::size_type close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

void Client::kill9()
{
    if (!m_peer)
        return;
    // The client gets no chance to save or close anything, unlike in quit. The signal has to come
    // before the reset, which would otherwise end the process by its gentler way.
    if (m_pid > 0)
        ::kill(m_pid, SIGKILL);
    m_peer.reset();  // reaps it
    m_pid = -1;
}

void Client::quit()
{
    if (!m_peer)
        return;
    // Taken before the command is sent, so that a STOPPED from an earlier run isn't mistaken for
    // the answer. If the command can't be written, the wait is skipped and the reset ends the
    // process.
    const size_t from = m_lines.size();
    if (send("quit"))
        waitLine([](const std::string &l) { return l == "STOPPED"; }, 60000, from);
    m_peer.reset();  // TERM, then KILL when it is still there
    m_pid = -1;
}

// False when no client is held or the write fails. Answers arrive later as lines, so note
// lineCount() before sending and wait from there.
bool Client::send(const std::string &command) { return m_peer && m_peer->writeLine(command); }

// The one place where lines are taken from the pipe. m_lines and m_lineTimes grow together, so an
// index is valid in both, and nothing here removes lines, so remembered indexes stay valid.
void Client::pump(int timeoutMs)
{
    if (!m_peer)
        return;
    std::string line = m_peer->readLine(timeoutMs);
    if (line.empty())
        return;
    m_lines.push_back(line);
    m_lineTimes.push_back(std::chrono::steady_clock::now());
    // What else is there already.
    for (int i = 0; i < 10000; ++i) {
        // An empty result means nothing more is waiting. The loop's limit lets pump return even
        // when a client prints without pause.
        line = m_peer->readLine(0);
        if (line.empty())
            break;
        m_lines.push_back(line);
        m_lineTimes.push_back(std::chrono::steady_clock::now());
    }
}

// Looks first at lines from index "from" that were already read, then pumps for more until the
// deadline. A line that came before the call is thus still found, and with a timeout of 0 only
// those lines are checked. False means timeout, no peer, or a client that ended.
bool Client::waitLine(const std::function<bool(const std::string &)> &pred, int timeoutMs,
                      size_t from)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    size_t checked = from;
    for (;;) {
        for (; checked < m_lines.size(); ++checked)
            if (pred(m_lines[checked]))
                return true;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0 || !m_peer)
            return false;
        const size_t before = m_lines.size();
        // Waits in slices of at most 200 ms, so a client that dies is noticed soon and not only
        // when a long timeout runs out.
        pump(static_cast<int>(std::min<long long>(left, 200)));
        // Both conditions are needed: a dead client may have left lines in the pipe, and they must
        // be read and tested before giving up.
        if (m_lines.size() == before && !alive())
            return false;
    }
}

// Counts lines of the form "N <type> <field> <path>". With an empty path, every line of that type
// counts. Only lines already pumped are seen, so wait for something first if the event may still
// be on its way.
int Client::count(const std::string &type, const std::string &path, size_t from) const
{
    int n = 0;
    const std::string head = "N " + type + " ";
    for (size_t i = from; i < m_lines.size(); ++i) {
        const std::string &l = m_lines[i];
        if (l.compare(0, head.size(), head) != 0)
            continue;
        if (path.empty()) {
            ++n;
            continue;
        }
        // Skips one field after the type and takes the whole rest as the path, so paths with
        // spaces work: "N X 3 a b.txt" matches the path "a b.txt".
        std::string::size_type space = l.find(' ', head.size());
        if (space != std::string::npos && l.substr(space + 1) == path)
            ++n;
    }
    return n;
}

std::string Client::logTail(size_t bytes) const
{
    std::string log = readFile(data + "/client.log");
    if (log.size() > bytes)
        log = "..." + log.substr(log.size() - bytes);
    std::string err;
    // Collects the error output of every run of this client, then keeps only the end of it.
    for (const auto &e : fs::directory_iterator(base)) {
        if (e.path().filename().string().compare(0, 10, "stderr.txt") == 0)
            err += readFile(e.path().string());
    }
    if (err.size() > bytes)
        err = "..." + err.substr(err.size() - bytes);
    return "--- log of " + name + "\n" + log + "\n--- standard error of " + name + "\n" + err;
}

// --- Suite ------------------------------------------------------------------------------------

Suite::Suite()
{
    // A client that died (a crash the test then reports) must not take the test down with it
    // when the harness writes its next command.
    ::signal(SIGPIPE, SIG_IGN);
    root = side.dir / "e2e";
    makeDirs(root);
    // This process talks to the service as well, through side, so it needs the same client secret
    // that is registered next.
    Sync::AuthClient::setClientSecret(kClientSecret);
    side.control("POST", "account/client",
                 std::string(R"({"client_id": ")") + Sync::AuthClient::clientId() +
                     R"(", "client_secret": ")" + kClientSecret + "\"}");
    side.control("POST", "account/user",
                 std::string(R"({"user": ")") + kUser + R"(", "password": ")" + kPassword +
                     R"(", "partners": [{"partner_id": 31, "partner_name": "p31", "name": "Home"}]})");
    side.control("POST", "account/machine",
                 R"({"machineid": ")" + MachineIdentity(true).machineHash() +
                     R"(", "quota": 50000000, "used": 0, "encryption": 0})");
    side.control("POST", "account/config",
                 R"({"headers": {"Root-Admin-ID": "7", "X-MachineID": "1", "Site": "eu1"}})");
}

Suite::~Suite()
{
    // Clients first (they talk to the stand-in), each stopped even when the test failed.
    for (auto &c : clients)
        c->quit();
    // A client's sanitizer report goes to its standard error: it fails the test.
    for (auto &c : clients) {
        std::error_code ec;
        for (fs::directory_iterator it(c->base, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->path().filename().string().compare(0, 10, "stderr.txt") != 0)
                continue;
            // ADD_FAILURE doesn't stop the loops, so each marker in each run's file is reported.
            // This comes before the HasFailure check below, so a sanitizer report also causes the
            // folders to be kept.
            const std::string err = readFile(it->path().string());
            for (const char *marker : {"ERROR: AddressSanitizer", "ERROR: LeakSanitizer",
                                       "WARNING: ThreadSanitizer", "runtime error:"})
                if (err.find(marker) != std::string::npos)
                    ADD_FAILURE() << c->name << " reported \"" << marker << "\":\n" << err;
        }
    }
    clients.clear();
    // KIVO_E2E_KEEP=<folder>: a failed test leaves there what it ran on (each client's folders,
    // databases and log, and the stand-in's request record) instead of removing it with the rest.
    const char *keep = std::getenv("KIVO_E2E_KEEP");
    if (keep && *keep && ::testing::Test::HasFailure()) {
        std::error_code ec;
        const ::testing::TestInfo *info = ::testing::UnitTest::GetInstance()->current_test_info();
        const fs::path to =
            fs::path(keep) / (std::string(info->test_suite_name()) + "." + info->name());
        fs::remove_all(to, ec);
        fs::create_directories(to, ec);
        // Links are copied as links; following them could fail on a dangling one or pull in files
        // from elsewhere. Errors land in ec and are only mentioned in the message, so a partial
        // copy doesn't hide the test's result.
        fs::copy(root, to, fs::copy_options::recursive | fs::copy_options::copy_symlinks, ec);
        // An exception leaving a destructor would end the whole test program, so a failed request
        // for the record is dropped.
        try {
            std::ofstream(to / "requests.json") << side.control("GET", "requests");
        } catch (...) {
        }
        std::cerr << "kept the failed test's folders in " << to.string()
                  << (ec ? " (partly: " + ec.message() + ")" : std::string()) << std::endl;
    }
}

// Creates the folders but starts nothing. The list holds pointers, so the returned reference stays
// valid when more clients are added.
Client &Suite::addClient(const std::string &name, const std::string &hostName)
{
    clients.emplace_back(new Client(*this, name, hostName));
    return *clients.back();
}

void Suite::startPair(const ClientOptions &alpha, const ClientOptions &beta)
{
    a = &addClient("alpha", "alpha");
    b = &addClient("beta", "beta");
    a->start(alpha);
    b->start(beta);
    // Tests begin from a settled state: whatever the first sync does is over before they make
    // their own changes.
    if (!converged(120000))
        throw std::runtime_error("the first sync of an empty account did not settle");
}

// Points the home, the XDG folders, the temporary folder and the KIVOSYNC_ folders to places of
// this client alone, so that several clients can run side by side under one user. The result is
// shell text for start, hence the quoting and the space after each value.
std::string Suite::clientEnvironment(const Client &c)
{
    const std::string &b = c.base;
    std::string env;
    const std::pair<const char *, std::string> vars[] = {
        {"HOME", b + "/home"},
        {"XDG_DATA_HOME", b + "/xdg-data"},
        {"XDG_CACHE_HOME", b + "/xdg-cache"},
        {"XDG_CONFIG_HOME", b + "/xdg-config"},
        {"XDG_STATE_HOME", b + "/xdg-state"},
        {"XDG_RUNTIME_DIR", c.runtime.path()},
        {"KIVOSYNC_IDENTITY_DIR", b + "/identity"},
        {"KIVOSYNC_PROTECT_DIR", b + "/protect"},
        {"KIVOSYNC_REGISTRY_MACHINE", b + "/reg-machine"},
        {"KIVOSYNC_REGISTRY_USER", b + "/reg-user"},
        {"TMPDIR", b + "/tmp"},
    };
    for (const auto &v : vars)
        env += std::string(v.first) + "=" + kivotest::shellQuote(v.second) + " ";
    return env;
}

// Returns plain words, in contrast to clientEnvironment; start quotes them. The options must point
// to folders that the Client constructor made.
std::vector<std::string> Suite::clientArguments(const Client &c, const ClientOptions &options)
{
    // The same address serves as all three hosts below, and the caFile setting names the
    // certificate authority for it.
    const std::string uri = side.standIn().uri(true);
    std::vector<std::string> args{KIVO_E2E_CLIENT, "--folder", c.folder, "--data", c.data,
                                  "--cache", c.cache, "--user", kUser, "--password", kPassword,
                                  "--client-secret", kClientSecret, "--log",
                                  c.data + "/client.log", "--empty-choice",
                                  options.emptyChoice, "--bandwidth",
                                  std::to_string(options.bandwidthBitsPerSecond)};
    if (options.commandPort > 0) {
        args.push_back("--command-port");
        args.push_back(std::to_string(options.commandPort));
    }
    std::vector<std::string> settings{
        "kivo.varohost=" + uri,
        "kivo.authhost=" + uri,
        "kivo.vandrilhost=" + uri,
        "kivo.codename=kivopro",
        "kivo.partner=",
        "ssl.extracafile=" + side.caFile(),
        "zosync.proxy.type=0",
        "zosync.retrydelay=200000",
        "zosync.maxretrydelay=1000000",
        "zosync.quiescetime=500",
        // A file a scan found waits two seconds to be seen unchanged, and the send queue half a
        // second for more files to join a batch: a fraction of that, still three times the
        // pace of the suite's slowest writer (150 ms), lets a test see both at work.
        "zosync.scanquiesce=500",
        "zosync.queuedelay=100000",
        // A failed transfer waits half an hour (ten minutes after a server error) before its
        // retry: seconds here, so that a test sees the retry.
        "zosync.transferretrydelay=2",
        "zosync.iseretrydelay=2",
        "zosync.shareviolationretrydelay=2",
        "zosync.remotescandelay=0",
        "ostrel.tempdir=" + c.base + "/tmp",
        "log.verbosemask=zosync:.*",
    };
    // A test's own settings follow the defaults, so they stand last on the command line.
    settings.insert(settings.end(), options.extraSettings.begin(), options.extraSettings.end());
    for (const std::string &s : settings) {
        args.push_back("--set");
        args.push_back(s);
    }
    return args;
}

// Puts a file on the service without any client, as if another machine had uploaded it. Clients
// then learn of it only from the service.
void Suite::storeRemote(const std::string &relative, const std::string &content)
{
    const std::string path = remotePath(relative);
    std::string hash;
    // The hash is encoded together with the full path, and serviceTree decodes it with the
    // object's path. Both must be the same path, or the content can't be compared.
    side.run([&] { hash = side.storage->encodePlaintextHash(path, Ostrel::sha1(content)); });
    side.control("POST", "object",
                 "{\"container\": 1, \"path\": \"" + path + "\", \"content_b64\": \"" +
                     side.base64(content) +
                     "\", \"metadata\": {\"zosync.hosts\": \"other-machine\", \"en2_pt_sha1\": \"" +
                     hash + "\"}}");
}

// Lists what the service holds now, keyed by relative path like readTree, so that diffWithService
// can match the two. Deleted objects, files without versions and files whose newest version is a
// deletion are left out.
ServiceTree Suite::serviceTree()
{
    ServiceTree tree;
    side.run([&] {
        Kelvane::VandrilClient::ListOptions o;
        o.Prefix = kRemoteRoot;
        o.Recurse = true;
        o.IncludeMetadata = true;
        o.IncludeObjectId = true;
        side.storage->list(o, [&](const Kelvane::NamedObject &object) {
            if (object.deleted || object.fullpath.compare(0, 8, kRemoteRoot) != 0)
                return;
            // Trailing slashes go, so "/sync/1/docs/" becomes "docs", the key readTree uses. The
            // root itself becomes empty and is skipped.
            std::string rel = object.fullpath.substr(8);
            while (!rel.empty() && rel.back() == '/')
                rel.pop_back();
            if (rel.empty())
                return;
            ServiceEntry e;
            e.directory = object.isDirectory;
            if (!object.isDirectory) {
                if (object.versions.empty())
                    return;
                // The ByStime index orders versions by time, so its last element is the newest. It
                // is dereferenced only after the check that versions isn't empty.
                const Kelvane::ObjectVersion &v = *object.versions.get<Kelvane::NamedObject::ByStime>().rbegin();
                if (v.deleted)
                    return;
                e.size = v.size;
                auto it = v.metadata.find("en2_pt_sha1");
                if (it != v.metadata.end()) {
                    try {
                        e.sha1 = side.storage->decodePlaintextHash(object.fullpath, it->second,
                                                                   true, std::string());
                    } catch (...) {
                        // Left empty: the comparison names the file.
                        e.error = boost::current_exception_diagnostic_information();
                    }
                }
            }
            tree[rel] = e;
        });
    });
    return tree;
}

// Compares by plaintext hash, as the tree from the service holds no content. An empty result means
// agreement; a file whose hash is missing or couldn't be decoded counts as a difference, with the
// decoding error in the text.
std::string Suite::diffWithService(const Tree &local, const ServiceTree &service)
{
    std::ostringstream out;
    for (const auto &e : local) {
        auto it = service.find(e.first);
        if (it == service.end()) {
            out << "not on the service: " << e.first << "\n";
            continue;
        }
        // Only "D" is a folder. A link goes the way of a file: the kind letter is cut off and its
        // target text is hashed.
        const bool dir = e.second == "D";
        if (dir != it->second.directory) {
            out << "a " << (dir ? "folder" : "file") << " here, not on the service: " << e.first
                << "\n";
        } else if (!dir && (it->second.sha1.empty() ||
                            Ostrel::sha1(e.second.substr(1)) != it->second.sha1)) {
            out << "content differs from the service's newest version"
                << (it->second.sha1.empty() ? " (no plaintext hash" + it->second.error + ")" : "")
                << ": " << e.first << "\n";
        }
    }
    for (const auto &e : service)
        if (!local.count(e.first))
            out << "only on the service: " << e.first << "\n";
    return out.str();
}

// Missing members read as 0. A zero in workInFlight or lastWorkNs speaks for an idle service in
// quietOf, so a renamed member there would weaken that check without any error.
Counters Suite::counters()
{
    Ostrel::JSON::Value v = parseJson(side.control("GET", "counters"));
    Counters c;
    c.requests = numberOf(member(v, "requests"));
    c.events = numberOf(member(v, "events"));
    c.uploads = numberOf(member(v, "uploads"));
    c.workInFlight = numberOf(member(v, "work_in_flight"));
    c.lastWorkNs = numberOf(member(v, "last_work_ns"));
    const Ostrel::JSON::Value *ordinals = member(v, "ordinals");
    c.ordinal = ordinals ? numberOf(member(*ordinals, "1")) : 0;
    return c;
}

std::string Suite::describe(const std::string &relative)
{
    // Any status but 200 becomes "{}", which lets versionKinds and storedSizes return empty lists
    // for an unknown path.
    std::pair<int, std::string> answer = side.standIn().control(
        "GET", "object?container=1&path=" + queryEscaped(remotePath(relative)));
    return answer.first == 200 ? answer.second : "{}";
}

std::vector<std::string> Suite::versionKinds(const std::string &relative)
{
    std::vector<std::string> kinds;
    Ostrel::JSON::Value v = parseJson(describe(relative));
    const Ostrel::JSON::Value *versions = member(v, "versions");
    const Ostrel::JSON::Array *a = versions ? boost::get<Ostrel::JSON::Array>(versions) : nullptr;
    if (!a)
        return kinds;
    for (const Ostrel::JSON::Value &ver : *a) {
        const bool *deleted = member(ver, "deleted") ? boost::get<bool>(member(ver, "deleted"))
                                                     : nullptr;
        // A version marked deleted is listed as "deleted" whatever its kind says. The order is the
        // one the service answers in.
        kinds.push_back(deleted && *deleted ? "deleted" : textOf(member(ver, "kind")));
    }
    return kinds;
}

// Counts requests whose method is in the set and whose decoded target contains the text. A header
// name, compared without regard to case, narrows this to requests that carry it; an empty one sets
// no condition. An empty method set matches nothing.
int Suite::requestsFor(const std::string &text, const std::set<std::string> &methods,
                       const std::string &header)
{
    Ostrel::JSON::Value v = parseJson(side.control("GET", "requests"));
    const Ostrel::JSON::Array *a = boost::get<Ostrel::JSON::Array>(&v);
    int n = 0;
    if (!a)
        return 0;
    for (const Ostrel::JSON::Value &r : *a) {
        if (!methods.count(textOf(member(r, "method"))) ||
            percentDecoded(textOf(member(r, "target"))).find(text) == std::string::npos)
            continue;
        bool carries = header.empty();
        const Ostrel::JSON::Value *headers = member(r, "headers");
        const Ostrel::JSON::Array *h = headers ? boost::get<Ostrel::JSON::Array>(headers) : nullptr;
        for (size_t i = 0; h && !carries && i < h->size(); ++i) {
            // Each header is an array with its name first. The search stops at the first match, so
            // a request counts once even if the header is repeated.
            const Ostrel::JSON::Array *pair = boost::get<Ostrel::JSON::Array>(&(*h)[i]);
            if (pair && !pair->empty() &&
                boost::iequals(textOf(&(*pair)[0]), header))
                carries = true;
        }
        n += carries;
    }
    return n;
}

std::string Suite::recentRequests(std::int64_t count)
{
    Ostrel::JSON::Value v = parseJson(side.control("GET", "requests"));
    const Ostrel::JSON::Array *a = boost::get<Ostrel::JSON::Array>(&v);
    std::string out;
    if (!a)
        return out;
    // With 100 requests recorded and a count of 30, the listing starts at index 70. A negative
    // count is treated as 0. Event polls are dropped afterwards, so fewer lines than asked for may
    // come out.
    const size_t first = a->size() > size_t(std::max<std::int64_t>(count, 0))
                             ? a->size() - size_t(std::max<std::int64_t>(count, 0))
                             : 0;
    for (size_t i = first; i < a->size(); ++i) {
        const std::string target = textOf(member((*a)[i], "target"));
        if (target.compare(0, 8, "/events/") != 0)
            out += textOf(member((*a)[i], "method")) + " " + target.substr(0, 160) + "\n";
    }
    return out;
}

// The largest "held" or "receiving" number among the open uploads, 0 when there are none. The two
// are compared, not added.
std::int64_t Suite::largestOpenUpload()
{
    Ostrel::JSON::Value v = parseJson(side.control("GET", "uploads"));
    const Ostrel::JSON::Object *o = boost::get<Ostrel::JSON::Object>(&v);
    std::int64_t most = 0;
    for (auto it = o ? o->begin() : Ostrel::JSON::Object::const_iterator();
         o && it != o->end(); ++it)
        most = std::max<std::int64_t>(
            most, std::max<std::int64_t>(numberOf(member(it->second, "held")),
                                         numberOf(member(it->second, "receiving"))));
    return most;
}

std::vector<std::int64_t> Suite::storedSizes(const std::string &relative)
{
    std::vector<std::int64_t> sizes;
    Ostrel::JSON::Value v = parseJson(describe(relative));
    const Ostrel::JSON::Value *versions = member(v, "versions");
    const Ostrel::JSON::Array *a = versions ? boost::get<Ostrel::JSON::Array>(versions) : nullptr;
    for (size_t i = 0; a && i < a->size(); ++i)
        sizes.push_back(numberOf(member((*a)[i], "stored_size")));
    return sizes;
}

// Returns full service paths, not relative ones. One deleted version is enough, so an object that
// was deleted and later stored again is listed too.
std::vector<std::string> Suite::deletedOnService()
{
    std::vector<std::string> deleted;
    side.run([&] {
        Kelvane::VandrilClient::ListOptions o;
        o.Prefix = kRemoteRoot;
        o.Recurse = true;
        o.IncludeVersions = true;
        side.storage->list(o, [&](const Kelvane::NamedObject &object) {
            bool any = object.deleted;
            for (const Kelvane::ObjectVersion &v : object.versions)
                any = any || v.deleted;
            if (any)
                deleted.push_back(object.fullpath);
        });
    });
    return deleted;
}

bool eventually(const std::function<bool()> &cond, int timeoutMs)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    // The condition is tested before the clock, so it runs at least once even with a timeout of 0,
    // and once more after the last sleep.
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Asks only clients that run, since a stopped one could never answer.
bool Suite::quiet(int timeoutMs)
{
    std::vector<Client *> all;
    for (auto &c : clients)
        if (c->running())
            all.push_back(c.get());
    return quietOf(all, timeoutMs);
}

// Finds a moment at which all the given clients and the service were idle together. Each round
// asks for quiet, asks again whether the idle window still holds, then checks the service's last
// work; any movement starts a new round. On failure lastDifference says what stood in the way.
bool Suite::quietOf(const std::vector<Client *> &which, int timeoutMs)
{
    lastDifference.clear();
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    auto leftMs = [&] {
        return static_cast<int>(std::max<long long>(
            std::chrono::duration_cast<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now())
                .count(),
            0));
    };
    // The number after "<head><mark> " of the line that answered, -1 when there is none (or
    // it is no number).
    auto answer = [](const Client &c, const std::string &head, size_t from) -> long long {
        // Accepts digits only, so std::stoll never sees text it would throw on; a client answering
        // with anything else gives -1, as does a missing line.
        const std::vector<std::string> lines = c.lines();
        for (size_t i = from; i < lines.size(); ++i)
            if (lines[i].compare(0, head.size(), head) == 0) {
                const std::string value = lines[i].substr(head.size());
                if (value.empty() || value.find_first_not_of("0123456789") != std::string::npos)
                    return -1;
                return std::stoll(value);
            }
        return -1;
    };
    for (int round = 0; round < 1000; ++round) {
        const Counters before = counters();
        // A fresh number for each round ties answers to questions: a late "QUIET 6 ..." can't pass
        // for the answer to round 7.
        const std::string mark = std::to_string(++m_mark);
        // Each client answers once it has been idle for its settle time, with the time its idle
        // window began: all of them were idle together from the latest of those times on.
        std::vector<std::pair<Client *, size_t>> asked;
        // All are asked before any is waited for, so their settle times run side by side and not
        // one after another.
        for (Client *c : which) {
            asked.emplace_back(c, c->lineCount());
            c->send("quiet " + mark);
        }
        std::vector<long long> since;
        for (auto &a : asked) {
            // A refused start never becomes quiet: no use waiting for it.
            const std::string quietHead = "QUIET " + mark + " ";
            if (!a.first->waitLine(
                    [&](const std::string &l) {
                        return l.compare(0, quietHead.size(), quietHead) == 0 ||
                               l.compare(0, 16, "N START_REFUSED ") == 0;
                    },
                    leftMs(), a.first->runStart()) ||
                a.first->count("START_REFUSED", std::string(), a.first->runStart()) > 0 ||
                answer(*a.first, quietHead, a.second) < 0) {
                lastDifference = a.first->name +
                                 (a.first->count("START_REFUSED", std::string(),
                                                 a.first->runStart()) > 0
                                      ? ": the engine refused to start"
                                      : " never became quiet; before that, " + lastDifference);
                return false;
            }
            since.push_back(answer(*a.first, quietHead, a.second));
        }
        // Then each is asked whether it is idle still, in the same window: one that answered
        // early and then took up work (a change the others made reaching it) has moved it on.
        bool still = true;
        for (size_t i = 0; i < asked.size(); ++i) {
            Client &c = *asked[i].first;
            const size_t from = c.lineCount();
            const std::string sinceHead = "SINCE " + mark + " ";
            c.send("since " + mark);
            auto answered = [&](const std::string &l) {
                return l.compare(0, sinceHead.size(), sinceHead) == 0;
            };
            if (!c.waitLine(answered, leftMs(), from)) {
                lastDifference = c.name + " did not answer whether it is idle still";
                return false;
            }
            const long long now = answer(c, sinceHead, from);
            // A later start means the client left its window. With a first answer of 100, a second
            // of 100 is still idle, while 250 shows work in between and costs another round.
            if (now < 0 || now > since[i]) {
                still = false;
                lastDifference = c.name + " took up work again after its quiet answer";
            }
        }
        // And the service did nothing in that window: no request but a long poll arrived or
        // ended, and nothing was stored, after the latest start of an idle window.
        const Counters after = counters();
        // The latest start is when the last client fell idle. With starts at 100 and 140, service
        // work last seen at 120 is fine, but at 150 it happened inside the common window and may
        // yet wake a client.
        const long long common = since.empty() ? 0 : *std::max_element(since.begin(), since.end());
        if (still && after.workInFlight == 0 && after.lastWorkNs <= common)
            return true;
        if (still)
            // What kept the service busy, for the report when this never settles.
            lastDifference = "the service kept working: " +
                             recentRequests(after.requests - before.requests);
        if (std::chrono::steady_clock::now() > deadline)
            return false;
    }
    return false;
}

// Repeats quiet and compare until no difference is left. Every failure is added to the test here,
// with a report, so callers only need the result to decide whether to go on. Clients that don't
// run are left out of the comparison.
bool Suite::converged(int timeoutMs)
{
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    std::string difference;
    int sameDifference = 0;
    for (int round = 0; round < 100; ++round) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                        deadline - std::chrono::steady_clock::now())
                        .count();
        if (left <= 0 || !quiet(static_cast<int>(left))) {
            ADD_FAILURE() << "the clients did not become quiet: " << lastDifference << "\n"
                          << (difference.empty() ? std::string()
                                                 : "the trees differed before:\n" + difference)
                          << report();
            return false;
        }
        ServiceTree service = serviceTree();
        std::string now;
        const Client *first = nullptr;
        Tree firstTree;
        for (auto &c : clients) {
            if (!c->running())
                continue;
            Tree t = readTree(c->folder);
            std::string own = diffWithService(t, service);
            if (!own.empty())
                now += c->name + " against the service:\n" + own;
            if (!first) {
                first = c.get();
                firstTree = t;
            } else {
                // Comparing each client with the first is enough, since equality carries over. It
                // also gives a direct message about two clients, next to the ones about the
                // service.
                now += diffTrees(firstTree, t, first->name, c->name);
            }
        }
        if (now.empty())
            return true;
        // Quiet, with the service idle too, and the same difference again and again: nothing is
        // on its way that could still mend it.
        sameDifference = now == difference ? sameDifference + 1 : 0;
        difference = now;
        // The first sight of a difference sets the counter to 0, so it takes five rounds in a row
        // with identical text to give up. Any change in the text starts the count again, as
        // something is still moving.
        if (sameDifference >= 4)
            break;
    }
    lastDifference = difference;
    ADD_FAILURE() << "the clients settled without converging:\n" << difference << report();
    return false;
}

// Changes the clients' line lists: it sends "status" and waits up to 5 seconds for each answer, so
// that the current state is among the lines shown. A client that doesn't answer is reported with
// what it printed before.
std::string Suite::report()
{
    std::ostringstream out;
    for (auto &c : clients) {
        if (!c->running()) {
            out << "=== " << c->name << " (not running)\n";
            continue;
        }
        const size_t from = c->lineCount();
        c->send("status");
        c->waitLine([](const std::string &l) { return l.compare(0, 7, "STATUS ") == 0; }, 5000,
                    from);
        // The QUIET answers that quietOf gathers round after round would crowd out the useful
        // lines, so they are removed before the last 60 are taken.
        std::vector<std::string> lines;
        for (const std::string &l : c->lines())
            if (l.compare(0, 6, "QUIET ") != 0)
                lines.push_back(l);
        out << "=== " << c->name << " (" << c->hostName << ")\n";
        for (size_t i = lines.size() > 60 ? lines.size() - 60 : 0; i < lines.size(); ++i)
            out << lines[i] << "\n";
        out << c->logTail() << "\n";
    }
    out << "=== stand-in refused: " << side.standIn().refused() << "\n";
    return out.str();
}

}  // namespace e2e
