// Proxy texts, bypass rules and the environment's no_proxy lists: no crash, no undefined
// behaviour, no exception out of the rule matcher (a rule that makes no expression is skipped);
// every proxy found takes the target's scheme; a bypass list means a direct connection exactly when
// one of its rules, taken one by one as proxyFromList takes them, matches the target.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <vector>

#include "ostrel/http/proxy.h"
#include "ostrel/log.h"
#include "platform/winhttp.h"

namespace {

// The rules of a bypass list, split where proxyFromList splits them: at every ';', empty ones kept.
std::vector<std::string> rulesOf(const std::string &list)
{
    std::vector<std::string> rules;
    size_t start = 0;
    for (;;) {
        const size_t at = list.find(';', start);
        rules.push_back(list.substr(start, at - start));
        if (at == std::string::npos)
            return rules;
        start = at + 1;
    }
}

bool anyRuleMatches(const Ostrel::URI &target, const std::string &list)
{
    for (const std::string &rule : rulesOf(list))
        if (Ostrel::HTTP::matchesBypassRule(target, rule))
            return true;
    return false;
}

}  // namespace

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
        // A proxy text that makes no URI.
    }
    // With a proxy text that always makes one proxy, only the bypass rules decide.
    if (anyRuleMatches(target, bypass) != Ostrel::HTTP::proxyFromList(target, "p:1", bypass).empty())
        abort();
    // Rules made from the environment are rules like any other.
    const std::string rules = platform::winhttp::bypassTextFromNoProxy(text);
    if (anyRuleMatches(target, rules) != Ostrel::HTTP::proxyFromList(target, "p:1", rules).empty())
        abort();
    platform::winhttp::proxyTextFromScriptAnswer(text);
    return 0;
}
