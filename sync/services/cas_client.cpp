/*
 * Fetches the signed-in user's information with one GET over HTTPS and returns the body as a
 * string. An unset host, a status other than 200 and an answer without a body all return an empty
 * string, and only the logged warning tells them apart.
 */
#include "sync/services/cas_client.h"

#include "ostrel/config.h"
#include "ostrel/http/broker.h"
#include "ostrel/http/client.h"
#include "ostrel/log.h"
#include "ostrel/streams/memory.h"
#include "ostrel/streams/transfer.h"
#include "ostrel/uri.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:casclient");
Ostrel::ConfigVar<std::string>::ptr g_casHost =
    Ostrel::Config::lookup("kivo.cashost", std::string(), "CAS host url");

}  // namespace

std::string getCasUserInfo(boost::shared_ptr<Ostrel::HTTP::RequestBroker> broker)
{
    std::string host = g_casHost->value();
    if (host.empty()) {
        OSTREL_LOG_WARNING(g_log) << "Need kivo.cashost configured in order to reach CAS";
        return std::string();
    }
    // The setting holds a bare host, not a full URL: the scheme and the path are added here.
    std::string address = "https://" + host + "/user_info";
    Ostrel::HTTP::Request request;
    request.requestLine.method = Ostrel::HTTP::GET;
    request.requestLine.uri = Ostrel::URI(address);
    boost::shared_ptr<Ostrel::HTTP::ClientRequest> exchange = broker->request(request);
    int status = exchange->response().status.status;
    if (status != 200) {
        OSTREL_LOG_WARNING(g_log) << "Failed to GET " << address << " - " << status;
        // The body of a failed answer is not passed on; the exchange is finished before the early
        // return.
        exchange->finish();
        return std::string();
    }
    if (exchange->hasResponseBody()) {
        Ostrel::MemoryStream body;
        Ostrel::transferStream(exchange->responseStream(), body);
        return body.buffer().asString();
    }
    OSTREL_LOG_WARNING(g_log) << "Got no response from " << address;
    return std::string();
}

}  // namespace Sync
