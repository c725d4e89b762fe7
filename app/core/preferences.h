#pragma once
// The client's stored settings: one holder of an open key of the registry store, with plain,
// protected (secrets, through the platform's data protection) and key-byte values. Every registry
// user of the client goes through it. Paths are below the root given at opening; the app key is
// "SOFTWARE\<code name>", its "config" and "webauth" sub-keys hold configuration overrides and the
// browser sign-in code.
#include <cstdint>
#include <string>

#include "platform/registry.h"

class Preferences
{
public:
    typedef platform::HKEY HKEY;
    typedef platform::DWORD DWORD;

    Preferences() = default;
    ~Preferences() { close(); }
    Preferences(const Preferences &) = delete;
    Preferences &operator=(const Preferences &) = delete;
    Preferences(Preferences &&other) noexcept;
    Preferences &operator=(Preferences &&other) noexcept;

    // Opens a key (an empty sub-key: the app key). With create, the key and its parents are made
    // when missing (a failure is logged at ERROR); without, a missing key is logged at TRACE. The
    // 64-bit-view flag is accepted for the callers' sake (there is one view here). True when a
    // handle was had; any previous handle is closed first.
    bool open(const std::u16string &subKey = std::u16string(), bool create = true,
              HKEY root = platform::HKEY_CURRENT_USER, bool view64 = false, bool readOnly = false);
    void close();
    bool isOpen() const { return m_key != nullptr; }
    HKEY handle() const { return m_key; }

    // Plain text (REG_SZ with its terminating zero). Reading takes the text up to the first zero
    // or the end of the data, whatever the stored type; missing or empty data reads as empty.
    bool setString(const std::u16string &name, const std::u16string &text);
    std::u16string getString(const std::u16string &name) const;

    // A secret: its UTF-8 bytes protected for this user, stored as REG_BINARY. A value that
    // cannot be unprotected (another user's, damaged) reads as empty after one WARN line.
    bool setProtectedString(const std::u16string &name, const std::u16string &text);
    std::u16string getProtectedString(const std::u16string &name) const;

    // The personal encryption key, protected, as REG_BINARY "PrivateKey".
    bool setPrivateKey(const std::string &key);
    std::string getPrivateKey() const;
    // The raw REG_BINARY "PrivateKey" data, without the protection steps.
    bool writePrivateKeyValue(const std::string &blob);
    std::string readPrivateKeyValue() const;

    // Numbers (REG_DWORD): a missing or malformed value keeps the caller's default.
    DWORD getDword(const std::u16string &name, DWORD defaultValue) const;
    bool setDword(const std::u16string &name, DWORD value);

    // Whether the value is there, whatever its type and data.
    bool hasValue(const std::u16string &name) const;
    // Deletes a value; a missing value is not reported (false, nothing logged).
    bool deleteValue(const std::u16string &name);

    // True when the code is 0; logs "Failed to persist <name> to registry key - <code>" otherwise.
    static bool logPersistFailure(const std::u16string &name, DWORD code);
    // True when the code is 0; false silently for ERROR_FILE_NOT_FOUND; logs other failures.
    static bool logDeleteFailure(const std::u16string &name, DWORD code);

    // The app key's path and its sub-keys.
    static std::u16string appKeyPath();
    static std::u16string configKeyPath();
    static std::u16string webAuthKeyPath();

private:
    bool readBytes(const std::u16string &name, std::string &data) const;
    bool writeValue(const std::u16string &name, DWORD type, const std::string &data);

    HKEY m_key = nullptr;
};

// Protects bytes for the current user; empty on failure (logged at WARN with the input size).
std::string encryptPreferenceData(const std::string &data);
// Recovers protected bytes; empty on failure (logged at WARN).
std::string decryptPreferenceData(const std::string &blob);

// The pair of configuration keys the proxy dialog works on: the user's (made when missing, full
// access) and the machine's (read-only, never made). Either may be null.
struct ConfigRegistryKeys
{
    ConfigRegistryKeys();
    ~ConfigRegistryKeys();
    ConfigRegistryKeys(const ConfigRegistryKeys &) = delete;
    ConfigRegistryKeys &operator=(const ConfigRegistryKeys &) = delete;

    platform::HKEY user = nullptr;
    platform::HKEY machine = nullptr;
};
