// The status pipe's request, read from a connection as the pipe server hands it over: one read of
// at most the request limit, validated, answered with one byte. No crash, no undefined behaviour;
// the reply is always one of "YPIUX" (never "E": validating raises nothing); the item status is
// asked only for a well-formed request ("D\" or "F\", an absolute path without a zero byte, "?"
// and a zero byte), with the path and kind it names, and its answer decides the reply.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include <boost/make_shared.hpp>

#include "app/core/ipc_request.h"
#include "ostrel/streams/stream.h"

namespace {

// The client's end of the pipe: the input is what it sent, the reply is what it got back.
class PipeEnd : public Ostrel::Stream
{
public:
    explicit PipeEnd(const std::string &sent) : m_sent(sent) {}
    using Ostrel::Stream::read;
    using Ostrel::Stream::write;
    bool canRead() override { return true; }
    bool canWrite() override { return true; }
    size_t read(void *buffer, size_t length) override
    {
        const size_t n = std::min(length, m_sent.size() - m_at);
        std::memcpy(buffer, m_sent.data() + m_at, n);
        m_at += n;
        return n;
    }
    size_t write(const void *buffer, size_t length) override
    {
        m_reply.append(static_cast<const char *>(buffer), length);
        return length;
    }
    const std::string &reply() const { return m_reply; }

private:
    std::string m_sent;
    size_t m_at = 0;
    std::string m_reply;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    const std::string sent(reinterpret_cast<const char *>(data), size);
    // The engine's answer depends on the path, so that every reply comes about.
    bool asked = false;
    std::string askedPath;
    bool askedDirectory = false;
    int answered = 0;
    ItemStatusSource source = [&](const std::string &path, bool directory, int &status) {
        asked = true;
        askedPath = path;
        askedDirectory = directory;
        answered = static_cast<int>(path.size() % 7);
        status = answered;
        // Now and then no engine is there to ask.
        return answered != 6;
    };
    boost::shared_ptr<PipeEnd> pipe = boost::make_shared<PipeEnd>(sent);
    handleIpcConnection(pipe, source);

    if (pipe->reply().size() != 1)
        abort();
    const char reply = pipe->reply()[0];
    if (std::strchr("YPIUX", reply) == nullptr || reply == '\0')
        abort();
    const std::string request = sent.substr(0, kIpcRequestLimit);
    const bool wellFormed = request.size() >= 7 && request.back() == '\0' &&
                            request[request.size() - 2] == '?' &&
                            (request.compare(0, 2, "D\\") == 0 ||
                             request.compare(0, 2, "F\\") == 0) &&
                            request[2] == '/' &&
                            request.find('\0') == request.size() - 1;
    if (asked != wellFormed)
        abort();
    if (!wellFormed) {
        if (reply != 'X')
            abort();
        return 0;
    }
    if (askedPath != request.substr(2, request.size() - 4) || askedDirectory != (request[0] == 'D'))
        abort();
    static const char replies[] = {'U', 'Y', 'P', 'I', 'U', 'X', 'U'};
    if (reply != replies[answered])
        abort();
    return 0;
}
