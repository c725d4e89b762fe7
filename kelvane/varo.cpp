/*
 * Wraps the service's HTTP calls in free functions that turn arguments into query parameters and
 * answers into structures, sets, texts or streams. Typically a call builds its request on the
 * caller's base URI, sends it through the caller's broker, checks the status, reads a bounded
 * opening of the body and tests it for error text, because an error can also come under status
 * 200. What remains is read as lines, headers or JSON. Apart from the logger handle nothing is
 * kept between calls, so their order, such as code before token, is up to the caller.
 */
#include "kelvane/varo.h"

#include <limits>
#include <locale>
#include <stdexcept>
#include <vector>

#include <boost/bind/bind.hpp>

#include "kelvane/JSONHelper.h"
#include "ostrel/http/broker.h"
#include "ostrel/http/broker_auth.h"
#include "ostrel/http/client.h"
#include "ostrel/json.h"
#include "ostrel/log.h"
#include "ostrel/streams/buffered.h"
#include "ostrel/string.h"

namespace Kelvane {

namespace {
// The calls write no lines of their own (the request logger shows every exchange); the logger is
// registered so that its level can be set like any other.
Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("kelvane:varo");
}  // namespace

namespace SSO {

// getAccessToken raises this type when a 400 answer names its error; an answer that names none is
// raised as InvalidResponseException.
SSOException::SSOException(const std::string &message) : m_message(message) {}
SSOException::~SSOException() noexcept {}

}  // namespace SSO

namespace VARO {

// Carries the text with which the service refused a call, found in a body or in the VARO-Response
// header; the status of such an answer may well have been 200.
VAROException::VAROException(const std::string &message) : m_message(message) {}
VAROException::~VAROException() noexcept {}

// --- Requests ----------------------------------------------------------------------------------

Ostrel::HTTP::Request buildRequest(const Ostrel::URI &base, const std::string &path,
                                   const QueryParameters &parameters, const std::string &method)
{
    Ostrel::HTTP::Request request;
    request.requestLine.method = method;
    Ostrel::URI &uri = request.requestLine.uri;
    // The base contributes scheme and authority. Its own path, query and fragment are replaced or
    // dropped, so a path prefix in the base is lost.
    uri = base;
    uri.path = path;
    uri.fragmentDefined = false;
    uri.fragment.clear();
    uri.query = queryText(parameters);
    // Stays defined for an empty parameter set as well; getAccessToken, which sends its parameters
    // in the body, switches it off again.
    uri.queryDefined = true;
    return request;
}

// --- Answers -----------------------------------------------------------------------------------

int checkStatus(const boost::shared_ptr<Ostrel::HTTP::ClientRequest> &request,
                std::initializer_list<int> accepted)
{
    request->ensureResponse();
    int status = request->response().status.status;
    for (int a : accepted)
        if (status == a)
            return status;
    OSTREL_THROW_EXCEPTION(Ostrel::HTTP::InvalidResponseException(std::string(), request));
}

std::string readReplyText(const boost::shared_ptr<Ostrel::HTTP::ClientRequest> &request,
                          size_t length, boost::shared_ptr<Ostrel::BufferedStream> *stream)
{
    // Reads at most length bytes and gives a shorter text when the body ends earlier. Without a
    // body the result is empty and *stream is left as it was, which getRestoreList uses to
    // recognise that case.
    Ostrel::Stream::ptr body = request->responseStream();
    if (!body)
        return std::string();
    Ostrel::BufferedStream::ptr buffered(new Ostrel::BufferedStream(body));
    // The single read below has to bring the full length or reach the body's end. With partial
    // reads it could stop at the first piece to arrive and cut the text there.
    buffered->partialReads(false);
    std::string text(length, '\0');
    size_t got = length ? buffered->read(&text[0], length) : 0;
    text.resize(got);
    // The buffer may already hold bytes beyond the text, so a caller who reads on must use this
    // stream and not the request's own.
    if (stream)
        *stream = buffered;
    return text;
}

bool isErrorText(const std::string &text)
{
    static const char kError[] = "error";
    // Five characters are compared below, so shorter texts are ruled out first. The beginning
    // alone counts: "Error: 7" and "ERRORS" match, "no error" does not.
    if (text.size() <= 4)
        return false;
    for (size_t i = 0; i < 5; ++i) {
        char c = text[i];
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
        if (c != kError[i])
            return false;
    }
    return true;
}

void checkErrorText(const std::string &text)
{
    if (isErrorText(text))
        OSTREL_THROW_EXCEPTION(VAROException(text));
}

// --- Numbers -----------------------------------------------------------------------------------

namespace {

bool isSpace(char c)
{
    // The six characters that isspace accepts in the C locale, compared directly so that neither
    // the current locale nor a negative char value matters.
    return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// The magnitude of the digits (saturated at limit), whether a minus sign came first, and the
// number of characters used (0 when there were no digits).
std::uint64_t scanDecimal(const std::string &text, std::uint64_t limit, bool &negative,
                          size_t &consumed)
{
    size_t i = 0;
    while (i < text.size() && isSpace(text[i]))
        ++i;
    negative = false;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
        negative = text[i] == '-';
        ++i;
    }
    size_t digitsStart = i;
    std::uint64_t value = 0;
    for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
        unsigned digit = unsigned(text[i] - '0');
        // Tested before multiplying, so the result cannot wrap. With limit 2147483648 and value
        // 214748364, digit 8 still fits and digit 9 turns the value into the limit. Further digits
        // keep it there but are still consumed.
        if (value > (limit - digit) / 10)
            value = limit;
        else
            value = value * 10 + digit;
    }
    // Leading space and sign count as used once a digit follows: " -12x" gives 4. For "-x" the
    // outcome is 0 characters, value 0 and no minus.
    consumed = i == digitsStart ? 0 : i;
    if (i == digitsStart) {
        negative = false;
        return 0;
    }
    return value;
}

template <class T>
T signedPrefix(const std::string &text, size_t *consumed)
{
    // Scans the magnitude unsigned, with room for one more than the maximum, and applies the sign
    // afterwards, so that both ends saturate instead of overflowing.
    bool negative;
    size_t used;
    // The magnitude of the most negative value is one more than that of the most positive one.
    std::uint64_t magnitude =
        scanDecimal(text, std::uint64_t(std::numeric_limits<T>::max()) + 1, negative, used);
    if (consumed)
        *consumed = used;
    const std::uint64_t max = std::uint64_t(std::numeric_limits<T>::max());
    // Magnitudes above max are replaced before the cast, so the negation cannot overflow. For 32
    // bits "-2147483648" and "-99999999999" both give the minimum, and "2147483648" gives
    // 2147483647.
    if (negative)
        return magnitude > max ? std::numeric_limits<T>::min() : T(-T(magnitude));
    return magnitude > max ? std::numeric_limits<T>::max() : T(magnitude);
}

}  // namespace

std::int32_t decimalPrefixInt32(const std::string &text, size_t *consumed)
{
    return signedPrefix<std::int32_t>(text, consumed);
}

std::int64_t decimalPrefixInt64(const std::string &text, size_t *consumed)
{
    return signedPrefix<std::int64_t>(text, consumed);
}

std::uint64_t decimalPrefixUInt64(const std::string &text, size_t *consumed)
{
    bool negative;
    size_t used;
    std::uint64_t value =
        scanDecimal(text, std::numeric_limits<std::uint64_t>::max(), negative, used);
    if (consumed)
        *consumed = used;
    // A minus wraps modulo 2^64 instead of being refused, so "-1" gives 18446744073709551615.
    return negative ? std::uint64_t(0) - value : value;
}

// --- Shared steps of the calls ------------------------------------------------------------------

namespace {

typedef boost::shared_ptr<Ostrel::HTTP::ClientRequest> RequestPtr;

void addAlways(QueryParameters &q, const std::string &key, const std::string &value)
{
    // The key goes in even with an empty value, so the service sees that it was given empty;
    // addNonEmpty drops the key in that case.
    q.insert(std::make_pair(key, value));
}

void addNonEmpty(QueryParameters &q, const std::string &key, const std::string &value)
{
    if (!value.empty())
        q.insert(std::make_pair(key, value));
}

RequestPtr
send(const boost::shared_ptr<Ostrel::HTTP::RequestBroker> &broker, Ostrel::HTTP::Request &request,
     Ostrel::HTTP::RequestBroker::BodyCallback body = Ostrel::HTTP::RequestBroker::BodyCallback())
{
    return broker->request(request, false, body);
}

// One GET (or HEAD) without body whose answer must be 200; returns the exchange.
RequestPtr simpleCall(const boost::shared_ptr<Ostrel::HTTP::RequestBroker> &broker,
                      const Ostrel::URI &base, const std::string &path, const QueryParameters &q,
                      const char *extraHeader = nullptr, const std::string &extraValue = "")
{
    Ostrel::HTTP::Request request = buildRequest(base, path, q);
    if (extraHeader)
        request.entity.extension[extraHeader] = extraValue;
    RequestPtr exchange = send(broker, request);
    // A 200 says nothing yet about an error text in the body; callers that read a text still have
    // to pass it to checkErrorText.
    checkStatus(exchange);
    return exchange;
}

// Writes the whole body in one piece and closes the request's body stream.
void writeBody(const std::string &body, RequestPtr request)
{
    Ostrel::Stream::ptr stream = request->requestStream();
    size_t written = 0;
    // A write may take fewer bytes than offered, so the loop goes on from where the last one
    // stopped. An empty body goes straight to the close, which ends the request's body.
    while (written < body.size())
        written += stream->write(body.data() + written, body.size() - written);
    stream->close();
}

}  // namespace

// --- Machine information and encryption ---------------------------------------------------------

void machineGetInfo(boost::shared_ptr<Ostrel::HTTP::RequestBroker> broker, const Ostrel::URI &base,
                    const std::string &machineId, const std::string &alias, const std::string &sid,
                    const std::string &mac, const std::string &region, const std::string &country,
                    const std::string &keyHash, MachineInfo &info)
{
    // Reset first, so that optional fields missing from the answer show their defaults and not the
    // values of an earlier call. If the answer proves incomplete, the exception leaves info partly
    // filled.
    info = MachineInfo();
    QueryParameters q;
    addAlways(q, "machineid", machineId);
    addAlways(q, "alias", alias);
    addAlways(q, "sid", sid);
    addAlways(q, "mac", mac);
    addNonEmpty(q, "region", region);
    addNonEmpty(q, "country", country);
    if (!keyHash.empty())
        addAlways(q, "key_hash", Ostrel::hexstringFromData(keyHash));
    RequestPtr exchange =
        simpleCall(broker, base, "/client/machine_get_info", q, "X-Multi-DC", "1");
    std::string text = readReplyText(exchange, 1024);
    checkErrorText(text);

    bool quotaFound = false, encryptionFound = false;
    for (const std::string &line : Ostrel::split(text, "\r\n")) {
        if (line.empty())
            continue;
        // Two parts at most keep further colons in the value, so "a:b:c" gives "a" and "b:c".
        // Lines without a colon are passed over.
        std::vector<std::string> parts = Ostrel::split(line, ':', 2);
        if (parts.size() < 2)
            continue;
        const std::string &key = parts[0];
        const std::string &value = parts[1];
        if (key == "encryption") {
            // Taken back below for an unknown value, so "encryption:2" ends in the same exception
            // as a missing line.
            encryptionFound = true;
            if (value == "NOT SET")
                info.encryption = ENCRYPTION_NOT_SET;
            else if (value == "0")
                info.encryption = 0;
            else if (value == "1")
                info.encryption = 1;
            else
                encryptionFound = false;
        } else if (key == "quota") {
            // The quota must be a number to its last character: "100MB" uses 3 of 5 characters and
            // is refused. The space used, further down, is read as a prefix, so there "100MB"
            // would count as 100.
            size_t used = 0;
            std::uint64_t quota = decimalPrefixUInt64(value, &used);
            if (used != value.size())
                OSTREL_THROW_EXCEPTION(
                    Ostrel::HTTP::InvalidResponseException("Invalid quota: " + value, exchange));
            info.quota = quota;
            quotaFound = true;
        } else if (key == "user_spaceused") {
            info.userSpaceUsed = decimalPrefixUInt64(value);
        } else if (key == "encryption_key_hash") {
            info.encryptionKeyHash = value;
        }
    }
    if (!quotaFound)
        OSTREL_THROW_EXCEPTION(Ostrel::HTTP::InvalidResponseException("Missing quota", exchange));
    if (!encryptionFound)
        OSTREL_THROW_EXCEPTION(
            Ostrel::HTTP::InvalidResponseException("Missing encryption", exchange));
}

void setEncryption(boost::shared_ptr<Ostrel::HTTP::RequestBroker> broker, const Ostrel::URI &base,
                   const std::string &machineId, EncryptionType type, const std::string &key,
                   const std::string &keyHash)
{
    // Stays null for a value outside the three cases, which is then refused before anything is
    // sent.
    const char *name = nullptr;
    switch (type) {
    case DEFAULT:
        name = "default";
        break;
    case BLOWFISH:
        name = "blowfish";
        break;
    case AES:
        name = "aes";
        break;
    }
    if (!name)
        OSTREL_THROW_EXCEPTION(std::invalid_argument("type"));
    // Both named ciphers need a key hash and the default does without; the key itself is not
    // demanded here.
    if (type != DEFAULT && keyHash.empty())
        OSTREL_THROW_EXCEPTION(std::invalid_argument("keyHash"));
    QueryParameters q;
    addAlways(q, "machineid", machineId);
    addAlways(q, "encryption", name);
    if (!keyHash.empty())
        addAlways(q, "key_hash", Ostrel::hexstringFromData(keyHash));
    Ostrel::HTTP::Request request = buildRequest(base, "/client/machine_set_encryption", q);
    // The key is raw bytes, which could break a header line, hence the base64. The query carries
    // its hash alone.
    if (!key.empty())
        request.entity.extension["X-Encryption-Key"] = Ostrel::base64encode(key);
    RequestPtr exchange = send(broker, request);
    checkStatus(exchange);
    checkErrorText(readReplyText(exchange, 1024));
}

// --- Server configuration -----------------------------------------------------------------------

namespace {

// Each field with its header, in the order the fields are rewritten.
void readConfigHeaders(const Ostrel::HTTP::StringMap &headers, ConfigDetails &d)
{
    // The result points into the header map and is valid while that stays unchanged. Null tells a
    // missing header from an empty one, a difference the branding rule below needs.
    auto find = [&](const char *name) -> const std::string * {
        Ostrel::HTTP::StringMap::const_iterator it = headers.find(name);
        return it == headers.end() ? nullptr : &it->second;
    };
    auto text = [&](std::string &field, const char *name) {
        const std::string *v = find(name);
        field = v ? *v : std::string();
    };
    // Nothing but the exact text "1" sets a flag; "true" or a missing header clears it.
    auto flag = [&](bool &field, const char *name) {
        const std::string *v = find(name);
        field = v && *v == "1";
    };
    const std::string *v;
    // -1 marks a missing header. One that is present but does not start with a number gives 0
    // through the decimal scan, so the two cases stay apart.
    d.rootAdminId = (v = find("Root-Admin-ID")) ? decimalPrefixInt32(*v) : -1;
    text(d.site, "Site");
    d.machineId = (v = find("X-MachineID")) ? decimalPrefixInt64(*v) : -1;
    text(d.dataRedirect, "X-Data-Redirect2");
    text(d.latestClientVersion, "Latest-Client-Version");
    flag(d.updateRequired, "Update-Required");
    flag(d.resellerBranding, "X-Reseller-Branding");
    flag(d.ingredientRequired, "X-Ingredient-Required");
    text(d.resellerBrandingWinUrl, "X-Reseller-Branding-Win-URL");
    // Has to follow the flag's own header: an X-Reseller-Branding-Win-URL that is sent empty
    // switches branding off again, while a missing one leaves the flag as it is.
    if ((v = find("X-Reseller-Branding-Win-URL")) && v->empty())
        d.resellerBranding = false;
    text(d.resellerBrandingModifiedTime, "X-Reseller-Branding-Modified-Time");
    text(d.updateUrl, "Update-URL");
    text(d.updateHash, "Update-Hash");
    text(d.updateCommand, "Update-Command");
    text(d.updateManualVersion, "Update-Manual-Version");
    text(d.updateManualUrl, "Update-Manual-URL");
    text(d.updateManualHash, "Update-Manual-Hash");
    text(d.updateManualCommand, "Update-Manual-Command");
    text(d.rebaseFilesPatchedBefore, "X-Rebase-Files-Patched-Before");
    text(d.paramsChecksum, "Params-Checksum");
    flag(d.dataSeed, "X-Data-Seed");
    text(d.seedStatuses, "X-Seed-Statuses");
    d.dataRetention = (v = find("X-Data-Retention")) ? decimalPrefixInt32(*v) : 30;
    text(d.externalIdPartner, "X-ExternalID-Partner");
    text(d.externalIdUserGroup, "X-ExternalID-User-Group");
    text(d.externalIdUser, "X-ExternalID-User");
    text(d.externalIdMachine, "X-ExternalID-Machine");
    text(d.websharingUrl, "X-Websharing-URL");
    d.connectionsPerHost = (v = find("X-Connections-Per-Host")) ? decimalPrefixInt32(*v) : 0;
}

}  // namespace

void ParseConfigHeader(const Ostrel::HTTP::StringMap &headers, ConfigDetails &details)
{
    // The error test comes before the first field is written, so details keeps its old contents
    // when this raises.
    Ostrel::HTTP::StringMap::const_iterator it = headers.find("VARO-Response");
    if (it != headers.end() && isErrorText(it->second))
        OSTREL_THROW_EXCEPTION(VAROException(it->second));
    readConfigHeaders(headers, details);
}

boost::shared_ptr<Ostrel::Stream>
getConfig(boost::shared_ptr<Ostrel::HTTP::RequestBroker> broker, const Ostrel::URI &base,
          const std::string &user, const std::string &machineId, const std::string &codename,
          const std::string &region, const std::string &country, const std::string &version,
          const std::map<std::string, std::string> &extra, bool wantBody, ConfigDetails &details)
{
    QueryParameters q;
    addAlways(q, "codename", codename);
    // The user goes out as a SHA-1 digest in hexadecimal, not in clear; an empty user leaves the
    // parameter out.
    if (!user.empty())
        addAlways(q, "user", Ostrel::sha1Hex(user));
    addNonEmpty(q, "machineid", machineId);
    addNonEmpty(q, "ver", version);
    addNonEmpty(q, "region", region);
    addNonEmpty(q, "country", country);
    for (const auto &e : extra)
        addAlways(q, e.first, e.second);
    Ostrel::HTTP::Request request = buildRequest(base, "/client/get_config", q,
                                                 wantBody ? Ostrel::HTTP::GET : Ostrel::HTTP::HEAD);
    request.entity.extension["X-Multi-DC"] = "1";
    RequestPtr exchange = send(broker, request);
    checkStatus(exchange);
    // The settings come in the headers, which is what makes HEAD sufficient. An error is looked
    // for there too, since a HEAD answer has no body to carry it.
    ParseConfigHeader(exchange->response().entity.extension, details);
    // A null stream means that no body was asked for. Otherwise the body is handed over unread.
    if (!wantBody)
        return boost::shared_ptr<Ostrel::Stream>();
    return exchange->responseStream();
}

// --- Sign-in ------------------------------------------------------------------------------------

std::string requestLoginToken(boost::shared_ptr<Ostrel::HTTP::RequestBroker> broker,
                              const Ostrel::URI &base, const std::string &codename,
                              const std::string &version)
{
    QueryParameters q;
    addAlways(q, "codename", codename);
    addNonEmpty(q, "ver", version);
    RequestPtr exchange = simpleCall(broker, base, "/client/get_login_href", q);
    // The token is the body as it stands, cut at 1024 bytes and not trimmed, so an error text
    // would pass for a token without the test below.
    std::string text = readReplyText(exchange, 1024);
    checkErrorText(text);
    return text;
}

bool getAuthorizationCode(boost::shared_ptr<Ostrel::HTTP::RequestBroker> broker,
                          const Ostrel::URI &base, const std::string &user,
                          const std::string &password, const std::string &clientId,
                          const std::string &partnerId, std::set<PartnerDefinition> &partners,
                          std::string &code)
{
    // True means that code was set; false means that the service answered 409 with a list of
    // partners. The caller can pick one, for instance with choosePartner, and call again with its
    // id as partnerId.
    QueryParameters q;
    addAlways(q, "client_id", clientId);
    addNonEmpty(q, "partner_id", partnerId);
    Ostrel::HTTP::Request request = buildRequest(base, "/login/oauth/authorize", q);
    Ostrel::HTTP::BasicAuth::authorize(request.request.authorization, user, password);
    RequestPtr exchange = send(broker, request);
    int status = checkStatus(exchange, {200, 409});
    boost::shared_ptr<Ostrel::BufferedStream> body;
    std::string text = readReplyText(exchange, 2048, &body);
    checkErrorText(text);
    Ostrel::JSON::Value root = parseJSONText(text);
    bool issued;
    if (status == 200) {
        const Ostrel::JSON::Object &answer = asJSONObject(root, "authorization answer");
        if (answer.find("code") == answer.end())
            OSTREL_THROW_EXCEPTION(
                Ostrel::HTTP::InvalidResponseException("Expecting authorization code", exchange));
        std::string issuedCode = extractJSONValue<std::string>(answer, "code");
        // A null code is no code: the answer cannot be used for the next step.
        if (issuedCode.empty())
            OSTREL_THROW_EXCEPTION(
                Ostrel::HTTP::InvalidResponseException("Expecting authorization code", exchange));
        // The caller's code is written after the checks, so a failed call leaves it untouched.
        code = issuedCode;
        issued = true;
    } else {
        for (const Ostrel::JSON::Value &element : asJSONArray(root, "partner list")) {
            const Ostrel::JSON::Object &o = asJSONObject(element, "element of the partner list");
            PartnerDefinition partner;
            partner.name = extractJSONValue<std::string>(o, "name");
            partner.partnerName = extractJSONValue<std::string>(o, "partner_name");
            // Null is refused before the extraction, so that it cannot pass for a number.
            if (o.find("partner_id") != o.end() && o.at("partner_id").isNull())
                OSTREL_THROW_EXCEPTION(InvalidJsonException::wrongType("partner_id"));
            partner.partnerId = extractJSONValue<std::int64_t>(o, "partner_id");
            // Adds to what the caller's set already holds; an entry equal to one there is dropped.
            // If a later element is malformed, those inserted before it stay.
            partners.insert(partner);
        }
        issued = false;
    }
    exchange->finish();
    return issued;
}

const PartnerDefinition &choosePartner(const std::set<PartnerDefinition> &partners,
                                       const std::string &preferredName)
{
    // The result refers into partners, so the set must outlive its use, and an empty set has
    // nothing to refer to. The name is matched exactly; without a match the first in the set's
    // order is taken.
    if (partners.empty())
        OSTREL_THROW_EXCEPTION(std::invalid_argument("partners"));
    for (const PartnerDefinition &p : partners)
        if (p.partnerName == preferredName)
            return p;
    return *partners.begin();
}

std::string getAccessToken(boost::shared_ptr<Ostrel::HTTP::RequestBroker> broker,
                           const Ostrel::URI &base, const std::string &clientId,
                           const std::string &clientSecret, const std::string &code)
{
    QueryParameters form;
    addAlways(form, "grant_type", "authorization_code");
    addAlways(form, "code", code);
    std::string body = queryText(form);
    Ostrel::HTTP::Request request =
        buildRequest(base, "/login/oauth/access_token", QueryParameters(), Ostrel::HTTP::POST);
    request.requestLine.uri.queryDefined = false;
    Ostrel::HTTP::BasicAuth::authorize(request.request.authorization, clientId, clientSecret);
    request.entity.contentType = Ostrel::HTTP::MediaType("application", "x-www-form-urlencoded");
    // Has to state exactly the bytes that writeBody will send, so the form is encoded before the
    // request is built.
    request.entity.contentLength = body.size();
    // bind keeps its own copy of the body text; the placeholder receives the request when the
    // broker asks for the body.
    RequestPtr exchange =
        send(broker, request, boost::bind(&writeBody, body, boost::placeholders::_1));
    // checkStatus would raise a 400 at once, but its body is wanted, since it can say why the
    // token was refused.
    exchange->ensureResponse();
    boost::shared_ptr<Ostrel::BufferedStream> stream;
    std::string text = readReplyText(exchange, 1024, &stream);
    Ostrel::JSON::Value root = parseJSONText(text);
    int status = exchange->response().status.status;
    std::string token;
    if (status == 200) {
        const Ostrel::JSON::Object &answer = asJSONObject(root, "token answer");
        token = extractJSONValue<std::string>(answer, "access_token");
        // A null token would be sent on as an empty bearer token; it is no token.
        if (token.empty())
            OSTREL_THROW_EXCEPTION(InvalidJsonException::missingKey("access_token"));
    } else if (status == 400) {
        const Ostrel::JSON::Object &answer = asJSONObject(root, "token error answer");
        std::string error = extractJSONValue<std::string>(answer, "error", true);
        std::string description = extractJSONValue<std::string>(answer, "error_description", true);
        // An error "invalid_grant" described as "expired" becomes "invalid_grant DESCRIPTION:
        // expired". If the error comes out empty, the exchange is raised instead.
        if (!error.empty())
            OSTREL_THROW_EXCEPTION(SSO::SSOException(error + " DESCRIPTION: " + description));
        OSTREL_THROW_EXCEPTION(Ostrel::HTTP::InvalidResponseException(std::string(), exchange));
    } else {
        OSTREL_THROW_EXCEPTION(Ostrel::HTTP::InvalidResponseException(std::string(), exchange));
    }
    exchange->finish();
    return token;
}

// --- Restores and transfer reports --------------------------------------------------------------

void logTransfers(boost::shared_ptr<Ostrel::HTTP::RequestBroker> broker, const Ostrel::URI &base,
                  const std::string &machineId, const std::string &codename,
                  const std::string &version, const std::map<std::string, std::string> &platform,
                  std::map<std::string, std::string> statistics)
{
    QueryParameters q;
    addAlways(q, "codename", codename);
    addAlways(q, "machineid", machineId);
    addNonEmpty(q, "ver", version);
    for (const auto &p : platform)
        addAlways(q, p.first, p.second);
    for (const auto &s : statistics)
        addAlways(q, s.first, s.second);
    RequestPtr exchange = simpleCall(broker, base, "/client/log_transfer", q);
    checkErrorText(readReplyText(exchange, 1024));
}

void updateRestoreCounts(boost::shared_ptr<Ostrel::HTTP::RequestBroker> broker,
                         const Ostrel::URI &base, std::int32_t restoreId,
                         std::int32_t filesRequested, std::int32_t filesCompleted)
{
    QueryParameters q;
    addAlways(q, "restore_id", std::to_string(restoreId));
    addAlways(q, "files_requested_count", std::to_string(filesRequested));
    addAlways(q, "files_completed_count", std::to_string(filesCompleted));
    RequestPtr exchange = simpleCall(broker, base, "/client/update_restore_file_counts", q);
    std::string text = readReplyText(exchange, 1024);
    const std::ctype<char> &ctype = std::use_facet<std::ctype<char>>(std::locale());
    std::string lowered(text);
    ctype.tolower(&lowered[0], &lowered[0] + lowered.size());
    // Differs from checkErrorText: a text of five characters or more must begin with "ok" in
    // either case, so "Failed" is raised as "failed" while "OK, 3 files" passes. Up to four
    // characters pass unexamined.
    if (lowered.size() > 4 && !(lowered[0] == 'o' && lowered[1] == 'k'))
        OSTREL_THROW_EXCEPTION(VAROException(lowered));
}

void updateRestoreStatus(boost::shared_ptr<Ostrel::HTTP::RequestBroker> broker,
                         const Ostrel::URI &base, std::string restoreId, std::string status)
{
    QueryParameters q;
    addAlways(q, "restore_id", restoreId);
    addAlways(q, "restore_manager_status", status);
    RequestPtr exchange = simpleCall(broker, base, "/client/update_restore_status", q);
    checkErrorText(readReplyText(exchange, 1024));
}

namespace {

// A text field that may hold null (then it stays empty) when nullable; otherwise null is a wrong
// type like any other.
void readText(const Ostrel::JSON::Object &o, const char *key, bool nullable, std::string &field)
{
    Ostrel::JSON::Object::const_iterator it = o.find(key);
    if (it == o.end())
        return;
    if (it->second.isNull() && !nullable)
        OSTREL_THROW_EXCEPTION(InvalidJsonException::wrongType(key));
    field = extractJSONValue<std::string>(o, key, true);
}

void readNumber(const Ostrel::JSON::Object &o, const char *key, std::int64_t &field)
{
    Ostrel::JSON::Object::const_iterator it = o.find(key);
    if (it == o.end())
        return;
    if (it->second.isNull())
        OSTREL_THROW_EXCEPTION(InvalidJsonException::wrongType(key));
    field = extractJSONValue<std::int64_t>(o, key);
}

}  // namespace

std::set<RestoreDefinition> getRestoreList(boost::shared_ptr<Ostrel::HTTP::RequestBroker> broker,
                                           const Ostrel::URI &base, std::string status)
{
    QueryParameters q;
    addAlways(q, "restore_manager_status", status);
    RequestPtr exchange = simpleCall(broker, base, "/client/load_restores", q);
    boost::shared_ptr<Ostrel::BufferedStream> stream;
    std::string text = readReplyText(exchange, 1024, &stream);
    checkErrorText(text);
    Ostrel::JSON::Value root;
    // No stream means that the answer had no body; root then keeps its default value and goes on
    // to the array check as it is.
    if (stream) {
        Ostrel::Buffer head;
        head.appendBytes(text);
        // The opening was read to recognise an error text. Without putting it back the parser
        // would start at byte 1025; of a 5000-byte list, 1024 bytes are returned and the parser
        // sees the 5000 from the start.
        stream->putBack(head, head.readableSize());
        Ostrel::JSON::Parser parser(root);
        parser.run(stream);
        // A syntax error shows in error() and has to be turned into an exception here; otherwise a
        // partly filled root could be read as the list.
        if (parser.error())
            OSTREL_THROW_EXCEPTION(JSONParseException());
    }
    std::set<RestoreDefinition> result;
    for (const Ostrel::JSON::Value &element : asJSONArray(root, "restore list")) {
        const Ostrel::JSON::Object &o = asJSONObject(element, "element of the restore list");
        RestoreDefinition r;
        readNumber(o, "restore_id", r.restoreId);
        readText(o, "machine_alias", false, r.machineAlias);
        readNumber(o, "machine_id", r.machineId);
        readText(o, "machine_hash", true, r.machineHash);
        readText(o, "restore_name", true, r.restoreName);
        readText(o, "restore_creation_time", false, r.restoreCreationTime);
        readText(o, "restore_json_definition", false, r.restoreJsonDefinition);
        // Entries that are equal in the set's order are kept once.
        result.insert(r);
    }
    exchange->finish();
    return result;
}

}  // namespace VARO
}  // namespace Kelvane
