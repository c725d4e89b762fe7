#include "platform/winhttp.h"

#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include <pacparser.h>

#include "platform/unicode.h"

namespace platform {

namespace {

// Bounds of one script fetch and one script run. A script is a few kilobytes; the bound on its
// size keeps a wrong URL (a large download) from filling memory.
const int kConnectTimeoutMs = 10000;
const int kTransferTimeoutMs = 20000;
const size_t kMaxScriptSize = 1 << 20;
const std::chrono::seconds kScriptRunLimit(10);

struct Session
{
    std::string userAgent;
};

std::mutex g_sessionsMutex;
std::set<Session *> g_sessions;

bool isSession(HINTERNET handle)
{
    std::lock_guard<std::mutex> lock(g_sessionsMutex);
    return g_sessions.count(static_cast<Session *>(handle)) != 0;
}

std::string toUtf8(const char16_t *text)
{
    std::string out;
    if (text) {
        size_t length = 0;
        while (text[length])
            ++length;
        utf16ToUtf8(text, length, out);
    }
    return out;
}

// A new text for a proxy-information record, or nullptr for an empty one.
char16_t *newText(const std::string &utf8)
{
    if (utf8.empty())
        return nullptr;
    std::u16string wide;
    utf8ToUtf16(utf8.data(), utf8.size(), wide);
    char16_t *text = static_cast<char16_t *>(std::malloc((wide.size() + 1) * sizeof(char16_t)));
    if (!text)
        return nullptr;
    std::memcpy(text, wide.c_str(), (wide.size() + 1) * sizeof(char16_t));
    return text;
}

BOOL fail(DWORD code)
{
    SetLastError(code);
    return 0;
}

std::string environment(const char *lower, const char *upper)
{
    const char *value = std::getenv(lower);
    if (!value || !*value)
        value = std::getenv(upper);
    return value ? value : std::string();
}

std::string trim(const std::string &text)
{
    size_t begin = text.find_first_not_of(" \t\r\n");
    if (begin == std::string::npos)
        return std::string();
    size_t end = text.find_last_not_of(" \t\r\n");
    return text.substr(begin, end - begin + 1);
}

// "scheme://user:secret@host:port/path" to "host:port". The credentials never go into the proxy
// text: it is logged, and the proxy's own authentication asks for them in its own way.
std::string proxyHostPort(const std::string &value)
{
    std::string rest = trim(value);
    size_t scheme = rest.find("://");
    if (scheme != std::string::npos)
        rest = rest.substr(scheme + 3);
    size_t slash = rest.find('/');
    if (slash != std::string::npos)
        rest = rest.substr(0, slash);
    size_t at = rest.rfind('@');
    if (at != std::string::npos)
        rest = rest.substr(at + 1);
    return rest;
}

bool isHostPatternChar(char c)
{
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '-' || c == '_' || c == '*';
}

// --- Fetching a script ----------------------------------------------------------------------

struct HttpUrl
{
    std::string host;  // without brackets
    std::string hostHeader;
    std::string port = "80";
    std::string path = "/";
};

bool parseHttpUrl(const std::string &url, HttpUrl &out)
{
    const std::string prefix = "http://";
    if (url.size() <= prefix.size() || strncasecmp(url.c_str(), prefix.c_str(), prefix.size()) != 0)
        return false;
    for (char c : url)
        if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f)
            return false;  // nothing that could end the request line early
    std::string rest = url.substr(prefix.size());
    size_t slash = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, slash);
    if (slash != std::string::npos) {
        out.path = rest.substr(slash);
        size_t fragment = out.path.find('#');
        if (fragment != std::string::npos)
            out.path.erase(fragment);
        if (out.path.empty() || out.path[0] != '/')
            out.path = "/" + out.path;
    }
    if (authority.find('@') != std::string::npos)
        return false;
    out.hostHeader = authority;
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        if (close == std::string::npos)
            return false;
        out.host = authority.substr(1, close - 1);
        if (close + 1 < authority.size()) {
            if (authority[close + 1] != ':')
                return false;
            out.port = authority.substr(close + 2);
        }
    } else {
        size_t colon = authority.find(':');
        out.host = authority.substr(0, colon);
        if (colon != std::string::npos)
            out.port = authority.substr(colon + 1);
    }
    if (out.host.empty() || out.port.empty() ||
        out.port.find_first_not_of("0123456789") != std::string::npos)
        return false;
    return true;
}

