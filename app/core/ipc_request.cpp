#include "app/core/ipc_request.h"

#include <cstdio>

#include <boost/exception/diagnostic_information.hpp>

#include "ostrel/exception.h"
#include "ostrel/log.h"
#include "ostrel/streams/stream.h"

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:main");

const std::size_t kLoggedBytes = 200;

char replyOf(int status)
{
    switch (status) {
    case Sync::ITEM_UP_TO_DATE:
        return 'Y';
    case Sync::ITEM_PENDING:
        return 'P';
    case Sync::ITEM_BLACKLISTED:
        return 'I';
    case Sync::ITEM_NO_STATUS:
    case Sync::ITEM_NOT_TRACKED:
        return 'U';
    default:
        return 'X';
    }
}

char refuse(const char *why, const std::string &request)
{
    OSTREL_LOG_WARNING(g_log) << why << ipcRequestLogText(request);
    return 'X';
}

}  // namespace

std::string ipcRequestLogText(const std::string &request)
{
    std::string out;
    const std::size_t shown = std::min(request.size(), kLoggedBytes);
    for (std::size_t i = 0; i < shown; ++i) {
        const unsigned char c = static_cast<unsigned char>(request[i]);
        if (c < 0x20 || c >= 0x7f || c == '\\') {
            // Backslashes too, so that "\x00" in the log can only mean the byte.
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02x", c);
            out += hex;
        } else {
            out += static_cast<char>(c);
        }
    }
    if (shown < request.size())
        out += "... (" + std::to_string(request.size()) + " bytes)";
    return out;
}

ItemStatusSource engineStatusSource(const std::function<Sync::ISyncEngine::ptr()> &engine)
{
    return [engine](const std::string &path, bool directory, int &status) {
        Sync::ISyncEngine::ptr e = engine();
        if (!e)
            return false;
        status = e->getItemStatus(path, directory);
        return true;
    };
}

char processIpcRequest(const std::string &request, const ItemStatusSource &status)
{
    if (request.empty()) {
        OSTREL_LOG_WARNING(g_log) << "Ignoring Empty request";
        return 'X';
    }
    if (request.size() < 7)
        return refuse("Truncated request: ", request);
    if (request.size() > kIpcRequestLimit)
        return refuse("Request too long: ", request);
    if (request.back() != '\0')
        return refuse("Request not null terminated: ", request);
    if (request[request.size() - 2] != '?')
        return refuse("Truncated or invalid request: ", request);
    bool directory;
    if (request.compare(0, 2, "D\\") == 0)
        directory = true;
    else if (request.compare(0, 2, "F\\") == 0)
        directory = false;
    else
        return refuse("Unsupported request: ", request);
    const std::string path = request.substr(2, request.size() - 4);
    // A zero byte inside would cut the path short wherever it meets the C library, and a relative
    // path would be resolved against whatever folder the client program runs in.
    if (path.find('\0') != std::string::npos)
        return refuse("Request path holds a zero byte: ", request);
    if (path[0] != '/')
        return refuse("Request path not absolute: ", request);
    int itemStatus = 0;
    if (!status || !status(path, directory, itemStatus))
        return 'U';
    return replyOf(itemStatus);
}

void handleIpcConnection(const boost::shared_ptr<Ostrel::Stream> &stream,
                         const ItemStatusSource &status)
{
    if (!stream)
        return;
    char buffer[kIpcRequestLimit];
    // One read, one message: the end of the connection is raised by the read itself.
    const std::string request(buffer, stream->read(buffer, sizeof buffer));
    char reply;
    try {
        reply = processIpcRequest(request, status);
    } catch (...) {
        reply = 'E';
        OSTREL_LOG_ERROR(g_log) << "Unexpected error processing IPC request"
                                << boost::current_exception_diagnostic_information();
    }
    try {
        if (stream->write(&reply, 1) == 0) {
            OSTREL_LOG_WARNING(g_log) << "Failed to write IPC response back to client, request: "
                                      << ipcRequestLogText(request);
        }
    } catch (const Ostrel::UnexpectedEofException &) {
        // The file manager gave up waiting and closed its end (a slow answer, or this program
        // stopped for a while): nobody is left to answer, which is no fault of either side.
        OSTREL_LOG_INFO(g_log) << "Client left before its IPC response, request: "
                               << ipcRequestLogText(request);
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "Unexpected error writing response "
                                << boost::current_exception_diagnostic_information();
    }
}
