/*
 * Turns the account's policy parameters into key-source bit sets, narrows the allowed set to what
 * can be used, and decides from it whether the stored kind of key lets the client start.
 * verifyEncryptionType fills a fresh record through loadEncryptionConfig on each call, so it
 * judges by the store's current values. Separately, loadCkey gets key bytes, choosing by the
 * address prefix between a download and a key file.
 */
#include "sync/services/encryption_policy.h"

#include "kelvane/key_manager.h"
#include "ostrel/log.h"
#include "ostrel/string.h"
#include "sync/db/configstore.h"
#include "sync/services/connection_manager.h"
#include "sync/services/fs_utils.h"
#include "sync/services/log_address.h"
#include "sync/services/software_version.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:clientlib");

const std::pair<const char *, std::uint32_t> kSourceNames[] = {
    {"DEFAULT", KEY_SOURCE_DEFAULT},
    {"CUSTOMFROMTEXTBOX", KEY_SOURCE_CUSTOMFROMTEXTBOX},
    {"CUSTOMFROMFILE", KEY_SOURCE_CUSTOMFROMFILE},
    {"URL", KEY_SOURCE_URL},
    {"RANDOM", KEY_SOURCE_RANDOM},
    {"ESCROWSELF", KEY_SOURCE_ESCROWSELF},
    {"ESCROWOTHERS", KEY_SOURCE_ESCROWOTHERS},
};

const char kEnforceParameter[] = "options.enforce_encryption_type";

// loadCkey logs web addresses only through this; local paths are logged as they stand.
std::string forLog(const std::string &address)
{
    return addressForLog(address);
}

// compare cuts the count to the text's length, so a text shorter than the prefix gives false
// instead of throwing. Case matters.
bool startsWith(const std::string &text, const char *prefix)
{
    return text.compare(0, std::char_traits<char>::length(prefix), prefix) == 0;
}

}  // namespace

// The bits are joined with OR, so order and repeats do not matter: "URL,DEFAULT,URL" gives 8 | 1 =
// 9.
std::uint32_t parseKeySources(const std::string &text)
{
    std::uint32_t bits = 0;
    if (text.empty())
        return 0;
    std::vector<std::string> pieces = Ostrel::split(text, ',', -1);
    for (const std::string &piece : pieces)
        for (const auto &source : kSourceNames)
            if (piece == source.first)
                bits |= source.second;
    return bits;
}

std::vector<ForbidRule> parseForbidRules(const std::string &text)
{
    std::vector<ForbidRule> rules;
    if (text.empty())
        return rules;
    for (const std::string &line : Ostrel::split(text, '\n', -1)) {
        if (line.empty())
            continue;
        std::vector<std::string> pieces = Ostrel::split(line, ';', -1);
        if (pieces.size() != 2 || pieces[0].empty() || pieces[1].empty())
            continue;
        // Unknown names still make a rule, but a harmless one: zero in ifPresent never fires and
        // zero in forbidden removes nothing.
        ForbidRule rule;
        rule.ifPresent = parseKeySources(pieces[0]);
        rule.forbidden = parseKeySources(pieces[1]);
        rules.push_back(rule);
    }
    return rules;
}

void loadEncryptionConfig(const boost::shared_ptr<ConfigStore> &store, EncryptionConfig &config)
{
    std::string value;
    bool forced = false;
    // When get answers false the field keeps what the caller passed in; a new record thus stays at
    // no sources and enforcement off.
    if (store->get("userinfo.allowed_encryption_key_sources", value, forced))
        config.allowedSources = parseKeySources(value);
    if (store->get("userinfo.prompt_save_encryption_key_sources", value, forced))
        config.promptSaveSources = parseKeySources(value);
    if (store->get("userinfo.escrow_encryption_key_sources", value, forced))
        config.escrowSources = parseKeySources(value);
    if (store->get("userinfo.forbid_key_sources_if_others_present", value, forced))
        config.forbidRules = parseForbidRules(value);
    // An empty value throws too. By then the source sets and rules are already stored in config,
    // while the key address and the narrowing below are not reached.
    if (store->get(kEnforceParameter, value, forced)) {
        if (value == "0")
            config.enforceEncryptionType = false;
        else if (value == "1")
            config.enforceEncryptionType = true;
        else
            throw std::invalid_argument(std::string(kEnforceParameter) +
                                        " is neither \"0\" nor \"1\"");
    }
    if (store->get("userinfo.encryption_key_url", value, forced))
        config.keyUrl = value;

    std::uint32_t &allowed = config.allowedSources;
    // Replaced before the rules run, so they test the personal-key bits instead. For example
    // DEFAULT and RANDOM, 1 | 16 = 17, become 1 | 2 | 4 = 7.
    if (allowed & KEY_SOURCE_RANDOM) {
        allowed &= ~KEY_SOURCE_RANDOM;
        allowed |= KEY_SOURCE_CUSTOMFROMTEXTBOX | KEY_SOURCE_CUSTOMFROMFILE;
    }
    // Also ahead of the rules, so that a URL source without an address cannot trigger one.
    if ((allowed & KEY_SOURCE_URL) && config.keyUrl.empty())
        allowed &= ~KEY_SOURCE_URL;
    // One bit of ifPresent is enough to fire a rule, and each rule sees what the earlier ones
    // left. With 7 allowed, "DEFAULT;CUSTOMFROMFILE" leaves 3, and a following
    // "CUSTOMFROMFILE;CUSTOMFROMTEXTBOX" no longer fires; in the opposite order the result is 5,
    // then 1.
    for (const ForbidRule &rule : config.forbidRules)
        if (allowed & rule.ifPresent)
            allowed &= ~rule.forbidden;
}

