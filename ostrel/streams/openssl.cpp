#include "ostrel/streams/openssl.h"

#include <mutex>
#include <new>
#include <stdexcept>

#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>

#include "ostrel/exception.h"
#include "ostrel/log.h"

namespace Ostrel {

static Logger::ptr g_log = Log::lookup("ostrel:streams:ssl");

namespace {

std::once_flag g_once;

// The loaded providers, given back at exit. Made after OpenSSL has registered its own clean-up,
// so that this runs first.
struct Providers
{
    OSSL_PROVIDER *standard = nullptr;
    OSSL_PROVIDER *legacy = nullptr;
    ~Providers()
    {
        if (legacy)
            OSSL_PROVIDER_unload(legacy);
        if (standard)
            OSSL_PROVIDER_unload(standard);
    }
};

void loadProviders()
{
    OPENSSL_init_ssl(OPENSSL_INIT_LOAD_SSL_STRINGS | OPENSSL_INIT_LOAD_CRYPTO_STRINGS, nullptr);
    static Providers providers;
    // Loading any provider explicitly switches off the implicit default one, so load both.
    providers.standard = OSSL_PROVIDER_load(nullptr, "default");
    if (!providers.standard) {
        OSTREL_LOG_ERROR(g_log) << "OSSL_PROVIDER_load(default): " << openSSLErrorText();
    }
    providers.legacy = OSSL_PROVIDER_load(nullptr, "legacy");
    if (!providers.legacy) {
        OSTREL_LOG_ERROR(g_log) << "OSSL_PROVIDER_load(legacy): " << openSSLErrorText();
    }
    ERR_clear_error();
}

// Static initialisation sets the library up before any stream exists.
struct InitializeAtStartup
{
    InitializeAtStartup() { initializeOpenSSL(); }
} g_initializeAtStartup;

}  // namespace

void initializeOpenSSL()
{
    std::call_once(g_once, loadProviders);
}

std::string openSSLErrorText()
{
    std::string text;
    char buffer[256];
    while (unsigned long code = ERR_get_error()) {
        ERR_error_string_n(code, buffer, sizeof(buffer));
        if (!text.empty())
            text += "\n";
        text += buffer;
    }
    return text;
}

bool hasOpenSSLError()
{
    unsigned long code = ERR_peek_error();
    if (!code)
        return false;
    switch (ERR_GET_REASON(code)) {
    case ERR_R_MALLOC_FAILURE:
        ERR_clear_error();
        throw std::bad_alloc();
    case ERR_R_PASSED_NULL_PARAMETER: {
        char buffer[256];
        ERR_error_string_n(code, buffer, sizeof(buffer));
        ERR_clear_error();
        OSTREL_THROW_EXCEPTION(std::invalid_argument(buffer));
    }
    default:
        return true;
    }
}

}  // namespace Ostrel
