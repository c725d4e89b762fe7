#include "sync/db/props.h"

#include "ostrel/exception.h"
#include "ostrel/string.h"
#include "sync/db/configstore.h"
#include "sync/services/util.h"

namespace Sync {
namespace PatchHelper {

namespace {

const std::string::size_type kDigestSize = 20;

// The IV's bytes as they lie in memory on the machines that wrote the first attributes: least
// significant first.
std::string ivBytes(std::uint64_t iv)
{
    std::string bytes(8, '\0');
    for (int i = 0; i < 8; ++i)
        bytes[i] = (char)((iv >> (8 * i)) & 0xFF);
    return bytes;
}

}  // namespace

std::string encodePlaintextHash(std::uint64_t iv, const std::string &key,
                                const std::string &digest)
{
    return Ostrel::base64encode(encrypt(digest, ivBytes(iv), key, ConfigStore::secureCheck()));
}

std::string decodePlaintextHash(std::uint64_t iv, const std::string &key,
                                const std::string &attribute)
{
    if (attribute.empty())
        return std::string();
    // No check text here: its presence depends on the plain text's length.
    std::string plain = decrypt(Ostrel::base64decode(attribute), ivBytes(iv), key, std::string());
    if (plain.size() < kDigestSize)
        OSTREL_THROW_EXCEPTION(Ostrel::OpenSSLException("decrypted content is too small"));
    std::string check = ConfigStore::secureCheck();
    if (plain.size() >= kDigestSize + check.size() &&
        plain.compare(kDigestSize, check.size(), check) != 0)
        OSTREL_THROW_EXCEPTION(Ostrel::OpenSSLException("decrypted content wrong"));
    return plain.substr(0, kDigestSize);
}

}  // namespace PatchHelper
}  // namespace Sync
