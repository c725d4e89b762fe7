// kivosync-setupaid: runs one installer action of libsetupaid.so for the package's maintainer
// scripts (and, for the per-user clean-up, for the user):
//
//   kivosync-setupaid ACTION [NAME=VALUE ...]
//
// Like an installer it loads the action library, from its own folder (KIVOSYNC_SETUPAID_LIBRARY
// names another, for tests), and calls the action by its exported name.
// The properties are the NAME=VALUE arguments; the settings carried forward (PROXY, PROXYTYPE,
// ...) may also come from the environment as KIVOSYNC_<NAME>, so that a password never stands
// on a command line. For SetProperties the remembered values (<NAME>REG) are read from the
// machine's keys, where the previous installation left them, and the results are stored there
// again: the proxy settings in the machine's configuration key (which every user's client reads)
// and the forced language as the machine key's "mui". The proxy password is never stored from
// here: the machine key keeps it only in protected form. Every log line of the action goes to
// standard error. The exit status is 0 when the action returned 0, else 1.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/registry.h"
#include "platform/unicode.h"
#include "setupaid/property_session.h"
#include "setupaid/setupaid.h"

#include <dlfcn.h>
#include <unistd.h>

namespace {

using platform::DWORD;
using platform::HKEY;

struct Remembered
{
    const char *property;
    bool inConfigKey;  // else the product key itself
    const char16_t *value;
    bool number;
};
const Remembered kRemembered[] = {
    {"PROXYTYPE", true, u"zosync.proxy.type", true},
    {"PROXY", true, u"zosync.proxy.url", false},
    {"PROXYPACURL", true, u"zosync.proxy.autoconfigurl", false},
    {"PROXYAUTHTYPE", true, u"zosync.proxy.authtype", true},
    {"PROXYUSER", true, u"zosync.proxy.username", false},
    {"PROXYDOMAIN", true, u"zosync.proxy.domain", false},
    {"FORCEDLANG", false, u"mui", false},
};
const char *const kCarried[] = {"PROXYTYPE", "PROXY", "PROXYPACURL", "PROXYAUTHTYPE",
                                "PROXYUSER", "PROXYDOMAIN", "PROXYPASS", "FORCEDLANG"};

std::u16string widen(const std::string &text)
{
    std::u16string out;
    for (unsigned char c : text)
        out.push_back(char16_t(c));
    return out;
}

std::u16string utf16(const std::string &text)
{
    std::u16string out;
    platform::utf8ToUtf16(text.data(), text.size(), out);
    return out;
}

std::string utf8(const std::u16string &text)
{
    std::string out;
    platform::utf16ToUtf8(text.data(), text.size(), out);
    return out;
}

std::u16string keyPath(const std::string &codeName, bool config)
{
    return u"SOFTWARE\\" + widen(codeName) + (config ? u"\\config" : u"");
}

// A value of the machine's keys as property text (numbers in decimal); empty when absent.
std::string readMachineValue(const std::string &codeName, const Remembered &r)
{
    HKEY key = nullptr;
    if (platform::RegOpenKeyExW(platform::HKEY_LOCAL_MACHINE, keyPath(codeName, r.inConfigKey).c_str(),
                                0, platform::KEY_READ, &key) != 0)
        return std::string();
    std::string result;
    DWORD type = 0, size = 0;
    if (platform::RegQueryValueExW(key, r.value, nullptr, &type, nullptr, &size) == 0 && size > 0) {
        std::string data(size, '\0');
        if (platform::RegQueryValueExW(key, r.value, nullptr, &type,
                                       reinterpret_cast<platform::BYTE *>(&data[0]), &size) == 0) {
            if (type == platform::REG_DWORD && size == 4) {
                std::uint32_t n;
                std::memcpy(&n, data.data(), 4);
                result = std::to_string(n);
            } else if (type == platform::REG_SZ || type == platform::REG_EXPAND_SZ) {
                std::u16string text(reinterpret_cast<const char16_t *>(data.data()), size / 2);
                text = text.substr(0, text.find(u'\0'));
                result = utf8(text);
            }
        }
    }
    platform::RegCloseKey(key);
    return result;
}

bool writeMachineValue(const std::string &codeName, const Remembered &r, const std::string &value)
{
    HKEY key = nullptr;
    if (platform::RegCreateKeyExW(platform::HKEY_LOCAL_MACHINE,
                                  keyPath(codeName, r.inConfigKey).c_str(), 0, nullptr, 0,
                                  platform::KEY_ALL_ACCESS, nullptr, &key, nullptr) != 0)
        return false;
    long rc;
    if (r.number) {
        char *end = nullptr;
        unsigned long n = std::strtoul(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || n > 0xFFFFFFFFul) {
            platform::RegCloseKey(key);
            return false;
        }
        std::uint32_t dword = std::uint32_t(n);
        rc = platform::RegSetValueExW(key, r.value, 0, platform::REG_DWORD,
                                      reinterpret_cast<const platform::BYTE *>(&dword), 4);
    } else {
        std::u16string text = utf16(value);
        rc = platform::RegSetValueExW(key, r.value, 0, platform::REG_SZ,
                                      reinterpret_cast<const platform::BYTE *>(text.c_str()),
                                      DWORD((text.size() + 1) * 2));
    }
    platform::RegCloseKey(key);
    return rc == 0;
}

void usage()
{
    std::fprintf(stderr,
                 "usage: kivosync-setupaid CloseRunningInstances|SetProperties|Uninstall "
                 "[NAME=VALUE ...]\n");
}

}  // namespace

