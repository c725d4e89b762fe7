#pragma once
// The browser sign-in of company accounts, on the client's side: the waiting instance opens the
// sign-in page and waits for the code that a second start of the program (`/webauthcode`, or the
// `kivosync:` address the desktop hands it) puts into the "webauth" key of the user's settings.
//
// The code is a secret: it is protected in the store, never logged, deleted from the store once
// read, and accepted only while a sign-in waits for it. While one waits, the key holds the
// waiting process's id as "WebAuthWaiting"; a code arriving without a living waiter is dropped.
#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace WebAuth {

// The longest code taken (bytes); a longer one is refused.
constexpr std::size_t kMaxCodeBytes = 4096;

// The part of a "/webauthcode" argument after its first "code=", to the end; empty without one.
std::string codeOf(const std::string &argument);

// True when the argument is the desktop's sign-in return address ("kivosync:...", letter case
// ignored), which the program takes as it takes "/webauthcode" with that argument.
bool isReturnAddress(const std::string &argument);

// What the second start did with a code.
enum class StoreResult { Stored, NobodyWaits, TooLong, Failed };
// Stores the code of the argument for the waiting instance; refuses it when it is too long or
// no sign-in waits. Writes one line to err for every outcome but Stored, never the code.
StoreResult storeCode(const std::string &argument, std::FILE *err);

// Opens the sign-in address in the browser; false when it could not be opened.
typedef std::function<bool(const std::string &address)> BrowserOpener;

// The waiting side. wait() runs on the engine's sign-in fiber and blocks its thread until the
// code arrives, abort() is called, or the time is up; it returns the stored code (empty on
// abort, time-out or failure).
class Waiter
{
public:
    // How long a sign-in waits (10 minutes; tests shorten it). Returns the previous value.
    static std::chrono::milliseconds setTimeout(std::chrono::milliseconds timeout);

    // onWaitChange(true) right before the wait, (false) right after it.
    static std::string wait(const std::string &address, const BrowserOpener &browser,
                            const std::function<void(bool waiting)> &onWaitChange);
    // Ends a wait under way at once (any thread); nothing when none waits.
    static void abort();
};

}  // namespace WebAuth
