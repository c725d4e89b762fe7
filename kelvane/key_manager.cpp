/*
 * Turns what a user supplies as a key into candidate keys, reads key and sign-on answers, and
 * prepares cipher key schedules. userKeysFromText first tries the input as a wrapped KeyBlob, then
 * as a key file with a magic, then as text or raw bytes; sortKeyCandidates puts the candidates in
 * order by format number. The key settings defined here are shared state: KeyBlob reads the
 * wrapping keys, setSharedBlowfishKey and sharedKeyText the shared one. Buffers that held key
 * material are overwritten in many places, and new code should keep to that.
 */
#include "kelvane/key_manager.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <mutex>
#include <sstream>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/sha.h>

#include "kelvane/JSONHelper.h"
#include "ostrel/config.h"
#include "ostrel/http/broker.h"
#include "ostrel/http/client.h"
#include "ostrel/json.h"
#include "ostrel/log.h"
#include "ostrel/streams/buffered.h"
#include "ostrel/streams/file.h"
#include "ostrel/streams/memory.h"
#include "ostrel/streams/openssl.h"
#include "ostrel/streams/transfer.h"
#include "ostrel/string.h"

namespace Kelvane {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("kelvane:keymanager");

// 56 bytes is the longest key Blowfish takes. The folds and digests below are cut to this length,
// and a key setting has two hexadecimal digits for each byte.
const size_t KEY_LENGTH = 56;
// The header is an 8-byte initialisation vector and a 20-byte SHA-1 digest. The minimum of 44
// leaves at least 16 bytes of cipher text, two Blowfish blocks.
const size_t BLOB_HEADER = 28;
const size_t BLOB_MINIMUM = 44;
const char KEY_FILE_MAGIC[] = "KIVOKEY3";
const size_t KEY_FILE_READ = 4096;
const char ERROR_MARKER[] = "QELM0001";

// A key setting holds 112 hexadecimal digits; anything else is refused and the old value stays.
Ostrel::ConfigVar<std::string>::ptr keySetting(const std::string &name, const char *value,
                                               const std::string &description)
{
    Ostrel::ConfigVar<std::string>::ptr var = Ostrel::Config::lookup<std::string>(
        name, value, description, Ostrel::ConfigVarBase::SECRET | Ostrel::ConfigVarBase::LOCAL);
    // The exact length matters beyond tidiness: the decoders write the bytes into fixed 56-byte
    // buffers, so a longer value would run past their end.
    var->beforeChange.connect([](const std::string &text) {
        if (text.size() != KEY_LENGTH * 2)
            return false;
        return std::all_of(text.begin(), text.end(),
                           [](char c) { return std::isxdigit((unsigned char)c) != 0; });
    });
    return var;
}

Ostrel::ConfigVar<std::string>::ptr g_sharedKey =
    keySetting("keymanager.sharedkey",
               "a1fc58c78aae6189ca073755e9d4a3930e035b6a8e336ba113212995b98ed6a13aa4d0c5a5bcd4e412a"
               "9f991aa0ec48e89c12d1d91720935",
               "Shared Blowfish key of the default encryption (112 hexadecimal digits)");

// The array order is the order of trial in KeyBlob, which stops at the first key whose result
// matches the digest.
Ostrel::ConfigVar<std::string>::ptr g_wrappingKeys[10] = {
    keySetting("keymanager.wrappingkey0",
               "eeb088c5302b02441896e97b1093c125bd400fa01126b1896a4e633143dfa5eb25dce27d772dd6d9987"
               "36dcc8102ef68a25169cac27cf7ee",
               "Key tried first to unwrap key blobs (112 hexadecimal digits)"),
    keySetting("keymanager.wrappingkey1",
               "38814603616fdb94d020253b5516ce3cd1b1cf7079ba5fd1c391fe8120a9a49d0ebb9635e3bfb8dcd53"
               "364d22f3fc47378b5f2555c303181",
               "Key tried second to unwrap key blobs (112 hexadecimal digits)"),
    keySetting("keymanager.wrappingkey2",
               "030a41cac585dc150d69c9f7688b1ab07492a36fc37c8bf963c59980f388e9a776e1566bab59f0cf9cf"
               "09a00120094dde94e7b4f5a825411",
               "Key tried third to unwrap key blobs (112 hexadecimal digits)"),
    keySetting("keymanager.wrappingkey3",
               "4132b795b48eaa4fd2552967c0903e5d0f669a8e4d69a964779d057f65b228fee47dabcaf7039c4a339"
               "d66e54568ac9e71a2d1a9f9d12e93",
               "Key tried fourth to unwrap key blobs (112 hexadecimal digits)"),
    keySetting("keymanager.wrappingkey4",
               "10d427b5c0c101c5c6b831fe088ec008a0ed56a6ca211ec0bab44066893caa6ac26e60544847a263c52"
               "47246eb0ec5e98bd7d45aeffacba3",
               "Key tried fifth to unwrap key blobs (112 hexadecimal digits)"),
    keySetting("keymanager.wrappingkey5",
               "7726e7cf050a74c71d720d4a5eff06654bc79c8e165abfb9583cdf760809924c6b77849f1956e95019a"
               "df75426e14cce52061f0f9ca61c0a",
               "Key tried sixth to unwrap key blobs (112 hexadecimal digits)"),
    keySetting("keymanager.wrappingkey6",
               "04c27d9af6aabc380f702d29b4887fdba35c22bd3949924f78b1e6504e660cd0ab08a97f0364b9c5fac"
               "916ca21c99676454099a580e5be6c",
               "Key tried seventh to unwrap key blobs (112 hexadecimal digits)"),
    keySetting("keymanager.wrappingkey7",
               "c240b5ed31f1562db7833863b7d15747c6d7193eca343143b87eeaf8ac8beefccaebec5cb56cde9900a"
               "863fddec395fb500221718baa5867",
               "Key tried eighth to unwrap key blobs (112 hexadecimal digits)"),
    keySetting("keymanager.wrappingkey8",
               "862980e37e8b4cb2f0d706464c0c97c8a829df6ea5dd110aa557146facd5f1cb6c3ea7092eb55e4b0b9"
               "9a9f45089eb6265524539d4e4faf7",
               "Key tried ninth to unwrap key blobs (112 hexadecimal digits)"),
    keySetting("keymanager.wrappingkey9",
               "e6a9e070ac36d80911a5e6100fae54ec48841a39940eb4484cbb4afd97ccdd7b8f1f746cd304c3ec532"
               "e652c81228f5f573b7b5b3d5677db",
               "Key tried last to unwrap key blobs (112 hexadecimal digits)"),
};

// Decodes a key setting into out (56 bytes). The caller wipes out after use.
void keyFromSetting(const Ostrel::ConfigVar<std::string>::ptr &var, unsigned char *out)
{
    std::string hex = var->value();
    Ostrel::dataFromHexstring(hex.data(), hex.size(), out);
    OPENSSL_cleanse(&hex[0], hex.size());
}

// strchr also finds the terminating zero of bytes, so without the second test zero bytes in text
// would be dropped as well.
std::string withoutBytes(const std::string &text, const char *bytes)
{
    std::string out;
    out.reserve(text.size());
    for (char c : text)
        if (!std::strchr(bytes, c) || c == '\0')
            out.push_back(c);
    return out;
}

}  // namespace

