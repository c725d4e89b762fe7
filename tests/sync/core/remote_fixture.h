#pragma once
// What the remote side's tests share: the storage side of the engine tests (TLS stand-in acting as
// the service and as another device, engine storage clients), bare storage clients on chains with
// a given time-out (the long poll's), and a recorder that waits (bounded) for what fibers report.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <boost/lexical_cast.hpp>
#include <boost/shared_ptr.hpp>

#include "kelvane/vandrilclient.h"
#include "ostrel/http/broker.h"
#include "ostrel/uri.h"
#include "engine_side_util.h"

namespace remotetest {

// Values reported from fibers, in order; waits are bounded.
template <class T>
class Recorder
{
public:
    void add(const T &value)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_values.push_back(value);
        m_cv.notify_all();
    }
    // True once at least count values arrived (within timeoutMs).
    bool waitFor(std::size_t count, int timeoutMs = 20000)
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        return m_cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                             [&] { return m_values.size() >= count; });
    }
    std::vector<T> values()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_values;
    }
    void clear()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_values.clear();
    }
    std::size_t size()
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        return m_values.size();
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::vector<T> m_values;
};

// Polls cond every 10 ms for at most timeoutMs.
template <class Cond>
bool eventually(Cond cond, int timeoutMs = 20000)
{
    const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class RemoteFixture : public kivotest::StorageSide
{
public:
    explicit RemoteFixture(const std::vector<std::string> &loggers = {})
        : kivotest::StorageSide(loggers)
    {}

    // The base stops the I/O manager afterwards.
    ~RemoteFixture()
    {
        std::vector<Ostrel::HTTP::ConnectionCache::ptr> caches;
        {
            std::lock_guard<std::mutex> lock(m_pollCachesMutex);
            caches.swap(m_pollCaches);
        }
        try {
            run([&caches] {
                for (const auto &cache : caches)
                    cache->abortConnections();
            }, 30000);
        } catch (...) {
        }
    }

    // A broker chain to the stand-in whose reads and writes time out after timeoutUs; its
    // connection cache is aborted when the fixture ends.
    std::pair<Ostrel::HTTP::RequestBroker::ptr, Ostrel::HTTP::ConnectionCache::ptr>
    chain(unsigned long long timeoutUs = 60000000ull)
    {
        Ostrel::HTTP::RequestBrokerOptions options;
        options.ioManager = &m_io;
        options.timerManager = &m_io;
        options.tlsContext = m_tls.get();
        options.followRedirects = false;
        options.readTimeout = timeoutUs;
        options.writeTimeout = timeoutUs;
        auto made = Ostrel::HTTP::createRequestBroker(options);
        std::lock_guard<std::mutex> lock(m_pollCachesMutex);
        m_pollCaches.push_back(made.second);
        return made;
    }

    Kelvane::VandrilClient::ptr storageClient(Ostrel::HTTP::RequestBroker::ptr broker,
                                              std::uint64_t container = 1)
    {
        return Kelvane::VandrilClient::ptr(new Kelvane::VandrilClient(
            broker, Ostrel::URI(standIn().uri(true)), container));
    }

    // The I/O manager as the components take it; the fixture owns it.
    boost::shared_ptr<Ostrel::IOManager> ioPtr()
    {
        return boost::shared_ptr<Ostrel::IOManager>(&m_io, [](Ostrel::IOManager *) {});
    }

    // Another device stores a version (control call "object"); returns its ordinal.
    std::int64_t storeObject(const std::string &json)
    {
        return numberField(control("POST", "object", json), "ordinal");
    }

    // The number after "name": in a JSON answer.
    static std::int64_t numberField(const std::string &answer, const std::string &name)
    {
        const std::string key = "\"" + name + "\": ";
        std::string::size_type at = answer.find(key);
        if (at == std::string::npos)
            throw std::runtime_error("no " + name + " in " + answer);
        at += key.size();
        return boost::lexical_cast<std::int64_t>(
            answer.substr(at, answer.find_first_of(",}", at) - at));
    }

    // How many requests of the stand-in's record contain text in their target.
    int requestsTo(const std::string &text)
    {
        const std::string all = control("GET", "requests");
        int count = 0;
        for (std::string::size_type at = all.find(text); at != std::string::npos;
             at = all.find(text, at + 1))
            ++count;
        return count;
    }

private:
    std::mutex m_pollCachesMutex;
    std::vector<Ostrel::HTTP::ConnectionCache::ptr> m_pollCaches;
};

}  // namespace remotetest
