/*
 * Decides which encryption key a sign-in uses and writes a personal key to a file.
 * SignInKeyFlow::run() weighs the allowed sources, a key fetched from a URL, the stored key and
 * the account's state, and either fills the KeyChoice itself or hands over to a dialog or the
 * initial offer. KeyChoice tracks whether its key still has to be confirmed and exported. The
 * remaining functions turn text into keys, map sources and errors to text numbers, find the
 * desktop folder and store the key file.
 */
#include "app/core/key_choice.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

#include "kelvane/key_manager.h"
#include "ostrel/string.h"
#include "sync/services/encryption_policy.h"

using namespace KeyChoices;

namespace {

// The writes go through a volatile pointer so that the compiler cannot drop them as dead stores
// before the clear(). Only the string's current buffer is reached, not copies made elsewhere.
void overwrite(std::string &bytes)
{
    volatile char *p = bytes.empty() ? nullptr : &bytes[0];
    for (size_t i = 0; i < bytes.size(); ++i)
        p[i] = 0;
    bytes.clear();
}

void overwrite(std::u16string &text)
{
    volatile char16_t *p = text.empty() ? nullptr : &text[0];
    for (size_t i = 0; i < text.size(); ++i)
        p[i] = 0;
    text.clear();
}

std::string systemError(const char *step, int code)
{
    return std::string(step) + ": " + std::strerror(code);
}

}  // namespace

// A changed kind, source or key asks for a new confirmation, and while one is pending the key
// counts as not exported, even when the same values are stored again. A new label alone is no
// change.
void KeyChoice::store(std::int32_t newKind, std::int32_t newSource, const std::string &newKey,
                      const std::u16string &newLabel)
{
    const bool changed = newKind != kind || newSource != source || newKey != key;
    if (changed)
        confirmPending = true;
    if (confirmPending)
        exported = false;
    kind = newKind;
    source = newSource;
    key = newKey;
    // For the other sources the former label stays in place.
    if (newSource == Sync::KEY_SOURCE_CUSTOMFROMTEXTBOX || newSource == Sync::KEY_SOURCE_CUSTOMFROMFILE)
        label = newLabel;
}

void KeyChoice::wipe()
{
    overwrite(key);
    overwrite(label);
}

std::string keyHash(const std::string &key)
{
    return Ostrel::hexstringFromData(Ostrel::sha1(key));
}

// False, with the key cleared, means the text held no key; other exceptions pass through to the
// caller.
bool keyFromText(const std::string &utf8Text, std::string &key)
{
    try {
        Kelvane::KeyManager::compressUserKey(utf8Text, &key, nullptr, nullptr, true);
        return true;
    } catch (const Kelvane::KeyEmptyException &) {
        key.clear();
        return false;
    }
}

unsigned describeKeySourceTextId(std::int32_t source)
{
    switch (source) {
    case Sync::KEY_SOURCE_CUSTOMFROMTEXTBOX:
    case Sync::KEY_SOURCE_CUSTOMFROMFILE:
    case kSourceStoredPersonal:
        return 20319;
    case Sync::KEY_SOURCE_URL:
        return 20317;
    case Sync::KEY_SOURCE_RANDOM:
        return 20318;
    case Sync::KEY_SOURCE_ESCROWSELF:
        return 20315;
    case Sync::KEY_SOURCE_ESCROWOTHERS:
        return 20316;
    default:
        return 20274;
    }
}

// The cases compare the whole mask, so they match when exactly one such source is allowed and
// there is nothing to choose. Other masks, combinations included, hide the option only once the
// account's encryption is set.
bool changeEncryptionHidden(std::uint32_t allowed, std::int32_t accountEncryption)
{
    switch (allowed) {
    case Sync::KEY_SOURCE_DEFAULT:
    case Sync::KEY_SOURCE_URL:
    case Sync::KEY_SOURCE_RANDOM:
    case Sync::KEY_SOURCE_ESCROWSELF:
    case Sync::KEY_SOURCE_ESCROWOTHERS:
        return true;
    default:
        return accountEncryption != kAccountNotSet;
    }
}

