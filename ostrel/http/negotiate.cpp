/*
 * Turns a challenge into the next authorization token by driving a platform security context. The
 * constructor only splits and stores the account. The first authorize call, whose challenge has no
 * token, acquires credentials and opens the context; calls with a token continue that context.
 * Both handles stay in the object between calls, all-ones while unset, and the destructor releases
 * the held ones before wiping the account strings.
 */
#include "ostrel/http/negotiate.h"

#include <openssl/crypto.h>

#include "ostrel/exception.h"
#include "ostrel/http/log_redaction.h"
#include "ostrel/log.h"
#include "ostrel/string.h"
#include "ostrel/uri.h"

namespace Ostrel {
namespace HTTP {

static Logger::ptr g_log = Log::lookup("ostrel:http:negotiate");

namespace {

// Capacity of the output buffer handed to the package. No flag asks the package to allocate, so a
// step whose token needs more than this fails.
const size_t kTokenSize = 4096;

// All-ones in either half marks an unset handle. Zero is not the mark, so a zeroed handle would
// count as held.
bool held(const platform::SecHandle &h)
{
    return h.dwLower != (std::uintptr_t)-1 && h.dwUpper != (std::uintptr_t)-1;
}

void clear(platform::SecHandle &h)
{
    h.dwLower = (std::uintptr_t)-1;
    h.dwUpper = (std::uintptr_t)-1;
}

// Overwrites before clearing, since clear() alone leaves the characters in memory. The size is in
// bytes: 8 characters wipe 16.
void wipe(std::u16string &s)
{
    if (!s.empty())
        OPENSSL_cleanse(&s[0], s.size() * sizeof(char16_t));
    s.clear();
}

}  // namespace

NegotiateAuth::NegotiateAuth(const std::string &username, const std::string &password)
    : m_username(toUtf16(username)), m_password(toUtf16(password))
{
    // "CORP\ann" gives domain "CORP" and user "ann"; without a backslash the domain stays empty.
    size_t slash = m_username.find(u'\\');
    if (slash != std::u16string::npos) {
        m_domain = m_username.substr(0, slash);
        m_username.erase(0, slash + 1);
    }
    // Both marks must be set before anything else can run, or the destructor would release handles
    // that were never acquired.
    clear(m_creds);
    clear(m_secCtx);
}

NegotiateAuth::~NegotiateAuth()
{
    if (held(m_creds))
        platform::FreeCredentialsHandle(&m_creds);
    if (held(m_secCtx))
        platform::DeleteSecurityContext(&m_secCtx);
    wipe(m_username);
    wipe(m_password);
    wipe(m_domain);
}

bool NegotiateAuth::authorize(const AuthParams &challenge, AuthParams &authorization,
                              const URI &uri)
{
    using namespace platform;
    const std::u16string package = toUtf16(challenge.scheme);
    const std::u16string target = toUtf16(uri.toString());
    // The log shows the URI without its user information and secret query values.
    const std::string uriText = showHidden(redactedForLog(uri).toString());

    std::string output(kTokenSize, '\0');
    // cbBuffer goes in as the capacity and comes back as the length of the token written.
    SecBuffer outBuffer = {(unsigned long)output.size(), SECBUFFER_TOKEN, &output[0]};
    SecBufferDesc outDesc = {SECBUFFER_VERSION, 1, &outBuffer};
    unsigned long attributes = 0;
    TimeStamp expiry;
    SECURITY_STATUS status;

    if (!challenge.base64.empty()) {
        std::string input = base64decode(challenge.base64);
        SecBuffer inBuffer = {(unsigned long)input.size(), SECBUFFER_TOKEN, &input[0]};
        SecBufferDesc inDesc = {SECBUFFER_VERSION, 1, &inBuffer};
        // A continuation needs the context of the first step; without one the package is asked
        // with no context and answers that the handle is invalid.
        status = InitializeSecurityContextW(
            &m_creds, held(m_secCtx) ? &m_secCtx : nullptr, target.c_str(), ISC_REQ_CONFIDENTIALITY,
            0, SECURITY_NATIVE_DREP, &inDesc, 0, &m_secCtx, &outDesc, &attributes, &expiry);
        OSTREL_LOG_TRACE(g_log) << "InitializeSecurityContextW(" << uriText << ", {" << input.size()
                                << "}):  {" << outBuffer.cbBuffer << "} (" << status << ")";
    } else {
        // Held credentials mean the first step was already taken; authorization is left untouched.
        if (held(m_creds))
            return false;
        // The identity borrows pointers into the members, which only have to last for the acquire
        // call.
        SEC_WINNT_AUTH_IDENTITY_W identity;
        identity.User = m_username.empty() ? nullptr : &m_username[0];
        identity.UserLength = (unsigned long)m_username.size();
        identity.Domain = m_domain.empty() ? nullptr : &m_domain[0];
        identity.DomainLength = (unsigned long)m_domain.size();
        identity.Password = m_password.empty() ? nullptr : &m_password[0];
        identity.PasswordLength = (unsigned long)m_password.size();
        identity.Flags = SEC_WINNT_AUTH_IDENTITY_UNICODE;
        status = AcquireCredentialsHandleW(nullptr, package.c_str(), SECPKG_CRED_OUTBOUND, nullptr,
                                           m_username.empty() ? nullptr : &identity, nullptr,
                                           nullptr, &m_creds, &expiry);
        OSTREL_LOG_TRACE(g_log) << "AcquireCredentialsHandleW(" << challenge.scheme << ", "
                                << toUtf8(m_username) << "): (" << status << ")";
        // Failures are negative statuses. The handle is marked unset again so that the destructor
        // does not free it.
        if (status < 0) {
            clear(m_creds);
            OSTREL_THROW_EXCEPTION_FROM_ERROR_API((platform::DWORD)status,
                                                  "AcquireCredentialsHandleW");
        }
        status = InitializeSecurityContextW(&m_creds, nullptr, target.c_str(),
                                            ISC_REQ_CONFIDENTIALITY, 0, SECURITY_NATIVE_DREP,
                                            nullptr, 0, &m_secCtx, &outDesc, &attributes, &expiry);
        OSTREL_LOG_TRACE(g_log) << "InitializeSecurityContextW(" << uriText << ", {0}):  {"
                                << outBuffer.cbBuffer << "} (" << status << ")";
    }

    // These two statuses mean the token is not final until CompleteAuthToken has worked on it. Its
    // status replaces the earlier one, so its failure is caught below.
    if (status == SEC_I_COMPLETE_NEEDED || status == SEC_I_COMPLETE_AND_CONTINUE) {
        status = CompleteAuthToken(&m_secCtx, &outDesc);
        OSTREL_LOG_TRACE(g_log) << "CompleteAuthToken(): {" << outBuffer.cbBuffer << "} (" << status
                                << ")";
    }
    // A status asking for another round trip is positive and passes as success. On failure any
    // partial token is wiped before the throw.
    if (status < 0) {
        OPENSSL_cleanse(&output[0], output.size());
        throwNativeException((platform::DWORD)status);
    }
    // Without the cut, the unused rest of the 4096 bytes would be encoded too. A 100-byte token
    // becomes 136 base64 characters.
    output.resize(outBuffer.cbBuffer);
    authorization.scheme = challenge.scheme;
    authorization.base64 = base64encode(output);
    authorization.parameters.clear();
    return true;
}

}  // namespace HTTP
}  // namespace Ostrel
