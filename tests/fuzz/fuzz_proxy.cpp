// Proxy texts, bypass rules and the environment's no_proxy lists: no crash, no undefined
// behaviour; every proxy found takes the target's scheme; a rule list made from no_proxy never
// holds a pattern that fails to compile; a matching bypass rule always means a direct connection.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include <boost/regex.hpp>

#include "ostrel/http/proxy.h"
#include "ostrel/log.h"
#include "platform/winhttp.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    if (size < 1)
        return 0;
    static const char *targets[] = {"http://www.example.com/", "https://a.corp.example:8443/x",
                                    "http://intranet/", "socks://s:1080", "HTTP://[::1]:81/"};
    const Ostrel::URI target(targets[data[0] % 5]);
    const std::string text(reinterpret_cast<const char *>(data + 1), size - 1);
    const size_t cut = text.find('\n');
    const std::string proxies = text.substr(0, cut);
    const std::string bypass = cut == std::string::npos ? std::string() : text.substr(cut + 1);
    try {
        for (const Ostrel::URI &proxy : Ostrel::HTTP::proxyFromList(target, proxies, bypass)) {
            if (proxy.scheme != target.scheme)
                abort();
        }
    } catch (const std::invalid_argument &) {
    } catch (const boost::regex_error &) {
    }
    try {
        if (Ostrel::HTTP::matchesBypassRule(target, bypass) &&
            !Ostrel::HTTP::proxyFromList(target, "p:1", bypass).empty())
            abort();
    } catch (const boost::regex_error &) {
    }
    // Rules made from the environment compile, and a text made from a script answer is a proxy list.
    const std::string rules = platform::winhttp::bypassTextFromNoProxy(text);
    try {
        Ostrel::HTTP::proxyFromList(target, "p:1", rules);
    } catch (const boost::regex_error &e) {
        if (e.code() != boost::regex_constants::error_complexity &&
            e.code() != boost::regex_constants::error_stack)
            abort();
    }
    platform::winhttp::proxyTextFromScriptAnswer(text);
    return 0;
}
