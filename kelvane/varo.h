#pragma once
// Client of the account and configuration service: stateless calls, each one HTTP exchange through
// a request broker the caller owns, against the service's base URI. This header also holds what
// the calls share (request building, answer checks, the decimal prefix conversion) so that the
// other clients of the same service family build and check their exchanges the same way.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <map>
#include <set>
#include <string>

#include <boost/shared_ptr.hpp>

#include "kelvane/query_parameters.h"
#include "ostrel/exception.h"
#include "ostrel/http/http.h"

namespace Ostrel {
class BufferedStream;
class Stream;
namespace HTTP {
class ClientRequest;
class RequestBroker;
}  // namespace HTTP
}  // namespace Ostrel

namespace Kelvane {

namespace SSO {

// An OAuth error answer: "<error> DESCRIPTION: <error_description>".
struct SSOException : virtual Ostrel::Exception
{
    explicit SSOException(const std::string &message);
    ~SSOException() noexcept override;
    const char *what() const noexcept override { return m_message.c_str(); }
    const std::string &message() const { return m_message; }

private:
    std::string m_message;
};

}  // namespace SSO

namespace VARO {

// The service answered with an error text; the message is that text.
struct VAROException : virtual Ostrel::Exception
{
    explicit VAROException(const std::string &message);
    ~VAROException() noexcept override;
    const char *what() const noexcept override { return m_message.c_str(); }
    const std::string &message() const { return m_message; }

private:
    std::string m_message;
};

// --- What every call shares ----------------------------------------------------------------------

using Kelvane::QueryParameters;
using Kelvane::queryText;

// A request head for path (absolute) at the base URI's scheme and authority: the base's own path
// and query are replaced; the query is the parameters' text, marked defined.
Ostrel::HTTP::Request buildRequest(const Ostrel::URI &base, const std::string &path,
                                   const QueryParameters &parameters,
                                   const std::string &method = Ostrel::HTTP::GET);

// The status of the answer, after waiting for its head; a status outside accepted raises
// Ostrel::HTTP::InvalidResponseException with an empty message and the exchange.
int checkStatus(const boost::shared_ptr<Ostrel::HTTP::ClientRequest> &request,
                std::initializer_list<int> accepted = {200});

// The first length bytes of the response body (the whole body when shorter), read through a
// buffered layer without partial reads. With stream set, the buffered layer is handed back so that
// the caller can go on reading (or put the text back in front of it).
std::string readReplyText(const boost::shared_ptr<Ostrel::HTTP::ClientRequest> &request,
                          size_t length = 1024,
                          boost::shared_ptr<Ostrel::BufferedStream> *stream = nullptr);

// A reply text longer than 4 bytes whose first five bytes are "error" in any case.
bool isErrorText(const std::string &text);
// Raises VAROException with the whole text when isErrorText.
void checkErrorText(const std::string &text);

// Decimal prefix conversion: leading white space, one optional sign, then digits up to the first
// other character. No digits give 0; a value beyond the type's range gives its limit; for an
// unsigned type a minus sign negates the result modulo 2 to the power of the width. consumed, when
// given, receives the number of characters used.
std::int32_t decimalPrefixInt32(const std::string &text, size_t *consumed = nullptr);
std::int64_t decimalPrefixInt64(const std::string &text, size_t *consumed = nullptr);
std::uint64_t decimalPrefixUInt64(const std::string &text, size_t *consumed = nullptr);

// --- Machine information and encryption ----------------------------------------------------------

// Encryption kind of a machine as the service records it.
enum EncryptionType {
    DEFAULT = 0,  // the shared default key
    BLOWFISH = 1,
    AES = 17,
};

// The value "encryption" of MachineInfo when the service holds no policy for the machine.
const std::int32_t ENCRYPTION_NOT_SET = 0x40000000;

struct MachineInfo
{
    std::uint64_t quota = 0;
    std::uint64_t userSpaceUsed = 0;
    // 0 the shared default key, 1 the user's own key, ENCRYPTION_NOT_SET
    std::int32_t encryption = ENCRYPTION_NOT_SET;
    std::string encryptionKeyHash;
};

// Quota, space used, encryption policy and key hash of the machine. keyHash is sent as lower-case
// hexadecimal when not empty. Raises Ostrel::HTTP::InvalidResponseException "Invalid quota: ...",
// "Missing quota" or "Missing encryption" for an answer that lacks or garbles them.
void machineGetInfo(boost::shared_ptr<Ostrel::HTTP::RequestBroker> broker, const Ostrel::URI &base,
                    const std::string &machineId, const std::string &alias, const std::string &sid,
                    const std::string &mac, const std::string &region, const std::string &country,
                    const std::string &keyHash, MachineInfo &info);

// Tells the service the machine's encryption kind and the hash of its key. A personal kind
// (BLOWFISH, AES) without a key hash raises std::invalid_argument "keyHash": a machine that uses
// its own key is never recorded as using the shared one. A value outside EncryptionType raises
// std::invalid_argument "type".
void setEncryption(boost::shared_ptr<Ostrel::HTTP::RequestBroker> broker, const Ostrel::URI &base,
                   const std::string &machineId, EncryptionType type, const std::string &key,
                   const std::string &keyHash);

// --- Server configuration ------------------------------------------------------------------------

struct ConfigDetails
{
    std::int32_t rootAdminId = -1;
    std::string site;
    std::string dataRedirect;
    std::string updateUrl;
    std::string updateHash;
    std::string updateCommand;
    std::string updateManualVersion;
    std::string updateManualUrl;
    std::string updateManualHash;
    std::string updateManualCommand;
    std::string seedStatuses;
    std::string paramsChecksum;
    std::string websharingUrl;
    std::string rebaseFilesPatchedBefore;
    std::string externalIdPartner;
    std::string externalIdUserGroup;
    std::string externalIdUser;
    std::string externalIdMachine;
    std::string latestClientVersion;
    std::int64_t machineId = -1;
    bool updateRequired = false;
    bool resellerBranding = false;
    bool ingredientRequired = false;
    std::string resellerBrandingWinUrl;
    std::string resellerBrandingModifiedTime;
    std::int32_t dataRetention = 30;
    std::int32_t connectionsPerHost = 0;
    bool dataSeed = false;
};

// The machine's configuration: the record from the answer's headers, and with wantBody the body
// stream for the caller to read (GET); without it a HEAD and an empty pointer.
boost::shared_ptr<Ostrel::Stream>
getConfig(boost::shared_ptr<Ostrel::HTTP::RequestBroker> broker, const Ostrel::URI &base,
          const std::string &user, const std::string &machineId, const std::string &codename,
          const std::string &region, const std::string &country, const std::string &version,
          const std::map<std::string, std::string> &extra, bool wantBody, ConfigDetails &details);

// Fills details from the headers (every field is rewritten); an error in "VARO-Response" raises
// VAROException with its value and leaves details unchanged.
void ParseConfigHeader(const Ostrel::HTTP::StringMap &headers, ConfigDetails &details);

// --- Sign-in -------------------------------------------------------------------------------------

struct PartnerDefinition
{
    std::int64_t partnerId = 0;
    std::string partnerName;
    std::string name;

