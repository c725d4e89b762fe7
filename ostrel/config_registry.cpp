/*
 * Sets registered variables from text held outside the program: environment entries and the values
 * of a registry key. Both sources are reduced to name and text pairs that end in applyText, which
 * hands the text to the variable's fromString, so type checks, validators and change signals apply
 * as for other callers. Unknown names are ignored, and a value that cannot be decoded or applied
 * is logged without stopping the rest. The monitor keeps a key open with a change event armed on
 * it; each signal arms the event again and then reloads the whole key.
 */
#include "ostrel/config_registry.h"

#include <cstdint>
#include <vector>

#include <boost/bind/bind.hpp>
#include <boost/exception/diagnostic_information.hpp>

#include "ostrel/exception.h"
#include "ostrel/iomanager_iocp.h"
#include "ostrel/log.h"
#include "ostrel/string.h"
#include "platform/waitable.h"

extern char **environ;

namespace Ostrel {

static Logger::ptr g_log = Log::lookup("ostrel:config");

namespace {

// Hands one text to the variable of that name. A variable that refuses the text keeps its
// value; one whose change raises (a handler that cannot apply it) is logged and skipped so
// that the rest of the source still applies. The text is never logged: it may be a secret.
void applyText(const std::string &name, const std::string &text)
{
    ConfigVarBase::ptr var = Config::lookup(name);
    if (!var)
        return;
    try {
        var->fromString(text);
    } catch (...) {
        OSTREL_LOG_WARNING(g_log) << "failed to apply configuration value " << name << ": "
                                  << boost::current_exception_diagnostic_information();
    }
}

// Turns the raw bytes of a registry value into the text a variable parses. accepted tells a
// genuine empty string from a type or size that is not supported, since both return empty text.
std::string registryText(platform::DWORD type, const std::vector<unsigned char> &data, size_t size,
                         bool &accepted)
{
    accepted = true;
    switch (type) {
    case platform::REG_SZ:
    case platform::REG_EXPAND_SZ: {
        // A trailing odd byte is dropped: 5 bytes give 2 units, so the loop never reads past size.
        size_t units = size / 2;
        std::u16string text;
        text.reserve(units);
        // Units are stored low byte first: the bytes 31 00 become 0x0031, the character '1'.
        for (size_t i = 0; i < units; ++i)
            text += static_cast<char16_t>(data[2 * i] | (data[2 * i + 1] << 8));
        // Stored strings may or may not carry their terminator. With it, "10" arrives as 6 bytes,
        // hence 3 units, and loses the last one; a zero left in would become part of the text and
        // spoil a number.
        if (!text.empty() && text.back() == u'\0')
            text.pop_back();
        return toUtf8(text);
    }
    case platform::REG_DWORD:
        if (size == 4) {
            std::uint32_t v = 0;
            // Low byte first again: 10 27 00 00 gives 0x2710 and the text "10000".
            for (int i = 0; i < 4; ++i)
                v |= static_cast<std::uint32_t>(data[i]) << (8 * i);
            return std::to_string(v);
        }
        break;
    case platform::REG_QWORD:
        if (size == 8) {
            std::uint64_t v = 0;
            for (int i = 0; i < 8; ++i)
                v |= static_cast<std::uint64_t>(data[i]) << (8 * i);
            // The sign matters for large values: eight FF bytes give "-1", while a REG_DWORD of
            // four FF bytes gives "4294967295".
            return std::to_string(static_cast<std::int64_t>(v));
        }
        break;
    default:
        break;
    }
    // Reached by unsupported types and by numbers whose data has the wrong size.
    accepted = false;
    return std::string();
}

}  // namespace

// Maps environment names to variable names by lower-casing ASCII letters and turning underscores
// into dots: HTTP_TIMEOUT=30 hands "30" to http.timeout. A variable registered with an upper-case
// letter in its name therefore cannot be reached from here.
void Config::loadFromEnvironment()
{
    // Copied first: a variable's change handler may itself change the environment.
    std::vector<std::string> entries;
    for (char **e = environ; e && *e; ++e)
        entries.push_back(*e);
    for (const std::string &entry : entries) {
        // The first '=' separates, so "A=b=c" has the value "b=c". Entries with an empty name are
        // skipped, but an empty value, as in "A=", is handed on as empty text.
        size_t eq = entry.find('=');
        if (eq == std::string::npos || eq == 0)
            continue;
        std::string name = entry.substr(0, eq);
        std::string value = entry.substr(eq + 1);
        for (char &c : name)
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c - 'A' + 'a');
        replace(name, '_', '.');
        if (!isValidName(name))
            continue;
        try {
            // Environment bytes need not be UTF-8; text that is not stays out of the program.
            toUtf16(value);
        } catch (...) {
            OSTREL_LOG_WARNING(g_log) << "failed to apply configuration value " << name
                                      << ": the environment's text is not UTF-8";
            continue;
        }
        applyText(name, value);
    }
}

