#pragma once
// The account's encryption policy, as the service pushes it in configuration parameters: which key
// sources the user may choose, which ask to save the key, the forbid rules, enforcement and the
// administrator's key address; and the two ways to get key bytes from a key source (the
// administrator's wrapped key over https, a key file).
#include <cstdint>
#include <string>
#include <vector>

#include <boost/shared_ptr.hpp>

namespace Sync {

class ConfigStore;
class ConnectionManager;

// Key sources, a bit set; the names are the texts the parameters use.
enum KeySource : std::uint32_t {
    KEY_SOURCE_DEFAULT = 1,             // "DEFAULT"
    KEY_SOURCE_CUSTOMFROMTEXTBOX = 2,   // "CUSTOMFROMTEXTBOX"
    KEY_SOURCE_CUSTOMFROMFILE = 4,      // "CUSTOMFROMFILE"
    KEY_SOURCE_URL = 8,                 // "URL"
    KEY_SOURCE_RANDOM = 16,             // "RANDOM"
    KEY_SOURCE_ESCROWSELF = 32,         // "ESCROWSELF"
    KEY_SOURCE_ESCROWOTHERS = 64,       // "ESCROWOTHERS"
};

struct ForbidRule
{
    std::uint32_t ifPresent = 0;
    std::uint32_t forbidden = 0;
};

struct EncryptionConfig
{
    std::uint32_t allowedSources = 0;
    std::uint32_t promptSaveSources = 0;
    std::uint32_t escrowSources = 0;
    std::vector<ForbidRule> forbidRules;
    bool enforceEncryptionType = false;
    std::string keyUrl;
};

// The largest administrator's key answer read (a wrapped key is far smaller).
constexpr std::size_t kMaxCkeySize = 4096;

// Names joined by ",", compared exactly; unknown names add nothing.
std::uint32_t parseKeySources(const std::string &text);
// Lines "present;forbidden" separated by LF; other lines are ignored.
std::vector<ForbidRule> parseForbidRules(const std::string &text);
// Fills the record from the store's parameters and normalises the allowed sources (RANDOM read as
// the two personal-key sources, URL dropped without a key address, the rules applied in order).
// Raises std::invalid_argument when "options.enforce_encryption_type" is neither "0" nor "1".
void loadEncryptionConfig(const boost::shared_ptr<ConfigStore> &store, EncryptionConfig &config);

// The administrator's key: from an https address, the wrapped key (at most kMaxCkeySize bytes,
// through the manager's verified TLS) unwrapped; a plain http address is refused. From a local
// file path, the key the file gives; the file is left in place. Empty on any failure (logged).
std::string loadCkey(const std::string &location,
                     const boost::shared_ptr<ConnectionManager> &connectionManager);

// The key of a key file: the candidate of the highest format. False (logged) for a missing path,
// a directory, an empty file or a file that gives no key.
bool compressUserKeyFromFile(const std::string &path, std::string &key);

// Whether the client may start with the stored key kind (an empty key: the default key). A
// malformed enforcement parameter is logged and read as enforcement on.
bool verifyEncryptionType(const boost::shared_ptr<ConfigStore> &store,
                          const std::string &storedKey);

}  // namespace Sync