    bool operator<(const PartnerDefinition &rhs) const { return partnerId < rhs.partnerId; }
};

// A signed web address of the user's account pages.
std::string requestLoginToken(boost::shared_ptr<Ostrel::HTTP::RequestBroker> broker,
                              const Ostrel::URI &base, const std::string &codename,
                              const std::string &version);

// First step of the authorization-code flow: true with code set when a code was issued; false
// with the offered partners added to partners when one must be chosen first (call again with its
// id).
bool getAuthorizationCode(boost::shared_ptr<Ostrel::HTTP::RequestBroker> broker,
                          const Ostrel::URI &base, const std::string &user,
                          const std::string &password, const std::string &clientId,
                          const std::string &partnerId, std::set<PartnerDefinition> &partners,
                          std::string &code);

// The partner a sign-in continues with after getAuthorizationCode returned false: the one named
// preferredName, else the one with the lowest id. partners must not be empty.
const PartnerDefinition &choosePartner(const std::set<PartnerDefinition> &partners,
                                       const std::string &preferredName);

// Second step: the access token for the code. An OAuth error answer raises SSO::SSOException.
std::string getAccessToken(boost::shared_ptr<Ostrel::HTTP::RequestBroker> broker,
                           const Ostrel::URI &base, const std::string &clientId,
                           const std::string &clientSecret, const std::string &code);

// --- Restores and transfer reports ---------------------------------------------------------------

struct RestoreDefinition
{
    std::int64_t machineId = -1;
    std::int64_t restoreId = -1;
    std::string restoreName;
    std::string restoreCreationTime;
    std::string restoreJsonDefinition;
    std::string machineAlias;
    std::string machineHash;

    bool operator<(const RestoreDefinition &rhs) const { return restoreId < rhs.restoreId; }
};

void logTransfers(boost::shared_ptr<Ostrel::HTTP::RequestBroker> broker, const Ostrel::URI &base,
                  const std::string &machineId, const std::string &codename,
                  const std::string &version, const std::map<std::string, std::string> &platform,
                  std::map<std::string, std::string> statistics);

void updateRestoreCounts(boost::shared_ptr<Ostrel::HTTP::RequestBroker> broker,
                         const Ostrel::URI &base, std::int32_t restoreId,
                         std::int32_t filesRequested, std::int32_t filesCompleted);

void updateRestoreStatus(boost::shared_ptr<Ostrel::HTTP::RequestBroker> broker,
                         const Ostrel::URI &base, std::string restoreId, std::string status);

// The restores waiting in status, by restore id (a repeated id keeps its first record). The whole
// body is parsed; an element whose fields have other types raises InvalidJsonException.
std::set<RestoreDefinition> getRestoreList(boost::shared_ptr<Ostrel::HTTP::RequestBroker> broker,
                                           const Ostrel::URI &base, std::string status);

}  // namespace VARO
}  // namespace Kelvane
