#include "platform/tls.h"

#include <cerrno>
#include <pthread.h>
#include <unistd.h>

namespace platform {

DWORD TlsAlloc()
{
    pthread_key_t key;
    int err = pthread_key_create(&key, nullptr);
    if (err != 0) {
        SetLastError(err == EAGAIN ? ERROR_NOT_ENOUGH_MEMORY : errnoToWin(err));
        return TLS_OUT_OF_INDEXES;
    }
    static_assert(sizeof(pthread_key_t) <= sizeof(DWORD), "a key must fit a slot index");
    if (static_cast<DWORD>(key) == TLS_OUT_OF_INDEXES) {
        pthread_key_delete(key);
        SetLastError(ERROR_NOT_ENOUGH_MEMORY);
        return TLS_OUT_OF_INDEXES;
    }
    return static_cast<DWORD>(key);
}

BOOL TlsFree(DWORD index)
{
    int err = pthread_key_delete(static_cast<pthread_key_t>(index));
    if (err != 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    return 1;
}

void *TlsGetValue(DWORD index)
{
    void *value = pthread_getspecific(static_cast<pthread_key_t>(index));
    SetLastError(ERROR_SUCCESS);
    return value;
}

void *TlsPeekValue(DWORD index)
{
    return pthread_getspecific(static_cast<pthread_key_t>(index));
}

BOOL TlsSetValue(DWORD index, void *value)
{
    int err = pthread_setspecific(static_cast<pthread_key_t>(index), value);
    if (err != 0) {
        SetLastError(err == ENOMEM ? ERROR_NOT_ENOUGH_MEMORY : ERROR_INVALID_PARAMETER);
        return 0;
    }
    return 1;
}

namespace {
// The id is asked for on every overlapped call and every scheduler pass; a system call each time
// is a large part of an I/O round trip. The cache is per thread (read out of line only); the child
// of a fork is a new thread with the forking thread's cache, so it is cleared there.
thread_local DWORD t_threadId = 0;
void forgetThreadId() { t_threadId = 0; }
struct ForkHandler {
    ForkHandler() { pthread_atfork(nullptr, nullptr, &forgetThreadId); }
} g_forkHandler;
}  // namespace

DWORD GetCurrentThreadId()
{
    if (t_threadId == 0)
        t_threadId = static_cast<DWORD>(gettid());
    return t_threadId;
}

}  // namespace platform
