/*
 * Wraps an unnamed POSIX semaphore and reports failures to create, wait or post as exceptions
 * carrying a Windows error code and a Windows call name.
 */
#include "ostrel/semaphore.h"

#include <cerrno>

#include "ostrel/exception.h"

namespace Ostrel {

Semaphore::Semaphore()
{
    if (sem_init(&m_semaphore, 0, 0) != 0)
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(platform::errnoToWin(errno), "CreateSemaphore");
}

Semaphore::~Semaphore()
{
    sem_destroy(&m_semaphore);
}

void Semaphore::wait()
{
    // A signal handler can interrupt sem_wait with EINTR before a count is taken, so the wait
    // starts again.
    while (sem_wait(&m_semaphore) != 0) {
        if (errno != EINTR)
            OSTREL_THROW_EXCEPTION_FROM_ERROR_API(platform::errnoToWin(errno),
                                                  "WaitForSingleObject");
    }
}

void Semaphore::notify()
{
    if (sem_post(&m_semaphore) != 0) {
        // Windows reports a count beyond the maximum as ERROR_TOO_MANY_POSTS.
        platform::DWORD code = errno == EOVERFLOW ? 298 : platform::errnoToWin(errno);
        OSTREL_THROW_EXCEPTION_FROM_ERROR_API(code, "ReleaseSemaphore");
    }
}

}  // namespace Ostrel
