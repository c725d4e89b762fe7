// Key texts, key files and their candidate lists; the folds; chunk key schedules.
#include <gtest/gtest.h>

#include <vector>

#include <openssl/sha.h>

#include "kelvane/key_manager.h"
#include "ostrel/config.h"
#include "ostrel/string.h"
#include "peers/command.h"

using namespace Kelvane;
using namespace Kelvane::KeyManager;

namespace {

// SHA-512 twice, first 56 bytes, computed here straight from the definition.
std::string twiceSha512(const std::string &text)
{
    // The second hash covers the 64 raw digest bytes of the first, not their hex text, and its
    // last 8 bytes are dropped to leave 56, the longest key Blowfish takes.
    unsigned char a[64], b[64];
    SHA512(reinterpret_cast<const unsigned char *>(text.data()), text.size(), a);
    SHA512(a, 64, b);
    return std::string(reinterpret_cast<char *>(b), 56);
}

// Pairs can be compared as whole lists with one equality check. The list order is kept, so the
// tests below can also check positions before and after sorting.
std::vector<std::pair<int, std::string>> flatten(const KeyCandidates &list)
{
    std::vector<std::pair<int, std::string>> out;
    for (const KeyCandidate &c : list)
        out.emplace_back(c.format, c.key);
    return out;
}

}  // namespace

// The empty text has a digest form too: digestUserKey itself does not refuse it, unlike
// userKeysFromText.
TEST(KeyManager, DigestFormMatchesDoubleSha512)
{
    EXPECT_EQ(twiceSha512("abc"), digestUserKey("abc"));
    EXPECT_EQ(56u, digestUserKey("").size());
}

TEST(KeyManager, ThreeLetterPassPhraseGivesFiveCandidates)
{
    KeyCandidates list = userKeysFromText("abc");
    // The list is compared unsorted, so order counts. The digest appears twice because one is made
    // from the text without its line end and one from the text as given, which are the same for
    // "abc"; duplicates are kept. The UTF-16 form needs its length of 6 spelled out, as it holds
    // null bytes.
    std::vector<std::pair<int, std::string>> expected = {
        {1, "abc"},
        {3, twiceSha512("abc")},
        {3, twiceSha512("abc")},
        {1, std::string("a\0b\0c\0", 6)},
        {2, "abc"},
    };
    EXPECT_EQ(expected, flatten(list));
    // Sorting brings format 3 to the front, so the digest is tried before the bare text that
    // headed the unsorted list.
    sortKeyCandidates(list);
    EXPECT_EQ(3, list.front().format);
    EXPECT_EQ(twiceSha512("abc"), list.front().key);
}

// With a line feed the two digests differ, and after sorting the one without the line feed must
// still come first. The size is asserted before indexing, because a shorter list would be read
// past its end.
TEST(KeyManager, LineFeedIsDroppedForTheFirstCandidate)
{
    KeyCandidates list = userKeysFromText("abc\n");
    sortKeyCandidates(list);
    auto flat = flatten(list);
    ASSERT_GE(flat.size(), 2u);
    EXPECT_EQ(twiceSha512("abc"), flat[0].second);
    EXPECT_EQ(twiceSha512("abc\n"), flat[1].second);
}