namespace KeyManager {

// Hashes with SHA-512, hashes the 64-byte result again and keeps its first 56 bytes. The result is
// binary and can contain zero bytes.
std::string digestUserKey(const std::string &text)
{
    unsigned char first[SHA512_DIGEST_LENGTH], second[SHA512_DIGEST_LENGTH];
    SHA512(reinterpret_cast<const unsigned char *>(text.data()), text.size(), first);
    SHA512(first, sizeof(first), second);
    std::string out(reinterpret_cast<const char *>(second), KEY_LENGTH);
    OPENSSL_cleanse(first, sizeof(first));
    OPENSSL_cleanse(second, sizeof(second));
    return out;
}

// Texts beyond ASCII have fewer UTF-16 units than bytes. The byte count still chooses between the
// short copy and the column sums, but both stop at the last unit, so nothing beyond the converted
// text is read; for ASCII the two counts agree and the fold is the plain one.
std::string foldUserKeyUtf16(const std::string &text)
{
    std::u16string u = Ostrel::toUtf16(text);
    size_t n = text.size();
    std::string out;
    if (n <= KEY_LENGTH) {
        // Each unit gives two bytes, the low one first, so 28 units fill the key. "abc" becomes
        // six bytes: a, 0, b, 0, c, 0. Short results are not padded.
        for (size_t i = 0; i < u.size() && out.size() < KEY_LENGTH; ++i) {
            out.push_back(static_cast<char>(u[i] & 0xFF));
            out.push_back(static_cast<char>(u[i] >> 8));
        }
        out.resize(std::min(out.size(), KEY_LENGTH));
        return out;
    }
    // Unit i is added to column i % 56, with sums wrapping at 65536: in a 60-character ASCII text,
    // unit 56 lands on unit 0. The first 28 columns, two bytes each, make the 56 bytes returned.
    std::uint16_t sums[KEY_LENGTH] = {0};
    for (size_t i = 0; i < std::min(n, u.size()); ++i)
        sums[i % KEY_LENGTH] = static_cast<std::uint16_t>(sums[i % KEY_LENGTH] + u[i]);
    for (size_t c = 0; c < KEY_LENGTH / 2; ++c) {
        out.push_back(static_cast<char>(sums[c] & 0xFF));
        out.push_back(static_cast<char>(sums[c] >> 8));
    }
    return out;
}

// Up to 56 bytes come back unchanged and unpadded. Beyond that, byte i is added to column i % 56
// modulo 256: for 57 letters "a" (97), the first byte becomes 194 and the others stay 97.
std::string foldUserKeyBytes(const std::string &text)
{
    if (text.size() <= KEY_LENGTH)
        return text;
    std::string out(KEY_LENGTH, '\0');
    for (size_t i = 0; i < text.size(); ++i)
        out[i % KEY_LENGTH] = static_cast<char>(static_cast<unsigned char>(out[i % KEY_LENGTH]) +
                                                static_cast<unsigned char>(text[i]));
    return out;
}

// Fills only the forms whose pointer is not null. The emptiness test comes after line feeds are
// removed, so with removeLineFeeds a key of nothing but line feeds raises KeyEmptyException.
void compressUserKey(const std::string &key, std::string *digestForm, std::string *utf16Fold,
                     std::string *byteFold, bool removeLineFeeds)
{
    std::string copy = removeLineFeeds ? withoutBytes(key, "\n") : key;
    if (copy.empty())
        OSTREL_THROW_EXCEPTION(KeyEmptyException());
    if (digestForm)
        *digestForm = digestUserKey(copy);
    if (utf16Fold)
        *utf16Fold = foldUserKeyUtf16(copy);
    if (byteFold)
        *byteFold = foldUserKeyBytes(copy);
}

// 0x1A is Ctrl-Z, the old DOS end-of-file mark, which some editors left at the end of a text file.
// The shortened text gets format 0 and so sorts behind the other candidates; without the mark
// nothing is added.
void addTextBeforeEof(KeyCandidates &candidates, const std::string &text)
{
    size_t eof = text.find('\x1A');
    if (eof != std::string::npos)
        candidates.push_back(KeyCandidate{0, text.substr(0, eof)});
}

KeyCandidates userKeysFromText(const std::string &text)
{
    KeyCandidates list;
    KeyBlob blob(text.data(), text.size());
    // A matching digest shows that the input was a wrapped key, so no other reading is tried. The
    // content is offered both as it is and digested.
    if (blob.valid()) {
        list.push_back(KeyCandidate{3, blob.plaintext()});
        list.push_back(KeyCandidate{3, digestUserKey(blob.plaintext())});
        return list;
    }
    // The magic is 8 characters long and up to 56 bytes after it are the key. This does not end
    // the search: a file that is also valid UTF-8 gets the text candidates too.
    if (text.compare(0, 8, KEY_FILE_MAGIC) == 0 && text.size() >= 8)
        list.push_back(KeyCandidate{3, text.substr(8, KEY_LENGTH)});
    bool validUtf8 = true;
    // The conversion serves only as a test here; its result is thrown away.
    try {
        Ostrel::toUtf16(text);
    } catch (const Ostrel::InvalidUnicodeException &) {
        validUtf8 = false;
    }
    if (validUtf8) {
        list.push_back(KeyCandidate{1, text});
        addTextBeforeEof(list, text);
        // A key file often ends in a line break that is not part of the key, so digests with and
        // without line feeds are both offered. Without line feeds in the text the two are equal,
        // and the list holds the same key twice.
        list.push_back(KeyCandidate{3, digestUserKey(withoutBytes(text, "\n"))});
        list.push_back(KeyCandidate{3, digestUserKey(text)});
        std::string folded = withoutBytes(text, "\r\n");
        std::string f16, f8;
        // Raises KeyEmptyException when the text holds nothing but line breaks; the candidates
        // gathered so far are then lost.
        compressUserKey(folded, nullptr, &f16, &f8, true);
        list.push_back(KeyCandidate{1, f16});
        addTextBeforeEof(list, f16);
        list.push_back(KeyCandidate{2, f8});
        return list;
    }
    // Reached with bytes that are not UTF-8. If the magic already gave a key, nothing is added;
    // otherwise the first 56 bytes serve as a raw key, while the digest covers the whole input.
    if (list.empty()) {
        std::string head = text.substr(0, KEY_LENGTH);
        list.push_back(KeyCandidate{1, head});
        addTextBeforeEof(list, head);
        list.push_back(KeyCandidate{3, digestUserKey(text)});
    }
    return list;
}

std::string readKeyFile(const std::string &path)
{
    Ostrel::Stream::ptr file(
        new Ostrel::FileStream(path, Ostrel::FileStream::READ, Ostrel::FileStream::OPEN_EXISTING));
    Ostrel::BufferedStream buffered(file);
    // With partial reads off, one read fills the buffer unless the file ends first, so got is the
    // file's length up to 4096. Anything beyond that is not looked at.
    buffered.partialReads(false);
    std::string out(KEY_FILE_READ, '\0');
    size_t got = buffered.read(&out[0], out.size());
    out.resize(got);
    OSTREL_LOG_DEBUG(g_log) << "read " << got << " bytes of key file";
    return out;
}

KeyCandidates userKeysFromFile(const std::string &path)
{
    return userKeysFromText(readKeyFile(path));
}

// Highest format first. For the text "abc" the formats come as 1, 3, 3, 1, 2 and leave as 3, 3, 2,
// 1, 1, with equal formats in the order userKeysFromText added them.
void sortKeyCandidates(KeyCandidates &candidates)
{
    // std::list::sort is stable.
    candidates.sort(
        [](const KeyCandidate &a, const KeyCandidate &b) { return a.format > b.format; });
}

// Flattens a JSON object into text pairs, leaving out null members and empty names. Each value is
// printed as JSON and stripped of its outer quotes, so the number 12 and the string "12" both give
// 12, and escapes inside a string keep their printed form.
TextMap parseJSONData(const std::string &text)
{
    if (text.empty())
        OSTREL_THROW_EXCEPTION(JSONParseException());
    Ostrel::JSON::Value root;
    Ostrel::JSON::Parser parser(root);
    parser.parse(text);
    // A document cut short would give a map that silently lacks its later members.
    if (parser.error() || !parser.complete())
        OSTREL_THROW_EXCEPTION(JSONParseException());
    const Ostrel::JSON::Object *object = boost::get<Ostrel::JSON::Object>(&root);
    if (!object)
        OSTREL_THROW_EXCEPTION(InvalidJsonException("JSON message is not an object"));
    TextMap result;
    for (const auto &member : *object) {
        if (member.first.empty() || member.second.isNull())
            continue;
        std::ostringstream keyText, valueText;
        keyText << member.first;
        valueText << member.second;
        std::string key, value;
        std::istringstream(keyText.str()) >> key;
        std::istringstream(valueText.str()) >> value;
        if (!value.empty() && value.front() == '"')
            value.erase(0, 1);
        if (!value.empty() && value.back() == '"')
            value.pop_back();
        result.insert(std::make_pair(key, value));
    }
    return result;
}

TextMap parseKeyResponse(const std::string &text)
{
    TextMap result = parseJSONData(text);
    TextMap::iterator auth = result.find("auth");
    if (auth != result.end()) {
        std::string encoded = auth->second;
        // Values arrive in printed JSON form, where a line feed inside the base64 text is a
        // backslash followed by n. Both characters must go before decoding.
        Ostrel::replaceAll(encoded, "\\n", "");
        auth->second = encoded.empty() ? std::string() : Ostrel::base64decode(encoded);
    }
    return result;
}

TextMap getSSOTokenFromUrl(boost::shared_ptr<Ostrel::HTTP::RequestBroker> broker,
                           const std::string &address)
{
    std::string body;
    try {
        Ostrel::HTTP::Request head;
        head.requestLine.method = Ostrel::HTTP::GET;
        head.requestLine.uri = address;
        boost::shared_ptr<Ostrel::HTTP::ClientRequest> request = broker->request(head);
        // The status may be read only once the response has arrived. The exception for a status
        // other than 200 is raised inside the try block, so it is logged like a connection
        // failure.
        request->ensureResponse();
        if (request->response().status.status != 200)
            OSTREL_THROW_EXCEPTION(KvrAcquisitionException());
        Ostrel::MemoryStream memory;
        Ostrel::transferStream(request->responseStream(), memory);
        body = memory.buffer().asString();
    } catch (...) {
        // The address and the answer may carry the sign-in token: neither goes into the line.
        OSTREL_LOG_ERROR(g_log) << "Could not get SSO Token";
        throw;
    }
    // Tested before parsing, so an answer with the marker need not be JSON. The caller gets a map
    // with the single key QuilmaError instead of an exception and has to look for it.
    if (body.find(ERROR_MARKER) != std::string::npos)
        return TextMap{{"QuilmaError", ERROR_MARKER}};
    return parseJSONData(body);
}

}  // namespace KeyManager

