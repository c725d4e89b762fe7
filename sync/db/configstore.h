#pragma once
// Named text parameters: the account service's configuration (a downloaded parameter database,
// whose forced rows win and cannot be changed here) over the local config.dat. Parameters whose
// name begins with "secure" are kept enciphered in both.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include <boost/shared_ptr.hpp>

#include "sync/db/quota_info.h"

namespace Ostrel {
class Stream;
}

namespace Sync {

class ConfigStoreDB;

class ConfigStore
{
public:
    typedef boost::shared_ptr<ConfigStore> ptr;

    virtual ~ConfigStore() {}
    virtual void openLocal(const std::string &path) = 0;
    virtual void loadServerConfig(boost::shared_ptr<Ostrel::Stream> body) = 0;
    virtual bool get(const std::string &name, std::string &value, bool &forced) = 0;
    virtual void set(const std::string &name, const std::string &value) = 0;
    virtual void remove(const std::string &name) = 0;

    static ptr create();
    static bool isSecureParam(const std::string &name);
    // The deployment's 8-byte check text that follows the value inside enciphered secure
    // parameters and plaintext hashes.
    static std::string secureCheck();
    static bool isQuotaWarning(const QuotaInfo &quota, std::uint64_t usedBytes);
};

class ConfigStoreImpl : public ConfigStore
{
public:
    ~ConfigStoreImpl() override;
    void openLocal(const std::string &path) override;
    void loadServerConfig(boost::shared_ptr<Ostrel::Stream> body) override;
    bool get(const std::string &name, std::string &value, bool &forced) override;
    void set(const std::string &name, const std::string &value) override;
    void remove(const std::string &name) override;

private:
    std::shared_ptr<ConfigStoreDB> m_server;
    std::shared_ptr<ConfigStoreDB> m_local;
    // The console, the client's thread and engine fibers reach the store; each call holds this
    // for its database work only (never across a fiber switch: the download is copied outside).
    std::mutex m_mutex;
};

}  // namespace Sync