TEST(KeyManager, FoldsOfLongTexts)
{
    std::string text;
    // 57 characters are one more than the 56 bytes of a key, so exactly one character wraps round
    // onto the first byte.
    for (int i = 0; i < 57; ++i)
        text.push_back(static_cast<char>('A' + i % 26));
    std::string f8 = foldUserKeyBytes(text);
    ASSERT_EQ(56u, f8.size());
    // Index 56 holds E, as 56 % 26 is 4, so the first byte is 65 + 69 = 134. The other 55 bytes
    // have nothing added and stay as they were.
    EXPECT_EQ(static_cast<char>((text[0] + text[56]) & 0xFF), f8[0]);
    EXPECT_EQ(text.substr(1, 55), f8.substr(1));

    // UTF-16: 28 column sums of 16 bits; column 0 holds units 0 and 56.
    std::string f16 = foldUserKeyUtf16(text);
    ASSERT_EQ(56u, f16.size());
    // The casts to unsigned char keep the sum from going negative for high characters. Here it is
    // 134, so the low byte comes first with 134 and the high byte is 0.
    unsigned sum0 = (unsigned char)text[0] + (unsigned char)text[56];
    EXPECT_EQ(static_cast<char>(sum0 & 0xFF), f16[0]);
    EXPECT_EQ(static_cast<char>(sum0 >> 8), f16[1]);
    // Byte 54 is the low half of column 27, which holds the character at index 27 alone.
    EXPECT_EQ(text[27], f16[54]);
    // A short text of more than 28 characters keeps its first 28 units.
    std::string thirty(30, 'x');
    EXPECT_EQ(56u, foldUserKeyUtf16(thirty).size());
    // Beyond ASCII nothing past the converted text is read; the fold stays within 56 bytes.
    std::string accented;
    // 40 accented letters are 80 bytes of UTF-8 but only 40 UTF-16 units, so a fold that counted
    // bytes of the input would run past the converted text.
    for (int i = 0; i < 40; ++i)
        accented += "\xC3\xA9";
    EXPECT_EQ(56u, foldUserKeyUtf16(accented).size());
    // The two input bytes become one unit, 0x00E9, low byte first. A short text is not padded: the
    // result has 2 bytes, not 56.
    EXPECT_EQ(std::string("\xE9\x00", 2), foldUserKeyUtf16("\xC3\xA9"));
}

TEST(KeyManager, CtrlZAddsFormatZeroCandidates)
{
    // The literal is split because f is a hexadecimal digit and would otherwise be read as part of
    // the \x1A escape.
    std::string text = std::string("abcde\x1A"
                                   "fgh");
    KeyCandidates list = userKeysFromText(text);
    // The whole list is searched, as the position of this candidate before sorting is not part of
    // the check. It holds the text in front of the Ctrl-Z; after sorting, format 0 comes last.
    bool found = false;
    for (const KeyCandidate &c : list)
        if (c.format == 0 && c.key == "abcde")
            found = true;
    EXPECT_TRUE(found);
    sortKeyCandidates(list);
    EXPECT_EQ(0, list.back().format);
}

TEST(KeyManager, EmptyTextsAreRefused)
{
    EXPECT_THROW(userKeysFromText(""), KeyEmptyException);
    EXPECT_THROW(userKeysFromText("\r\n\n"), KeyEmptyException);
    std::string out;
    // The last argument decides what happens to a text of line ends alone: true refuses it, false
    // digests it unchanged, line feeds included.
    EXPECT_THROW(compressUserKey("\n\n", &out, nullptr, nullptr, true), KeyEmptyException);
    compressUserKey("\n\n", &out, nullptr, nullptr, false);
    EXPECT_EQ(twiceSha512("\n\n"), out);
}