int main(int argc, char **argv)
{
    if (argc < 2) {
        usage();
        return 2;
    }
    const std::string action = argv[1];
    if (action != "CloseRunningInstances" && action != "SetProperties" && action != "Uninstall") {
        usage();
        return 2;
    }
    std::string library;
    if (const char *named = std::getenv("KIVOSYNC_SETUPAID_LIBRARY"))
        library = named;
    if (library.empty()) {
        char self[4096];
        ssize_t n = ::readlink("/proc/self/exe", self, sizeof(self) - 1);
        std::string folder = n > 0 ? std::string(self, std::size_t(n)) : std::string();
        library = folder.substr(0, folder.rfind('/') + 1) + "libsetupaid.so";
    }
    void *module = ::dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
    typedef unsigned (*Action)(SetupSession *);
    Action run = module ? reinterpret_cast<Action>(::dlsym(module, action.c_str())) : nullptr;
    if (!run) {
        std::fprintf(stderr, "kivosync-setupaid: cannot load %s from %s: %s\n", action.c_str(),
                     library.c_str(), ::dlerror());
        return 1;
    }
    const bool setProperties = action == "SetProperties";

    PropertySession session;
    for (const char *name : kCarried) {
        const char *given = std::getenv((std::string("KIVOSYNC_") + name).c_str());
        if (given && *given)
            session.set(name, given);
    }
    for (int i = 2; i < argc; ++i) {
        const char *eq = std::strchr(argv[i], '=');
        if (!eq || eq == argv[i]) {
            usage();
            return 2;
        }
        session.set(std::string(argv[i], std::size_t(eq - argv[i])), eq + 1);
    }
    const std::string codeName =
        session.get("InstallRegPath").empty() ? "kivosync" : session.get("InstallRegPath");

    if (setProperties) {
        for (const Remembered &r : kRemembered) {
            std::string remembered = readMachineValue(codeName, r);
            if (!remembered.empty() && !session.has(std::string(r.property) + "REG"))
                session.set(std::string(r.property) + "REG", remembered);
        }
    }

    const unsigned result = run(session.session());

    if (setProperties) {
        for (const Remembered &r : kRemembered) {
            std::string value = session.get(r.property);
            if (value.empty() || value == readMachineValue(codeName, r))
                continue;
            if (!writeMachineValue(codeName, r, value))
                std::fprintf(stderr, "kivosync-setupaid: %s could not be stored\n", r.property);
        }
        if (!session.get("PROXYPASS").empty() && session.get("PROXYPASS") != session.get("PROXYPASSREG"))
            std::fprintf(stderr,
                         "kivosync-setupaid: PROXYPASS is not stored: the proxy password is kept "
                         "only in protected form (set it in the proxy dialog)\n");
    }
    for (const std::string &line : session.log())
        std::fprintf(stderr, "kivosync-setupaid: %s\n", line.c_str());
    return result == 0 ? 0 : 1;
}
