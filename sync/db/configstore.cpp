#include "sync/db/configstore.h"

#include <stdexcept>

#include <boost/exception/diagnostic_information.hpp>

#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/log.h"
#include "ostrel/streams/temp.h"
#include "ostrel/streams/transfer.h"
#include "sync/db/configstoredb.h"
#include "sync/db/dbfiles.h"
#include "sync/services/util.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:config");

Ostrel::ConfigVar<long>::ptr g_warningPercent = Ostrel::Config::lookup<long>(
    "quota.warningpercent", 90, "Warning shown if usage surpasses this percentage of quota");
Ostrel::ConfigVar<long>::ptr g_warningSize = Ostrel::Config::lookup<long>(
    "quota.warningsize", 500, "Mininum remaining storage (in MB) before quota warning shown");

// The deployment's cipher settings for secure parameters: the account service enciphers the
// secure parameters it sends with the same three. Settings rather than literals of the logic;
// secret (never listed or logged) and local (no document of the service may change them).
Ostrel::ConfigVar<std::string>::ptr g_secureKey = Ostrel::Config::lookup<std::string>(
    "configstore.securekey", "nIrkrHNISeM2lu?j&Cn39NQ&h^8eBLmXxZYWa@Bm_+9x^3A~_THP==?y",
    "Key (56 printable characters) of secure configuration parameters",
    Ostrel::ConfigVarBase::SECRET | Ostrel::ConfigVarBase::LOCAL);
Ostrel::ConfigVar<std::string>::ptr g_secureIv = Ostrel::Config::lookup<std::string>(
    "configstore.secureiv", "44367316", "IV (8 digits) of secure configuration parameters",
    Ostrel::ConfigVarBase::SECRET | Ostrel::ConfigVarBase::LOCAL);
Ostrel::ConfigVar<std::string>::ptr g_secureCheck = Ostrel::Config::lookup<std::string>(
    "configstore.securecheck", "701LNhLm",
    "8-byte check text of secure parameters and plaintext hashes",
    Ostrel::ConfigVarBase::SECRET | Ostrel::ConfigVarBase::LOCAL);

std::string encipher(const std::string &value)
{
    return encrypt(value, g_secureIv->value(), g_secureKey->value(), g_secureCheck->value());
}

std::string decipher(const std::string &stored)
{
    return decrypt(stored, g_secureIv->value(), g_secureKey->value(), g_secureCheck->value());
}

}  // namespace

ConfigStore::ptr ConfigStore::create()
{
    return ptr(new ConfigStoreImpl);
}

std::string ConfigStore::secureCheck()
{
    return g_secureCheck->value();
}

bool ConfigStore::isSecureParam(const std::string &name)
{
    return name.compare(0, 6, "secure") == 0 && name.size() >= 6;
}

bool ConfigStore::isQuotaWarning(const QuotaInfo &quota, std::uint64_t usedBytes)
{
    double percent = 0;
    if (quota.total != 0) {
        percent = (double(quota.used) + double(quota.otherUsed)) * 100.0 / double(quota.total);
        if (percent > 100)
            percent = 100;
    }
    if (!(percent > double(g_warningPercent->value())))
        return false;
    std::uint64_t left = quota.total - usedBytes;
    return left < std::uint64_t(g_warningSize->value()) * 1048576ull;
}

ConfigStoreImpl::~ConfigStoreImpl() {}

void ConfigStoreImpl::openLocal(const std::string &path)
{
    // config.dat only keeps a copy of what the service hands out and settings made here: a file
    // that is no database or fails its integrity check would stop every start of the client, so
    // it is replaced by an empty one, as the snapshot replaces a damaged state.dat. A file that
    // cannot be reached (missing folder, no access) is an error for the caller.
    std::shared_ptr<ConfigStoreDB> db;
    std::string damage;
    try {
        db.reset(new ConfigStoreDB(path, 0));
        damage = db->damage();
    } catch (const sqlitexx::sqlite_error &e) {
        if (!isDamagedDatabaseError(e.code()))
            throw;
        damage = e.what();
    }
    if (!damage.empty()) {
        db.reset();
        discardDatabase(path, g_log, "config db", "; config db was not replaced");
        db.reset(new ConfigStoreDB(path, 0));
        OSTREL_LOG_WARNING(g_log) << "replaced damaged config db " << path << " (" << damage
                                  << ") with an empty one";
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    m_local.swap(db);
}

void ConfigStoreImpl::loadServerConfig(boost::shared_ptr<Ostrel::Stream> body)
{
    // The download is copied without the lock: reading the body may suspend this fiber.
    std::string path;
    {
        Ostrel::TempStream temp("kivoconfig", false);
        path = temp.path();
        try {
            Ostrel::transferStream(body, temp);
            temp.close();
        } catch (...) {
            // A partial download never stays behind.
            try {
                temp.close();
            } catch (...) {
            }
            removeDatabaseFiles(path);
            throw;
        }
    }
    OSTREL_LOG_VERBOSE(g_log) << "Config downloaded to " << path;
    std::shared_ptr<ConfigStoreDB> db;
    try {
        db.reset(new ConfigStoreDB(path, ConfigStoreDB::READ_ONLY | ConfigStoreDB::AUTO_DELETE));
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "Error loading Config as sqlitedb "
                                << boost::current_exception_diagnostic_information();
        removeDatabaseFiles(path);
        return;
    }
    std::lock_guard<std::mutex> lock(m_mutex);
    // The previous copy is released here, which closes it and deletes its file.
    m_server.swap(db);
}

bool ConfigStoreImpl::get(const std::string &name, std::string &value, bool &forced)
{
    value.clear();
    forced = false;
    bool secure = isSecureParam(name);
    std::lock_guard<std::mutex> lock(m_mutex);
    try {
        std::string serverValue;
        bool serverForced = false;
        bool onServer = m_server && m_server->get(name, serverValue, serverForced);
        if (onServer && serverForced) {
            value = secure ? decipher(serverValue) : serverValue;
            forced = true;
            return true;
        }
        std::string localValue;
        bool localForced = false;
        if (m_local && m_local->get(name, localValue, localForced)) {
            value = secure ? decipher(localValue) : localValue;
            forced = localForced;
            return true;
        }
        if (onServer)
            value = secure ? decipher(serverValue) : serverValue;
        return onServer;
    } catch (const Ostrel::OpenSSLException &) {
        OSTREL_LOG_ERROR(g_log) << "Error decrypting parameter " << name << " "
                                << boost::current_exception_diagnostic_information();
        value.clear();
        forced = false;
        return false;
    }
}

void ConfigStoreImpl::set(const std::string &name, const std::string &value)
{
    bool secure = isSecureParam(name);
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_local)
        OSTREL_THROW_EXCEPTION(std::runtime_error("No local db is open"));
    std::string serverValue;
    bool serverForced = false;
    if (m_server && m_server->get(name, serverValue, serverForced) && serverForced) {
        std::string current;
        try {
            current = secure ? decipher(serverValue) : serverValue;
        } catch (const Ostrel::OpenSSLException &) {
            OSTREL_LOG_ERROR(g_log) << "Error decrypting parameter " << name << " "
                                    << boost::current_exception_diagnostic_information();
            return;
        }
        if (current != value)
            OSTREL_THROW_EXCEPTION(std::runtime_error("Can't change forced parameter"));
        return;
    }
    m_local->set(name, secure ? encipher(value) : value);
}

void ConfigStoreImpl::remove(const std::string &name)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    if (!m_local)
        OSTREL_THROW_EXCEPTION(std::runtime_error("No local db is open"));
    m_local->remove(name);
}

}  // namespace Sync
