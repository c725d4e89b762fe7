#pragma once
// Process-wide OpenSSL set-up and error-queue helpers shared by the cipher and TLS streams.
//
// OpenSSL 3 keeps its error queue per thread. A fiber may resume on another thread, and two
// fibers on one thread would share a queue, so no error state is ever carried across a fiber
// switch: every OpenSSL call whose errors matter starts from a cleared queue and its errors are
// drained right after the call, before the fiber does any I/O that could suspend it.
#include <string>

namespace Ostrel {

// Loads the "default" and "legacy" providers (Blowfish lives in the legacy one) and the library's
// error strings, once per process. Safe to call from any thread, any number of times.
void initializeOpenSSL();

// Drains OpenSSL's error queue into one text, one line per error.
std::string openSSLErrorText();

// Whether an error is queued (left in the queue). Raises std::bad_alloc for an allocation failure
// and std::invalid_argument for a null-parameter error.
bool hasOpenSSLError();

}  // namespace Ostrel
