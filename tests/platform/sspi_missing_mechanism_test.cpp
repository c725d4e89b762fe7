// A machine without the NTLM mechanism: the GSSAPI library is pointed at an empty mechanism list
// before its first use, so only its built-in Kerberos and SPNEGO remain.
#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/sspi.h"

using namespace platform;

namespace {

// Runs before the test framework and therefore before the library loads its mechanism list.
const int g_noPlugins = ::setenv("GSS_MECH_CONFIG", "/dev/null", 1);

SECURITY_STATUS acquire(const char16_t *package, CredHandle &cred)
{
    return AcquireCredentialsHandleW(nullptr, package, SECPKG_CRED_OUTBOUND, nullptr, nullptr,
                                     nullptr, nullptr, &cred, nullptr);
}

}  // namespace

TEST(SspiMissingMechanismTest, NtlmIsNotFound)
{
    ASSERT_EQ(0, g_noPlugins);
    CredHandle cred = {~std::uintptr_t(0), ~std::uintptr_t(0)};
    EXPECT_EQ(SEC_E_SECPKG_NOT_FOUND, acquire(u"NTLM", cred));
    EXPECT_EQ(~std::uintptr_t(0), cred.dwLower) << "a failed call hands out no handle";
    EXPECT_EQ(SEC_E_INVALID_HANDLE, FreeCredentialsHandle(&cred));
}

TEST(SspiMissingMechanismTest, BuiltInMechanismsRemainKnown)
{
    // Kerberos is built into the library: without a ticket it is not "not found" but has no
    // credentials (now or at the first token).
    ::setenv("KRB5CCNAME", "FILE:/nonexistent/kivo-no-cache", 1);
    ::setenv("KRB5_CONFIG", "/dev/null", 1);
    CredHandle cred = {~std::uintptr_t(0), ~std::uintptr_t(0)};
    SECURITY_STATUS s = acquire(u"Kerberos", cred);
    EXPECT_NE(SEC_E_SECPKG_NOT_FOUND, s);
    if (s >= 0) {
        EXPECT_EQ(SEC_E_OK, FreeCredentialsHandle(&cred));
    }
}