// Tries to unwrap a blob: 8 bytes of initialisation vector, 20 bytes of SHA-1 over the plain text,
// then Blowfish-CBC cipher text. A 56-byte key is padded to 64, which makes a blob of 92 bytes.
// Nothing is raised for null, short or foreign input; valid() tells whether a wrapping key fitted.
// m_size holds the cipher text's length until then and the plain text's afterwards.
KeyBlob::KeyBlob(const void *data, size_t length) : m_size(0), m_valid(false)
{
    if (!data || length < BLOB_MINIMUM)
        return;
    const unsigned char *bytes = static_cast<const unsigned char *>(data);
    m_iv.assign(reinterpret_cast<const char *>(bytes), 8);
    m_digest.assign(reinterpret_cast<const char *>(bytes) + 8, 20);
    m_size = length - BLOB_HEADER;
    const unsigned char *cipherText = bytes + BLOB_HEADER;
    // OpenSSL takes the length as an int; the margin also leaves room for the extra 16 bytes of
    // the work buffer.
    if (m_size > (size_t)INT32_MAX - 64)
        return;

    Ostrel::initializeOpenSSL();
    std::string work(m_size + 16, '\0');
    unsigned char key[KEY_LENGTH];
    // Failures leave the loop with break rather than return, so that the key and the work buffer
    // are still wiped below.
    for (const Ostrel::ConfigVar<std::string>::ptr &setting : g_wrappingKeys) {
        keyFromSetting(setting, key);
        EVP_CIPHER_CTX *ctx = EVP_CIPHER_CTX_new();
        if (!ctx)
            break;
        unsigned char *out = reinterpret_cast<unsigned char *>(&work[0]);
        int produced = 0, tail = 0;
        // Blowfish-CBC at its default key length: the entry's first 16 bytes are the key.
        if (!EVP_DecryptInit_ex(ctx, EVP_bf_cbc(), nullptr, key,
                                reinterpret_cast<const unsigned char *>(m_iv.data()))) {
            EVP_CIPHER_CTX_free(ctx);
            break;
        }
        if (!EVP_DecryptUpdate(ctx, out, &produced, cipherText, (int)m_size)) {
            EVP_CIPHER_CTX_free(ctx);
            break;
        }
        // A wrong key usually shows up as bad padding here. That is no error: the tail is dropped
        // and the digest decides.
        if (EVP_DecryptFinal_ex(ctx, out + produced, &tail) != 1)
            tail = 0;
        EVP_CIPHER_CTX_free(ctx);
        size_t plainLength = (size_t)produced + (size_t)tail;
        if (Ostrel::sha1(out, plainLength) == m_digest) {
            m_valid = true;
            m_plaintext.assign(reinterpret_cast<const char *>(out), plainLength);
            m_size = plainLength;
            break;
        }
    }
    OPENSSL_cleanse(key, sizeof(key));
    OPENSSL_cleanse(&work[0], work.size());
}

