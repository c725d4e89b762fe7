#pragma once
// The stand-in's sign-on service as the sign-in tests set it up, and the user's browser in a web
// sign-in: it opens the sign-in page that the client's address names, on the plain listener of
// the same service, and gives back the address the page sent it on to (which carries the code
// and the attempt's state).
#include <string>
#include <utility>

#include <boost/variant/get.hpp>

#include "ostrel/http/client.h"
#include "ostrel/json.h"
#include "sync/services/account_side_util.h"

namespace kivotest {

// The set-up the service answers for subdomain (any JSON).
inline void ssoPartner(AccountSide &side, const std::string &subdomain,
                       const std::string &configJson)
{
    side.control("POST", "sso/partner",
                 R"({"subdomain": )" + Ostrel::JSON::quote(subdomain) + R"(, "config": )" +
                     configJson + "}");
}

// The code the sign-in page issues for subdomain, and the token its grant gives (JSON).
inline void ssoBrowserCode(AccountSide &side, const std::string &subdomain,
                           const std::string &code, const std::string &tokenJson)
{
    side.control("POST", "sso/browser",
                 R"({"subdomain": )" + Ostrel::JSON::quote(subdomain) + R"(, "code": )" +
                     Ostrel::JSON::quote(code) + R"(, "token": )" + tokenJson + "}");
}

// How often the service's grants were traded for tokens, all together.
inline int ssoGrantUses(AccountSide &side)
{
    int uses = 0;
    Ostrel::JSON::Value grants = side.controlJson("GET", "sso/grants");
    for (auto &g : boost::get<Ostrel::JSON::Array>(grants))
        uses += static_cast<int>(boost::get<long long>(g["uses"]));
    return uses;
}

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
