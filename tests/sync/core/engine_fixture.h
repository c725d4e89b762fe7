#pragma once
// What the whole-engine tests share: a recorder of every notification with bounded waits, and a
// fixture with the TLS stand-in as account and storage service, an account and a machine there,
// data folders of the test's own and an engine signed in by password.
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/filesystem.hpp>

#include "peers/scoped_env.h"
#include "sync/core/sync_engine_impl.h"
#include "sync/services/account_side_util.h"
#include "sync/services/machine_identity.h"
#include "sync/services/network_auth.h"
#include "sync/services/notifications.h"

namespace enginetest {

inline constexpr char kPassword[] = "correct horse battery";
inline constexpr char kClientSecret[] = "engine-test-client-secret";

// Every notification posted while it lives, with bounded waits for what a test expects.
class Recorder
{
public:
    Recorder()
    {
        m_id = Sync::NotificationCenter::instance().addListener(
            [this](const Sync::Notification &n, int) {
                std::lock_guard<std::mutex> lock(m_mutex);
                m_seen.push_back(n);
                m_cv.notify_all();
            },
            Sync::Notification::ALL);
    }
    ~Recorder() { Sync::NotificationCenter::instance().removeListener(m_id); }

    // Waits (at most timeoutMs) until times notifications of type with code were posted.
    bool waitFor(Sync::Notification::ChangeType type, int code, int timeoutMs = 60000,
                 int times = 1)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return countNoLock(type, code) >= times; });
    }
    int count(Sync::Notification::ChangeType type, int code)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return countNoLock(type, code);
    }
    // The codes of one type, in order.
    std::vector<int> codes(Sync::Notification::ChangeType type)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<int> out;
        for (const Sync::Notification &n : m_seen)
            if (n.type == type)
                out.push_back(n.code);
        return out;
    }
    // type:code of the types given, in order.
    std::vector<std::string> sequence(std::uint32_t mask)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        std::vector<std::string> out;
        for (const Sync::Notification &n : m_seen)
            if (n.type & mask)
                out.push_back(Sync::changeTypeName(n.type) + ":" + std::to_string(n.code) +
                              (n.message.empty() ? "" : ":" + n.message));
        return out;
    }

private:
    int countNoLock(Sync::Notification::ChangeType type, int code)
    {
        int n = 0;
        for (const Sync::Notification &seen : m_seen)
            n += seen.type == type && seen.code == code;
        return n;
    }
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<Sync::Notification> m_seen;
    int m_id;
};

class EngineTest : public ::testing::Test
{
protected:
    explicit EngineTest(const std::vector<std::string> &loggers = {"zosync:engine", "zosync:auth",
                                                                   "zosync:varofacade"})
        : side(loggers)
    {
        dir = boost::filesystem::temp_directory_path() /
              boost::filesystem::unique_path("kivo-engine-%%%%-%%%%");
        boost::filesystem::create_directories(dir / "folder");
        // The engine's temporary files (a downloaded configuration among them) go there, not to
        // the user's own temporary folder, which would outlive the test.
        boost::filesystem::create_directories(dir / "tmp");
        side.setting("ostrel.tempdir", (dir / "tmp").string());
        identityDir.reset(new kivotest::ScopedEnv("KIVOSYNC_IDENTITY_DIR", (dir / "identity").string()));
        dataHome.reset(new kivotest::ScopedEnv("XDG_DATA_HOME", (dir / "data").string()));
        cacheHome.reset(new kivotest::ScopedEnv("XDG_CACHE_HOME", (dir / "cache").string()));
        // Trusts the test authority and goes direct, as the engine's connection managers will.
        side.connectionManager();
        side.setting("kivo.varohost", side.accountUri());
        side.setting("kivo.authhost", side.accountUri());
        side.setting("kivo.vandrilhost", side.accountUri());
        side.setting("kivo.codename", "kivopro");
        side.setting("zosync.retrydelay", "1000");
        side.setting("zosync.maxretrydelay", "1000");
        side.setting("kivo.partner", "");
        Sync::AuthClient::setClientSecret(kClientSecret);
        side.control("POST", "account/client",
                     std::string(R"({"client_id": ")") + Sync::AuthClient::clientId() +
                         R"(", "client_secret": ")" + kClientSecret + "\"}");
        side.control("POST", "account/user",
                     std::string(R"({"user": "Ada@Example.com", "password": ")") + kPassword +
                         R"(", "partners": [{"partner_id": 31, "partner_name": "p31", "name": "Home"}]})");
    }
    ~EngineTest() override
    {
        if (engine)
            engine->stop();
        engine.reset();
        boost::system::error_code ec;
        boost::filesystem::remove_all(dir, ec);
    }

    // The machine the service knows and its configuration answer.
    void account(bool syncMode, const std::string &extraHeaders = std::string())
    {
        side.control("POST", "account/machine",
                     R"({"machineid": ")" + MachineIdentity(syncMode).machineHash() +
                         R"(", "quota": 5000, "used": 1200, "encryption": 0})");
        side.control("POST", "account/config",
                     R"({"headers": {"Root-Admin-ID": "7", "X-MachineID": "1", "Site": "eu1")" +
                         extraHeaders + R"(}})");
    }

    // A configured engine of the mode, signed in by password.
    void makeEngine(bool syncMode, const std::string &password = kPassword)
    {
        engine = Sync::createSyncEngine(syncMode);
        engine->setClientInfo("zosync_linux_client", "Kivo Sync", "", "1.2.3.4", "", "eu", "de");
        engine->setAccountInfo("Ada@Example.com", password, Sync::TokenPair(), "");
        engine->setSnapshotPath((dir / "state.dat").string());
        engine->setTokenUpdateCallback([this](const Sync::TokenPair &token) {
            std::lock_guard<std::mutex> lock(tokenMutex);
            tokens.push_back(token.key);
        });
    }

    Sync::SyncEngine &syncEngine() { return static_cast<Sync::SyncEngine &>(*engine); }

    kivotest::AccountSide side;
    boost::filesystem::path dir;
    std::unique_ptr<kivotest::ScopedEnv> identityDir, dataHome, cacheHome;
    Sync::ISyncEngine::ptr engine;
    std::mutex tokenMutex;
    std::vector<std::string> tokens;
};

}  // namespace enginetest
