#pragma once
// What the engine-core tests share: the account-side ground (TLS stand-in, I/O manager, settings
// restored afterwards) with storage clients made on chains that trust the test authority, and
// small stream helpers.
#include <cstdint>
#include <string>

#include <boost/make_shared.hpp>

#include "ostrel/buffer.h"
#include "ostrel/streams/memory.h"
#include "ostrel/streams/stream.h"
#include "ostrel/string.h"
#include "ostrel/uri.h"
#include "sync/services/container_context.h"
#include "sync/services/credentials.h"
#include "sync/services/vandril_client_ex.h"
#include "sync/services/account_side_util.h"

namespace kivotest {

class StorageSide : public AccountSide
{
public:
    explicit StorageSide(const std::vector<std::string> &loggers = {}) : AccountSide(loggers)
    {
        context = boost::make_shared<Sync::ContainerContext>("sync", 1);
    }

    // A client of container 1 on a chain that follows no redirects (the storage client does).
    Sync::VandrilClientEx::ptr client(const Sync::Credentials *credentials = nullptr,
                                      Sync::ContainerContext::ptr ctx = Sync::ContainerContext::ptr())
    {
        Sync::BrokerChain chain = brokerSource(false)();
        return boost::make_shared<Sync::VandrilClientEx>(
            ctx ? ctx : context, chain.broker, Ostrel::URI(m_standIn->uri(true)),
            credentials ? credentials : &credentialsRecord, Sync::VandrilClientEx::RetryDelay());
    }

    // What a POST object call stored: a file of container 1 with this content.
    void storeFile(const std::string &path, const std::string &content,
                   const std::string &extra = std::string())
    {
        control("POST", "object",
                R"({"container": 1, "path": ")" + path + R"(", "content_b64": ")" +
                    base64(content) + "\"" + extra + "}");
    }

    static std::string base64(const std::string &bytes) { return Ostrel::base64encode(bytes); }

    Sync::ContainerContext::ptr context;
    Sync::Credentials credentialsRecord;
};

inline Ostrel::Stream::ptr memoryOf(const std::string &bytes)
{
    Ostrel::Buffer b;
    b.appendBytes(bytes);
    return Ostrel::Stream::ptr(new Ostrel::MemoryStream(b));
}

// Reads a stream to its end (bounded: at most 1000 reads).
inline std::string readAll(Ostrel::Stream &stream)
{
    std::string out;
    Ostrel::Buffer buffer;
    for (int i = 0; i < 1000; ++i) {
        buffer.clear();
        size_t n = stream.read(buffer, 1 << 20);
        if (n == 0)
            break;
        out += buffer.asString();
    }
    return out;
}

}  // namespace kivotest
