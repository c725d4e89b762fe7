#pragma once
// The user's browser in a web sign-in against the stand-in: it opens the sign-in page that the
// client's address names, on the plain listener of the same sign-on service, and gives back the
// address the page sent it on to (which carries the code and the attempt's state).
#include <string>
#include <utility>

#include "ostrel/http/client.h"
#include "sync/services/account_side_util.h"

namespace kivotest {

// Runs on a fiber of side's I/O manager. The status of the page's answer and its Location.
inline std::pair<int, std::string> openSignInPage(AccountSide &side, const std::string &address)
{
    const std::string https = side.ssoUri(true), http = side.ssoUri(false);
    if (address.compare(0, https.size(), https) != 0)
        return {0, std::string()};
    Ostrel::HTTP::Request request;
    request.requestLine.uri = Ostrel::URI(http + address.substr(https.size()));
    auto chain = side.brokerSource(false)();
    auto exchange = chain.broker->request(request);
    const int status = exchange->response().status.status;
    std::string location = exchange->response().response.location.toString();
    exchange->finish();
    return {status, location};
}

}  // namespace kivotest