int connectWithin(const addrinfo *address, int timeoutMs)
{
    int fd = ::socket(address->ai_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    if (::connect(fd, address->ai_addr, address->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
            ::close(fd);
            return -1;
        }
        pollfd p{fd, POLLOUT, 0};
        int error = 0;
        socklen_t length = sizeof(error);
        if (::poll(&p, 1, timeoutMs) != 1 ||
            getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0 || error != 0) {
            ::close(fd);
            return -1;
        }
    }
    return fd;
}

// Waits until fd is ready for events or the deadline passes.
bool waitFor(int fd, short events, std::chrono::steady_clock::time_point deadline)
{
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p{fd, events, 0};
        int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n > 0)
            return true;
        if (n == 0 || errno != EINTR)
            return false;
    }
}

// A plain HTTP/1.0 GET (so that no chunked answer comes); true with the body of a 200 answer.
bool httpGet(const std::string &url, const std::string &userAgent, std::string &body)
{
    HttpUrl target;
    if (!parseHttpUrl(url, target))
        return false;
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo *addresses = nullptr;
    if (getaddrinfo(target.host.c_str(), target.port.c_str(), &hints, &addresses) != 0)
        return false;
    int fd = -1;
    for (addrinfo *a = addresses; a && fd < 0; a = a->ai_next)
        fd = connectWithin(a, kConnectTimeoutMs);
    freeaddrinfo(addresses);
    if (fd < 0)
        return false;
    auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kTransferTimeoutMs);
    std::string request = "GET " + target.path + " HTTP/1.0\r\nHost: " + target.hostHeader + "\r\n";
    if (!userAgent.empty() && userAgent.find_first_of("\r\n") == std::string::npos)
        request += "User-Agent: " + userAgent + "\r\n";
    request += "Accept: */*\r\nConnection: close\r\n\r\n";
    size_t sent = 0;
    while (sent < request.size()) {
        if (!waitFor(fd, POLLOUT, deadline)) {
            ::close(fd);
            return false;
        }
        ssize_t n = ::send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
        if (n <= 0 && errno != EAGAIN && errno != EINTR) {
            ::close(fd);
            return false;
        }
        if (n > 0)
            sent += static_cast<size_t>(n);
    }
    std::string answer;
    char chunk[16384];
    for (;;) {
        if (!waitFor(fd, POLLIN, deadline)) {
            ::close(fd);
            return false;
        }
        ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
        if (n == 0)
            break;
        if (n < 0) {
            if (errno == EAGAIN || errno == EINTR)
                continue;
            ::close(fd);
            return false;
        }
        answer.append(chunk, static_cast<size_t>(n));
        if (answer.size() > kMaxScriptSize + 65536) {
            ::close(fd);
            return false;
        }
    }
    ::close(fd);
    size_t headEnd = answer.find("\r\n\r\n");
    if (headEnd == std::string::npos)
        return false;
    std::istringstream statusLine(answer.substr(0, answer.find("\r\n")));
    std::string version;
    int status = 0;
    statusLine >> version >> status;
    if (version.compare(0, 5, "HTTP/") != 0 || status != 200)
        return false;
    body = answer.substr(headEnd + 4);
    // A Content-Length shorter than what came wins; a longer one means the answer was cut short.
    std::string head = answer.substr(0, headEnd);
    for (size_t at = head.find("\r\n"); at != std::string::npos; at = head.find("\r\n", at + 2)) {
        std::string line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
        if (strncasecmp(line.c_str(), "content-length:", 15) == 0) {
            unsigned long long length = std::strtoull(line.c_str() + 15, nullptr, 10);
            if (length > body.size())
                return false;
            body.resize(length);
        }
    }
    return body.size() <= kMaxScriptSize;
}