namespace {

// The shared key's schedule, made again only when the setting changes: making one costs as much
// as enciphering about 4 KiB, more than most chunks of a small file.
class SharedSchedule
{
public:
    ~SharedSchedule()
    {
        OPENSSL_cleanse(&m_schedule, sizeof(m_schedule));
        if (!m_hex.empty())
            OPENSSL_cleanse(&m_hex[0], m_hex.size());
    }

    // Hands out a copy, so callers encipher without holding the lock. The copy is taken under the
    // lock, as another thread could be rebuilding the schedule after a changed setting.
    void copyTo(BF_KEY *schedule)
    {
        std::string hex = g_sharedKey->value();
        {
            std::lock_guard<std::mutex> guard(m_lock);
            if (!m_ready || hex != m_hex) {
                unsigned char key[KEY_LENGTH];
                Ostrel::dataFromHexstring(hex.data(), hex.size(), key);
                // Uses all 56 bytes of the setting, unlike the unwrapping in KeyBlob.
                BF_set_key(&m_schedule, (int)KEY_LENGTH, key);
                OPENSSL_cleanse(key, sizeof(key));
                // The old digits are overwritten before the assignment, which could otherwise
                // release their memory unwiped.
                if (!m_hex.empty())
                    OPENSSL_cleanse(&m_hex[0], m_hex.size());
                m_hex = hex;
                m_ready = true;
            }
            *schedule = m_schedule;
        }
        OPENSSL_cleanse(&hex[0], hex.size());
    }

private:
    std::mutex m_lock;
    // False until the first copyTo; m_schedule has no defined content before that.
    bool m_ready = false;
    std::string m_hex;
    BF_KEY m_schedule;
};

}  // namespace

