/*
 * Decides in which of two registry keys a proxy setting lives. The setters compare the new value
 * with the machine's first: a match removes the user's entry so that the machine's applies, and
 * anything else is written to the user's key when it differs from what is there. Passwords are
 * compared in clear, because the two keys store them in different forms.
 */
#include "app/core/proxy_config_store.h"

#include "ostrel/string.h"
#include "platform/dataprotection.h"
#include "platform/unicode.h"

namespace {
// Cast to a signed number this is -1, the mark for a missing entry that setDword compares with; a
// stored 0xFFFFFFFF therefore reads as missing.
constexpr Preferences::DWORD kMissing = 0xFFFFFFFFu;

bool hasValue(const Preferences &key, const std::u16string &name)
{
    if (!key.isOpen())
        return false;
    platform::DWORD size = 0;
    return platform::RegQueryValueExW(key.handle(), name.c_str(), nullptr, nullptr, nullptr,
                                      &size) == platform::ERROR_SUCCESS;
}
}  // namespace

const char16_t *const ProxyConfigStore::kPasswordValue = u"zosync.proxy.password";

ProxyConfigStore::ProxyConfigStore()
{
    m_user.open(Preferences::configKeyPath(), true, platform::HKEY_CURRENT_USER);
    m_machine.open(Preferences::configKeyPath(), false, platform::HKEY_LOCAL_MACHINE, true, true);
}

bool ProxyConfigStore::setDword(std::int32_t value, const std::u16string &name)
{
    const std::int32_t user =
        static_cast<std::int32_t>(m_user.getDword(name, kMissing));
    const std::int32_t machine =
        m_machine.isOpen() ? static_cast<std::int32_t>(m_machine.getDword(name, kMissing)) : -1;
    // With user 3, machine 5 and a new value of 5, the user's 3 is deleted and the result is true.
    if (value == machine) {
        if (user != -1)
            m_user.deleteValue(name);
        return value != user;
    }
    if (value == user)
        return false;
    m_user.setDword(name, static_cast<Preferences::DWORD>(value));
    return true;
}

bool ProxyConfigStore::setString(const std::u16string &value, const std::u16string &name)
{
    const std::u16string user = m_user.getString(name);
    const std::u16string machine = m_machine.isOpen() ? m_machine.getString(name) : u"";
    if (value == machine) {
        // Looks for the entry itself, because a stored empty text and a missing one both read as
        // empty, and the stored one has to go too.
        if (hasValue(m_user, name))
            m_user.deleteValue(name);
        return value != user;
    }
    if (value == user)
        return false;
    m_user.setString(name, value);
    return true;
}

std::u16string ProxyConfigStore::machinePassword(bool *present) const
{
    *present = hasValue(m_machine, kPasswordValue);
    if (!*present)
        return std::u16string();
    // The administrator's value: base64 of protected bytes. Only a user whose protection key
    // made it can recover it; for anyone else it reads as empty.
    const std::u16string text = m_machine.getString(kPasswordValue);
    std::string utf8;
    platform::utf16ToUtf8(text.data(), text.size(), utf8);
    std::string plain;
    if (!platform::unprotectData(Ostrel::base64decode(utf8), plain))
        return std::u16string();
    std::u16string result;
    platform::utf8ToUtf16(plain.data(), plain.size(), result);
    std::fill(plain.begin(), plain.end(), '\0');
    return result;
}

std::u16string ProxyConfigStore::getProxyPassword() const
{
    // The user's entry decides as soon as it exists: if it cannot be unprotected the result is
    // empty, and the machine's password is not tried.
    if (hasValue(m_user, kPasswordValue))
        return m_user.getProtectedString(kPasswordValue);
    bool present = false;
    return machinePassword(&present);
}

bool ProxyConfigStore::setProxyPassword(const std::u16string &password)
{
    const std::u16string stored = m_user.getProtectedString(kPasswordValue);
    bool present = false;
    const std::u16string machine = machinePassword(&present);
    // Without present, an empty password would match a machine entry that does not exist.
    if (present && password == machine) {
        if (hasValue(m_user, kPasswordValue))
            m_user.deleteValue(kPasswordValue);
        return stored != password;
    }
    if (password == stored)
        return false;
    m_user.setProtectedString(kPasswordValue, password);
    return true;
}
