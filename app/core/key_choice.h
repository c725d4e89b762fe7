#pragma once
// The encryption key this computer will use for the account, as the login wizard settles it after
// sign-in: the choice record that the encryption dialogs fill, the decision between the stored
// personal key, the administrator's key, the default key and asking the user, the texts that
// describe a choice and a rejected sign-in, and the personal key file. No toolkit here: the
// wizard supplies the dialogs and messages through SignInKeyFlow's hooks.
#include <cstdint>
#include <string>

namespace KeyChoices {

// KeyChoice::kind values, and the account's encryption state as the engine reports it.
constexpr std::int32_t kKindDefault = 0;
constexpr std::int32_t kKindPersonal = 17;
constexpr std::int32_t kUndecided = 0x40000000;
constexpr std::int32_t kAccountDefaultKey = 0;
constexpr std::int32_t kAccountUserKey = 1;
constexpr std::int32_t kAccountNotSet = 0x40000000;
// The personal key already stored on this computer, as a source of its own.
constexpr std::int32_t kSourceStoredPersonal = 6;

}  // namespace KeyChoices

struct KeyChoice
{
    std::int32_t kind = KeyChoices::kUndecided;
    std::int32_t source = 0;
    std::u16string label;  // the key text typed or the key file's path
    bool confirmPending = true;
    bool exported = false;
    std::string key;  // the stored form; empty for the default key

    // Stores a dialog's result: any change of kind, source or (with both equal) key marks the
    // choice for a new confirmation, and while a confirmation is pending the key counts as not
    // yet saved to a file. The label is kept for the two personal sources only.
    void store(std::int32_t newKind, std::int32_t newSource, const std::string &newKey,
               const std::u16string &newLabel = std::u16string());
    // Overwrites the key and the label before they are given back (the wizard's closing).
    void wipe();
};

// Lower-case hexadecimal SHA-1 of the key bytes: what the service keeps of a user key.
std::string keyHash(const std::string &key);
// The key from a typed text: every LF removed, then the 56-byte digest form; false when nothing
// is left of the text.
bool keyFromText(const std::string &utf8Text, std::string &key);

// The resource text that describes a choice by its source (20319, 20317, 20318, 20315, 20316,
// else 20274, which takes the company name).
unsigned describeKeySourceTextId(std::int32_t source);
// Whether the wizard's "Change Encryption" link is hidden: the policy leaves exactly one source
// that the dialog cannot change, or the account's encryption is already fixed.
bool changeEncryptionHidden(std::uint32_t allowedSources, std::int32_t accountEncryption);

// The message a rejected sign-in shows, by the engine's error text (149, 130, 1237, 21189, 299,
// 21301, 21303, 298, else 150, which quotes the text).
unsigned signInErrorTextId(const std::string &errorText);
// The subdomain of what was typed: the part before the first ".", kept otherwise as typed.
std::u16string subdomainOf(const std::u16string &typed);

// The decision of the sign-in's last step. The hooks are the wizard's dialogs and stores; run()
// returns false when the wizard must go back to its sign-in page.
class SignInKeyFlow
{
public:
    virtual ~SignInKeyFlow() {}

    struct Inputs
    {
        std::int32_t accountEncryption = KeyChoices::kAccountNotSet;
        std::string accountKeyHash;
        std::uint32_t allowedSources = 0;  // of the account's policy
        std::string keyUrl;
        std::string storedKey;  // the personal key kept on this computer
    };

    // Settles choice; allowedSources receives the sources the dialogs may offer (URL removed when
    // the administrator's key could not be had) and urlKey the administrator's key.
    bool run(const Inputs &inputs, KeyChoice &choice, std::uint32_t &allowedSources,
             std::string &urlKey);

protected:
    // A warning with one OK button; the resource text id.
    virtual void showMessage(unsigned textId) = 0;
    // The administrator's key from the policy's address (empty when it could not be had).
    virtual std::string fetchUrlKey(const std::string &location) = 0;
    // Deletes the stored personal key and hands the engine the default key.
    virtual void forgetStoredKey() = 0;
    // The choice dialog, shown; true when the user accepted a choice.
    virtual bool runEncryptionDialog() = 0;
    // The choice dialog's first offer, taken without showing it.
    virtual void takeInitialOffer() = 0;
    // The dialog that asks for the account's user key (stored on OK); true when accepted.
    virtual bool runKeyRequiredDialog() = 0;
};

// Personal key file: "KIVOKEY3" and the key bytes, nothing else.
extern const char kKeyFileMagic[9];
// "private" + short application name + "key.dat".
std::u16string personalKeyFileName(const std::u16string &shortAppName);
// The user's desktop folder (XDG_DESKTOP_DIR of user-dirs.dirs, else ~/Desktop); empty when it
// cannot be determined. Never created.
std::string desktopFolder();
// Writes the key file for this user only (mode 0600, a link at the path is refused) and makes
// sure it reached the disk. False with the system's reason in error when any step failed; a
// partly written file is removed again so that no damaged copy passes for the key.
bool writePersonalKeyFile(const std::string &path, const std::string &key, std::string &error);
