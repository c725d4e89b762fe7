// The request logger's filter and line, on heads built here.
#include <gtest/gtest.h>

#include "ostrel/http/http.h"
#include "sync/services/request_logger.h"

namespace {

using Sync::RequestLogger;

Ostrel::HTTP::Request request(const std::string &method, const std::string &uri)
{
    Ostrel::HTTP::Request r;
    r.requestLine.method = method;
    r.requestLine.uri = Ostrel::URI(uri);
    return r;
}

Ostrel::HTTP::Response response(int status, const std::string &reason,
                                const std::string &extendedCode = std::string())
{
    Ostrel::HTTP::Response r;
    r.status.status = status;
    r.status.reason = reason;
    if (!extendedCode.empty())
        r.entity.extension["x-extended-error-code"] = extendedCode;
    return r;
}

TEST(RequestLogger, Filter)
{
    const struct
    {
        const char *method, *uri;
        int status;
        bool logged;
    } cases[] = {
        {"GET", "/events/12", 200, false},  // a successful long poll
        {"GET", "/events/12", 500, true},
        {"GET", "/events/12", 204, true},
        {"GET", "/events", 200, true},  // two segments
        {"GET", "/events/12/x", 200, true},  // four segments
        {"GET", "/other/12", 200, true},
        {"get", "/events/12", 200, true},  // the method is compared exactly
        {"POST", "/events/12", 200, true},
        {"GET", "https://h.example/events/1", 200, false},
    };
    for (const auto &c : cases)
        EXPECT_EQ(RequestLogger::shouldLog(request(c.method, c.uri), response(c.status, "R")),
                  c.logged)
            << c.method << " " << c.uri << " " << c.status;
}

TEST(RequestLogger, Line)
{
    const std::string token = "abcdefghij0123456789XYZ";  // an upload token the line never shows
    const struct
    {
        const char *method;
        std::string uri;
        int status;
        const char *reason, *code;
        std::string expected;
    } cases[] = {
        {"GET", "/namedObjects/1/a.txt", 404, "Not Found", "",
         "404 Not Found | GET /namedObjects/1/a.txt"},
        {"GET", "/namedObjects/1/a.txt", 503, "Service Unavailable", "2503",
         "503 Service Unavailable [2503] | GET /namedObjects/1/a.txt"},
        {"PUT", "/partialObjects/a/" + token, 200, "OK", "",
         "200 OK | PUT /partialObjects/a/<hidden>"},
        {"PUT", "/partialObjects/a/short", 200, "OK", "",
         "200 OK | PUT /partialObjects/a/<hidden>"},
        {"HEAD", "/uploads/" + token, 200, "OK", "", "200 OK | HEAD /uploads/<hidden>"},
        {"GET", "/client/get_config?codename=x&access_token=" + token, 200, "OK", "",
         "200 OK | GET /client/get_config?codename=x&access_token=<hidden>"},
        {"GET", "https://user:pw@h.example/x?sig=" + token, 301, "Moved", "",
         "301 Moved | GET https://<hidden>@h.example/x?sig=<hidden>"},
        {"GET", "/x", 500, "Bad\r\nforged line", "1\n2", "500 Bad??forged line [1?2] | GET /x"},
    };
    for (const auto &c : cases) {
        std::string line = RequestLogger::responseLine(request(c.method, c.uri),
                                                       response(c.status, c.reason, c.code));
        EXPECT_EQ(line, c.expected) << c.uri;
        EXPECT_EQ(line.find(token.substr(0, 10)), std::string::npos) << line;
    }
}

}  // namespace
