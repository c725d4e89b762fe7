// The key choice of the set-up: storing a dialog's result, the decision after sign-in between the
// stored key, the administrator's key, the default key and the dialogs (a fake of the wizard's
// hooks), the texts of a choice and of a rejected sign-in, and the personal key file as written
// and as the key manager reads it back.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>

#include "app/core/key_choice.h"
#include "app_test_util.h"
#include "kelvane/key_manager.h"
#include "ostrel/string.h"
#include "peers/scoped_env.h"
#include "sync/services/encryption_policy.h"

namespace {

using namespace KeyChoices;

// A missing file and an empty one both come back as an empty string, so a test that must tell them
// apart has to check existence separately.
std::string readAll(const std::string &path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Uses lstat, so a symbolic link at the name would report its own mode and not its target's. A
// failed call gives 0, which cannot pass for the 0600 the tests expect.
mode_t modeOf(const std::string &path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(KeyChoiceStore, ChangesMarkTheChoiceForConfirmation)
{
    KeyChoice choice;
    EXPECT_EQ(kUndecided, choice.kind);
    EXPECT_TRUE(choice.confirmPending);
    EXPECT_FALSE(choice.exported);

    choice.store(kKindPersonal, Sync::KEY_SOURCE_CUSTOMFROMTEXTBOX, "k1", u"typed");
    EXPECT_TRUE(choice.confirmPending);
    EXPECT_EQ(u"typed", choice.label);
    // Confirmed and saved, then the same key again: nothing to confirm, still saved.
    choice.confirmPending = false;
    // Both flags are set by hand so that the next two stores show opposite outcomes: the same key
    // "k1" leaves them at false and true, while "k2" turns them to true and false.
    choice.exported = true;
    choice.store(kKindPersonal, Sync::KEY_SOURCE_CUSTOMFROMTEXTBOX, "k1", u"typed");
    EXPECT_FALSE(choice.confirmPending);
    EXPECT_TRUE(choice.exported);
    // Another key: a new confirmation, and the old file is no copy of it.
    choice.store(kKindPersonal, Sync::KEY_SOURCE_CUSTOMFROMTEXTBOX, "k2", u"other");
    EXPECT_TRUE(choice.confirmPending);
    EXPECT_FALSE(choice.exported);
    EXPECT_EQ("k2", choice.key);

    // The default key keeps no label of its own; a file keeps its path.
    choice.store(kKindDefault, Sync::KEY_SOURCE_DEFAULT, std::string(), u"ignored");
    // The label is still "other" from the "k2" store: a default choice leaves the label field
    // alone and replaces only the key, here with an empty one. Code that shows a label must
    // therefore look at the kind first.
    EXPECT_EQ(u"other", choice.label);
    EXPECT_EQ("", choice.key);
    choice.store(kKindPersonal, Sync::KEY_SOURCE_CUSTOMFROMFILE, "k3", u"/media/key.dat");
    EXPECT_EQ(u"/media/key.dat", choice.label);

    choice.wipe();
    EXPECT_TRUE(choice.key.empty());
    EXPECT_TRUE(choice.label.empty());
}

TEST(KeyChoiceTexts, SignInErrors)
{
    // The rows pin down how each text is compared. One trailing blank or lower case turns 149 into
    // 150, so the credential texts must match exactly, while "oauth: invalid_code given" shows
    // that some codes are found inside a longer text. 150 is the answer when no rule applies, the
    // empty text included.
    struct Case
    {
        const char *text;
        unsigned id;
    } cases[] = {
        {"ERROR: INVALID CREDENTIALS", 149},
        {"ERROR: COULD NOT FIND USER", 149},
        {"ERROR: INVALID EMAIL ADDRESS", 149},
        {"ERROR: INVALID PASSWORD", 149},
        {"ERROR: INVALID CREDENTIALS ", 150},  // equality is of the whole text
        {"error: invalid credentials", 150},
        {"ERROR: COULD NOT FIND VALID SYNC MACHINE", 130},
        {"ERROR: PRO USER MACHINE CREATION INVALID", 1237},
        {"fedid_not_enabled", 21189},
        {"web_auth_failure", 299},
        {"oauth: invalid_code given", 299},
        {"sso: invalid_subdomain", 21301},
        {"invalid_saml assertion", 21303},
        {"Unexpected response (502)", 298},
        {"unexpected response", 150},
        {"", 150},
    };
    for (const Case &c : cases)
        EXPECT_EQ(c.id, signInErrorTextId(c.text)) << c.text;
}

TEST(KeyChoiceTexts, DescriptionLinkAndSubdomain)
{
    // Sources are bit values, and 2, 4 and their union 6 share one text. Values without a text of
    // their own, such as 0 and the mixture 3, get the same text as source 1.
    struct Source
    {
        std::int32_t source;
        unsigned id;
    } sources[] = {{0, 20274}, {1, 20274}, {2, 20319}, {4, 20319}, {6, 20319},
                   {8, 20317}, {16, 20318}, {32, 20315}, {64, 20316}, {3, 20274}};
    for (const Source &s : sources)
        EXPECT_EQ(s.id, describeKeySourceTextId(s.source)) << s.source;

    // The link is hidden when there is nothing to choose: either exactly one source is allowed (1,
    // 8, 16, 32 or 64), or the account's encryption is already settled, as in the two rows with 7.
    // The values 6 and 9 each hold two bits, so with the account not set the link stays visible.
    struct Link
    {
        std::uint32_t allowed;
        std::int32_t account;
        bool hidden;
    } links[] = {
        {1, kAccountNotSet, true},  {8, kAccountNotSet, true},  {16, kAccountNotSet, true},
        {32, kAccountNotSet, true}, {64, kAccountNotSet, true}, {6, kAccountNotSet, false},
        {9, kAccountNotSet, false}, {7, kAccountDefaultKey, true}, {7, kAccountUserKey, true},
    };
    // A failure prints only the allowed mask, so the two rows with 7 look alike in the output; the
    // account value tells them apart.
    for (const Link &l : links)
        EXPECT_EQ(l.hidden, changeEncryptionHidden(l.allowed, l.account)) << l.allowed;

    // The name is cut at the first dot and nothing is trimmed: the leading blank of " acme"
    // survives, ".acme" gives an empty name, and a text without a dot is returned whole.
    EXPECT_EQ(u"acme", subdomainOf(u"acme.example.com"));
    EXPECT_EQ(u" acme", subdomainOf(u" acme"));
    EXPECT_EQ(u"", subdomainOf(u".acme"));
    EXPECT_EQ(u"acme", subdomainOf(u"acme"));
}

TEST(KeyChoiceTexts, KeyFromText)
{
    std::string key;
    // Line breaks are dropped before the digest is taken, so the two typed lines give the same key
    // as "opensesame" on one line.
    ASSERT_TRUE(keyFromText("open\nsesame\n", key));
    EXPECT_EQ(Kelvane::KeyManager::digestUserKey("opensesame"), key);
    EXPECT_EQ(56u, key.size());
    // The variable still holds the 56 characters of the successful call, so the emptiness check
    // after this one proves that a failure clears the output and does not leave an old key behind.
    EXPECT_FALSE(keyFromText("\n\n", key));
    EXPECT_TRUE(key.empty());
    EXPECT_EQ(Ostrel::sha1Hex("abc"), keyHash("abc"));
    // A fixed value next to the library comparison: it ties the hash to lower-case hexadecimal
    // SHA-1, which would otherwise go unnoticed if both sides changed together.
    EXPECT_EQ("a9993e364706816aba3e25717850c26c9cd0d89d", keyHash("abc"));
}

// The wizard's hooks, answered from the case and recorded.
class FakeFlow : public SignInKeyFlow
{
public:
    // An empty string plays the part of a fetch that brought no key.
    std::string urlKey;
    bool acceptEncryptionDialog = true;
    bool acceptKeyRequired = true;
    // Not owned. It must point at the same choice that is passed to run() before the flow starts,
    // because the dialog hooks store their result through it without a null check.
    KeyChoice *choice = nullptr;
    // One entry per hook call, in call order, so a test can check the sequence as well as which
    // hooks ran.
    std::vector<std::string> calls;

protected:
    void showMessage(unsigned id) override { calls.push_back("message " + std::to_string(id)); }
    std::string fetchUrlKey(const std::string &location) override
    {
        calls.push_back("fetch " + location);
        return urlKey;
    }
    void forgetStoredKey() override { calls.push_back("forget"); }
    // A refused dialog stores nothing, so the choice keeps whatever state the flow gave it; the
    // "dialog refused" row relies on this to end undecided.
    bool runEncryptionDialog() override
    {
        calls.push_back("encryption dialog");
        if (acceptEncryptionDialog)
            choice->store(kKindPersonal, Sync::KEY_SOURCE_CUSTOMFROMTEXTBOX, "typed-key", u"t");
        return acceptEncryptionDialog;
    }
    void takeInitialOffer() override
    {
        calls.push_back("initial offer");
        choice->store(kKindDefault, Sync::KEY_SOURCE_DEFAULT, std::string());
    }
    // Accepting stores no key here, unlike the encryption dialog. That is why the row "user key,
    // none stored" succeeds with kind 17 and source 6 but an empty key: those values come from the
    // flow itself.
    bool runKeyRequiredDialog() override
    {
        calls.push_back("key required");
        return acceptKeyRequired;
    }
};

TEST(SignInKeyFlowTest, Decisions)
{
    // Both keys are 56 characters long, the length of a digested user key, and differ in their
    // letter so that a row shows which of the two was taken.
    const std::string stored(56, 's');
    const std::string admin(56, 'a');
    // Each row gives the inputs of one sign-in and everything it should leave behind. For example,
    // "url not fetched, default left" allows 9 (8 for the address, 1 for the default); the empty
    // fetch removes the 8, and the remaining 1 selects the default key without any dialog. With 8
    // alone nothing remains, so message 31522 is shown and the flow fails.
    struct Case
    {
        const char *name;
        std::int32_t account;
        // The SHA-1 text of the account's key as keyHash makes it, not the key. It is filled only
        // in the rows for accounts with a user key.
        std::string hash;
        std::uint32_t allowed;
        std::string storedKey;
        std::string urlKey;
        // One flag answers both dialogs, which is enough because no row expects both to open.
        bool acceptDialog;
        bool result;
        std::int32_t kind;
        std::int32_t source;
        std::string key;
        // The sources still open after the run. It differs from the input only where a fetch
        // brought no key and the address source was taken out.
        std::uint32_t allowedAfter;
        std::string calls;
    } cases[] = {
        {"nothing allowed", kAccountNotSet, "", 0, "", "", true, false, kUndecided, 0, "", 0,
         "message 31546;"},
        {"not set, only default", kAccountNotSet, "", 1, "", "", true, true, 0, 1, "", 1, ""},
        {"not set, stored key kept", kAccountNotSet, "", 1 | 2, stored, "", true, true, 17, 6,
         stored, 3, ""},
        {"not set, stored key but only default", kAccountNotSet, "", 1, stored, "", true, true, 0,
         1, "", 1, "forget;"},
        {"not set, personal only: dialog", kAccountNotSet, "", 6, "", "", true, true, 17, 2,
         "typed-key", 6, "encryption dialog;"},
        {"not set, personal only: dialog refused", kAccountNotSet, "", 6, "", "", false, false,
         kUndecided, 0, "", 6, "encryption dialog;"},
        {"not set, several: first offer", kAccountNotSet, "", 1 | 6, "", "", true, true, 0, 1, "",
         7, "initial offer;"},
        {"url only, fits", kAccountNotSet, "", 8, "", admin, true, true, 17, 8, admin, 8,
         "fetch https://k;"},
        {"url with a stored key: the stored key stays", kAccountNotSet, "", 8 | 2, stored, admin,
         true, true, 17, 6, stored, 10, "fetch https://k;"},
        {"url with a user key of another hash", kAccountUserKey, keyHash("other"), 8, "", admin,
         true, false, kUndecided, 0, "", 8, "fetch https://k;message 31547;"},
        {"url with the account's own hash", kAccountUserKey, keyHash(admin), 8, "", admin, true,
         true, 17, 8, admin, 8, "fetch https://k;"},
        {"url on a default-key account", kAccountDefaultKey, "", 8, "", admin, true, false,
         kUndecided, 0, "", 8, "fetch https://k;message 31547;"},
        {"url not fetched, nothing else", kAccountNotSet, "", 8, "", "", true, false, kUndecided,
         0, "", 0, "fetch https://k;message 31522;"},
        {"url not fetched, default left", kAccountNotSet, "", 9, "", "", true, true, 0, 1, "", 1,
         "fetch https://k;"},
        {"user key matches", kAccountUserKey, keyHash(stored), 6, stored, "", true, true, 17, 6,
         stored, 6, ""},
        {"user key, none stored", kAccountUserKey, keyHash(stored), 6, "", "", true, true, 17, 6,
         "", 6, "key required;"},
        {"user key refused", kAccountUserKey, keyHash(stored), 6, std::string(56, 'x'), "", false,
         false, 17, 6, "", 6, "key required;"},
        {"default account, stored key dropped", kAccountDefaultKey, "", 7, stored, "", true, true,
         0, 1, "", 7, "forget;"},
        {"default account, nothing stored", kAccountDefaultKey, "", 7, "", "", true, true,
         kUndecided, 0, "", 7, ""},
    };
    // Flow and choice are new for each row, so neither recorded calls nor a stored key can leak
    // into the next one.
    for (const Case &c : cases) {
        FakeFlow flow;
        KeyChoice choice;
        flow.choice = &choice;
        flow.urlKey = c.urlKey;
        flow.acceptEncryptionDialog = c.acceptDialog;
        flow.acceptKeyRequired = c.acceptDialog;
        SignInKeyFlow::Inputs in;
        in.accountEncryption = c.account;
        in.accountKeyHash = c.hash;
        in.allowedSources = c.allowed;
        // The address is given in every row, also where bit 8 is not allowed. Those rows expect no
        // "fetch" call, which shows that an address alone does not cause a fetch.
        in.keyUrl = "https://k";
        in.storedKey = c.storedKey;
        std::uint32_t allowed = 0;
        std::string urlKey;
        EXPECT_EQ(c.result, flow.run(in, choice, allowed, urlKey)) << c.name;
        EXPECT_EQ(c.kind, choice.kind) << c.name;
        EXPECT_EQ(c.source, choice.source) << c.name;
        EXPECT_EQ(c.key, choice.key) << c.name;
        EXPECT_EQ(c.allowedAfter, allowed) << c.name;
        // Each call ends with a semicolon, so the comparison covers order and number, and an empty
        // text means that no hook ran at all.
        std::string calls;
        for (const std::string &call : flow.calls)
            calls += call + ";";
        EXPECT_EQ(c.calls, calls) << c.name;
    }
}

TEST(SignInKeyFlowTest, SecondSignInStartsUndecided)
{
    // A choice left from an earlier sign-in does not carry over: the default key is empty.
    FakeFlow flow;
    KeyChoice choice;
    flow.choice = &choice;
    // The earlier choice differs from the default in both kind and key, so either of them
    // surviving the new run would fail the checks at the end.
    choice.store(kKindPersonal, Sync::KEY_SOURCE_CUSTOMFROMTEXTBOX, "old", u"old");
    SignInKeyFlow::Inputs in;
    in.allowedSources = Sync::KEY_SOURCE_DEFAULT;
    std::uint32_t allowed = 0;
    std::string urlKey;
    ASSERT_TRUE(flow.run(in, choice, allowed, urlKey));
    EXPECT_EQ(kKindDefault, choice.kind);
    EXPECT_EQ("", choice.key);
}

TEST(PersonalKeyFile, WrittenPrivateAndReadBack)
{
    apptest::TempDir dir;
    const std::string key = Kelvane::KeyManager::digestUserKey("correct horse");
    const std::string path = dir.path() + "/privateKivoTestkey.dat";
    std::string error;
    ASSERT_TRUE(writePersonalKeyFile(path, key, error)) << error;
    EXPECT_EQ("", error);
    const std::string bytes = readAll(path);
    // The size is 8 characters of header plus the 56 of the key. It is asserted first because
    // substr(8) throws on a text shorter than 8.
    ASSERT_EQ(64u, bytes.size());
    EXPECT_EQ("KIVOKEY3", bytes.substr(0, 8));
    EXPECT_EQ(key, bytes.substr(8));
    EXPECT_EQ(0600u, modeOf(path));
    // The key manager reads it back as the same key.
    std::string readBack;
    ASSERT_TRUE(Sync::compressUserKeyFromFile(path, readBack));
    EXPECT_EQ(key, readBack);
    // The same name as in the path above: "private", the given name, then "key.dat".
    EXPECT_EQ(u"privateKivoTestkey.dat", personalKeyFileName(u"KivoTest"));
}

TEST(PersonalKeyFile, ExistingFileReplacedAndMadePrivate)
{
    apptest::TempDir dir;
    const std::string path = dir.path() + "/key.dat";
    {
        // The old content is 200 bytes against 17 for the new one (8 of header and 9 of key), so a
        // file that was not truncated would show leftover letters. The temporary stream is closed
        // at the end of the statement, before the mode is changed.
        std::ofstream(path) << std::string(200, 'o');
    }
    // The mode passed to open() applies only to a file it creates. Starting from 0644 therefore
    // checks that an existing file is tightened explicitly.
    ASSERT_EQ(0, ::chmod(path.c_str(), 0644));
    std::string error;
    ASSERT_TRUE(writePersonalKeyFile(path, "short-key", error)) << error;
    EXPECT_EQ("KIVOKEY3short-key", readAll(path));
    EXPECT_EQ(0600u, modeOf(path));
}

TEST(PersonalKeyFile, RefusedTargets)
{
    apptest::TempDir dir;
    std::string error;
    // A link at the name: refused, its target untouched.
    const std::string target = dir.path() + "/elsewhere";
    {
        std::ofstream(target) << "precious";
    }
    const std::string link = dir.path() + "/link.dat";
    ASSERT_EQ(0, ::symlink(target.c_str(), link.c_str()));
    EXPECT_FALSE(writePersonalKeyFile(link, "k", error));
    EXPECT_NE(std::string::npos, error.find("open")) << error;
    EXPECT_EQ("precious", readAll(target));
    // A pipe: refused at once, not waited on.
    const std::string fifo = dir.path() + "/fifo";
    // Opening a pipe for writing normally blocks until a reader appears, and there is none here; a
    // writer that waited would hang the test instead of failing it.
    ASSERT_EQ(0, ::mkfifo(fifo.c_str(), 0600));
    EXPECT_FALSE(writePersonalKeyFile(fifo, "k", error));
    EXPECT_FALSE(error.empty());
    // A folder that does not exist.
    EXPECT_FALSE(writePersonalKeyFile(dir.path() + "/none/key.dat", "k", error));
    EXPECT_NE(std::string::npos, error.find("No such file")) << error;
    // A folder the user may not write.
    const std::string locked = dir.path() + "/locked";
    ASSERT_EQ(0, ::mkdir(locked.c_str(), 0500));
    // Root is not held back by the folder's missing write permission, so the check makes sense
    // only for an ordinary user.
    if (::geteuid() != 0) {
        EXPECT_FALSE(writePersonalKeyFile(locked + "/key.dat", "k", error));
        EXPECT_NE(std::string::npos, error.find("Permission denied")) << error;
    }
}

TEST(PersonalKeyFile, ShortWriteIsAFailureAndLeavesNoFile)
{
    apptest::TempDir dir;
    const std::string path = dir.path() + "/key.dat";
    // A file size limit below the file's size makes the write stop short.
    struct rlimit old;
    ASSERT_EQ(0, ::getrlimit(RLIMIT_FSIZE, &old));
    struct sigaction ignore = {}, previous = {};
    // By default SIGXFSZ ends the process. With the signal ignored, writing past the limit fails
    // with an error that the code under test can report.
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGXFSZ, &ignore, &previous);
    struct rlimit small = old;
    // 20 bytes leave room for the 8 of header and 12 of the key's 56. Only the soft limit is
    // lowered, so the old value can be set again without privileges.
    small.rlim_cur = 20;
    ASSERT_EQ(0, ::setrlimit(RLIMIT_FSIZE, &small));
    std::string error;
    // The result is kept and judged only after the limit and the signal handler are restored,
    // because the limit holds for the whole process and would also cut off test output written to
    // a file.
    const bool written = writePersonalKeyFile(path, std::string(56, 'k'), error);
    ::setrlimit(RLIMIT_FSIZE, &old);
    ::sigaction(SIGXFSZ, &previous, nullptr);
    EXPECT_FALSE(written);
    EXPECT_NE(std::string::npos, error.find("write")) << error;
    // The part that did fit must be gone too: a truncated key file could be mistaken for a usable
    // copy.
    EXPECT_NE(0, ::access(path.c_str(), F_OK));
}

TEST(PersonalKeyFile, DesktopFolder)
{
    apptest::TempDir dir;
    kivotest::ScopedEnv home("HOME", dir.path() + "/home");
    kivotest::ScopedEnv config("XDG_CONFIG_HOME", dir.path() + "/config");
    // Neither the home folder nor the configuration folder exists yet. The fall-back is built from
    // HOME alone and does not need the Desktop folder to be there.
    EXPECT_EQ(dir.path() + "/home/Desktop", desktopFolder());
    ASSERT_EQ(0, ::mkdir((dir.path() + "/config").c_str(), 0700));
    {
        // The comment and the download entry come first, so the reader has to pass over lines that
        // are not the desktop's, and $HOME must be expanded in the value.
        std::ofstream(dir.path() + "/config/user-dirs.dirs")
            << "# written by xdg-user-dirs-update\nXDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
            << "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n";
    }
    EXPECT_EQ(dir.path() + "/home/Schreibtisch", desktopFolder());
    {
        std::ofstream(dir.path() + "/config/user-dirs.dirs") << "XDG_DESKTOP_DIR=\"/srv/desk\"\n";
    }
    // The answer follows the rewritten file within one process, so the folder is looked up again
    // on each call, and an absolute path is taken as it stands.
    EXPECT_EQ("/srv/desk", desktopFolder());
}

}  // namespace
