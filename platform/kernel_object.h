#pragma once
// Inside the platform layer only: the objects behind HANDLE values and the table that maps
// one to the other. Other layers use the public headers (handle.h, iocp.h, waitable.h).
#include "platform/handle.h"

#include <memory>

namespace platform {
namespace detail {

class KernelObject
{
public:
    enum Type { PORT, IO, EVENT, SEMAPHORE, THREAD, READINESS };

    explicit KernelObject(Type type) : m_type(type) {}
    virtual ~KernelObject();
    KernelObject(const KernelObject &) = delete;
    KernelObject &operator=(const KernelObject &) = delete;

    Type type() const { return m_type; }

    // Called once, by CloseHandle, when the handle goes away. The object itself lives on while
    // anyone still holds it (a waiter, a pending completion).
    virtual void onClose() {}

private:
    const Type m_type;
};

// Enters an object into the table. INVALID_HANDLE_VALUE with ERROR_NOT_ENOUGH_MEMORY when the
// table is full.
HANDLE insertHandle(std::shared_ptr<KernelObject> object);

// The object of a handle, or null with the last error set to ERROR_INVALID_HANDLE.
std::shared_ptr<KernelObject> lookupHandle(HANDLE handle);

// Same as lookupHandle but checks the type too; a handle of another type also gives
// ERROR_INVALID_HANDLE.
template <class T>
std::shared_ptr<T> lookupAs(HANDLE handle, KernelObject::Type type)
{
    std::shared_ptr<KernelObject> object = lookupHandle(handle);
    if (!object)
        return nullptr;
    if (object->type() != type) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return std::static_pointer_cast<T>(object);
}

// The per-thread memos of lookupRemembered: one for completion ports, one for files, pipes and
// sockets, so that a port looked up for a wait stays in place while the wait looks up the
// handles that became ready.
enum class LookupMemo { PORTS, IO };

// As lookupHandle, through a small per-thread memo of recent lookups that holds the objects: a
// handle still open and in the memo costs no lock and no reference count. The pointer stays
// valid until the calling thread's next lookup through the same memo; null with
// ERROR_INVALID_HANDLE when the handle is not open.
KernelObject *lookupRemembered(HANDLE handle, LookupMemo memo);

// lookupRemembered with lookupAs's type check.
template <class T>
T *rememberedAs(HANDLE handle, LookupMemo memo, KernelObject::Type type)
{
    KernelObject *object = lookupRemembered(handle, memo);
    if (object && object->type() != type) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    return static_cast<T *>(object);
}

// Removes the handle from the table and returns its object (null when the handle was invalid).
std::shared_ptr<KernelObject> removeHandle(HANDLE handle);

// Live handles in the table (for leak checks in tests).
std::size_t handleCount();

}  // namespace detail
}  // namespace platform
