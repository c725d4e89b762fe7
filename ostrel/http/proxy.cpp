/*
 * Chooses the proxies for a URI and opens tunnels through them. Lists from the http.proxy setting,
 * the machine default or WinHTTP detection all end in proxyFromList, which tries the bypass rules
 * first and then collects the fitting entries in list order; an empty result means a direct
 * connection. ProxyCache owns the WinHTTP session used for detection, while failed discoveries are
 * remembered for the whole process under one mutex until resetDetectionResults. tunnel stands
 * apart: it sends CONNECT through a broker and returns the stream of the accepted exchange.
 */
#include "ostrel/http/proxy.h"

#include <strings.h>

#include <mutex>
#include <ostream>
#include <set>
#include <sstream>

#include <boost/regex.hpp>

#include "ostrel/config.h"
#include "ostrel/dynamiclibrary.h"
#include "ostrel/exception.h"
#include "ostrel/http/broker.h"
#include "ostrel/http/client.h"
#include "ostrel/log.h"
#include "platform/unicode.h"
#include "platform/winhttp.h"

namespace Ostrel {
namespace HTTP {

namespace {

Logger::ptr g_log = Log::lookup("ostrel:http:proxy");
ConfigVar<std::string>::ptr g_httpProxy =
    Config::lookup<std::string>("http.proxy", std::string(), "HTTP Proxy Server");

// The memory of failed discoveries, shared by every cache.
std::mutex g_failureMutex;
// Failed detection without a script is one flag; failed scripts are remembered by their URL text.
// Both are touched only under g_failureMutex.
bool g_autoDetectFailed = false;
std::set<std::string> g_failedScripts;

// Empty pieces are kept: "a;;b" gives "a", "" and "b", and an empty text gives one empty piece, so
// the result has at least one element.
std::vector<std::string> split(const std::string &text, char separator)
{
    std::vector<std::string> pieces;
    size_t start = 0;
    for (;;) {
        size_t at = text.find(separator, start);
        pieces.push_back(text.substr(start, at - start));
        if (at == std::string::npos)
            return pieces;
        start = at + 1;
    }
}

// Characters of a host pattern that mean more than themselves; without any of them a pattern is
// plain text with "*" wildcards.
const char expressionChars[] = "\\^$|?+()[]{}";

// Folds ASCII letters only, whatever the locale; other bytes are compared as they are.
char lower(char c)
{
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// The host against a pattern of text and "*", letters in any case. Each "*" is retried from one
// place only (the last one seen), so the work is at most the product of the two lengths.
bool wildcardMatch(const std::string &pattern, const std::string &host)
{
    // star is the last "*" seen and resume the host position its match currently ends at. For
    // "*.b.c" against "a.b.b.c", the first try matches ".b." and fails at the second "b"; the "*"
    // then grows until it covers "a.b" and the rest fits.
    size_t p = 0, h = 0;
    size_t star = std::string::npos, resume = 0;
    while (h < host.size()) {
        if (p < pattern.size() && pattern[p] == '*') {
            star = p++;
            resume = h;
        } else if (p < pattern.size() && lower(pattern[p]) == lower(host[h])) {
            ++p;
            ++h;
        } else if (star != std::string::npos) {
            // On a mismatch the last "*" takes one more host character and the pattern restarts
            // just behind it.
            p = star + 1;
            h = ++resume;
        } else {
            return false;
        }
    }
    // The host is used up, so only "*" may remain, each matching nothing: "a*" matches "a".
    while (p < pattern.size() && pattern[p] == '*')
        ++p;
    return p == pattern.size();
}

bool sameScheme(const std::string &a, const std::string &b)
{
    return strcasecmp(a.c_str(), b.c_str()) == 0;
}

// A proxy entry may hold "user:password@"; the log shows everything else.
std::string forLog(const std::string &text)
{
    size_t at = text.rfind('@');
    if (at == std::string::npos)
        return text;
    size_t start = text.find("://");
    start = start == std::string::npos || start > at ? 0 : start + 3;
    size_t selector = text.find('=');
    if (start == 0 && selector != std::string::npos && selector < at)
        start = selector + 1;
    return text.substr(0, start) + "<hidden>" + text.substr(at);
}

// Supplies the leading space and the closing period, so that callers can append it straight to a
// log sentence.
std::string quoted(const std::string &text)
{
    return " \"" + forLog(text) + "\".";
}

// A null pointer gives an empty string, which lets unset fields of the WinHTTP structures be
// passed directly.
std::string utf8(const char16_t *text)
{
    std::string out;
    if (text) {
        size_t length = 0;
        while (text[length])
            ++length;
        platform::utf16ToUtf8(text, length, out);
    }
    return out;
}

std::u16string utf16(const std::string &text)
{
    std::u16string out;
    platform::utf8ToUtf16(text.data(), text.size(), out);
    return out;
}

}  // namespace

// The bypass argument is empty, so the setting brings its own rules after a "!".
std::vector<URI> proxyFromConfig(const URI &uri)
{
    return proxyFromList(uri, g_httpProxy->value(), std::string());
}

std::vector<URI> proxyFromList(const URI &uri, std::string proxyList, std::string bypassList)
{
    OSTREL_LOG_DEBUG(g_log) << "Finding proxy for URI " << uri << ".";
    std::vector<URI> result;
    if (proxyList.empty()) {
        OSTREL_LOG_DEBUG(g_log) << "Empty proxy string!";
        return result;
    }
    // "px:8080!*.corp;<local>" means proxy "px:8080" with the bypass rules "*.corp" and "<local>".
    // A bypass list passed by the caller wins over the one after "!", and pieces behind a second
    // "!" are ignored.
    std::vector<std::string> parts = split(proxyList, '!');
    if (parts.size() >= 2) {
        proxyList = parts[0];
        if (bypassList.empty())
            bypassList = parts[1];
    }
    // Bypass rules come before the entries: one match returns the empty result, whatever proxies
    // are listed. An empty bypass list still yields one empty rule, which matchesBypassRule
    // refuses.
    for (const std::string &rule : split(bypassList, ';')) {
        OSTREL_LOG_DEBUG(g_log) << "Considering bypass list entry" << quoted(rule);
        if (matchesBypassRule(uri, rule)) {
            OSTREL_LOG_DEBUG(g_log) << "Entry matched!";
            return result;
        }
    }
    // Group 1 is an optional scheme selector and group 2 the proxy itself. "https=px:8080" serves
    // only https URIs; "px:8080" serves every scheme.
    static const boost::regex selectorExpression("(?:([a-zA-Z]+)=)?(.*)");
    static const boost::regex prefixExpression("(?:[a-zA-Z]+://)?(.*)");
    for (const std::string &entry : split(proxyList, ';')) {
        OSTREL_LOG_DEBUG(g_log) << "Considering proxy" << quoted(entry);
        boost::smatch selector;
        if (!boost::regex_match(entry, selector, selectorExpression)) {
            OSTREL_LOG_DEBUG(g_log) << "Invalid proxy" << quoted(entry);
            continue;
        }
        if (selector[1].matched && !sameScheme(selector[1].str(), uri.scheme))
            continue;
        const std::string rest = selector[2].str();
        boost::smatch prefix;
        if (!boost::regex_match(rest, prefix, prefixExpression)) {
            OSTREL_LOG_DEBUG(g_log) << "Invalid proxy" << quoted(entry);
            continue;
        }
        const std::string text = uri.scheme + "://" + prefix[1].str();
        OSTREL_LOG_DEBUG(g_log) << "Proxy matches. Using proxy URI" << quoted(text);
        result.push_back(URI(text));
    }
    return result;
}

bool matchesBypassRule(const URI &uri, const std::string &rule)
{
    if (rule.empty())
        return false;
    const boost::regex ruleExpression("(?:([a-zA-Z]+)://)?(.*?)(?::(\\d+))?");
    boost::smatch match;
    if (!boost::regex_match(rule, match, ruleExpression)) {
        OSTREL_LOG_DEBUG(g_log) << "Invalid rule" << quoted(rule);
        return false;
    }
    // Zero stands for a rule without a port, which fits every port.
    int port = 0;
    if (match[3].matched) {
        try {
            size_t used = 0;
            long value = std::stol(match[3].str(), &used);
            // stol raises on its own when long overflows; where long has 64 bits, this check keeps
            // the cast from turning 4294967376 into 80. Both errors reach the same handler, which
            // ignores the rule.
            if (value > 0x7fffffffL)
                throw std::out_of_range("port");
            port = static_cast<int>(value);
        } catch (const std::exception &) {
            OSTREL_LOG_DEBUG(g_log) << "Invalid rule" << quoted(rule);
            return false;
        }
    }
    if (match[1].matched && !sameScheme(match[1].str(), uri.scheme))
        return false;
    std::string pattern = match[2].str();
    // "<local>" covers hosts without a dot, such as "intranet". For a dotted host it falls through
    // and is compared as ordinary text.
    if (pattern == "<local>" && uri.authority.host.find('.') == std::string::npos)
        return true;
    bool matched;
    // Plain patterns take the matcher with bounded work; a regular expression is built only when
    // the pattern holds one of the special characters.
    if (pattern.find_first_of(expressionChars) == std::string::npos) {
        matched = wildcardMatch(pattern, uri.authority.host);
    } else {
        // A run of "*" means what one does; apart, each would be tried at every split of the host.
        std::string expression;
        // Dots become literal, a run of "*" becomes a single ".*", and everything else passes
        // through as expression syntax: "(a|b)**.corp" turns into "(a|b).*\.corp". The size test
        // keeps the comparison from starting before the string does.
        for (char c : pattern) {
            if (c == '.')
                expression += "\\.";
            else if (c != '*')
                expression += c;
            else if (expression.size() < 2 || expression.compare(expression.size() - 2, 2, ".*"))
                expression += ".*";
        }
        try {
            // Case is ignored, as in wildcardMatch, and regex_match must cover the whole host, so
            // a pattern matching just a part of it does not count.
            const boost::regex compiled(expression, boost::regex::perl | boost::regex::icase);
            matched = boost::regex_match(uri.authority.host, compiled);
        } catch (const std::runtime_error &) {
            // A rule whose characters make no expression ("*a(", "*[*"), or one the matcher gave up
            // on because it backtracks without end, counts for nothing; the list's other rules stay.
            OSTREL_LOG_WARNING(g_log)
                << "Skipping rule that is too complex to match" << quoted(rule);
            return false;
        }
    }
    if (!matched)
        return false;
    return port == 0 || (uri.authority.portDefined && uri.authority.port == port);
}

// Takes over the two strings in info: they are copied first, then freed, and the fields
// overwritten with GlobalFree's result, which is null on success. The caller must not use or free
// the old pointers afterwards.
std::vector<URI> proxyFromProxyInfo(const URI &uri, platform::WINHTTP_PROXY_INFO &info)
{
    const std::string proxy = utf8(info.lpszProxy);
    const std::string bypass = utf8(info.lpszProxyBypass);
    info.lpszProxy = static_cast<char16_t *>(platform::GlobalFree(info.lpszProxy));
    info.lpszProxyBypass = static_cast<char16_t *>(platform::GlobalFree(info.lpszProxyBypass));
    if (info.dwAccessType == platform::WINHTTP_ACCESS_TYPE_NAMED_PROXY)
        return proxyFromList(uri, proxy, bypass);
    // No proxy, and any access type the calls do not document: a direct connection.
    return std::vector<URI>();
}

std::vector<URI> proxyFromMachineDefault(const URI &uri)
{
    platform::WINHTTP_PROXY_INFO info{};
    // A failed query raises instead of returning an empty list, which would read as a direct
    // connection.
    if (!pWinHttpGetDefaultProxyConfiguration(&info))
        OSTREL_THROW_EXCEPTION_FROM_LAST_ERROR_API("WinHttpGetDefaultProxyConfiguration");
    return proxyFromProxyInfo(uri, info);
}

std::ostream &operator<<(std::ostream &os, const platform::WINHTTP_PROXY_INFO &info)
{
    os << "Access Type: " << info.dwAccessType << "\n";
    os << "Proxy: " << (info.lpszProxy ? forLog(utf8(info.lpszProxy)) : std::string("(null)"))
       << "\n";
    os << "Proxy Bypass: "
       << (info.lpszProxyBypass ? utf8(info.lpszProxyBypass) : std::string("(null)")) << "\n";
    return os;
}

// Where the platform does not implement WinHTTP, the session stays null and autoDetectProxy simply
// reports false. Any other failure raises.
ProxyCache::ProxyCache(const std::string &userAgent)
{
    const std::u16string agent = utf16(userAgent);
    m_session =
        pWinHttpOpen(agent.c_str(), platform::WINHTTP_ACCESS_TYPE_NO_PROXY, nullptr, nullptr, 0);
    if (!m_session) {
        platform::DWORD error = platform::GetLastError();
        if (error != platform::ERROR_CALL_NOT_IMPLEMENTED)
            OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "WinHttpOpen");
    }
}

ProxyCache::~ProxyCache()
{
    if (m_session)
        pWinHttpCloseHandle(m_session);
}

// True means the discovery worked, even if proxies comes back empty for a direct connection. False
// leaves proxies as the caller passed it.
bool ProxyCache::autoDetectProxy(const URI &uri, const std::string &pacScriptUrl,
                                 std::vector<URI> &proxies)
{
    OSTREL_LOG_DEBUG(g_log) << "Auto-detecting proxy for URI" << quoted(uri.toString());
    if (!m_session) {
        OSTREL_LOG_DEBUG(g_log) << "No HTTP session!";
        return false;
    }
    {
        // The lock ends before the discovery call, so a slow lookup does not hold up other
        // threads. Two threads may then fail on the same script, and recording that twice changes
        // nothing.
        std::lock_guard<std::mutex> lock(g_failureMutex);
        if (!pacScriptUrl.empty() && g_failedScripts.count(pacScriptUrl)) {
            OSTREL_LOG_DEBUG(g_log) << "Using cached auto-config result.";
            return false;
        }
        if (pacScriptUrl.empty() && g_autoDetectFailed) {
            OSTREL_LOG_DEBUG(g_log) << "Using cached auto-detection result.";
            return false;
        }
    }
    // options keeps a raw pointer into this string, so it must live until WinHttpGetProxyForUrl
    // has returned.
    const std::u16string scriptUrl = utf16(pacScriptUrl);
    platform::WINHTTP_AUTOPROXY_OPTIONS options{};
    if (!pacScriptUrl.empty()) {
        options.dwFlags = platform::WINHTTP_AUTOPROXY_CONFIG_URL;
        options.lpszAutoConfigUrl = scriptUrl.c_str();
    } else {
        options.dwFlags = platform::WINHTTP_AUTOPROXY_AUTO_DETECT;
        options.dwAutoDetectFlags =
            platform::WINHTTP_AUTO_DETECT_TYPE_DHCP | platform::WINHTTP_AUTO_DETECT_TYPE_DNS_A;
    }
    // Lets WinHTTP log on by itself when the server holding the script asks for authentication.
    options.fAutoLogonIfChallenged = 1;
    const std::u16string target = utf16(uri.toString());
    platform::WINHTTP_PROXY_INFO info{};
    if (pWinHttpGetProxyForUrl(m_session, target.c_str(), &options, &info)) {
        // Logging has to come first: proxyFromProxyInfo frees the strings that are printed here.
        OSTREL_LOG_DEBUG(g_log) << "Auto-detected proxy: \n" << info;
        proxies = proxyFromProxyInfo(uri, info);
        return true;
    }
    // Read at once, because locking, inserting or logging could change the thread's last error.
    const platform::DWORD error = platform::GetLastError();
    {
        std::lock_guard<std::mutex> lock(g_failureMutex);
        // The failure is remembered without regard to the URI, so later lookups for other hosts
        // skip this discovery too. A failed script does not block auto-detection, nor the reverse.
        if (pacScriptUrl.empty())
            g_autoDetectFailed = true;
        else
            g_failedScripts.insert(pacScriptUrl);
    }
    OSTREL_LOG_ERROR(g_log) << "WinHttpGetProxyForUrl: (" << error_t(error) << ") : " << uri
                            << " : " << pacScriptUrl;
    return false;
}

// Forgets failures for every cache in the process; the next autoDetectProxy call with a session
// tries the discovery again.
void ProxyCache::resetDetectionResults()
{
    std::lock_guard<std::mutex> lock(g_failureMutex);
    g_autoDetectFailed = false;
    g_failedScripts.clear();
}

Stream::ptr tunnel(RequestBroker::ptr broker, const URI &proxy, const URI &target)
{
    if (!target.authority.hostDefined)
        OSTREL_THROW_EXCEPTION(std::invalid_argument("No host defined"));
    std::string port;
    if (target.authority.portDefined)
        port = std::to_string(target.authority.port);
    else if (strcasecmp(target.scheme.c_str(), "http") == 0)
        port = "80";
    else if (strcasecmp(target.scheme.c_str(), "https") == 0)
        port = "443";
    else
        OSTREL_THROW_EXCEPTION(std::invalid_argument("Unknown protocol for proxying connection"));
    const std::string address = target.authority.host + ":" + port;

    Request head;
    head.requestLine.method = CONNECT;
    // The authority names the proxy, because the exchange is with it. The tunnel's destination
    // travels in the path, behind an empty first segment.
    URI &uri = head.requestLine.uri;
    uri.scheme = "http";
    uri.schemeDefined = true;
    uri.authority = proxy.authority;
    uri.path.segments.push_back(std::string());
    uri.path.segments.push_back(address);
    head.request.host = address;
    // Naming the header in Connection marks it as meant for this hop only.
    head.general.connection.insert("Proxy-Connection");
    head.general.proxyConnection.insert("Keep-Alive");

    ClientRequest::ptr request = broker->request(head);
    // Only 200 opens the tunnel; another success status such as 204 counts as a refusal. The
    // request is not finished here, since its stream now carries the caller's data.
    if (request->response().status.status == 200)
        return request->stream();
    // The refusal's body belongs to the proxy's answer, never to the tunnel: it is read away with
    // the exchange, and the catcher still has the status and the headers.
    try {
        request->finish();
    } catch (...) {
        // An error while reading the body away is swallowed, so the caller gets the proxy's
        // refusal rather than a read failure.
        request->cancel(true);
    }
    OSTREL_THROW_EXCEPTION(InvalidResponseException("Proxy connection failed", request));
}

}  // namespace HTTP
}  // namespace Ostrel
