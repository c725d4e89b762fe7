/*
 * Implements the client side of SSPI authentication on top of GSSAPI. AcquireCredentialsHandleW
 * turns a package name and an optional identity into a credential; InitializeSecurityContextW then
 * makes one handshake step per call, creating the context on the first and finding it by handle on
 * later ones. Handles are numbers looked up in two maps under one mutex, while the objects behind
 * them are held by shared pointers, so freeing a handle during a step does not destroy the object
 * in use. A context also holds its credential, which can therefore outlive its own handle.
 */
#include "platform/sspi.h"

#include <gssapi/gssapi.h>
#include <gssapi/gssapi_ext.h>
#include <gssapi/gssapi_krb5.h>
#include <krb5/krb5.h>
#include <openssl/crypto.h>

#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/ascii.h"
#include "platform/unicode.h"

namespace platform {

namespace {

// The lengths leave out the literals' closing zero byte. mechOf hands out pointers to these
// objects, so they must last as long as the process.
gss_OID_desc kSpnegoOid = {6, const_cast<char *>("\x2b\x06\x01\x05\x05\x02")};
gss_OID_desc kNtlmOid = {10, const_cast<char *>("\x2b\x06\x01\x04\x01\x82\x37\x02\x02\x0a")};
gss_OID_desc kKerberosOid = {9, const_cast<char *>("\x2a\x86\x48\x86\xf7\x12\x01\x02\x02")};

enum class Package { Negotiate, NTLM, Kerberos };

gss_OID mechOf(Package p)
{
    switch (p) {
    case Package::Negotiate:
        return &kSpnegoOid;
    case Package::NTLM:
        return &kNtlmOid;
    case Package::Kerberos:
        break;
    }
    return &kKerberosOid;
}

// Package names compare without regard to case, as the system's package list does.
bool packageByName(const std::string &name, Package &out)
{
    // When no name matches, out is left unset, so the result must be tested before out is used.
    if (equalsNoCase(name, "Negotiate"))
        out = Package::Negotiate;
    else if (equalsNoCase(name, "NTLM"))
        out = Package::NTLM;
    else if (equalsNoCase(name, "Kerberos"))
        out = Package::Kerberos;
    else
        return false;
    return true;
}

// Whether the GSSAPI library has the mechanism (gss-ntlmssp may be absent).
bool mechanismInstalled(gss_OID mech)
{
    // A failed query counts as "not installed", so the caller reports a missing package.
    OM_uint32 minor = 0;
    gss_OID_set mechs = GSS_C_NO_OID_SET;
    if (GSS_ERROR(gss_indicate_mechs(&minor, &mechs)) || mechs == GSS_C_NO_OID_SET)
        return false;
    int present = 0;
    gss_test_oid_set_member(&minor, mech, mechs, &present);
    gss_release_oid_set(&minor, &mechs);
    return present != 0;
}

// Null or zero-length text is a valid empty field and not an error, which lets an identity leave
// out its domain.
bool fromUtf16(const SEC_WCHAR *text, unsigned long length, std::string &out)
{
    out.clear();
    if (!text || length == 0)
        return true;
    return utf16ToUtf8(text, length, out);
}

// Where a failure came from, for the statuses that differ by phase.
enum class Phase { Acquire, Initialize };

// Maps a GSSAPI result in order of detail: success first, then the Kerberos minor code, then the
// routine error, then a default by phase. A general failure with KRB5KRB_AP_ERR_SKEW gives
// SEC_E_TIME_SKEW; with an unlisted minor code it gives SEC_E_NO_CREDENTIALS while acquiring and
// SEC_E_INTERNAL_ERROR while initializing.
SECURITY_STATUS fromGss(OM_uint32 major, OM_uint32 minor, Phase phase)
{
    // SEC_I_CONTINUE_NEEDED is a positive status, so callers test for failure with "below 0" and
    // not with "other than SEC_E_OK".
    if (!GSS_ERROR(major))
        return (major & GSS_S_CONTINUE_NEEDED) ? SEC_I_CONTINUE_NEEDED : SEC_E_OK;
    // The Kerberos library's own codes say more than the generic GSSAPI failure.
    switch (static_cast<krb5_error_code>(minor)) {
    // The minor status is unsigned while Kerberos error codes are signed, and these are negative;
    // the cast in the switch makes them match.
    case KRB5KDC_ERR_PREAUTH_FAILED:
    case KRB5KDC_ERR_C_PRINCIPAL_UNKNOWN:
    case KRB5KRB_AP_ERR_BAD_INTEGRITY:
    case KRB5KDC_ERR_CLIENT_REVOKED:
    case KRB5KDC_ERR_KEY_EXP:
        return SEC_E_LOGON_DENIED;
    case KRB5KDC_ERR_S_PRINCIPAL_UNKNOWN:
    case KRB5_REALM_UNKNOWN:
        return SEC_E_TARGET_UNKNOWN;
    case KRB5_KDC_UNREACH:
    case KRB5_REALM_CANT_RESOLVE:
        return SEC_E_NO_AUTHENTICATING_AUTHORITY;
    case KRB5KRB_AP_ERR_SKEW:
        return SEC_E_TIME_SKEW;
    case KRB5_FCC_NOFILE:
    case KRB5_CC_NOTFOUND:
    case KRB5_CC_NOSUPP:
        return SEC_E_NO_CREDENTIALS;
    case KRB5KRB_AP_ERR_TKT_EXPIRED:
        return SEC_E_CONTEXT_EXPIRED;
    default:
        break;
    }
    switch (GSS_ROUTINE_ERROR(major)) {
    case GSS_S_BAD_MECH:
        return SEC_E_SECPKG_NOT_FOUND;
    case GSS_S_BAD_NAME:
    case GSS_S_BAD_NAMETYPE:
        // While acquiring, the bad name is the user's own; while initializing, it is the server's.
        return phase == Phase::Acquire ? SEC_E_UNKNOWN_CREDENTIALS : SEC_E_TARGET_UNKNOWN;
    case GSS_S_NO_CRED:
        return SEC_E_NO_CREDENTIALS;
    case GSS_S_DEFECTIVE_TOKEN:
    case GSS_S_DEFECTIVE_CREDENTIAL:
    case GSS_S_BAD_BINDINGS:
        return SEC_E_INVALID_TOKEN;
    case GSS_S_BAD_SIG:
        return SEC_E_MESSAGE_ALTERED;
    case GSS_S_CREDENTIALS_EXPIRED:
    case GSS_S_CONTEXT_EXPIRED:
        return SEC_E_CONTEXT_EXPIRED;
    case GSS_S_NO_CONTEXT:
        return SEC_E_INVALID_HANDLE;
    case GSS_S_UNAUTHORIZED:
        return SEC_E_LOGON_DENIED;
    case GSS_S_UNAVAILABLE:
        return SEC_E_UNSUPPORTED_FUNCTION;
    default:
        break;
    }
    return phase == Phase::Acquire ? SEC_E_NO_CREDENTIALS : SEC_E_INTERNAL_ERROR;
}

// Turns a lifetime in seconds from now into an absolute time in 100-ns units since 1601, split
// into two 32-bit halves. A null ts means the caller does not want it.
void setExpiry(TimeStamp *ts, OM_uint32 seconds)
{
    if (!ts)
        return;
    if (seconds == GSS_C_INDEFINITE) {
        // Together the halves form the largest positive signed 64-bit value, used for a lifetime
        // without end.
        ts->LowPart = 0xFFFFFFFFu;
        ts->HighPart = 0x7FFFFFFF;
        return;
    }
    // 100-ns intervals from 1601 to 1970.
    const std::uint64_t epochDelta = 116444736000000000ull;
    // The clock value is widened before the addition, so the sum cannot wrap at 32 bits. At Unix
    // time 1000 with a lifetime of 600, 1600 seconds add 16000000000 units to the offset.
    std::uint64_t when = epochDelta + (std::uint64_t(std::time(nullptr)) + seconds) * 10000000ull;
    ts->LowPart = std::uint32_t(when);
    ts->HighPart = std::int32_t(when >> 32);
}

// Owns one GSSAPI credential and releases it with the last reference, be that the map's or a
// context's. It must not be copied, since both copies would release the same credential.
struct Credential
{
    ~Credential()
    {
        OM_uint32 minor = 0;
        if (cred != GSS_C_NO_CREDENTIAL)
            gss_release_cred(&minor, &cred);
    }
    Package package = Package::Negotiate;
    gss_cred_id_t cred = GSS_C_NO_CREDENTIAL;
};

// Owns the GSSAPI context and the imported target name. The destructor body runs before the
// members go, so the security context is deleted while its credential is still held.
struct Context
{
    ~Context()
    {
        OM_uint32 minor = 0;
        if (ctx != GSS_C_NO_CONTEXT)
            gss_delete_sec_context(&minor, &ctx, GSS_C_NO_BUFFER);
        if (target != GSS_C_NO_NAME)
            gss_release_name(&minor, &target);
    }
    // Later steps take the credential from here, so they work even after FreeCredentialsHandle.
    std::shared_ptr<Credential> credential;
    gss_ctx_id_t ctx = GSS_C_NO_CONTEXT;
    // Imported on the first step and passed again on each later one.
    gss_name_t target = GSS_C_NO_NAME;
    std::string targetText;
    // Set after a failed step: the mechanism's context is gone, only deletion remains.
    bool dead = false;
};

// The live handles. The upper half of a handle tells the kind, so that a credentials handle is
// never taken for a context or the reverse.
constexpr std::uintptr_t kCredentialTag = 0x4b435244;  // "KCRD"
constexpr std::uintptr_t kContextTag = 0x4b435458;  // "KCTX"

// Guards g_next and both maps. GSSAPI calls are made without it, so a slow network exchange in one
// handshake does not hold up the others.
std::mutex g_mutex;
// One counter serves both kinds of handle and only counts up, so a stale handle finds nothing
// instead of a newer object.
std::uintptr_t g_next = 1;
std::map<std::uintptr_t, std::shared_ptr<Credential>> g_credentials;
std::map<std::uintptr_t, std::shared_ptr<Context>> g_contexts;

// A null handle, a wrong tag and an unknown number all give null. The returned reference keeps the
// credential alive if another thread frees the handle meanwhile.
std::shared_ptr<Credential> findCredential(const CredHandle *h)
{
    if (!h || h->dwUpper != kCredentialTag)
        return nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_credentials.find(h->dwLower);
    return it == g_credentials.end() ? nullptr : it->second;
}

// Dead contexts are returned too; the callers test the dead flag themselves.
std::shared_ptr<Context> findContext(const CtxtHandle *h)
{
    if (!h || h->dwUpper != kContextTag)
        return nullptr;
    std::lock_guard<std::mutex> lock(g_mutex);
    auto it = g_contexts.find(h->dwLower);
    return it == g_contexts.end() ? nullptr : it->second;
}

// The host of a URI's authority, without user information, port or IPv6 brackets.
std::string hostOfAuthority(std::string authority)
{
    // The last "@" ends the user information, so "a@b@host:80" is cut to "host:80" and later to
    // "host".
    size_t at = authority.rfind('@');
    if (at != std::string::npos)
        authority.erase(0, at + 1);
    // Brackets are handled before the port, because an IPv6 address contains colons itself. In
    // "[::1]:8080" the bracket closes at index 4, and 3 characters from index 1 give "::1".
    if (!authority.empty() && authority[0] == '[') {
        size_t close = authority.find(']');
        return authority.substr(1, close == std::string::npos ? std::string::npos : close - 1);
    }
    size_t colon = authority.find(':');
    if (colon != std::string::npos)
        authority.erase(colon);
    return authority;
}

// "http://host:port/path", "HTTP/host[:port]" or "host" -> "HTTP@host"; empty when no host.
std::string serviceNameOf(const std::string &target)
{
    // Stays empty when no form matches: "ldap/host" and "user@host" are turned down and not
    // guessed at.
    std::string host;
    size_t scheme = target.find("://");
    if (scheme != std::string::npos) {
        std::string rest = target.substr(scheme + 3);
        size_t end = rest.find_first_of("/?#");
        host = hostOfAuthority(rest.substr(0, end));
    } else if (target.size() > 5 && equalsNoCase(target.substr(0, 5), "HTTP/")) {
        host = hostOfAuthority(target.substr(5));
    } else if (target.find_first_of("/@") == std::string::npos) {
        host = hostOfAuthority(target);
    }
    if (host.empty())
        return std::string();
    return "HTTP@" + host;
}

// The GSSAPI user name for an explicit identity. Kerberos wants user@REALM, NTLM DOMAIN\user;
// a user name already in one of these forms is taken as it is.
std::string principalOf(Package package, const std::string &user, const std::string &domain)
{
    if (domain.empty() || user.find('@') != std::string::npos)
        return user;
    if (package == Package::NTLM)
        return domain + "\\" + user;
    return user + "@" + domain;
}

// Fills out.cred from the default credentials when there is no identity, else from a name and
// password. Once the password has been converted, each way out wipes the local string first; a new
// early return must do the same.
SECURITY_STATUS acquire(Package package, const SEC_WINNT_AUTH_IDENTITY_W *identity, Credential &out,
                        OM_uint32 &lifetime)
{
    OM_uint32 minor = 0;
    // The set holds one mechanism, so the credential is acquired for the requested package alone.
    gss_OID_set_desc mechs = {1, mechOf(package)};
    if (!identity) {
        OM_uint32 major = gss_acquire_cred(&minor, GSS_C_NO_NAME, GSS_C_INDEFINITE, &mechs,
                                           GSS_C_INITIATE, &out.cred, nullptr, &lifetime);
        return fromGss(major, minor, Phase::Acquire);
    }
    if (identity->Flags != SEC_WINNT_AUTH_IDENTITY_UNICODE)
        return SEC_E_INVALID_PARAMETER;
    std::string user, domain, password;
    if (!fromUtf16(identity->User, identity->UserLength, user) ||
        !fromUtf16(identity->Domain, identity->DomainLength, domain) ||
        !fromUtf16(identity->Password, identity->PasswordLength, password)) {
        OPENSSL_cleanse(&password[0], password.size());
        return SEC_E_INVALID_PARAMETER;
    }
    // Without a user there is no name to import; an empty domain or password is let through.
    if (user.empty()) {
        OPENSSL_cleanse(&password[0], password.size());
        return SEC_E_UNKNOWN_CREDENTIALS;
    }
    std::string principal = principalOf(package, user, domain);
    // The buffer points into principal without copying it, so the string must stay unchanged until
    // the import is done.
    gss_buffer_desc nameBuffer = {principal.size(), &principal[0]};
    gss_name_t name = GSS_C_NO_NAME;
    OM_uint32 major = gss_import_name(&minor, &nameBuffer, GSS_C_NT_USER_NAME, &name);
    if (GSS_ERROR(major)) {
        OPENSSL_cleanse(&password[0], password.size());
        return SEC_E_UNKNOWN_CREDENTIALS;
    }
    gss_buffer_desc passwordBuffer = {password.size(), &password[0]};
    major = gss_acquire_cred_with_password(&minor, name, &passwordBuffer, GSS_C_INDEFINITE, &mechs,
                                           GSS_C_INITIATE, &out.cred, nullptr, &lifetime);
    OPENSSL_cleanse(&password[0], password.size());
    // Releasing the name writes a minor status of its own; reusing minor would overwrite the code
    // fromGss still needs.
    OM_uint32 ignored = 0;
    gss_release_name(&ignored, &name);
    return fromGss(major, minor, Phase::Acquire);
}

// Finds the first token buffer, or null when there is none or the descriptor is unusable. The
// result points into the caller's array, so a length written through it reaches the caller.
SecBuffer *tokenBuffer(SecBufferDesc *desc)
{
    if (!desc || desc->ulVersion != SECBUFFER_VERSION || !desc->pBuffers)
        return nullptr;
    // The mask keeps the type and ignores the high bits, where SSPI puts attributes such as
    // read-only.
    for (unsigned long i = 0; i < desc->cBuffers; ++i)
        if ((desc->pBuffers[i].BufferType & 0xFFF) == SECBUFFER_TOKEN)
            return &desc->pBuffers[i];
    return nullptr;
}

// Requests other than these six are dropped without an error, so a caller learns what it got from
// the returned attributes.
OM_uint32 gssFlagsOf(unsigned long req)
{
    OM_uint32 flags = 0;
    if (req & ISC_REQ_DELEGATE)
        flags |= GSS_C_DELEG_FLAG;
    if (req & ISC_REQ_MUTUAL_AUTH)
        flags |= GSS_C_MUTUAL_FLAG;
    if (req & ISC_REQ_REPLAY_DETECT)
        flags |= GSS_C_REPLAY_FLAG;
    if (req & ISC_REQ_SEQUENCE_DETECT)
        flags |= GSS_C_SEQUENCE_FLAG;
    if (req & ISC_REQ_CONFIDENTIALITY)
        flags |= GSS_C_CONF_FLAG;
    if (req & ISC_REQ_INTEGRITY)
        flags |= GSS_C_INTEG_FLAG;
    return flags;
}

// Works from the flags GSSAPI reports back, which may differ from those requested.
unsigned long attributesOf(OM_uint32 flags)
{
    unsigned long attr = 0;
    if (flags & GSS_C_DELEG_FLAG)
        attr |= ISC_RET_DELEGATE;
    if (flags & GSS_C_MUTUAL_FLAG)
        attr |= ISC_RET_MUTUAL_AUTH;
    if (flags & GSS_C_REPLAY_FLAG)
        attr |= ISC_RET_REPLAY_DETECT;
    if (flags & GSS_C_SEQUENCE_FLAG)
        attr |= ISC_RET_SEQUENCE_DETECT;
    if (flags & GSS_C_CONF_FLAG)
        attr |= ISC_RET_CONFIDENTIALITY;
    if (flags & GSS_C_INTEG_FLAG)
        attr |= ISC_RET_INTEGRITY;
    return attr;
}

}  // namespace

SECURITY_STATUS AcquireCredentialsHandleW(const SEC_WCHAR *pszPrincipal,
                                          const SEC_WCHAR *pszPackage, unsigned long fCredentialUse,
                                          void *pvLogonId, void *pAuthData, void *pGetKeyFn,
                                          void *pvGetKeyArgument, CredHandle *phCredential,
                                          TimeStamp *ptsExpiry)
{
    if (!phCredential || !pszPackage)
        return SEC_E_INVALID_PARAMETER;
    // Options that cannot be honoured are refused instead of ignored, so the caller does not
    // believe they took effect.
    if (pszPrincipal || pvLogonId || pGetKeyFn || pvGetKeyArgument)
        return SEC_E_UNSUPPORTED_FUNCTION;
    if (fCredentialUse != SECPKG_CRED_OUTBOUND)
        return SEC_E_UNSUPPORTED_FUNCTION;
    std::string packageName;
    size_t len = 0;
    while (pszPackage[len])
        ++len;
    Package package;
    if (!utf16ToUtf8(pszPackage, len, packageName) || !packageByName(packageName, package))
        return SEC_E_SECPKG_NOT_FOUND;
    // Checked before acquiring, so that an absent mechanism is reported as a missing package and
    // not as bad credentials.
    if (!mechanismInstalled(mechOf(package)))
        return SEC_E_SECPKG_NOT_FOUND;

    auto credential = std::make_shared<Credential>();
    credential->package = package;
    OM_uint32 lifetime = 0;
    SECURITY_STATUS status = acquire(
        package, static_cast<const SEC_WINNT_AUTH_IDENTITY_W *>(pAuthData), *credential, lifetime);
    // phCredential has not been written yet, and the local Credential is destroyed on return.
    if (status < 0)
        return status;
    std::lock_guard<std::mutex> lock(g_mutex);
    std::uintptr_t id = g_next++;
    g_credentials[id] = credential;
    phCredential->dwLower = id;
    phCredential->dwUpper = kCredentialTag;
    setExpiry(ptsExpiry, lifetime);
    return SEC_E_OK;
}

// Makes one handshake step. The first call passes a null phContext; while the status is
// SEC_I_CONTINUE_NEEDED, the caller passes the returned handle and the peer's token. Later calls
// ignore phCredential and pszTargetName, which the first one fixed, but fContextReq is read every
// time.
SECURITY_STATUS InitializeSecurityContextW(CredHandle *phCredential, CtxtHandle *phContext,
                                           const SEC_WCHAR *pszTargetName,
                                           unsigned long fContextReq, unsigned long Reserved1,
                                           unsigned long TargetDataRep, SecBufferDesc *pInput,
                                           unsigned long Reserved2, CtxtHandle *phNewContext,
                                           SecBufferDesc *pOutput, unsigned long *pfContextAttr,
                                           TimeStamp *ptsExpiry)
{
    (void)Reserved1;
    (void)Reserved2;
    (void)TargetDataRep;
    SecBuffer *out = tokenBuffer(pOutput);
    // An output token buffer is required even if the step yields no token; it may have a null
    // pointer only when its size is 0.
    if (!out || (out->cbBuffer && !out->pvBuffer))
        return SEC_E_INVALID_PARAMETER;

    std::shared_ptr<Context> context;
    bool created = false;
    if (phContext) {
        context = findContext(phContext);
        if (!context || context->dead)
            return SEC_E_INVALID_HANDLE;
    } else {
        if (!phNewContext)
            return SEC_E_INVALID_PARAMETER;
        std::shared_ptr<Credential> credential = findCredential(phCredential);
        if (!credential)
            return SEC_E_INVALID_HANDLE;
        // Without a target name this stays empty, which leads to an empty service and
        // SEC_E_TARGET_UNKNOWN below.
        std::string targetText;
        if (pszTargetName) {
            size_t len = 0;
            while (pszTargetName[len])
                ++len;
            if (!utf16ToUtf8(pszTargetName, len, targetText))
                return SEC_E_TARGET_UNKNOWN;
        }
        std::string service = serviceNameOf(targetText);
        if (service.empty())
            return SEC_E_TARGET_UNKNOWN;
        context = std::make_shared<Context>();
        context->credential = credential;
        context->targetText = service;
        OM_uint32 minor = 0;
        gss_buffer_desc nameBuffer = {service.size(), &service[0]};
        if (GSS_ERROR(
                gss_import_name(&minor, &nameBuffer, GSS_C_NT_HOSTBASED_SERVICE, &context->target)))
            return SEC_E_TARGET_UNKNOWN;
        created = true;
    }

    // Stays empty when the caller has no token from the peer, as on a usual first step; GSSAPI is
    // then given GSS_C_NO_BUFFER.
    gss_buffer_desc input = GSS_C_EMPTY_BUFFER;
    if (SecBuffer *in = tokenBuffer(pInput)) {
        if (in->cbBuffer && !in->pvBuffer)
            return SEC_E_INVALID_PARAMETER;
        input.length = in->cbBuffer;
        input.value = in->pvBuffer;
    }

    OM_uint32 minor = 0, retFlags = 0, lifetime = 0;
    gss_buffer_desc output = GSS_C_EMPTY_BUFFER;
    gss_cred_id_t cred = context->credential->cred;
    // context->ctx is read and written: it starts as GSS_C_NO_CONTEXT, and the library stores
    // there the context that later steps continue.
    OM_uint32 major = gss_init_sec_context(
        &minor, cred, &context->ctx, context->target, mechOf(context->credential->package),
        gssFlagsOf(fContextReq), GSS_C_INDEFINITE, GSS_C_NO_CHANNEL_BINDINGS,
        input.length ? &input : GSS_C_NO_BUFFER, nullptr, &output, &retFlags, &lifetime);
    SECURITY_STATUS status = fromGss(major, minor, Phase::Initialize);
    // The mechanism has already advanced and its token is thrown away below, so this counts as a
    // failed step: a 2000-byte token for a 1024-byte buffer means starting again with a new
    // context.
    if (status >= 0 && output.length > out->cbBuffer)
        status = SEC_E_BUFFER_TOO_SMALL;
    if (status >= 0) {
        if (output.length)
            std::memcpy(out->pvBuffer, output.value, output.length);
        // cbBuffer is the capacity on entry and the token length on return; 0 means there is
        // nothing to send.
        out->cbBuffer = static_cast<unsigned long>(output.length);
    }
    OM_uint32 ignored = 0;
    // Runs for failed steps too, so the library's token is wiped and released before any return
    // below.
    if (output.value) {
        OPENSSL_cleanse(output.value, output.length);
        gss_release_buffer(&ignored, &output);
    }
    if (status < 0) {
        // A failed handshake cannot be resumed; the caller still owns the handle and deletes it.
        if (!created)
            context->dead = true;
        // A context from a failed first call was never put in the map, so it is destroyed here and
        // phNewContext stays untouched.
        return status;
    }
    // Only a successful first step publishes the context, so no other thread can find a half-made
    // one.
    if (created) {
        std::lock_guard<std::mutex> lock(g_mutex);
        std::uintptr_t id = g_next++;
        g_contexts[id] = context;
        phNewContext->dwLower = id;
        phNewContext->dwUpper = kContextTag;
    } else if (phNewContext && phNewContext != phContext) {
        *phNewContext = *phContext;
    }
    if (pfContextAttr)
        *pfContextAttr = attributesOf(retFlags);
    setExpiry(ptsExpiry, lifetime);
    return status;
}

// Checks only that the handle names a usable context; the token is neither read nor changed.
SECURITY_STATUS CompleteAuthToken(CtxtHandle *phContext, SecBufferDesc *pToken)
{
    (void)pToken;
    std::shared_ptr<Context> context = findContext(phContext);
    if (!context || context->dead)
        return SEC_E_INVALID_HANDLE;
    return SEC_E_OK;
}

// Removes the handle, not necessarily the credential: contexts made from it keep their own
// reference. Freeing the same handle twice gives SEC_E_INVALID_HANDLE.
SECURITY_STATUS FreeCredentialsHandle(CredHandle *phCredential)
{
    if (!phCredential || phCredential->dwUpper != kCredentialTag)
        return SEC_E_INVALID_HANDLE;
    // Declared outside the locked block, so that a last release, which calls into GSSAPI, happens
    // after the mutex is let go.
    std::shared_ptr<Credential> released;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_credentials.find(phCredential->dwLower);
        if (it == g_credentials.end())
            return SEC_E_INVALID_HANDLE;
        released = it->second;
        g_credentials.erase(it);
    }
    return SEC_E_OK;
}

// Goes to the map directly and not through the dead check, so a context whose handshake failed can
// still be deleted.
SECURITY_STATUS DeleteSecurityContext(CtxtHandle *phContext)
{
    if (!phContext || phContext->dwUpper != kContextTag)
        return SEC_E_INVALID_HANDLE;
    // Outlives the lock for the same reason as in FreeCredentialsHandle. If a step is running in
    // another thread, the context is destroyed when that step drops its reference.
    std::shared_ptr<Context> released;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        auto it = g_contexts.find(phContext->dwLower);
        if (it == g_contexts.end())
            return SEC_E_INVALID_HANDLE;
        released = it->second;
        g_contexts.erase(it);
    }
    return SEC_E_OK;
}

}  // namespace platform
