/*
 * Encrypts and decrypts byte strings with AES-256-GCM under a key kept in a per-user file. Both
 * directions go through loadKey, which picks the folder from the environment, makes and checks it,
 * then reads the key or creates it. Nothing is cached: the file is read again on each call and the
 * key lives in a local Key. Results are built in a local string and swapped to the caller once the
 * cipher has succeeded, so a failure leaves the output empty.
 */
#include "platform/dataprotection.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

// Four characters without a terminating NUL, so sizeof kMagic is 4 and can serve as the offset of
// the nonce.
constexpr char kMagic[4] = {'K', 'V', 'P', '1'};
constexpr size_t kKeyLen = 32;
constexpr size_t kNonceLen = 12;
constexpr size_t kTagLen = 16;

std::string protectFolder()
{
    // A variable that is set but empty counts as unset here; a relative XDG_DATA_HOME is passed
    // over below.
    if (const char *e = std::getenv("KIVOSYNC_PROTECT_DIR"); e && *e)
        return e;
    if (const char *x = std::getenv("XDG_DATA_HOME"); x && *x == '/')
        return std::string(x) + "/kivosync/protect";
    const char *home = std::getenv("HOME");
    return std::string(home ? home : "") + "/.local/share/kivosync/protect";
}

// Wipes the key when it goes out of scope, which covers every early return of the callers.
// OPENSSL_cleanse is used because a compiler may drop a plain memset on memory about to die.
struct Key
{
    unsigned char bytes[kKeyLen];
    ~Key() { OPENSSL_cleanse(bytes, sizeof bytes); }
};

bool fillRandom(unsigned char *p, size_t n)
{
    // getrandom may deliver fewer bytes than asked or be interrupted by a signal, so the loop
    // continues from what it has got.
    size_t got = 0;
    while (got < n) {
        ssize_t r = getrandom(p + got, n - got, 0);
        if (r < 0) {
            if (errno == EINTR)
                continue;
            setLastErrorFromErrno(errno);
            return false;
        }
        got += r;
    }
    return true;
}

// mkdir -p, the last folder with mode 0700.
bool makeFolder(const std::string &path)
{
    struct stat st;
    if (stat(path.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode) || (SetLastError(ERROR_DIRECTORY), false);
    // Parents are made first by recursion, each missing one with mode 0700 as well: "/a/b" first
    // handles "/a". The test slash > 0 ends the recursion at the root.
    size_t slash = path.find_last_of('/');
    if (slash != std::string::npos && slash > 0 && !makeFolder(path.substr(0, slash)))
        return false;
    // EEXIST is accepted because another process may make the folder between the stat and this
    // call; checkFolder then opens it with O_DIRECTORY, which refuses anything else.
    if (mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
        setLastErrorFromErrno(errno);
        return false;
    }
    return true;
}

// The key folder must be the user's own and closed to writers other than the user: anyone who
// can write in it can swap or plant the key file. A folder of another user is refused; the user's
// own folder left open to group or others (an old umask) is tightened to 0700 before use.
bool checkFolder(const std::string &path)
{
    int fd = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    struct stat st;
    bool ok = fstat(fd, &st) == 0 && st.st_uid == geteuid();
    // Only the write bits of group and others matter here: 0755 stays as it is, 0775 becomes 0700.
    // Working on the descriptor means the folder changed is the one just checked.
    if (ok && (st.st_mode & 022) != 0)
        ok = fchmod(fd, 0700) == 0;
    close(fd);
    if (!ok)
        SetLastError(ERROR_ACCESS_DENIED);
    return ok;
}

// Reads an existing key file; 0 when it does not exist, 1 when read, -1 on failure. The open
// does not block (a FIFO planted as the key would hold it for ever) and follows no link; the
// descriptor is checked before a byte is read.
int readKey(const std::string &path, Key &key)
{
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) {
        if (errno == ENOENT)
            return 0;
        setLastErrorFromErrno(errno);
        return -1;
    }
    struct stat st;
    // Any permission bit for group or others refuses the file: 0600 and 0400 pass, 0640 does not.
    bool ok = fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == geteuid() &&
              (st.st_mode & 077) == 0;
    if (!ok) {
        close(fd);
        SetLastError(ERROR_ACCESS_DENIED);
        return -1;
    }
    size_t got = 0;
    unsigned char extra;
    while (got < kKeyLen) {
        ssize_t r = read(fd, key.bytes + got, kKeyLen - got);
        if (r < 0 && errno == EINTR)
            continue;
        if (r <= 0)
            break;
        got += r;
    }
    // The extra read must report end of file, so a file of 33 bytes is refused just like one of
    // 31.
    bool exact = got == kKeyLen && read(fd, &extra, 1) == 0;
    close(fd);
    if (!exact) {
        SetLastError(ERROR_INVALID_DATA);
        return -1;
    }
    return 1;
}