TEST(KeyManager, KeyFileMagic)
{
    // Bytes of 0xFF can't occur in UTF-8, so the content is not also taken as a pass phrase and
    // the 56 bytes after the magic are the only candidate.
    std::string invalid(56, '\xFF');
    KeyCandidates list = userKeysFromText(std::string("KIVOKEY3") + invalid);
    ASSERT_EQ(1u, list.size());
    EXPECT_EQ(3, list.front().format);
    EXPECT_EQ(invalid, list.front().key);

    // A key file whose content is valid UTF-8 keeps its payload first after sorting.
    std::string payload(56, 'k');
    std::string content = std::string("KIVOKEY3") + payload;
    list = userKeysFromText(content);
    sortKeyCandidates(list);
    auto flat = flatten(list);
    // All 64 bytes are valid UTF-8, so the pass phrase candidates are added to the payload.
    // Sorting gives the formats in the order 3, 3, 3, 2, 1, and the payload must stay ahead of the
    // two equal digests of the whole content.
    ASSERT_GE(flat.size(), 6u);
    EXPECT_EQ(std::make_pair(3, payload), flat[0]);
    EXPECT_EQ(std::make_pair(3, twiceSha512(content)), flat[1]);
    EXPECT_EQ(std::make_pair(3, twiceSha512(content)), flat[2]);
    EXPECT_EQ(2, flat[3].first);
    EXPECT_EQ(std::make_pair(1, content), flat[4]);

    // The magic with nothing behind it gives an empty key of format 3 instead of an exception, so
    // a caller can meet an empty candidate.
    EXPECT_EQ(std::make_pair(3, std::string()), flatten(userKeysFromText("KIVOKEY3"))[0]);
    // Invalid UTF-8 without the magic: the first 56 bytes, then the digest of all.
    std::string binary = std::string(60, '\xFE');
    auto noMagic = flatten(userKeysFromText(binary));
    ASSERT_EQ(2u, noMagic.size());
    EXPECT_EQ(std::make_pair(1, binary.substr(0, 56)), noMagic[0]);
    EXPECT_EQ(std::make_pair(3, twiceSha512(binary)), noMagic[1]);
}

TEST(KeyManager, KeyFilesAreReadUpToFourKilobytes)
{
    kivotest::TempDir dir;
    std::string payload(56, '\x01');
    // 8 + 56 + 5000 bytes make 5064, so the read is cut at 4096. The payload is still whole, and
    // the z bytes after it must not become part of the key.
    std::string content = std::string("KIVOKEY3") + payload + std::string(5000, 'z');
    kivotest::writeFile(dir.file("key"), content);
    EXPECT_EQ(content.substr(0, 4096), readKeyFile(dir.file("key")));
    KeyCandidates list = userKeysFromFile(dir.file("key"));
    sortKeyCandidates(list);
    EXPECT_EQ(payload, list.front().key);
    EXPECT_THROW(readKeyFile(dir.file("missing")), Ostrel::Exception);
}

// A null AES schedule asks for Blowfish alone. 31 bytes are enough for that but too few when the
// AES schedule is wanted too, and the empty key is refused. A text of 80 bytes, longer than 56, is
// accepted.
TEST(KeyManager, ChunkKeys)
{
    BF_KEY bf;
    AES_KEY aes;
    EXPECT_FALSE(setChunkKeys(&bf, &aes, ""));
    EXPECT_FALSE(setChunkKeys(&bf, &aes, std::string(31, 'k')));
    EXPECT_TRUE(setChunkKeys(&bf, nullptr, std::string(31, 'k')));
    EXPECT_TRUE(setChunkKeys(&bf, &aes, std::string(80, 'k')));
    EXPECT_EQ(56u, sharedKeyText().size());
}

TEST(KeyManager, KeySettingsRefuseMalformedValues)
{
    Ostrel::ConfigVarBase::ptr var = Ostrel::Config::lookup("keymanager.sharedkey");
    ASSERT_TRUE(var);
    std::string before = sharedKeyText();
    // The first value is too short; the second has the right 112 digits for 56 bytes, but g is not
    // hexadecimal. A refused value leaves the previous key in force.
    EXPECT_FALSE(var->fromString("abcd"));
    EXPECT_FALSE(var->fromString(std::string(112, 'g')));
    EXPECT_EQ(before, sharedKeyText());
    {
        Ostrel::ScopedConfigVarOverride over("keymanager.sharedkey", std::string(112, '0'));
        EXPECT_EQ(std::string(56, '\0'), sharedKeyText());
    }
    EXPECT_EQ(before, sharedKeyText());
    for (int i = 0; i < 10; ++i)
        EXPECT_TRUE(Ostrel::Config::lookup("keymanager.wrappingkey" + std::to_string(i))) << i;
}

