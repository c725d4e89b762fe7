#include "app/core/webauth.h"

#include <signal.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "app/core/preferences.h"
#include "ostrel/log.h"
#include "ostrel/string.h"
#include "platform/handle.h"
#include "platform/registry.h"
#include "platform/waitable.h"

using namespace platform;

namespace WebAuth {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:main");

const char16_t kCodeValue[] = u"WebAuthCode";
const char16_t kWaitingValue[] = u"WebAuthWaiting";
const char kReturnScheme[] = "kivosync:";

std::mutex g_mutex;
std::chrono::milliseconds g_timeout(600000);
// The abort event of the wait under way; null while none waits.
HANDLE g_abortEvent = nullptr;

std::string utf8(const std::u16string &text)
{
    try {
        return Ostrel::toUtf8(text);
    } catch (...) {
        return std::string();
    }
}

std::string keyPath()
{
    return utf8(Preferences::webAuthKeyPath());
}

bool processAlive(DWORD pid)
{
    if (pid == 0)
        return false;
    return ::kill(static_cast<pid_t>(pid), 0) == 0 || errno == EPERM;
}

// Overwrites a secret's bytes before its memory is released.
void wipe(std::string &text)
{
    text.assign(text.size(), '\0');
    text.clear();
}

void wipe(std::u16string &text)
{
    text.assign(text.size(), u'\0');
    text.clear();
}

// The code stored in the key, deleted from it once read. Empty when there is none (or it was
// refused); *arrived tells whether a value was there at all.
std::string takeCode(Preferences &key, bool *arrived)
{
    // Looked for first, and deleted only when it was there: a code stored after the look stays
    // for the next pass (its change wakes the wait again) rather than being deleted unread, as
    // though an empty code had come.
    *arrived = key.hasValue(kCodeValue);
    if (!*arrived)
        return std::string();
    std::u16string stored = key.getProtectedString(kCodeValue);
    // Read and gone: whatever it held, it never serves a second sign-in.
    key.deleteValue(kCodeValue);
    std::string code = utf8(stored);
    wipe(stored);
    if (code.size() > kMaxCodeBytes) {
        OSTREL_LOG_WARNING(g_log) << "ZoSyncWinClient::fedIdWebAuth: Refused a sign-in code of "
                                  << code.size() << " bytes (at most " << kMaxCodeBytes << ")";
        wipe(code);
        *arrived = false;
    }
    return code;
}

}  // namespace

std::string codeOf(const std::string &argument)
{
    const std::string::size_type at = argument.find("code=");
    return at == std::string::npos ? std::string() : argument.substr(at + 5);
}

bool isReturnAddress(const std::string &argument)
{
    const std::size_t n = sizeof kReturnScheme - 1;
    if (argument.size() < n)
        return false;
    for (std::size_t i = 0; i < n; ++i) {
        if (std::tolower(static_cast<unsigned char>(argument[i])) != kReturnScheme[i])
            return false;
    }
    return true;
}

StoreResult storeCode(const std::string &argument, std::FILE *err)
{
    std::string code = codeOf(argument);
    if (code.size() > kMaxCodeBytes) {
        std::fprintf(err, "A sign-in code of %zu bytes was refused (at most %zu).\n", code.size(),
                     kMaxCodeBytes);
        wipe(code);
        return StoreResult::TooLong;
    }
    Preferences key;
    if (!key.open(Preferences::webAuthKeyPath(), true)) {
        std::fprintf(err, "The sign-in code could not be stored: the settings key cannot be "
                          "opened.\n");
        wipe(code);
        return StoreResult::Failed;
    }
    if (!processAlive(key.getDword(kWaitingValue, 0))) {
        std::fprintf(err, "No sign-in is waiting for a code; the code was dropped.\n");
        wipe(code);
        return StoreResult::NobodyWaits;
    }
    std::u16string text;
    try {
        text = Ostrel::toUtf16(code);
    } catch (...) {
        std::fprintf(err, "The sign-in code is not valid text; it was dropped.\n");
        wipe(code);
        return StoreResult::Failed;
    }
    wipe(code);
    // An empty code is stored too: the waiting sign-in then ends at once as failed.
    const bool stored = key.setProtectedString(kCodeValue, text);
    wipe(text);
    if (!stored) {
        std::fprintf(err, "The sign-in code could not be stored.\n");
        return StoreResult::Failed;
    }
    return StoreResult::Stored;
}