void loadFromRegistry(platform::HKEY key)
{
    platform::DWORD maxName = 0, maxData = 0;
    platform::LSTATUS e =
        platform::RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                                   nullptr, &maxName, &maxData, nullptr, nullptr);
    if (e != platform::ERROR_SUCCESS)
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(static_cast<platform::DWORD>(e), "RegQueryInfoKeyW");
    // The reported length leaves out the terminating zero, which the enumeration also writes: a
    // longest name of 12 needs 13 characters.
    std::vector<char16_t> name(maxName + 1);
    // At least one byte, so that data() points at real storage even when the key holds no data.
    std::vector<unsigned char> data(maxData ? maxData : 1);
    for (platform::DWORD index = 0;; ++index) {
        // Both counts go in as capacities and come back as actual lengths, so they must be set
        // anew on each pass. Otherwise a 3-character name would leave a capacity of 3, and a
        // longer one after it would be skipped as ERROR_MORE_DATA.
        platform::DWORD cchName = static_cast<platform::DWORD>(name.size());
        platform::DWORD cbData = static_cast<platform::DWORD>(data.size());
        platform::DWORD type = 0;
        e = platform::RegEnumValueW(key, index, name.data(), &cchName, nullptr, &type, data.data(),
                                    &cbData);
        if (e == platform::ERROR_NO_MORE_ITEMS)
            break;
        if (e == platform::ERROR_MORE_DATA)
            continue;  // it grew since the sizes were taken: skipped until the next load
        if (e != platform::ERROR_SUCCESS)
            OSTREL_THROW_EXCEPTION_FROM_ERROR_API(static_cast<platform::DWORD>(e), "RegEnumValueW");
        if (cchName == 0)
            continue;  // the default value is never a variable
        std::string varName;
        try {
            varName = toUtf8(name.data(), cchName);
        } catch (...) {
            // The name itself cannot be shown, as it has no UTF-8 form.
            OSTREL_LOG_WARNING(g_log)
                << "failed to apply a registry value: its name is not valid UTF-16";
            continue;
        }
        // Names are matched as they stand, without the case and underscore mapping used for the
        // environment. Checking before decoding keeps unrelated values in the key from causing
        // warnings about their text.
        if (!Config::lookup(varName))
            continue;
        bool accepted = false;
        std::string text;
        try {
            text = registryText(type, data, cbData, accepted);
        } catch (...) {
            OSTREL_LOG_WARNING(g_log) << "failed to apply configuration value " << varName
                                      << ": its text is not valid UTF-16";
            continue;
        }
        if (accepted)
            applyText(varName, text);
    }
}

void Config::loadFromRegistry(platform::HKEY root, const std::u16string &subKey)
{
    platform::HKEY key = nullptr;
    platform::LSTATUS e =
        platform::RegOpenKeyExW(root, subKey.c_str(), 0, platform::KEY_QUERY_VALUE, &key);
    if (e != platform::ERROR_SUCCESS)
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(static_cast<platform::DWORD>(e), "RegOpenKeyExW");
    try {
        // Qualified because inside a member of Config the plain name finds the two-argument
        // member, which hides the namespace function.
        Ostrel::loadFromRegistry(key);
    } catch (...) {
        platform::RegCloseKey(key);
        throw;
    }
    platform::RegCloseKey(key);
}

