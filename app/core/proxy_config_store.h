#pragma once
// Storage rules of the proxy settings over the two configuration keys (the pair that
// ConfigRegistryKeys names): the user's key keeps only the values that differ from the machine's
// key (which an administrator fills and every user reads), and the proxy password only in
// protected form.
#include <cstdint>
#include <string>

#include "app/core/preferences.h"

class ProxyConfigStore
{
public:
    // Opens the user's configuration key for writing (made when missing) and the machine's
    // configuration key for reading.
    ProxyConfigStore();

    // Each returns whether the value the client will see changed. A missing number reads as -1,
    // a missing text as empty.
    bool setDword(std::int32_t value, const std::u16string &name);
    bool setString(const std::u16string &value, const std::u16string &name);

    // The user's protected password, else the machine's (base64 of protected bytes), else empty.
    std::u16string getProxyPassword() const;
    bool setProxyPassword(const std::u16string &password);

    static const char16_t *const kPasswordValue;

private:
    std::u16string machinePassword(bool *present) const;

    Preferences m_user;
    Preferences m_machine;
};
