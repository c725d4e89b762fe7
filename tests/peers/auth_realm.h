#pragma once
// The accounts the authentication tests log in with: "alice" in a private Kerberos realm and "bob"
// in a private gss-ntlmssp user file next to it. Both are exported to this process, so that the
// client side and every child started afterwards (acceptors, servers) find the same realm and users.
// Also the command line of the python GSSAPI acceptor those tests log in to.
#include <cstdlib>
#include <string>

#include "peers/command.h"
#include "peers/krb5_realm.h"

namespace kivotest {

// Adds the test users to realm (which must be ok()), points this process at it and at the NTLM user
// file; returns the path of that file.
inline std::string setUpAuthAccounts(Krb5Realm &realm)
{
    realm.addUser("alice", "alice-pw-1");
    realm.applyToProcess();
    std::string users = realm.folder() + "/ntlm.users";
    writeFile(users, "KIVO:bob:bob-pw-2\n");
    ::setenv("NTLM_USER_FILE", users.c_str(), 1);
    return users;
}

// The shell command that runs the python GSSAPI acceptor for mech ("spnego", "ntlm", "krb5")
// against realm and the NTLM user file ntlmUsers, whatever this process's environment says.
inline std::string gssAcceptorCommand(const Krb5Realm &realm, const std::string &ntlmUsers,
                                      const std::string &mech)
{
    return realm.env() + "NTLM_USER_FILE=" + shellQuote(ntlmUsers) + " exec " + python3() +
           " -u " KIVO_SOURCE_DIR "/tests/peers/gss_acceptor.py " + mech;
}

}  // namespace kivotest