Config::RegistryMonitor::RegistryMonitor(IOManager &ioManager, platform::HKEY root,
                                         const std::u16string &subKey)
    : m_ioManager(ioManager), m_key(nullptr), m_event(nullptr)
{
    platform::LSTATUS e = platform::RegOpenKeyExW(
        root, subKey.c_str(), 0, platform::KEY_NOTIFY | platform::KEY_QUERY_VALUE, &m_key);
    if (e != platform::ERROR_SUCCESS)
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(static_cast<platform::DWORD>(e), "RegOpenKeyExW");
    m_event = platform::CreateEventW(nullptr, 0, 0, nullptr);
    // The destructor does not run when a constructor throws, so from here on a failing step must
    // itself close what was opened before it.
    if (!m_event || m_event == platform::INVALID_HANDLE_VALUE) {
        // Saved first, because RegCloseKey may overwrite the thread's last error.
        platform::DWORD error = platform::GetLastError();
        platform::RegCloseKey(m_key);
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(error, "CreateEventW");
    }
    // Watches the values of this key without its subkeys (the 0) and returns at once, signalling
    // the event later (the final 1). One call reports one change, which is why the handler has to
    // arm it again.
    e = platform::RegNotifyChangeKeyValue(m_key, 0, platform::REG_NOTIFY_CHANGE_LAST_SET, m_event,
                                          1);
    if (e != platform::ERROR_SUCCESS) {
        platform::CloseHandle(m_event);
        platform::RegCloseKey(m_key);
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(static_cast<platform::DWORD>(e),
                                              "RegNotifyChangeKeyValue");
    }
}

Config::RegistryMonitor::~RegistryMonitor()
{
    // Must come first, so that the I/O manager no longer waits on a handle about to be closed.
    // Closing the key can signal a pending notification's event, so the event has to outlive the
    // key.
    m_ioManager.unregisterEvent(m_event);
    platform::RegCloseKey(m_key);
    platform::CloseHandle(m_event);
}

Config::RegistryMonitor::ptr Config::monitorRegistry(IOManager &ioManager, platform::HKEY root,
                                                     const std::u16string &subKey)
{
    RegistryMonitor::ptr monitor(new RegistryMonitor(ioManager, root, subKey));
    // The registration holds only a weak reference: the caller alone decides how long the
    // watch lasts. The watch was armed in the constructor, before this first load.
    ioManager.registerEvent(
        monitor->m_event,
        boost::bind(&RegistryMonitor::onRegistryChange, boost::weak_ptr<RegistryMonitor>(monitor)),
        true);
    // If this load raises, the sole strong pointer is released and the destructor undoes the
    // registration.
    Ostrel::loadFromRegistry(monitor->m_key);
    return monitor;
}

void Config::RegistryMonitor::onRegistryChange(boost::weak_ptr<RegistryMonitor> self)
{
    // When the caller lets go during the reload, this is the last reference and the destructor
    // runs here, as the handler returns.
    RegistryMonitor::ptr monitor = self.lock();
    if (!monitor)
        return;
    try {
        // Armed again before the key is read: a change made while we read signals anew.
        platform::LSTATUS e = platform::RegNotifyChangeKeyValue(
            monitor->m_key, 0, platform::REG_NOTIFY_CHANGE_LAST_SET, monitor->m_event, 1);
        if (e != platform::ERROR_SUCCESS)
            OSTREL_THROW_EXCEPTION_FROM_ERROR_API(static_cast<platform::DWORD>(e),
                                                  "RegNotifyChangeKeyValue");
        Ostrel::loadFromRegistry(monitor->m_key);
    } catch (...) {
        OSTREL_LOG_WARNING(g_log) << "failed to monitor registry: "
                                  << boost::current_exception_diagnostic_information();
    }
}

}  // namespace Ostrel