// key is written only on success; on every false return the caller's text is untouched.
bool compressUserKeyFromFile(const std::string &path, std::string &key)
{
    StatBuf st;
    if (statPath(path, st) != 0) {
        OSTREL_LOG_ERROR(g_log) << "compressUserKeyFromFile: file doesn't exist " << path;
        return false;
    }
    // A directory can report a non-zero size, so the size check below would not stop it.
    if (st.mode & 0x4000) {
        OSTREL_LOG_ERROR(g_log) << "compressUserKeyFromFile: file required, not directory " << path;
        return false;
    }
    if (st.size == 0) {
        OSTREL_LOG_ERROR(g_log) << "compressUserKeyFromFile: file is zero size " << path;
        return false;
    }
    Kelvane::KeyManager::KeyCandidates candidates;
    // An exception while reading the file ends as an empty list, so it shares the log line and the
    // false return with a file that holds no key.
    try {
        candidates = Kelvane::KeyManager::userKeysFromFile(path);
    } catch (...) {
        candidates.clear();
    }
    if (candidates.empty()) {
        OSTREL_LOG_ERROR(g_log) << "compressUserKeyFromFile: failed to get key from file: " << path;
        return false;
    }
    // front() is the wanted candidate only after this sort, and may be called only because the
    // empty list has already returned.
    Kelvane::KeyManager::sortKeyCandidates(candidates);
    key = candidates.front().key;
    return true;
}

std::string loadCkey(const std::string &location,
                     const boost::shared_ptr<ConnectionManager> &connectionManager)
{
    if (startsWith(location, "http://")) {
        // The administrator's key decides what protects the user's files: never from an address
        // that anyone on the way could answer for.
        OSTREL_LOG_ERROR(g_log) << "Refusing ckey address that is not https: " << forLog(location);
        return std::string();
    }
    if (startsWith(location, "https://")) {
        OSTREL_LOG_INFO(g_log) << "Downloading ckey from " << forLog(location);
        // Only the download needs the manager; a caller with a local path may pass null.
        if (!connectionManager) {
            OSTREL_LOG_ERROR(g_log) << "No connection to download ckey from " << forLog(location);
            return std::string();
        }
        std::string body = httpGetToString(location, connectionManager, kMaxCkeySize);
        if (body.empty())
            return std::string();
        Kelvane::KeyBlob blob(body.data(), body.size());
        // Tested before plaintext() is asked for, so an answer that is not a wrapped key, such as
        // an error page, ends as an empty key.
        if (!blob.valid()) {
            OSTREL_LOG_ERROR(g_log) << "Could not decode Ckey (size :  " << body.size()
                                    << ") downloaded from " << forLog(location);
            return std::string();
        }
        return blob.plaintext();
    }
    // Anything without one of the two web prefixes is taken as a file path.
    OSTREL_LOG_INFO(g_log) << "Using local ckey file from " << location;
    std::string key;
    if (!compressUserKeyFromFile(location, key)) {
        OSTREL_LOG_ERROR(g_log) << "Failed to get key from local ckey file";
        return std::string();
    }
    return key;
}

bool verifyEncryptionType(const boost::shared_ptr<ConfigStore> &store,
                          const std::string &storedKey)
{
    EncryptionConfig config;
    try {
        loadEncryptionConfig(store, config);
    } catch (const std::invalid_argument &) {
        // Read again just for the message, because the exception does not carry the raw value.
        std::string value;
        bool forced = false;
        store->get(kEnforceParameter, value, forced);
        OSTREL_LOG_ERROR(g_log) << "Invalid " << kEnforceParameter << " value \"" << value
                                << "\": encryption type enforced";
        // The strict reading is chosen so that a damaged parameter cannot switch enforcement off.
        // The allowed sources were stored before the throw but not narrowed, so RANDOM may still
        // be set in them.
        config.enforceEncryptionType = true;
    }
    // With no sources allowed at all, both kinds of key count as a mismatch, and enforcement alone
    // decides: off starts with a warning, on refuses.
    if (storedKey.empty()) {
        if (config.allowedSources & KEY_SOURCE_DEFAULT) {
            OSTREL_LOG_TRACE(g_log) << "DEFAULT encryption matches server setting";
            return true;
        }
        if (config.enforceEncryptionType) {
            OSTREL_LOG_ERROR(g_log) << "Incorrect encryption type. Kivo default encryption is not "
                                       "allowed. Need to reconfigure to fix this problem";
            return false;
        }
        OSTREL_LOG_WARNING(g_log) << "Incorrect encryption type. Kivo default encryption is not "
                                     "allowed."
                                  << " \"enforce encryption type\" is not set, continue to start";
        return true;
    }
    // The escrow bits are left out, as they do not stand for a personal key. The mask is 2 | 4 | 8
    // | 16 = 30, so an allowed set of 1 | 32 | 64 = 97 does not match a stored key, while 3
    // accepts both kinds.
    const std::uint32_t custom = KEY_SOURCE_CUSTOMFROMTEXTBOX | KEY_SOURCE_CUSTOMFROMFILE |
                                 KEY_SOURCE_URL | KEY_SOURCE_RANDOM;
    if (config.allowedSources & custom) {
        OSTREL_LOG_TRACE(g_log) << "CUSTOM encryption matches server setting";
        return true;
    }
    if (config.enforceEncryptionType) {
        OSTREL_LOG_ERROR(g_log) << "Incorrect encryption type. Only Kivo default encryption is "
                                   "allowed. Need to reconfigure to fix this problem";
        return false;
    }
    OSTREL_LOG_WARNING(g_log) << "Incorrect encryption type. Only Kivo default encryption is "
                                 "allowed."
                              << " \"enforce encryption type\" is not set, continue to start";
    return true;
}

}  // namespace Sync
