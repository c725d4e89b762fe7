#pragma once
// Protection of secrets for the current user, in place of the Windows data-protection API: the
// registry keeps passwords, tokens and the personal key only in protected form.
//
// A blob is "KVP1" (4 bytes), a 12-byte random nonce, the AES-256-GCM ciphertext (as long as the
// input) and the 16-byte tag; the four magic bytes are authenticated too. The key is the user's
// 32-byte key file "user.key" in the folder named by KIVOSYNC_PROTECT_DIR, else
// $XDG_DATA_HOME/kivosync/protect, else $HOME/.local/share/kivosync/protect. The folder is made
// with mode 0700 and the file with mode 0600 on first use (from getrandom()); a key file that
// is not a regular file of 32 bytes owned by this user and closed to group and others is refused
// rather than used (checked on the open descriptor, which neither blocks nor follows a link). A
// key folder of another user is refused; the user's own folder open to writers in the group or
// among others is tightened to 0700 first.
#include "platform/winerror.h"

#include <string>

namespace platform {

// Protects bytes (any length, empty included). False, with the last error set, when the key
// cannot be had or the cipher fails.
bool protectData(const std::string &plain, std::string &blob);

// Recovers the bytes of a blob made by protectData for this user. False, with the last error
// ERROR_INVALID_DATA, for a blob that is damaged, truncated or protected under another key;
// other failures (no key file) set their own code. plain is left empty on failure.
bool unprotectData(const std::string &blob, std::string &plain);

// The key file in use (for tests and diagnostics; makes nothing).
std::string protectionKeyPath();

}  // namespace platform
