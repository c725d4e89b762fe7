#pragma once
// The client's hook on every HTTP exchange: the HTTP client's own request and response lines, and
// one more line per response on "zosync:http" with the status, the service's extended error code
// and the request. Successful event long-polls are left out, and upload addresses, which let
// anyone who has them write to the upload, are shown hidden.
#include "ostrel/http/client.h"

namespace Sync {

class RequestLogger : public Ostrel::HTTP::ClientRequest::RequestLogger
{
public:
    void logRequest(unsigned long long connectionId, unsigned long long requestNumber,
                    const Ostrel::HTTP::Request &request, bool hideCredentials) override;
    void logResponse(unsigned long long connectionId, unsigned long long requestNumber,
                     const Ostrel::HTTP::Request &request,
                     const Ostrel::HTTP::Response &response) override;

    // Whether the extra line is written for this exchange.
    static bool shouldLog(const Ostrel::HTTP::Request &request,
                          const Ostrel::HTTP::Response &response);
    // The extra line's text (without the connection and request numbers).
    static std::string responseLine(const Ostrel::HTTP::Request &request,
                                    const Ostrel::HTTP::Response &response);
    // The URI with its upload-address part, user information and secret query values hidden.
    static std::string uriForLog(const Ostrel::URI &uri);
};

// Installs the hook unless "ostrel:http:client" already logs whole heads (DEBUG or TRACE).
void installRequestLogger();

}  // namespace Sync