// --- Running a script -----------------------------------------------------------------------

// The script engine is one per process: one run at a time, each on a thread of its own so that a
// script that never ends costs its thread, not the caller.
std::mutex g_engineMutex;
std::condition_variable g_engineFree;
bool g_engineBusy = false;

int discardEngineMessage(const char *, va_list)
{
    return 0;
}

struct ScriptRun
{
    std::mutex mutex;
    std::condition_variable done;
    bool finished = false;
    bool ok = false;
    std::string answer;
};

void runScript(std::shared_ptr<ScriptRun> run, std::string script, std::string url,
               std::string host)
{
    bool ok = false;
    std::string answer;
    pacparser_set_error_printer(&discardEngineMessage);
    if (pacparser_init()) {
        if (pacparser_parse_pac_string(script.c_str())) {
            const char *result = pacparser_find_proxy(url.c_str(), host.c_str());
            if (result) {
                answer = result;
                ok = true;
            }
        }
        pacparser_cleanup();
    }
    {
        std::lock_guard<std::mutex> lock(g_engineMutex);
        g_engineBusy = false;
    }
    g_engineFree.notify_one();
    std::lock_guard<std::mutex> lock(run->mutex);
    run->finished = true;
    run->ok = ok;
    run->answer = answer;
    run->done.notify_all();
}

bool evaluateScript(const std::string &script, const std::string &url, std::string &answer)
{
    if (script.find('\0') != std::string::npos)
        return false;
    std::string host;
    size_t scheme = url.find("://");
    if (scheme != std::string::npos) {
        std::string rest = url.substr(scheme + 3);
        rest = rest.substr(0, rest.find_first_of("/?#"));
        size_t at = rest.rfind('@');
        if (at != std::string::npos)
            rest = rest.substr(at + 1);
        if (!rest.empty() && rest[0] == '[')
            host = rest.substr(1, rest.find(']') - 1);
        else
            host = rest.substr(0, rest.find(':'));
    }
    {
        std::unique_lock<std::mutex> lock(g_engineMutex);
        if (!g_engineFree.wait_for(lock, kScriptRunLimit, [] { return !g_engineBusy; }))
            return false;
        g_engineBusy = true;
    }
    auto run = std::make_shared<ScriptRun>();
    std::thread(runScript, run, script, url, host).detach();
    std::unique_lock<std::mutex> lock(run->mutex);
    if (!run->done.wait_for(lock, kScriptRunLimit, [&] { return run->finished; }))
        return false;
    answer = run->answer;
    return run->ok;
}

bool scriptAnswer(const std::string &scriptUrl, const std::string &url,
                  const std::string &userAgent, WINHTTP_PROXY_INFO *info, DWORD &error)
{
    std::string script;
    if (!httpGet(scriptUrl, userAgent, script)) {
        error = ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT;
        return false;
    }
    std::string answer;
    if (!evaluateScript(script, url, answer)) {
        error = ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT;
        return false;
    }
    std::string proxies = winhttp::proxyTextFromScriptAnswer(answer);
    info->dwAccessType =
        proxies.empty() ? WINHTTP_ACCESS_TYPE_NO_PROXY : WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info->lpszProxy = newText(proxies);
    info->lpszProxyBypass = nullptr;
    return true;
}

}  // namespace