// The first match wins, so the broad fragment comes last: "Unexpected response: invalid_saml"
// gives 21303, not 298. Text that matches nothing gives 150.
unsigned signInErrorTextId(const std::string &text)
{
    if (text == "ERROR: INVALID CREDENTIALS" || text == "ERROR: COULD NOT FIND USER" ||
        text == "ERROR: INVALID EMAIL ADDRESS" || text == "ERROR: INVALID PASSWORD")
        return 149;
    if (text == "ERROR: COULD NOT FIND VALID SYNC MACHINE")
        return 130;
    if (text == "ERROR: PRO USER MACHINE CREATION INVALID")
        return 1237;
    if (text == "fedid_not_enabled")
        return 21189;
    if (text == "web_auth_failure" || text.find("invalid_code") != std::string::npos)
        return 299;
    if (text.find("invalid_subdomain") != std::string::npos)
        return 21301;
    if (text.find("invalid_saml") != std::string::npos)
        return 21303;
    if (text.find("Unexpected response") != std::string::npos)
        return 298;
    return 150;
}

// Cuts at the first dot: "acme.corp.net" gives "acme", and text without a dot is returned whole.
std::u16string subdomainOf(const std::u16string &typed)
{
    size_t dot = typed.find(u'.');
    return dot == std::u16string::npos ? typed : typed.substr(0, dot);
}

// Returns false when the sign-in cannot go on with a key, after a message or a dialog that
// returned false. allowed is written only after the check for an empty mask, and it may lose the
// URL bit on the way.
bool SignInKeyFlow::run(const Inputs &in, KeyChoice &choice, std::uint32_t &allowed,
                        std::string &urlKey)
{
    const std::uint32_t personal = Sync::KEY_SOURCE_CUSTOMFROMTEXTBOX | Sync::KEY_SOURCE_CUSTOMFROMFILE;
    choice.kind = kUndecided;
    choice.source = 0;
    const std::int32_t e = in.accountEncryption;
    if (in.allowedSources == 0) {
        showMessage(31546);
        return false;
    }
    allowed = in.allowedSources;

    bool urlInUse = false;
    if (allowed & Sync::KEY_SOURCE_URL) {
        urlKey = fetchUrlKey(in.keyUrl);
        if (!urlKey.empty()) {
            // A URL key cannot serve an account on the default key, and for an account with a user
            // key it must have the same hash. An account with nothing set accepts it.
            const bool fits = !(e == kAccountDefaultKey ||
                                (e == kAccountUserKey && keyHash(urlKey) != in.accountKeyHash));
            if (!fits) {
                showMessage(31547);
                return false;
            }
            urlInUse = true;
        } else {
            // Without a URL key the other sources still count: URL plus random becomes random
            // alone. Only when nothing is left does the flow stop.
            allowed &= ~static_cast<std::uint32_t>(Sync::KEY_SOURCE_URL);
            if (allowed == 0) {
                showMessage(31522);
                return false;
            }
        }
    }

    const std::string &stored = in.storedKey;
    if (urlInUse || e == kAccountNotSet) {
        // A stored key wins even over a fetched URL key, provided at least one of the two personal
        // sources is allowed.
        if (!stored.empty() && (allowed & personal)) {
            choice.kind = kKindPersonal;
            choice.source = kSourceStoredPersonal;
            choice.key = stored;
            return true;
        }
        if (!urlInUse && !stored.empty())
            forgetStoredKey();
        // These tests compare the whole mask, so each needs exactly that choice to remain; a mix
        // such as URL plus random goes to the initial offer.
        if (allowed == Sync::KEY_SOURCE_DEFAULT) {
            choice.kind = kKindDefault;
            choice.source = Sync::KEY_SOURCE_DEFAULT;
            choice.key.clear();
        } else if (allowed == personal) {
            if (!runEncryptionDialog())
                return false;
        } else if (allowed == Sync::KEY_SOURCE_URL) {
            choice.kind = kKindPersonal;
            choice.source = Sync::KEY_SOURCE_URL;
            choice.key = urlKey;
        } else if (choice.kind == kUndecided) {
            takeInitialOffer();
        }
        return true;
    }
    // The account already has a key of its own, so the stored one is of use only if its hash
    // matches; otherwise the user is asked for the key.
    if (e != kAccountDefaultKey) {
        choice.kind = kKindPersonal;
        choice.source = kSourceStoredPersonal;
        if (!stored.empty() && keyHash(stored) == in.accountKeyHash) {
            choice.key = stored;
            return true;
        }
        return runKeyRequiredDialog();
    }
    // The account uses the default key, so a stored personal key is forgotten. Without one the
    // choice stays undecided and the result is still true.
    if (!stored.empty()) {
        forgetStoredKey();
        choice.kind = kKindDefault;
        choice.source = Sync::KEY_SOURCE_DEFAULT;
        choice.key.clear();
    }
    return true;
}

