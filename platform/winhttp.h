#pragma once
// Proxy configuration and discovery in the shape of the Windows HTTP services' proxy calls: the
// machine default comes from the proxy environment variables, automatic discovery looks for a
// proxy script by DNS (wpad.<search domain>), and a proxy script is fetched over plain HTTP and run
// by libpacparser's JavaScript sandbox, never by anything else. Failures return FALSE (or a null
// handle) with the Windows error code in GetLastError.
#include <string>
#include <vector>

#include "platform/winerror.h"

namespace platform {

typedef void *HINTERNET;

constexpr DWORD WINHTTP_ACCESS_TYPE_DEFAULT_PROXY = 0;
constexpr DWORD WINHTTP_ACCESS_TYPE_NO_PROXY = 1;
constexpr DWORD WINHTTP_ACCESS_TYPE_NAMED_PROXY = 3;

constexpr DWORD WINHTTP_AUTOPROXY_AUTO_DETECT = 0x1;
constexpr DWORD WINHTTP_AUTOPROXY_CONFIG_URL = 0x2;
constexpr DWORD WINHTTP_AUTO_DETECT_TYPE_DHCP = 0x1;
constexpr DWORD WINHTTP_AUTO_DETECT_TYPE_DNS_A = 0x2;

constexpr DWORD ERROR_WINHTTP_INVALID_URL = 12005;
constexpr DWORD ERROR_WINHTTP_UNRECOGNIZED_SCHEME = 12006;
constexpr DWORD ERROR_WINHTTP_BAD_AUTO_PROXY_SCRIPT = 12166;
constexpr DWORD ERROR_WINHTTP_UNABLE_TO_DOWNLOAD_SCRIPT = 12167;
constexpr DWORD ERROR_WINHTTP_AUTODETECTION_FAILED = 12180;

struct WINHTTP_PROXY_INFO
{
    DWORD dwAccessType;
    char16_t *lpszProxy;  // allocated by the call; freed with GlobalFree
    char16_t *lpszProxyBypass;  // the same
};

struct WINHTTP_AUTOPROXY_OPTIONS
{
    DWORD dwFlags;
    DWORD dwAutoDetectFlags;
    const char16_t *lpszAutoConfigUrl;
    void *lpvReserved;
    DWORD dwReserved;
    BOOL fAutoLogonIfChallenged;
};

// A session; only synchronous sessions (flags 0) exist here.
HINTERNET WinHttpOpen(const char16_t *userAgent, DWORD accessType, const char16_t *proxy,
                      const char16_t *proxyBypass, DWORD flags);
BOOL WinHttpCloseHandle(HINTERNET handle);
// The proxy settings of the environment: http_proxy and https_proxy (each also in upper case; the
// lower-case name wins) and no_proxy (likewise), as an access type with proxy and bypass texts.
BOOL WinHttpGetDefaultProxyConfiguration(WINHTTP_PROXY_INFO *info);
// Blocks the calling thread while the script is looked for, fetched and run.
BOOL WinHttpGetProxyForUrl(HINTERNET session, const char16_t *url,
                           WINHTTP_AUTOPROXY_OPTIONS *options, WINHTTP_PROXY_INFO *info);
// Frees a text the calls above allocated; returns nullptr.
void *GlobalFree(void *memory);

namespace winhttp {
// The search list: LOCALDOMAIN when set (as the resolver reads it), else the last "search" or
// "domain" line of the resolver configuration file.
std::vector<std::string> searchDomains(const std::string &resolvConfPath = "/etc/resolv.conf");
// The script addresses automatic discovery tries, in order: for each search domain and each of its
// parent domains down to two labels, http://wpad.<domain>/wpad.dat, each once.
std::vector<std::string> wpadCandidates(const std::vector<std::string> &domains);
// A proxy script's answer ("PROXY a:1; DIRECT") as a proxy text: the PROXY and HTTPS entries up
// to the first DIRECT, joined by ";"; empty when the answer says to go direct first.
std::string proxyTextFromScriptAnswer(const std::string &answer);
// The environment's no_proxy list as bypass rules.
std::string bypassTextFromNoProxy(const std::string &noProxy);
}  // namespace winhttp

}  // namespace platform