// The user's key, made on first use. Two processes making it at once agree on one key: each
// writes a temporary file and links it into place, and the loser reads the winner's.
bool loadKey(Key &key)
{
    std::string folder = protectFolder();
    std::string path = folder + "/user.key";
    if (!makeFolder(folder) || !checkFolder(folder))
        return false;
    // readKey has three results: 1 and -1 end here as success and failure, and only 0, no such
    // file, goes on to make a key.
    int r = readKey(path, key);
    if (r != 0)
        return r > 0;
    if (!fillRandom(key.bytes, kKeyLen))
        return false;
    std::string tmp = path + ".tmp-XXXXXX";
    // mkostemp writes the chosen name over the X characters, so it needs a writable copy including
    // the NUL.
    std::unique_ptr<char[]> name(new char[tmp.size() + 1]);
    std::memcpy(name.get(), tmp.c_str(), tmp.size() + 1);
    int fd = mkostemp(name.get(), O_CLOEXEC);
    if (fd < 0) {
        setLastErrorFromErrno(errno);
        return false;
    }
    fchmod(fd, 0600);
    // Written and synced before the link below, so the final name never refers to a key still
    // being written.
    bool ok = write(fd, key.bytes, kKeyLen) == static_cast<ssize_t>(kKeyLen) && fsync(fd) == 0;
    // Saved now because close and unlink may change errno.
    int err = errno;
    close(fd);
    // link fails with EEXIST when the name is taken, where rename would replace another process's
    // key and make blobs protected under it unreadable.
    if (ok && link(name.get(), path.c_str()) != 0) {
        err = errno;
        ok = false;
    }
    // Runs on success too: the key stays reachable through its linked name.
    unlink(name.get());
    if (!ok) {
        if (err == EEXIST)
            return readKey(path, key) > 0;
        setLastErrorFromErrno(err);
        return false;
    }
    return true;
}

struct CtxFree
{
    void operator()(EVP_CIPHER_CTX *c) const { EVP_CIPHER_CTX_free(c); }
};

}  // namespace

std::string protectionKeyPath()
{
    return protectFolder() + "/user.key";
}

bool protectData(const std::string &plain, std::string &blob)
{
    // blob must not be the same string as plain, since it is cleared before plain is read.
    blob.clear();
    Key key;
    if (!loadKey(key))
        return false;
    unsigned char nonce[kNonceLen];
    if (!fillRandom(nonce, sizeof nonce))
        return false;
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    // Five input bytes give 4 + 12 + 5 + 16 = 37 bytes, with the ciphertext at offset 16 and the
    // tag at 21.
    std::string out(sizeof kMagic + kNonceLen + plain.size() + kTagLen, '\0');
    std::memcpy(&out[0], kMagic, sizeof kMagic);
    std::memcpy(&out[sizeof kMagic], nonce, kNonceLen);
    auto *cipher = reinterpret_cast<unsigned char *>(&out[sizeof kMagic + kNonceLen]);
    int len = 0;
    // The order matters: the nonce length is set before key and nonce are given, the magic goes in
    // with a null output as authenticated-only data, and the tag can be fetched only after the
    // final step.
    bool ok =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
        EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes, nonce) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &len, reinterpret_cast<const unsigned char *>(kMagic),
                          sizeof kMagic) == 1 &&
        (plain.empty() || EVP_EncryptUpdate(ctx.get(), cipher, &len,
                                            reinterpret_cast<const unsigned char *>(plain.data()),
                                            static_cast<int>(plain.size())) == 1) &&
        EVP_EncryptFinal_ex(ctx.get(), cipher + plain.size(), &len) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, cipher + plain.size()) == 1;
    if (!ok) {
        SetLastError(ERROR_GEN_FAILURE);
        return false;
    }
    blob.swap(out);
    return true;
}

bool unprotectData(const std::string &blob, std::string &plain)
{
    plain.clear();
    const size_t head = sizeof kMagic + kNonceLen;
    // The size is tested first, so the subtraction cannot wrap: the shortest blob, of empty input,
    // has 32 bytes. The upper limit keeps the length within the int that OpenSSL takes.
    if (blob.size() < head + kTagLen || std::memcmp(blob.data(), kMagic, sizeof kMagic) != 0 ||
        blob.size() - head - kTagLen > static_cast<size_t>(INT32_MAX)) {
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    Key key;
    // loadKey makes a new key if there is none; an older blob then fails at the tag check below.
    if (!loadKey(key))
        return false;
    const auto *p = reinterpret_cast<const unsigned char *>(blob.data());
    size_t n = blob.size() - head - kTagLen;
    std::string out(n, '\0');
    unsigned char tag[kTagLen];
    std::memcpy(tag, p + head + n, kTagLen);
    std::unique_ptr<EVP_CIPHER_CTX, CtxFree> ctx(EVP_CIPHER_CTX_new());
    int len = 0;
    // Mirrors the steps of protectData, but the expected tag is set before the final step, which
    // compares it and fails on any change to magic, nonce, ciphertext or tag.
    bool ok =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, kNonceLen, nullptr) == 1 &&
        EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.bytes, p + sizeof kMagic) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &len, p, sizeof kMagic) == 1 &&
        (n == 0 || EVP_DecryptUpdate(ctx.get(), reinterpret_cast<unsigned char *>(&out[0]), &len,
                                     p + head, static_cast<int>(n)) == 1) &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), reinterpret_cast<unsigned char *>(&out[0]) + n, &len) == 1;
    if (!ok) {
        // Never hand out bytes that failed authentication.
        OPENSSL_cleanse(&out[0], out.size());
        SetLastError(ERROR_INVALID_DATA);
        return false;
    }
    plain.swap(out);
    return true;
}

}  // namespace platform