void setSharedBlowfishKey(BF_KEY *schedule)
{
    // Built on the first call, which C++ makes safe against several threads arriving at once, and
    // shared by all callers afterwards.
    static SharedSchedule shared;
    shared.copyTo(schedule);
}

// Gives the 56 raw bytes, not the hexadecimal digits; they can include zeros, so use the string's
// size.
std::string sharedKeyText()
{
    unsigned char key[KEY_LENGTH];
    keyFromSetting(g_sharedKey, key);
    std::string out(reinterpret_cast<const char *>(key), KEY_LENGTH);
    OPENSSL_cleanse(key, sizeof(key));
    return out;
}

// Sets up either schedule or both; a null pointer skips that cipher. key is taken by value, so
// cutting it leaves the caller's string alone. A 56-byte key gives Blowfish all its bytes and
// AES-256 the first 32.
bool setChunkKeys(BF_KEY *blowfish, AES_KEY *aes, std::string key)
{
    if (key.empty())
        return false;
    if (key.size() > KEY_LENGTH)
        key.resize(KEY_LENGTH);
    // Tested before either schedule is written, so a key too short for AES leaves both untouched.
    // A 20-byte key is accepted for Blowfish alone.
    if (aes && key.size() < 32)
        return false;
    const unsigned char *bytes = reinterpret_cast<const unsigned char *>(key.data());
    if (blowfish)
        BF_set_key(blowfish, (int)key.size(), bytes);
    bool ok = true;
    if (aes && AES_set_decrypt_key(bytes, 256, aes) != 0)
        ok = false;
    OPENSSL_cleanse(&key[0], key.size());
    return ok;
}

}  // namespace Kelvane
