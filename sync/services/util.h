#pragma once
// Enciphering of short values with a check text that reveals a wrong key or damaged data.
#include <string>

namespace Sync {

// Blowfish-CBC of value + check, with the cipher's padding; raw bytes.
std::string encrypt(const std::string &value, const std::string &iv, const std::string &key,
                    const std::string &check);
// The value back; Ostrel::OpenSSLException when the cipher fails or the check does not match.
std::string decrypt(const std::string &enciphered, const std::string &iv, const std::string &key,
                    const std::string &check);

}  // namespace Sync
