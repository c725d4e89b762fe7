#pragma once
// Personal keys: pass phrases, key files ("KIVOKEY3" and the raw key) and wrapped key blobs turned
// into the raw key of the chunk ciphers, and the cipher key schedules those ciphers use.
#include <cstddef>
#include <cstdint>
#include <list>
#include <string>

#include <openssl/aes.h>
#include <openssl/blowfish.h>

#include "ostrel/exception.h"

namespace Kelvane {

struct KeyEmptyException : virtual Ostrel::Exception
{};

namespace KeyManager {

struct KeyCandidate
{
    // 3 raw key or digest form, 2 byte fold, 1 text or UTF-16 fold, 0 text cut at Ctrl-Z.
    std::int32_t format;
    std::string key;
};
typedef std::list<KeyCandidate> KeyCandidates;

// Fills each non-null output from key (line feeds removed first when asked);
// KeyEmptyException when nothing is left.
void compressUserKey(const std::string &key, std::string *digestForm, std::string *utf16Fold,
                     std::string *byteFold, bool removeLineFeeds);
// SHA-512 of SHA-512 of the text, first 56 bytes.
std::string digestUserKey(const std::string &text);
// The text as 56 bytes of UTF-16 columns (see key_manager.cpp for texts beyond ASCII).
std::string foldUserKeyUtf16(const std::string &text);
// At most 56 bytes: longer texts are summed byte-wise in columns of 56.
std::string foldUserKeyBytes(const std::string &text);

// Every key the text may stand for, in the order found (not sorted).
KeyCandidates userKeysFromText(const std::string &text);
KeyCandidates userKeysFromFile(const std::string &path);
// The first 4096 bytes of the file (the whole file when shorter).
std::string readKeyFile(const std::string &path);
// Appends {0, the bytes before the first 0x1A} when the text holds one.
void addTextBeforeEof(KeyCandidates &candidates, const std::string &text);
// Highest format first; equal formats keep their order.
void sortKeyCandidates(KeyCandidates &candidates);

}  // namespace KeyManager

// A wrapped key: 8-byte IV, SHA-1 of the key, then the key under Blowfish-CBC with one of the
// configured wrapping keys. Bad input never throws; valid() tells.
class KeyBlob
{
public:
    KeyBlob(const void *data, size_t length);

    bool valid() const { return m_valid; }
    // The unwrapped key, or an empty text.
    std::string plaintext() const { return m_plaintext; }
    const std::string &iv() const { return m_iv; }
    const std::string &digest() const { return m_digest; }
    // Ciphertext length, then (when valid) plaintext length.
    size_t size() const { return m_size; }

private:
    std::string m_iv;
    std::string m_digest;
    std::string m_plaintext;
    size_t m_size;
    bool m_valid;
};

// Schedule of the shared key (all 56 bytes) of the shared encryption type.
void setSharedBlowfishKey(BF_KEY *schedule);
// The 56-byte shared key.
std::string sharedKeyText();
// Schedules for the personal-key chunk types from the key cut to 56 bytes: Blowfish over all of
// it, AES-256 (deciphering) over its first 32 bytes. False for an empty key, or for a key shorter
// than 32 bytes when aes is asked for.
bool setChunkKeys(BF_KEY *blowfish, AES_KEY *aes, std::string key);

}  // namespace Kelvane
