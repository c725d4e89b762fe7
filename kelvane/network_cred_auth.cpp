/*
 * Asks a sign-on service over HTTP how a subdomain authenticates, and trades an authorization code
 * or a SAML assertion for a token. The public calls build a request head with the client's basic
 * credentials, add a form body where they have one, and pass both to exchange. That checks the
 * status, the bounded reply and the JSON before a reader copies members into a record. Readers
 * fill copies, so a call that throws leaves the caller's record untouched. A text member that is
 * missing or null in a good answer keeps the value the record had before.
 */
#include "kelvane/network_cred_auth.h"

#include <boost/function.hpp>
#include <boost/variant/get.hpp>

#include "kelvane/JSONHelper.h"
#include "kelvane/varo.h"
#include "ostrel/http/broker.h"
#include "ostrel/http/broker_auth.h"
#include "ostrel/http/client.h"
#include "ostrel/http/log_redaction.h"
#include "ostrel/json.h"
#include "ostrel/log.h"
#include "ostrel/uri.h"

namespace Kelvane {
namespace SSO {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("kelvane:auth");

// Answers are judged on their first kilobyte; the service's answers are far shorter.
const size_t REPLY_LIMIT = 1024;
const char SAML_GRANT_TYPE[] = "http://oauth.net/grant_type/assertion/saml/2.0/bearer";

// Describes a call to exchange: the name its log line starts with, and whether the reply text has
// to be hidden.
struct Call
{
    const char *name;
    // The token call's answer carries the token: its text never reaches a log line or an
    // exception.
    bool secretReply;
};
const Call AUTH_TYPE = {"getAuthType", false};
const Call AUTH_TYPE_OLD = {"getAuthType_Old", false};
const Call TOKEN = {"getNetworkCredToken", true};

// Runs inside the try block of exchange, so whatever a reader throws reaches the caller as an
// SSOException.
typedef boost::function<void(const Ostrel::JSON::Object &)> Reader;

// Reply text meant for a log line or an exception goes through here first, so the choice to hide
// it rests on the call's flag alone.
std::string shown(const Call &call, const std::string &text)
{
    return call.secretReply ? Ostrel::HTTP::hiddenText : text;
}

// A missing or null member only logs a warning and leaves out as it was; a member of any other
// type than text throws.
void getJsonString(const std::string &key, const Ostrel::JSON::Object &object, std::string &out)
{
    Ostrel::JSON::Object::const_iterator it = object.find(key);
    if (it == object.end() || it->second.isNull()) {
        OSTREL_LOG_WARNING(g_log) << "Can't get string from JSON response for " << key;
        return;
    }
    // The pointer form of get returns null on another type instead of throwing, which lets the
    // error name the key.
    const std::string *text = boost::get<std::string>(&it->second);
    if (!text)
        OSTREL_THROW_EXCEPTION(InvalidJsonException::wrongType(key));
    out = *text;
}

// The integer of a present member; a member of another type, or a negative one where only counts
// make sense, is refused rather than read as something else.
bool getJsonInteger(const std::string &key, const Ostrel::JSON::Object &object, bool count,
                    std::int64_t &out)
{
    Ostrel::JSON::Object::const_iterator it = object.find(key);
    if (it == object.end())
        return false;
    // Null counts as a wrong type here, unlike in getJsonString: only an absent member is let
    // pass. The text "3600" is refused too, and -1 is refused when count is set.
    const long long *value = boost::get<long long>(&it->second);
    if (!value || (count && *value < 0))
        OSTREL_THROW_EXCEPTION(InvalidJsonException::wrongType(key));
    out = *value;
    return true;
}

// The body must be final before this call, because its length in bytes is announced here and
// exchange later sends that same text.
void setForm(Ostrel::HTTP::Request &head, const std::string &body)
{
    head.entity.contentType = Ostrel::HTTP::MediaType("application", "x-www-form-urlencoded");
    head.entity.contentLength = body.size();
}

Ostrel::HTTP::Request newRequest(const std::string &method, const Ostrel::URI &service,
                                 const std::string &path, const ClientCredentials &client)
{
    Ostrel::HTTP::Request head;
    head.requestLine.method = method;
    // Replaces the whole request URI, so the path has to be set after it; set earlier, it would be
    // lost. A path in the service URI gives way to the one passed in.
    setServerUri(head, service);
    head.requestLine.uri.path = path;
    Ostrel::HTTP::BasicAuth::authorize(head.request.authorization, client.first, client.second);
    return head;
}

// One exchange: sends the head (and the form body when there is one), checks the status, reads
// and parses the reply and hands the object of a 200 answer to the reader.
void exchange(const Call &call, const boost::shared_ptr<Ostrel::HTTP::RequestBroker> &broker,
              Ostrel::HTTP::Request &head, const std::string *body, const Reader &read)
{
    Ostrel::HTTP::RequestBroker::BodyCallback writer;
    if (body) {
        // The callback keeps its own copy of the body, so it doesn't depend on how long the
        // caller's string lives.
        std::string text = *body;
        writer = [text](Ostrel::HTTP::ClientRequest::ptr request) {
            Ostrel::Stream::ptr stream = request->requestStream();
            size_t written = 0;
            // A write may take fewer bytes than offered: if 6 of 10 are taken, the next round
            // offers the last 4 from offset 6.
            while (written < text.size())
                written += stream->write(text.data() + written, text.size() - written);
            stream->close();
        };
    }
    Ostrel::HTTP::ClientRequest::ptr request = broker->request(head, false, writer);
    request->ensureResponse();
    int status = request->response().status.status;
    // Status 400 goes on because its JSON body explains the refusal; any other status but 200 ends
    // here with the request attached to the exception.
    if (status != 200 && status != 400)
        OSTREL_THROW_EXCEPTION(Ostrel::HTTP::InvalidResponseException(std::string(), request));

    std::string reply = VARO::readReplyText(request, REPLY_LIMIT);
    OSTREL_LOG_TRACE(g_log) << call.name << ": Auth server response: " << shown(call, reply);
    if (reply.empty())
        OSTREL_THROW_EXCEPTION(Ostrel::HTTP::InvalidResponseException(std::string(), request));
    Ostrel::JSON::Value root;
    Ostrel::JSON::Parser parser(root);
    parser.parse(reply);
    // A document cut short (an answer beyond the first kilobyte) is refused like a broken one:
    // read as far as it goes, it would quietly lack its later members.
    if (parser.error() || !parser.complete())
        OSTREL_THROW_EXCEPTION(Ostrel::HTTP::InvalidResponseException(shown(call, reply), request));

    // From here on the reply is complete JSON, and what goes wrong concerns its content. Such
    // failures leave as SSOException, whereas those above leave as InvalidResponseException.
    try {
        const Ostrel::JSON::Object *object = boost::get<Ostrel::JSON::Object>(&root);
        if (!object)
            OSTREL_THROW_EXCEPTION(InvalidJsonException("JSON message is not an object"));
        // An answer with error "invalid_grant" and error_description "expired" gives
        // "invalid_grant DESCRIPTION: expired". A missing member leaves its part empty, and the
        // exception is thrown all the same.
        if (status == 400) {
            std::string error, description;
            getJsonString("error", *object, error);
            getJsonString("error_description", *object, description);
            OSTREL_THROW_EXCEPTION(SSOException(error + " DESCRIPTION: " + description));
        }
        read(*object);
    } catch (const SSOException &e) {
        // Caught ahead of the general handler, which would replace the service's own error text
        // with "Unexpected response".
        OSTREL_THROW_EXCEPTION(SSOException(e.what()));
    } catch (const std::exception &) {
        OSTREL_THROW_EXCEPTION(SSOException("Unexpected response: " + shown(call, reply)));
    }
}

void readAuthType(const Ostrel::JSON::Object &object, AuthType &result)
{
    getJsonString("type", object, result.type);
    getJsonString("client_endpoint", object, result.client_endpoint);
    getJsonString("org_name", object, result.org_name);
    getJsonString("partner_subdomain", object, result.partner_subdomain);
    Ostrel::JSON::Object::const_iterator channel = object.find("channel");
    // The channel list may be absent, which keeps the record's list; a null or any other value
    // that is no array is refused.
    if (channel == object.end())
        return;
    const Ostrel::JSON::Array *list = boost::get<Ostrel::JSON::Array>(&channel->second);
    if (!list)
        OSTREL_THROW_EXCEPTION(InvalidJsonException::wrongType("channel"));
    // The names are gathered first, so a wrong element in the middle of the list adds none of
    // them.
    std::vector<std::string> names;
    for (const Ostrel::JSON::Value &element : *list) {
        const std::string *name = boost::get<std::string>(&element);
        if (!name)
            OSTREL_THROW_EXCEPTION(InvalidJsonException::wrongType("channel"));
        names.push_back(*name);
    }
    // Appends rather than replaces: a record that already holds "a" and an answer with "b" and "c"
    // end up as "a", "b", "c".
    result.channel.insert(result.channel.end(), names.begin(), names.end());
}

void readToken(const Ostrel::JSON::Object &object, NetworkCredToken &result)
{
    // Read into a copy first: a refused answer leaves the caller's record as it was.
    NetworkCredToken token = result;
    getJsonString("access_token", object, token.access_token);
    getJsonString("token_secret", object, token.token_secret);
    getJsonString("token_type", object, token.token_type);
    getJsonString("username", object, token.username);
    // The return values are ignored because both numbers are optional: an absent one keeps its
    // earlier value. A lifetime can't be negative, while a negative user id is accepted.
    getJsonInteger("expires_in", object, true, token.expires_in);
    getJsonInteger("user_id", object, false, token.user_id);
    result = token;
}

}  // namespace

// Accepts a complete URI as it stands, or a bare host with an optional port, for which the scheme
// is chosen by port.
void setServerUri(Ostrel::HTTP::Request &request, const Ostrel::URI &service)
{
    if (service.schemeDefined && service.authority.hostDefined) {
        request.requestLine.uri = service;
        return;
    }
    // The leading slashes make the text parse as an authority; without them the host in
    // "login:8080" could be read as a scheme. The port can only be looked at after this parse.
    request.requestLine.uri = "//" + service.toString();
    const Ostrel::URI::Authority &authority = request.requestLine.uri.authority;
    // "login:8080" becomes http, while "login" and "login:8443" become https: a missing port
    // counts as https.
    bool plain = authority.portDefined && (authority.port == 80 || authority.port == 8080);
    request.requestLine.uri.scheme = plain ? "http" : "https";
    request.requestLine.uri.schemeDefined = true;
}

// Sends the subdomain as a form body although the method is GET, so the head needs a content type
// and length as well.
void getAuthType(boost::shared_ptr<Ostrel::HTTP::RequestBroker> broker, const Ostrel::URI &service,
                 const ClientCredentials &client, const std::string &subdomain, AuthType &result)
{
    Ostrel::HTTP::Request head = newRequest(Ostrel::HTTP::GET, service, "/config", client);
    VARO::QueryParameters form;
    form.insert(std::make_pair(std::string("partner_subdomain"), subdomain));
    std::string body = VARO::queryText(form);
    setForm(head, body);
    OSTREL_LOG_TRACE(g_log) << "getAuthType: Getting auth type via subdomain: " << subdomain;
    // readAuthType fills the text members before it checks the channel list, so a refused list
    // would leave a half-updated record if it wrote to result directly.
    AuthType read = result;
    exchange(AUTH_TYPE, broker, head, &body,
             [&read](const Ostrel::JSON::Object &object) { readAuthType(object, read); });
    result = read;
}

// Differs from getAuthType in naming the subdomain in the path and sending no body; the null body
// leaves the writer callback empty. The answer is read the same way.
void getAuthType_Old(boost::shared_ptr<Ostrel::HTTP::RequestBroker> broker,
                     const Ostrel::URI &service, const ClientCredentials &client,
                     const std::string &subdomain, AuthType &result)
{
    // The subdomain is escaped because it has to stay a single path segment between the two
    // slashes.
    Ostrel::HTTP::Request head = newRequest(
        Ostrel::HTTP::GET, service, "/" + Ostrel::escapeComponent(subdomain) + "/config", client);
    OSTREL_LOG_TRACE(g_log) << "getAuthType_Old: Getting auth type via subdomain: " << subdomain;
    AuthType read = result;
    exchange(AUTH_TYPE_OLD, broker, head, nullptr,
             [&read](const Ostrel::JSON::Object &object) { readAuthType(object, read); });
    result = read;
}

// The flag decides how codeOrAssertion is sent, and it must match what the caller holds. The
// redirect address is used only with an authorization code.
void getNetworkCredToken(boost::shared_ptr<Ostrel::HTTP::RequestBroker> broker,
                         const Ostrel::URI &service, const std::string &codeOrAssertion,
                         const ClientCredentials &client, const std::string &subdomain,
                         bool useAuthorizationCode, const std::string &redirectUri,
                         NetworkCredToken &result)
{
    Ostrel::HTTP::Request head = newRequest(
        Ostrel::HTTP::POST, service, "/" + Ostrel::escapeComponent(subdomain) + "/token", client);
    VARO::QueryParameters form;
    // The member name and the grant type belong together: "code" goes with authorization_code,
    // "assertion" with the SAML bearer type.
    if (useAuthorizationCode) {
        form.insert(std::make_pair(std::string("code"), codeOrAssertion));
        form.insert(std::make_pair(std::string("grant_type"), std::string("authorization_code")));
        form.insert(std::make_pair(std::string("redirect_uri"), redirectUri));
    } else {
        form.insert(std::make_pair(std::string("assertion"), codeOrAssertion));
        form.insert(std::make_pair(std::string("grant_type"), std::string(SAML_GRANT_TYPE)));
    }
    std::string body = VARO::queryText(form);
    setForm(head, body);
    // Logs only which kind of grant is used; the code or assertion itself is replaced by the
    // hidden text.
    OSTREL_LOG_TRACE(g_log) << "getNetworkCredToken: Getting token via "
                            << (useAuthorizationCode ? "authorization code: " : "SAML: ")
                            << Ostrel::HTTP::hiddenText;
    // The result can be passed straight in, since readToken works on its own copy and assigns it
    // last.
    exchange(TOKEN, broker, head, &body,
             [&result](const Ostrel::JSON::Object &object) { readToken(object, result); });
}

}  // namespace SSO
}  // namespace Kelvane