namespace winhttp {

std::vector<std::string> searchDomains(const std::string &resolvConfPath)
{
    std::vector<std::string> domains;
    auto split = [&](const std::string &text) {
        domains.clear();
        std::istringstream words(text);
        std::string word;
        while (words >> word)
            domains.push_back(word);
    };
    if (const char *local = std::getenv("LOCALDOMAIN")) {
        split(local);
        return domains;
    }
    std::ifstream file(resolvConfPath);
    std::string line;
    while (std::getline(file, line)) {
        std::istringstream words(line);
        std::string keyword;
        words >> keyword;
        if (keyword == "search" || keyword == "domain") {
            std::string rest;
            std::getline(words, rest);
            split(rest);
        }
    }
    return domains;
}

std::vector<std::string> wpadCandidates(const std::vector<std::string> &domains)
{
    std::vector<std::string> result;
    std::set<std::string> seen;
    for (std::string domain : domains) {
        while (!domain.empty() && domain.back() == '.')
            domain.pop_back();
        bool valid = !domain.empty();
        for (char c : domain)
            valid = valid && isHostPatternChar(c) && c != '*';
        if (!valid)
            continue;
        // Down to two labels: "wpad.<top-level domain>" would ask a stranger for the script.
        for (std::string d = domain; std::count(d.begin(), d.end(), '.') >= 1;) {
            std::string url = "http://wpad." + d + "/wpad.dat";
            if (seen.insert(url).second)
                result.push_back(url);
            d = d.substr(d.find('.') + 1);
        }
    }
    return result;
}

std::string proxyTextFromScriptAnswer(const std::string &answer)
{
    std::string text;
    std::istringstream entries(answer);
    std::string entry;
    while (std::getline(entries, entry, ';')) {
        std::istringstream words(entry);
        std::string kind, where;
        words >> kind >> where;
        for (char &c : kind)
            c = static_cast<char>(toupper(static_cast<unsigned char>(c)));
        if (kind == "DIRECT")
            break;
        // SOCKS entries are left out: a proxy text entry is reached over HTTP.
        if ((kind == "PROXY" || kind == "HTTP" || kind == "HTTPS") && !where.empty()) {
            if (!text.empty())
                text += ";";
            text += where;
        }
    }
    return text;
}

std::string bypassTextFromNoProxy(const std::string &noProxy)
{
    std::vector<std::string> rules;
    std::istringstream entries(noProxy);
    std::string entry;
    while (std::getline(entries, entry, ',')) {
        entry = trim(entry);
        std::string port;
        size_t colon = entry.find(':');
        if (colon != std::string::npos && entry.find(':', colon + 1) == std::string::npos) {
            port = entry.substr(colon);
            entry.erase(colon);
            if (port.size() < 2 || port.find_first_not_of("0123456789", 1) != std::string::npos)
                continue;
        }
        // Only host names and wildcards: address ranges and IPv6 literals cannot be written as a
        // rule, and other characters would mean something else in the rule's pattern.
        bool valid = !entry.empty();
        for (char c : entry)
            valid = valid && isHostPatternChar(c);
        if (!valid)
            continue;
        if (entry == "*") {
            rules.push_back("*");
            continue;
        }
        if (entry[0] == '.')
            entry.erase(0, 1);
        else if (entry[0] == '*' && entry.size() > 1 && entry[1] == '.')
            entry.erase(0, 2);
        if (entry.empty())
            continue;
        // A name covers itself and every name below it.
        rules.push_back(entry + port);
        rules.push_back("*." + entry + port);
    }
    std::string text;
    for (const std::string &rule : rules)
        text += (text.empty() ? "" : ";") + rule;
    return text;
}

}  // namespace winhttp