// The shared schedule is kept between calls, yet always the one of the setting's current value:
// a block enciphered with it matches the schedule made from the key text, before, during and after
// a change of the setting.
TEST(KeyManager, SharedScheduleFollowsTheSetting)
{
    // Two schedules are compared by what they do to one fixed 8-byte block, the Blowfish block
    // size, since the schedule structure has no equality operator.
    auto encipher = [](const BF_KEY &schedule) {
        unsigned char in[8] = {1, 2, 3, 4, 5, 6, 7, 8}, out[8];
        BF_ecb_encrypt(in, out, &schedule, BF_ENCRYPT);
        return std::string(reinterpret_cast<char *>(out), sizeof out);
    };
    // Builds its schedule from the key text on each call, so it gives the expected result
    // independently of the one that is kept.
    auto fromText = [&] {
        std::string key = sharedKeyText();
        BF_KEY schedule;
        BF_set_key(&schedule, (int)key.size(), reinterpret_cast<const unsigned char *>(key.data()));
        return encipher(schedule);
    };
    auto shared = [&] {
        BF_KEY schedule;
        setSharedBlowfishKey(&schedule);
        return encipher(schedule);
    };
    const std::string before = shared();
    EXPECT_EQ(fromText(), before);
    EXPECT_EQ(before, shared());
    {
        Ostrel::ScopedConfigVarOverride over("keymanager.sharedkey", std::string(112, '0'));
        EXPECT_EQ(fromText(), shared());
        // Without this check a shared schedule that ignored the setting could go unnoticed if both
        // keys were equal.
        EXPECT_NE(before, shared());
    }
    EXPECT_EQ(before, shared());
}

// Every key setting is secret and local: a document of the service cannot replace a key, even
// with a well-formed one, and a listing shows no key.
TEST(KeyManager, KeySettingsAreSecretAndLocal)
{
    std::vector<Ostrel::ConfigVarBase::ptr> keys;
    Ostrel::Config::visit([&](Ostrel::ConfigVarBase::ptr var) {
        // The 11 here is the length of the prefix. The 11 expected below is a count: the shared
        // key and the ten wrapping keys. A new setting under this prefix changes that count.
        if (var->name().compare(0, 11, "keymanager.") == 0)
            keys.push_back(var);
    });
    EXPECT_EQ(11u, keys.size());
    for (const Ostrel::ConfigVarBase::ptr &var : keys) {
        SCOPED_TRACE(var->name());
        EXPECT_TRUE(var->isSecret());
        EXPECT_TRUE(var->isLocal());
        EXPECT_EQ("(secret)", var->displayText());
        const std::string before = var->toString();
        // The value offered has the right length and valid digits, so the refusal comes from the
        // setting being local and not from a malformed value.
        EXPECT_EQ(Ostrel::Config::SERVICE_SET_LOCAL_ONLY,
                  Ostrel::Config::setFromService(var->name(), std::string(112, '0'), "a test"));
        EXPECT_EQ(before, var->toString());
    }
}

TEST(KeyBlob, ShortOrUnmatchedBlobsAreInvalid)
{
    // 43 bytes are one short of the smallest blob: 8 of iv, 20 of SHA-1 and two Blowfish blocks of
    // 8. At 44 the length is accepted but the digest matches no wrapping key; size() still gives
    // the 16 bytes of ciphertext, while the plaintext is empty.
    std::string data(43, 'x');
    EXPECT_FALSE(KeyBlob(data.data(), data.size()).valid());
    EXPECT_FALSE(KeyBlob(nullptr, 100).valid());
    data.push_back('x');
    KeyBlob blob(data.data(), data.size());
    EXPECT_FALSE(blob.valid());
    EXPECT_EQ(16u, blob.size());
    EXPECT_EQ("", blob.plaintext());
}
