/*
 * Keeps the client's settings in the registry store through one owned key handle. The setters turn
 * their value into bytes and hand them to writeValue; the text and secret getters take theirs from
 * readBytes, while numbers are queried directly. Secrets pass through encryptPreferenceData on the
 * way in and decryptPreferenceData on the way out. A successful open has to come first: without a
 * handle, reads give empty data or the default, and writes fail with a logged error.
 * ConfigRegistryKeys stands apart and holds a user and a machine key side by side.
 */
#include "app/core/preferences.h"

#include <cstring>
#include <vector>

#include "app/core/os_utils.h"
#include "ostrel/log.h"
#include "ostrel/string.h"
#include "platform/dataprotection.h"

using namespace platform;

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:main");

const char16_t kPrivateKey[] = u"PrivateKey";

}  // namespace

// Nulling the source leaves one owner, so its destructor does not close the key a second time.
Preferences::Preferences(Preferences &&other) noexcept : m_key(other.m_key)
{
    other.m_key = nullptr;
}

Preferences &Preferences::operator=(Preferences &&other) noexcept
{
    // Without this test, self-assignment would close the very handle it is about to keep.
    if (this != &other) {
        close();
        m_key = other.m_key;
        other.m_key = nullptr;
    }
    return *this;
}

std::u16string Preferences::appKeyPath()
{
    return OSUtils::getAppRegistryPath();
}

std::u16string Preferences::configKeyPath()
{
    return appKeyPath() + u"\\config";
}

std::u16string Preferences::webAuthKeyPath()
{
    return appKeyPath() + u"\\webauth";
}

bool Preferences::open(const std::u16string &subKey, bool create, HKEY root, bool view64,
                       bool readOnly)
{
    // The old handle goes first even when the new key cannot be opened, so a failed open leaves
    // the object closed and not on the previous key.
    close();
    std::u16string path = subKey.empty() ? appKeyPath() : subKey;
    REGSAM access = readOnly ? KEY_READ : KEY_ALL_ACCESS;
    if (view64)
        access |= KEY_WOW64_64KEY;
    HKEY key = nullptr;
    LSTATUS rc;
    if (create) {
        rc = RegCreateKeyExW(root, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, access,
                             nullptr, &key, nullptr);
        if (rc != ERROR_SUCCESS) {
            OSTREL_LOG_ERROR(g_log) << "Failed to access application preferences in registry" << rc;
        }
    } else {
        rc = RegOpenKeyExW(root, path.c_str(), 0, access, &key);
        if (rc != ERROR_SUCCESS) {
            OSTREL_LOG_TRACE(g_log) << "Failed to access preferences in registry "
                                    << Ostrel::toUtf8(path) << " - " << rc;
        }
    }
    if (rc != ERROR_SUCCESS)
        return false;
    m_key = key;
    return true;
}

void Preferences::close()
{
    if (m_key) {
        RegCloseKey(m_key);
        m_key = nullptr;
    }
}

bool Preferences::logPersistFailure(const std::u16string &name, DWORD code)
{
    if (code == ERROR_SUCCESS)
        return true;
    OSTREL_LOG_ERROR(g_log) << "Failed to persist " << Ostrel::toUtf8(name)
                            << " to registry key - " << code;
    return false;
}

bool Preferences::logDeleteFailure(const std::u16string &name, DWORD code)
{
    if (code == ERROR_SUCCESS)
        return true;
    if (code == ERROR_FILE_NOT_FOUND)
        return false;
    OSTREL_LOG_ERROR(g_log) << "Failed to delete " << Ostrel::toUtf8(name)
                            << " from registry key - " << code;
    return false;
}

bool Preferences::writeValue(const std::u16string &name, DWORD type, const std::string &data)
{
    // A closed object is turned into an error code instead of a registry call, so it takes the
    // same logging path as a real failure.
    LSTATUS rc = m_key ? RegSetValueExW(m_key, name.c_str(), 0, type,
                                        reinterpret_cast<const BYTE *>(data.data()),
                                        (DWORD)data.size())
                       : (LSTATUS)ERROR_INVALID_HANDLE;
    return logPersistFailure(name, (DWORD)rc);
}

// Asks for neither type nor data, so a value of zero bytes still counts as there, although
// readBytes returns false for it.
bool Preferences::hasValue(const std::u16string &name) const
{
    return m_key &&
           RegQueryValueExW(m_key, name.c_str(), nullptr, nullptr, nullptr, nullptr) ==
               ERROR_SUCCESS;
}

bool Preferences::readBytes(const std::u16string &name, std::string &data) const
{
    data.clear();
    if (!m_key)
        return false;
    // The value may change between the size query and the read: ask again while it grows.
    for (int attempt = 0; attempt < 4; ++attempt) {
        DWORD size = 0;
        if (RegQueryValueExW(m_key, name.c_str(), nullptr, nullptr, nullptr, &size) !=
                ERROR_SUCCESS ||
            size == 0)
            return false;
        // If 10 bytes were announced and 14 are stored by the time of the read, the call gives
        // ERROR_MORE_DATA and the next round asks for the size again. After four such rounds the
        // read fails with data left empty.
        std::string buf(size, '\0');
        LSTATUS rc = RegQueryValueExW(m_key, name.c_str(), nullptr, nullptr,
                                      reinterpret_cast<BYTE *>(&buf[0]), &size);
        if (rc == ERROR_MORE_DATA)
            continue;
        if (rc != ERROR_SUCCESS)
            return false;
        // The value may also have shrunk since the size query; size now holds the number of bytes
        // really read.
        buf.resize(size);
        data.swap(buf);
        return !data.empty();
    }
    return false;
}