std::chrono::milliseconds Waiter::setTimeout(std::chrono::milliseconds timeout)
{
    std::lock_guard<std::mutex> lock(g_mutex);
    std::swap(g_timeout, timeout);
    return timeout;
}

void Waiter::abort()
{
    std::lock_guard<std::mutex> lock(g_mutex);
    if (!g_abortEvent)
        return;
    if (!SetEvent(g_abortEvent)) {
        OSTREL_LOG_WARNING(g_log) << "ZoSyncWinClient::abortFedIdWebAuth: Failed to create abort "
                                     "event";
    }
}

std::string Waiter::wait(const std::string &address, const BrowserOpener &browser,
                         const std::function<void(bool waiting)> &onWaitChange)
{
    std::string code;
    Preferences key;
    if (!key.open(Preferences::webAuthKeyPath(), true)) {
        OSTREL_LOG_WARNING(g_log) << "ZoSyncWinClient::fedIdWebAuth: Failed to open registry key "
                                  << keyPath();
        return code;
    }
    // A code left from an earlier attempt never answers this one.
    key.deleteValue(kCodeValue);

    HANDLE changed = CreateEventW(nullptr, 1, 0, nullptr);
    if (!changed) {
        OSTREL_LOG_WARNING(g_log)
            << "ZoSyncWinClient::fedIdWebAuth: Failed to create registry notify event";
        return code;
    }
    HANDLE aborted = CreateEventW(nullptr, 1, 0, nullptr);
    if (!aborted) {
        OSTREL_LOG_WARNING(g_log) << "ZoSyncWinClient::fedIdWebAuth: Failed to create abort event";
        CloseHandle(changed);
        return code;
    }
    std::chrono::milliseconds timeout;
    {
        std::lock_guard<std::mutex> lock(g_mutex);
        if (g_abortEvent) {
            // One sign-in waits at a time: a second one would take the first one's code.
            OSTREL_LOG_WARNING(g_log)
                << "ZoSyncWinClient::fedIdWebAuth: Failed to create abort event";
            CloseHandle(aborted);
            CloseHandle(changed);
            return code;
        }
        g_abortEvent = aborted;
        timeout = g_timeout;
    }
    // The second start stores a code only while this mark names a living process.
    key.setDword(kWaitingValue, static_cast<DWORD>(::getpid()));

    OSTREL_LOG_INFO(g_log) << "ZoSyncWinClient::fedIdWebAuth: Starting to do web authentication";
    const bool opened = browser && browser(address);
    if (!opened) {
        OSTREL_LOG_WARNING(g_log) << "ZoSyncWinClient::fedIdWebAuth: The sign-in page could not "
                                     "be opened in the browser";
    }

    if (opened) {
        if (onWaitChange)
            onWaitChange(true);
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (true) {
            // Armed before the value is looked at, so that a code stored in between wakes us.
            ResetEvent(changed);
            LSTATUS rc =
                RegNotifyChangeKeyValue(key.handle(), 0, REG_NOTIFY_CHANGE_LAST_SET, changed, 1);
            if (rc != ERROR_SUCCESS) {
                OSTREL_LOG_WARNING(g_log)
                    << "ZoSyncWinClient::fedIdWebAuth: Failed to watch registry key - " << rc;
                break;
            }
            bool arrived = false;
            code = takeCode(key, &arrived);
            if (arrived) {
                OSTREL_LOG_INFO(g_log) << "ZoSyncWinClient::fedIdWebAuth: Received authorization "
                                          "code from web authentication";
                break;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
                until - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            HANDLE both[2] = {aborted, changed};
            const DWORD woke = WaitForMultipleObjects(2, both, 0, static_cast<DWORD>(left.count()));
            if (woke == WAIT_OBJECT_0) {
                OSTREL_LOG_VERBOSE(g_log) << "ZoSyncWinClient::fedIdWebAuth: web auth aborted by "
                                             "user";
                break;
            }
            if (woke != WAIT_OBJECT_0 + 1)
                break;  // time-out or a failed wait: no code
        }
        if (onWaitChange)
            onWaitChange(false);
    }

    {
        std::lock_guard<std::mutex> lock(g_mutex);
        g_abortEvent = nullptr;
    }
    key.deleteValue(kWaitingValue);
    // A code that came after the wait ended is of no use to anyone.
    key.deleteValue(kCodeValue);
    // The key goes first: closing it fires its armed notification, which sets the event.
    key.close();
    CloseHandle(aborted);
    CloseHandle(changed);
    return code;
}

}  // namespace WebAuth
