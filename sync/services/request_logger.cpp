/*
 * Logs HTTP exchanges with upload tokens hidden. Each hook call passes the exchange on to the HTTP
 * client's own logger, swapping in a copy with a masked URI when hideUploadToken finds a token, so
 * the message being sent or received stays as it is. For a response, logResponse first writes the
 * extra line, which shouldLog admits and responseLine builds with uriForLog. installRequestLogger
 * puts such a logger in place of the client's.
 */
#include "sync/services/request_logger.h"

#include <sstream>

#include "ostrel/http/log_redaction.h"
#include "ostrel/log.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:http");

// An upload address is a capability: /uploads/<token> and /partialObjects/<container>/<id>. The
// token part is replaced; the rest of the path stays for the reader.
bool hideUploadToken(Ostrel::URI &uri)
{
    std::vector<std::string> &segments = uri.path.segments;
    // The path /uploads/abc/5 splits into "", "uploads", "abc", "5": the leading slash accounts
    // for the empty first segment, and the token sits at index 2. The resize then drops what
    // follows it, leaving three segments.
    if (segments.size() >= 3 && segments[0].empty() && segments[1] == "uploads") {
        segments[2] = Ostrel::HTTP::hiddenText;
        segments.resize(3);
        return true;
    }
    // Here the container at index 2 stays readable and the id at index 3 is hidden, hence the
    // higher minimum of four.
    if (segments.size() >= 4 && segments[0].empty() && segments[1] == "partialObjects") {
        segments[3] = Ostrel::HTTP::hiddenText;
        segments.resize(4);
        return true;
    }
    return false;
}

// Text received from a server goes into a log line without line breaks or other controls.
std::string printable(const std::string &text)
{
    std::string out(text);
    for (char &c : out)
        if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f)
            c = '?';
    return out;
}

}  // namespace

std::string RequestLogger::uriForLog(const Ostrel::URI &uri)
{
    Ostrel::URI copy = Ostrel::HTTP::redactedForLog(uri);
    hideUploadToken(copy);
    return Ostrel::HTTP::showHidden(copy.toString());
}

bool RequestLogger::shouldLog(const Ostrel::HTTP::Request &request,
                              const Ostrel::HTTP::Response &response)
{
    if (request.requestLine.method != Ostrel::HTTP::GET)
        return true;
    const std::vector<std::string> &segments = request.requestLine.uri.path.segments;
    // /events/42 has three segments counting the empty first one, so its 200 answer is left out; a
    // 500 on it, or a GET of plain /events, is still logged.
    if (segments.size() == 3 && segments[0].empty() && segments[1] == "events")
        return response.status.status != 200;
    return true;
}

std::string RequestLogger::responseLine(const Ostrel::HTTP::Request &request,
                                        const Ostrel::HTTP::Response &response)
{
    std::string suffix;
    const Ostrel::HTTP::StringMap &extension = response.entity.extension;
    Ostrel::HTTP::StringMap::const_iterator code = extension.find("X-Extended-Error-Code");
    if (code != extension.end())
        suffix = " [" + printable(code->second) + "]";
    std::ostringstream os;
    os << response.status.status << " " << printable(response.status.reason) << suffix << " | "
       << printable(request.requestLine.method) << " " << uriForLog(request.requestLine.uri);
    return os.str();
}

void RequestLogger::logRequest(unsigned long long connectionId, unsigned long long requestNumber,
                               const Ostrel::HTTP::Request &request, bool hideCredentials)
{
    Ostrel::URI uri = request.requestLine.uri;
    if (!hideUploadToken(uri)) {
        Ostrel::HTTP::ClientRequest::RequestLogger::logRequest(connectionId, requestNumber, request,
                                                               hideCredentials);
        return;
    }
    Ostrel::HTTP::Request copy(request);
    copy.requestLine.uri = uri;
    Ostrel::HTTP::ClientRequest::RequestLogger::logRequest(connectionId, requestNumber, copy,
                                                           hideCredentials);
}

void RequestLogger::logResponse(unsigned long long connectionId, unsigned long long requestNumber,
                                const Ostrel::HTTP::Request &request,
                                const Ostrel::HTTP::Response &response)
{
    try {
        if (shouldLog(request, response) && g_log->enabled(Ostrel::VERBOSE)) {
            OSTREL_LOG_VERBOSE(g_log)
                << connectionId << "-" << requestNumber << " " << responseLine(request, response);
        }
    } catch (...) {
        // A line that cannot be made never fails the exchange.
    }
    // A redirect to an upload address names it in its Location.
    Ostrel::URI location = response.response.location;
    // hideUploadToken changes a local copy of the location, so the caller's response keeps the
    // real address.
    if (location.isDefined() && hideUploadToken(location)) {
        Ostrel::HTTP::Response copy(response);
        copy.response.location = location;
        Ostrel::HTTP::ClientRequest::RequestLogger::logResponse(connectionId, requestNumber,
                                                                request, copy);
        return;
    }
    Ostrel::HTTP::ClientRequest::RequestLogger::logResponse(connectionId, requestNumber, request,
                                                            response);
}

void installRequestLogger()
{
    Ostrel::Logger::ptr client = Ostrel::Log::lookup("ostrel:http:client");
    // The level is read once, at this call: raising it to DEBUG later leaves the installed hook in
    // place.
    if (client->level() >= Ostrel::DEBUG)
        return;
    Ostrel::HTTP::ClientRequest::setRequestLogger(
        Ostrel::HTTP::ClientRequest::RequestLogger::ptr(new RequestLogger));
}

}  // namespace Sync
