#pragma once
// The attribute "en2_pt_sha1" that every uploaded version carries: the SHA-1 of the plain
// content, enciphered (Blowfish-CBC) together with the deployment's check text and written as
// base64, so that content can be compared with a server version without downloading it. The
// caller chooses the key (the account's content key, or the default one) and the IV.
#include <cstdint>
#include <string>

namespace Sync {
namespace PatchHelper {

// base64 of the enciphered digest + check text (44 characters for a 20-byte digest).
// Ostrel::OpenSSLException when the cipher fails.
std::string encodePlaintextHash(std::uint64_t iv, const std::string &key,
                                const std::string &digest);
// The 20-byte digest; empty for an empty attribute. Ostrel::OpenSSLException when the text does
// not decipher with this key and IV ("decrypted content is too small", "decrypted content wrong",
// or the cipher's own error for a bad last block). Plain texts of 20 to 27 bytes carry no check
// text and are taken as they are.
std::string decodePlaintextHash(std::uint64_t iv, const std::string &key,
                                const std::string &attribute);

}  // namespace PatchHelper
}  // namespace Sync