HINTERNET WinHttpOpen(const char16_t *userAgent, DWORD accessType, const char16_t *,
                      const char16_t *, DWORD flags)
{
    if (flags != 0 || (accessType != WINHTTP_ACCESS_TYPE_NO_PROXY &&
                       accessType != WINHTTP_ACCESS_TYPE_DEFAULT_PROXY &&
                       accessType != WINHTTP_ACCESS_TYPE_NAMED_PROXY)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    Session *session = new Session;
    session->userAgent = toUtf8(userAgent);
    std::lock_guard<std::mutex> lock(g_sessionsMutex);
    g_sessions.insert(session);
    return session;
}

BOOL WinHttpCloseHandle(HINTERNET handle)
{
    Session *session = static_cast<Session *>(handle);
    {
        std::lock_guard<std::mutex> lock(g_sessionsMutex);
        if (!g_sessions.erase(session))
            return fail(ERROR_INVALID_HANDLE);
    }
    delete session;
    return 1;
}

BOOL WinHttpGetDefaultProxyConfiguration(WINHTTP_PROXY_INFO *info)
{
    if (!info)
        return fail(ERROR_INVALID_PARAMETER);
    std::string http = proxyHostPort(environment("http_proxy", "HTTP_PROXY"));
    std::string https = proxyHostPort(environment("https_proxy", "HTTPS_PROXY"));
    std::string proxies;
    if (!http.empty())
        proxies = "http=" + http;
    if (!https.empty())
        proxies += (proxies.empty() ? "" : ";") + ("https=" + https);
    if (proxies.empty()) {
        info->dwAccessType = WINHTTP_ACCESS_TYPE_NO_PROXY;
        info->lpszProxy = nullptr;
        info->lpszProxyBypass = nullptr;
        return 1;
    }
    info->dwAccessType = WINHTTP_ACCESS_TYPE_NAMED_PROXY;
    info->lpszProxy = newText(proxies);
    info->lpszProxyBypass =
        newText(winhttp::bypassTextFromNoProxy(environment("no_proxy", "NO_PROXY")));
    return 1;
}

BOOL WinHttpGetProxyForUrl(HINTERNET handle, const char16_t *url,
                           WINHTTP_AUTOPROXY_OPTIONS *options, WINHTTP_PROXY_INFO *info)
{
    if (!isSession(handle))
        return fail(ERROR_INVALID_HANDLE);
    if (!url || !options || !info ||
        !(options->dwFlags & (WINHTTP_AUTOPROXY_AUTO_DETECT | WINHTTP_AUTOPROXY_CONFIG_URL)))
        return fail(ERROR_INVALID_PARAMETER);
    std::string target = toUtf8(url);
    size_t scheme = target.find("://");
    if (scheme == std::string::npos)
        return fail(ERROR_WINHTTP_INVALID_URL);
    std::string schemeName = target.substr(0, scheme);
    if (strcasecmp(schemeName.c_str(), "http") != 0 && strcasecmp(schemeName.c_str(), "https") != 0)
        return fail(ERROR_WINHTTP_UNRECOGNIZED_SCHEME);
    std::string userAgent;
    {
        std::lock_guard<std::mutex> lock(g_sessionsMutex);
        userAgent = static_cast<Session *>(handle)->userAgent;
    }
    DWORD error = ERROR_WINHTTP_AUTODETECTION_FAILED;
    if (options->dwFlags & WINHTTP_AUTOPROXY_AUTO_DETECT) {
        // Only DNS discovery exists here; DHCP is not asked.
        if (options->dwAutoDetectFlags & WINHTTP_AUTO_DETECT_TYPE_DNS_A) {
            for (const std::string &candidate : winhttp::wpadCandidates(winhttp::searchDomains())) {
                DWORD candidateError = 0;
                if (scriptAnswer(candidate, target, userAgent, info, candidateError))
                    return 1;
                // A script that was found but does not run is reported as such.
                if (candidateError == ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT)
                    error = candidateError;
            }
        }
        if (!(options->dwFlags & WINHTTP_AUTOPROXY_CONFIG_URL))
            return fail(error);
    }
    if (options->dwFlags & WINHTTP_AUTOPROXY_CONFIG_URL) {
        std::string scriptUrl = toUtf8(options->lpszAutoConfigUrl);
        if (scriptUrl.empty())
            return fail(ERROR_INVALID_PARAMETER);
        if (!scriptAnswer(scriptUrl, target, userAgent, info, error))
            return fail(error);
        return 1;
    }
    return fail(error);
}

void *GlobalFree(void *memory)
{
    std::free(memory);
    return nullptr;
}

}  // namespace platform

// libpacparser keeps a copy of every URL it is asked about (a small leak inside the library, per
// evaluation); leak checking of sanitizer builds leaves that library out.
#if defined(__SANITIZE_ADDRESS__)
#define KIVO_LEAK_CHECKED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define KIVO_LEAK_CHECKED 1
#endif
#endif
#ifdef KIVO_LEAK_CHECKED
// Weak, as the test programs of the security-package layer define the same list: the program keeps
// one of them, and each names both libraries.
extern "C" __attribute__((weak)) const char *__lsan_default_suppressions()
{
    return "leak:libpacparser.so\nleak:gssntlmssp.so\n";
}
#endif