bool Preferences::setString(const std::u16string &name, const std::u16string &text)
{
    // The terminating zero is part of the stored data: "ab" gives 3 units, 6 bytes.
    std::string data(reinterpret_cast<const char *>(text.c_str()),
                     (text.size() + 1) * sizeof(char16_t));
    return writeValue(name, REG_SZ, data);
}

std::u16string Preferences::getString(const std::u16string &name) const
{
    std::string data;
    if (!readBytes(name, data))
        return std::u16string();
    // Whole units only: 5 bytes give 2 units and the odd byte is dropped. Data without a
    // terminating zero is accepted, and text after the first zero is cut.
    size_t units = data.size() / sizeof(char16_t);
    std::u16string text(units, u'\0');
    std::memcpy(&text[0], data.data(), units * sizeof(char16_t));
    size_t nul = text.find(u'\0');
    if (nul != std::u16string::npos)
        text.resize(nul);
    return text;
}

bool Preferences::setProtectedString(const std::u16string &name, const std::u16string &text)
{
    // A failed protection stores empty data, which reads back as missing: never the clear text.
    return writeValue(name, REG_BINARY, encryptPreferenceData(Ostrel::toUtf8(text)));
}

std::u16string Preferences::getProtectedString(const std::u16string &name) const
{
    std::string blob;
    if (!readBytes(name, blob))
        return std::u16string();
    std::string plain = decryptPreferenceData(blob);
    if (plain.empty())
        return std::u16string();
    try {
        // The recovered bytes need not be valid UTF-8 and the conversion may throw; the caller
        // then gets empty text, as for a missing value.
        return Ostrel::toUtf16(plain);
    } catch (...) {
        OSTREL_LOG_WARNING(g_log) << "Protected value " << Ostrel::toUtf8(name)
                                  << " is not valid text";
        return std::u16string();
    }
}

bool Preferences::setPrivateKey(const std::string &key)
{
    return writeValue(kPrivateKey, REG_BINARY, encryptPreferenceData(key));
}

std::string Preferences::getPrivateKey() const
{
    std::string blob;
    if (!readBytes(kPrivateKey, blob))
        return std::string();
    return decryptPreferenceData(blob);
}

// Expects bytes that are already protected, because getPrivateKey passes whatever is stored here
// to decryptPreferenceData.
bool Preferences::writePrivateKeyValue(const std::string &blob)
{
    return writeValue(kPrivateKey, REG_BINARY, blob);
}

std::string Preferences::readPrivateKeyValue() const
{
    std::string blob;
    readBytes(kPrivateKey, blob);
    return blob;
}

Preferences::DWORD Preferences::getDword(const std::u16string &name, DWORD defaultValue) const
{
    if (!m_key)
        return defaultValue;
    DWORD value = defaultValue;
    DWORD size = sizeof(value);
    DWORD type = 0;
    // Data that is not exactly 4 bytes long counts as malformed. The failure path returns
    // defaultValue and not value, since the call may already have written to the buffer.
    if (RegQueryValueExW(m_key, name.c_str(), nullptr, &type, reinterpret_cast<BYTE *>(&value),
                         &size) != ERROR_SUCCESS ||
        size != sizeof(value))
        return defaultValue;
    return value;
}

bool Preferences::setDword(const std::u16string &name, DWORD value)
{
    return writeValue(name, REG_DWORD,
                      std::string(reinterpret_cast<const char *>(&value), sizeof(value)));
}

bool Preferences::deleteValue(const std::u16string &name)
{
    LSTATUS rc = m_key ? RegDeleteValueW(m_key, name.c_str()) : (LSTATUS)ERROR_INVALID_HANDLE;
    return logDeleteFailure(name, (DWORD)rc);
}

std::string encryptPreferenceData(const std::string &data)
{
    std::string blob;
    if (!platform::protectData(data, blob)) {
        OSTREL_LOG_WARNING(g_log) << "Failed to encrypt preference data. Size " << data.size()
                                  << " error: " << GetLastError();
        return std::string();
    }
    return blob;
}

std::string decryptPreferenceData(const std::string &blob)
{
    std::string plain;
    if (!platform::unprotectData(blob, plain)) {
        OSTREL_LOG_WARNING(g_log) << "Failed to decrypt data error: " << GetLastError();
        return std::string();
    }
    return plain;
}

// The two keys are opened independently: when one fails, its handle is null and the other stays
// usable, so code working on the pair has to test both.
ConfigRegistryKeys::ConfigRegistryKeys()
{
    std::u16string path = OSUtils::getConfigRegistryPath();
    if (RegCreateKeyExW(HKEY_CURRENT_USER, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_ALL_ACCESS, nullptr, &user, nullptr) != ERROR_SUCCESS)
        user = nullptr;
    REGSAM access = KEY_READ;
    if (OSUtils::isWow64())
        access |= KEY_WOW64_64KEY;
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, path.c_str(), 0, access, &machine) != ERROR_SUCCESS)
        machine = nullptr;
}

// Closes only what was opened. The class forbids copying because two holders would close the same
// handles twice.
ConfigRegistryKeys::~ConfigRegistryKeys()
{
    if (user)
        RegCloseKey(user);
    if (machine)
        RegCloseKey(machine);
}