// Eight characters and the terminating zero; the file gets only the eight, so a 32-byte key makes
// a file of 40 bytes.
const char kKeyFileMagic[9] = "KIVOKEY3";

std::u16string personalKeyFileName(const std::u16string &shortAppName)
{
    return u"private" + shortAppName + u"key.dat";
}

// Takes the first usable desktop entry of the user's XDG directories file, else "Desktop" under
// HOME. The result is empty when the needed HOME is missing, so callers must allow for that.
std::string desktopFolder()
{
    const char *homeVar = std::getenv("HOME");
    const std::string home = homeVar ? homeVar : "";
    const char *configVar = std::getenv("XDG_CONFIG_HOME");
    std::string config = configVar && *configVar ? configVar : (home.empty() ? "" : home + "/.config");
    if (!config.empty()) {
        std::ifstream dirs(config + "/user-dirs.dirs");
        std::string line;
        const std::string prefix = "XDG_DESKTOP_DIR=\"";
        while (std::getline(dirs, line)) {
            // The prefix test runs first, so back() is not called on an empty line.
            if (line.compare(0, prefix.size(), prefix) != 0 || line.back() != '"')
                continue;
            std::string value = line.substr(prefix.size(), line.size() - prefix.size() - 1);
            // With HOME set to "/h", the value "$HOME/Desk" becomes "/h/Desk". Values that are
            // still empty or relative afterwards are passed over.
            if (value.compare(0, 5, "$HOME") == 0) {
                if (home.empty())
                    return std::string();
                value = home + value.substr(5);
            }
            if (!value.empty() && value[0] == '/')
                return value;
        }
    }
    return home.empty() ? std::string() : home + "/Desktop";
}

bool writePersonalKeyFile(const std::string &path, const std::string &key, std::string &error)
{
    error.clear();
    // O_NOFOLLOW: a link planted at the chosen name must not redirect the key elsewhere;
    // O_NONBLOCK: a pipe there fails at once instead of waiting for a reader.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK,
                    0600);
    if (fd < 0) {
        error = systemError("open", errno);
        return false;
    }
    struct stat st;
    // The check goes through the descriptor, not the path, so it describes the very file that was
    // opened.
    if (::fstat(fd, &st) != 0) {
        error = systemError("stat", errno);
        ::close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        error = "not a regular file";
        ::close(fd);
        return false;
    }
    // An existing file keeps its mode when truncated: make it this user's alone before writing.
    if ((st.st_mode & 0777) != 0600 && ::fchmod(fd, 0600) != 0) {
        error = systemError("chmod", errno);
        ::close(fd);
        return false;
    }
    std::string content = std::string(kKeyFileMagic, 8) + key;
    size_t done = 0;
    // A write may take only part of the data, so done moves on by what was accepted. An
    // interrupted call is repeated, while a result of 0 counts as an error, as retrying it could
    // loop forever.
    while (done < content.size()) {
        ssize_t n = ::write(fd, content.data() + done, content.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            error = n < 0 ? systemError("write", errno) : "write: no space left";
            break;
        }
        done += static_cast<size_t>(n);
    }
    if (error.empty() && ::fsync(fd) != 0)
        error = systemError("sync", errno);
    // close() runs whatever happened before, but its error is kept only when there is no earlier
    // one, so the first cause is reported.
    if (::close(fd) != 0 && error.empty())
        error = systemError("close", errno);
    // This copy holds the key, so it is wiped before either return; the caller's own copy is
    // untouched.
    overwrite(content);
    if (!error.empty()) {
        ::unlink(path.c_str());
        return false;
    }
    // A new name lasts only once its folder's entry is on disk too.
    std::string folder = path.substr(0, path.find_last_of('/') + 1);
    // "/d/k.dat" gives the folder "/d/"; a bare "k.dat" has no slash, npos + 1 wraps to 0, and the
    // empty folder becomes ".". A failure here is not reported, since the file's own data was
    // already synced.
    int dirFd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}
