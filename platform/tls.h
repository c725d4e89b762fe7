#pragma once
// Thread-local storage slots and thread identity, with the Windows contract the framework uses.
//
//   TlsAlloc     a new slot index, TLS_OUT_OF_INDEXES with the last error set when none is left.
//   TlsFree      releases a slot; values stored in it are forgotten.
//   TlsGetValue  the calling thread's value (null when never set). Like Windows it sets the last
//                error to ERROR_SUCCESS on success, so a caller that wants to keep an earlier
//                error must save and restore it.
//   TlsSetValue  stores the calling thread's value.
//   GetCurrentThreadId  the kernel's id of the calling thread (never 0 and never all bits set).
//
// Every call is out of line: a fiber may continue on another thread after a switch, so no
// caller may keep the address of a thread's slot across one.
#include "platform/winerror.h"

// The model of a thread-local read on every fiber switch. Code that is built only into the program
// and the libraries it starts with (the build defines KIVO_INITIAL_EXEC_TLS for it) reads it at a
// fixed offset from the thread pointer. Everything else keeps the default model, under which each
// access from a library is a call into the loader: a library that a host process loads once it has
// started (the overlay library, the Nautilus module, the installer actions, and all they pull in)
// must have no initial-exec thread-locals.
#if defined(KIVO_INITIAL_EXEC_TLS)
#define KIVO_SWITCH_TLS __attribute__((tls_model("initial-exec")))
#else
#define KIVO_SWITCH_TLS
#endif

namespace platform {

constexpr DWORD TLS_OUT_OF_INDEXES = 0xFFFFFFFFu;

DWORD TlsAlloc();
BOOL TlsFree(DWORD index);
void *TlsGetValue(DWORD index);
// The calling thread's value, leaving the last error as it is (for readers on hot paths that
// would otherwise save and restore it around TlsGetValue).
void *TlsPeekValue(DWORD index);
BOOL TlsSetValue(DWORD index, void *value);
DWORD GetCurrentThreadId();

}  // namespace platform
