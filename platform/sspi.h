#pragma once
// The client half of the security-package interface, for HTTP Negotiate and NTLM authentication,
// over MIT GSSAPI: "Negotiate" is SPNEGO, "NTLM" the NTLMSSP mechanism (gss-ntlmssp), "Kerberos"
// plain Kerberos 5. Only outbound credentials and client contexts exist here.
//
// Credentials without an identity are the user's own: the default Kerberos credential cache
// (KRB5CCNAME), or for NTLM what gss-ntlmssp finds (NTLM_USER_FILE, NTLMUSER). With an identity
// the password is used to get fresh credentials in memory; the default cache is not touched.
//
// The target of a context may be a URI ("http://host:port/path"), a service principal in the form
// "HTTP/host", or a bare host name; each is turned into the host-based service name "HTTP@host".
//
// Handles are opaque numbers: a handle that was never handed out, or was already freed, is
// answered with SEC_E_INVALID_HANDLE rather than followed.
#include <cstdint>

namespace platform {

typedef std::int32_t SECURITY_STATUS;
typedef char16_t SEC_WCHAR;

constexpr SECURITY_STATUS SEC_E_OK = 0;
constexpr SECURITY_STATUS SEC_I_CONTINUE_NEEDED = 0x00090312;
constexpr SECURITY_STATUS SEC_I_COMPLETE_NEEDED = 0x00090313;
constexpr SECURITY_STATUS SEC_I_COMPLETE_AND_CONTINUE = 0x00090314;
constexpr SECURITY_STATUS SEC_E_INSUFFICIENT_MEMORY = SECURITY_STATUS(0x80090300u);
constexpr SECURITY_STATUS SEC_E_INVALID_HANDLE = SECURITY_STATUS(0x80090301u);
constexpr SECURITY_STATUS SEC_E_UNSUPPORTED_FUNCTION = SECURITY_STATUS(0x80090302u);
constexpr SECURITY_STATUS SEC_E_TARGET_UNKNOWN = SECURITY_STATUS(0x80090303u);
constexpr SECURITY_STATUS SEC_E_INTERNAL_ERROR = SECURITY_STATUS(0x80090304u);
constexpr SECURITY_STATUS SEC_E_SECPKG_NOT_FOUND = SECURITY_STATUS(0x80090305u);
constexpr SECURITY_STATUS SEC_E_INVALID_TOKEN = SECURITY_STATUS(0x80090308u);
constexpr SECURITY_STATUS SEC_E_LOGON_DENIED = SECURITY_STATUS(0x8009030Cu);
constexpr SECURITY_STATUS SEC_E_UNKNOWN_CREDENTIALS = SECURITY_STATUS(0x8009030Du);
constexpr SECURITY_STATUS SEC_E_NO_CREDENTIALS = SECURITY_STATUS(0x8009030Eu);
constexpr SECURITY_STATUS SEC_E_MESSAGE_ALTERED = SECURITY_STATUS(0x8009030Fu);
constexpr SECURITY_STATUS SEC_E_NO_AUTHENTICATING_AUTHORITY = SECURITY_STATUS(0x80090311u);
constexpr SECURITY_STATUS SEC_E_CONTEXT_EXPIRED = SECURITY_STATUS(0x80090317u);
constexpr SECURITY_STATUS SEC_E_BUFFER_TOO_SMALL = SECURITY_STATUS(0x80090321u);
constexpr SECURITY_STATUS SEC_E_WRONG_PRINCIPAL = SECURITY_STATUS(0x80090322u);
constexpr SECURITY_STATUS SEC_E_TIME_SKEW = SECURITY_STATUS(0x80090324u);
constexpr SECURITY_STATUS SEC_E_INVALID_PARAMETER = SECURITY_STATUS(0x8009035Du);

constexpr unsigned long SECPKG_CRED_INBOUND = 1;
constexpr unsigned long SECPKG_CRED_OUTBOUND = 2;
constexpr unsigned long SEC_WINNT_AUTH_IDENTITY_ANSI = 1;
constexpr unsigned long SEC_WINNT_AUTH_IDENTITY_UNICODE = 2;
constexpr unsigned long SECURITY_NATIVE_DREP = 0x10;
constexpr unsigned long SECBUFFER_VERSION = 0;
constexpr unsigned long SECBUFFER_EMPTY = 0;
constexpr unsigned long SECBUFFER_TOKEN = 2;

// Context requirements and the attributes granted (same bit for both where they exist).
constexpr unsigned long ISC_REQ_DELEGATE = 0x1;
constexpr unsigned long ISC_REQ_MUTUAL_AUTH = 0x2;
constexpr unsigned long ISC_REQ_REPLAY_DETECT = 0x4;
constexpr unsigned long ISC_REQ_SEQUENCE_DETECT = 0x8;
constexpr unsigned long ISC_REQ_CONFIDENTIALITY = 0x10;
constexpr unsigned long ISC_REQ_INTEGRITY = 0x10000;
constexpr unsigned long ISC_RET_DELEGATE = 0x1;
constexpr unsigned long ISC_RET_MUTUAL_AUTH = 0x2;
constexpr unsigned long ISC_RET_REPLAY_DETECT = 0x4;
constexpr unsigned long ISC_RET_SEQUENCE_DETECT = 0x8;
constexpr unsigned long ISC_RET_CONFIDENTIALITY = 0x10;
constexpr unsigned long ISC_RET_INTEGRITY = 0x10000;

struct SecHandle
{
    std::uintptr_t dwLower;
    std::uintptr_t dwUpper;
};
typedef SecHandle CredHandle;
typedef SecHandle CtxtHandle;

// Expiry of credentials and contexts: 100-ns intervals since 1601-01-01 UTC; the largest value
// when unbounded.
struct TimeStamp
{
    std::uint32_t LowPart;
    std::int32_t HighPart;
};

struct SecBuffer
{
    unsigned long cbBuffer;
    unsigned long BufferType;
    void *pvBuffer;
};

struct SecBufferDesc
{
    unsigned long ulVersion;
    unsigned long cBuffers;
    SecBuffer *pBuffers;
};

struct SEC_WINNT_AUTH_IDENTITY_W
{
    SEC_WCHAR *User;
    unsigned long UserLength;
    SEC_WCHAR *Domain;
    unsigned long DomainLength;
    SEC_WCHAR *Password;
    unsigned long PasswordLength;
    unsigned long Flags;
};

// pAuthData is a SEC_WINNT_AUTH_IDENTITY_W (UNICODE flag) or null for the user's own credentials.
// Principal, logon id and the key function are not supported and must be null.
SECURITY_STATUS AcquireCredentialsHandleW(const SEC_WCHAR *pszPrincipal,
                                          const SEC_WCHAR *pszPackage, unsigned long fCredentialUse,
                                          void *pvLogonId, void *pAuthData, void *pGetKeyFn,
                                          void *pvGetKeyArgument, CredHandle *phCredential,
                                          TimeStamp *ptsExpiry);

// The first call passes no context and no input; later calls the context and the peer's token.
// The output token is written into the caller's SECBUFFER_TOKEN buffer, whose cbBuffer becomes the
// token's length (0 when there is none); a token that does not fit gives SEC_E_BUFFER_TOO_SMALL.
SECURITY_STATUS InitializeSecurityContextW(CredHandle *phCredential, CtxtHandle *phContext,
                                           const SEC_WCHAR *pszTargetName,
                                           unsigned long fContextReq, unsigned long Reserved1,
                                           unsigned long TargetDataRep, SecBufferDesc *pInput,
                                           unsigned long Reserved2, CtxtHandle *phNewContext,
                                           SecBufferDesc *pOutput, unsigned long *pfContextAttr,
                                           TimeStamp *ptsExpiry);

// The mechanisms here never ask for it: SEC_E_OK for a live context.
SECURITY_STATUS CompleteAuthToken(CtxtHandle *phContext, SecBufferDesc *pToken);

SECURITY_STATUS FreeCredentialsHandle(CredHandle *phCredential);
SECURITY_STATUS DeleteSecurityContext(CtxtHandle *phContext);

}  // namespace platform
