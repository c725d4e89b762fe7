// The plaintext-hash attribute against the openssl CLI's Blowfish-CBC and base64, both ways.
#include "sync/db/props.h"

#include <cstdlib>
#include <fstream>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>

#include "ostrel/exception.h"
#include "ostrel/string.h"
#include "sync/db/configstore.h"
#include "sync/db_util.h"

using namespace Sync::PatchHelper;

namespace {

// openssl enc takes 16-byte Blowfish keys.
const std::string kKey = "0123456789abcdef";
// In memory, least significant byte first: the bytes 01 02 .. 08.
const std::uint64_t kIv = 0x0807060504030201ull;
// The same eight bytes in the order -iv wants them, written out by hand, so this text and kIv must
// change together.
const std::string kIvHex = "0102030405060708";

// openssl enc over files of this test's own, with extra options; its output or "" on failure.
std::string openssl(const std::string &input, const std::string &options)
{
    synctest::TempDir dir;
    // The temporary stream is destroyed at the end of this statement, which flushes and closes the
    // file before the command reads it.
    std::ofstream(dir / "in", std::ios::binary) << input;
    // Blowfish sits in OpenSSL's legacy provider, and naming one provider stops the default one
    // from loading by itself, so both are named.
    std::string command = "openssl enc -bf-cbc -provider legacy -provider default -K " +
                          Ostrel::hexstringFromData(kKey) + " -iv " + kIvHex + " " + options +
                          " -in " + (dir / "in") + " -out " + (dir / "out") + " 2>/dev/null";
    if (std::system(command.c_str()) != 0)
        return std::string();
    std::ifstream in(dir / "out", std::ios::binary);
    std::stringstream out;
    out << in.rdbuf();
    return out.str();
}

std::string trimmed(std::string text)
{
    while (!text.empty() && text[text.size() - 1] == '\n')
        text.erase(text.size() - 1);
    return text;
}

// Other exception types pass through and fail the test.
std::string failure(const std::function<void()> &call)
{
    try {
        call();
    } catch (const Ostrel::OpenSSLException &e) {
        return e.what();
    }
    return std::string();
}

TEST(PlaintextHashPeer, OurAttributeDeciphersWithTheCli)
{
    std::string digest = Ostrel::sha1("some file content");
    // 20 digest bytes and 8 check bytes make 28, padded to 32 for the 8-byte cipher blocks, hence
    // 44 base64 characters.
    std::string attribute = encodePlaintextHash(kIv, kKey, digest);
    std::string plain = openssl(attribute + "\n", "-d -a -A");
    EXPECT_EQ(Ostrel::hexstringFromData(digest + Sync::ConfigStore::secureCheck()),
              Ostrel::hexstringFromData(plain));
}

TEST(PlaintextHashPeer, CliAttributesDecode)
{
    std::string digest = Ostrel::sha1("other content");
    std::string check = Sync::ConfigStore::secureCheck();
    // The cases below count on this length: "1234567" is one byte short of a check text, so those
    // 27 bytes still pass as a bare digest.
    ASSERT_EQ(8u, check.size());
    std::string wrongCheck = check;
    wrongCheck[0] ^= 1;
    struct
    {
        std::string plain, result, error;
    } cases[] = {
        {digest + check, digest, ""},
        {digest + check + "trailing", digest, ""},
        // Written without the check text: taken as it is.
        {digest, digest, ""},
        {digest + "1234567", digest, ""},
        {digest + wrongCheck, "", "decrypted content wrong"},
        {digest.substr(0, 12), "", "decrypted content is too small"},
        {digest.substr(0, 19), "", "decrypted content is too small"},
        {"", "", "decrypted content is too small"},
    };
    for (const auto &c : cases) {
        std::string attribute = trimmed(openssl(c.plain, "-a -A"));
        // Even an empty plain text enciphers to one block of padding, so an empty attribute can
        // only mean that the command failed.
        ASSERT_FALSE(attribute.empty()) << c.plain.size();
        std::string result;
        // When the call throws, result is never assigned, which is why the rows with an error
        // expect an empty result.
        EXPECT_EQ(c.error, failure([&] { result = decodePlaintextHash(kIv, kKey, attribute); }))
            << c.plain.size();
        EXPECT_EQ(Ostrel::hexstringFromData(c.result), Ostrel::hexstringFromData(result))
            << c.plain.size();
    }
}

}  // namespace
