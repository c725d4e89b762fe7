#pragma once
// Personal keys: pass phrases, key files ("KIVOKEY3" and the raw key) and wrapped key blobs turned
// into the raw key of the chunk ciphers, and the cipher key schedules those ciphers use.
#include <cstddef>
#include <cstdint>
#include <list>
#include <map>
#include <string>

#include <boost/shared_ptr.hpp>

#include <openssl/aes.h>
#include <openssl/blowfish.h>

#include "ostrel/exception.h"

namespace Ostrel {
namespace HTTP {
class RequestBroker;
}
}  // namespace Ostrel

namespace Kelvane {

struct KeyEmptyException : virtual Ostrel::Exception
{};
// The key service did not answer with status 200.
struct KvrAcquisitionException : virtual Ostrel::Exception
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

// The small JSON answers of the key service and the restore package, flattened to texts.
typedef std::map<std::string, std::string> TextMap;
// Each member of a JSON object (empty keys and nulls left out) as its first printed word, without
// the quotes of a string. JSONParseException for text that is no complete JSON document,
// InvalidJsonException when the document is no object.
TextMap parseJSONData(const std::string &text);
// parseJSONData, with the "auth" member base64-decoded (escaped line breaks removed first).
TextMap parseKeyResponse(const std::string &text);
// GETs the address; {"QuilmaError": "QELM0001"} when the answer holds that marker, else the answer
// through parseJSONData. KvrAcquisitionException for a status other than 200.
TextMap getSSOTokenFromUrl(boost::shared_ptr<Ostrel::HTTP::RequestBroker> broker,
                           const std::string &address);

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
