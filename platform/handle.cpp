#include "platform/kernel_object.h"

#include <deque>
#include <mutex>
#include <vector>

namespace platform {
namespace detail {

KernelObject::~KernelObject() = default;

namespace {

// A handle value is ((generation << 32) | ((slot + 1) << 2)): a multiple of four like a Windows
// handle, never null and never all ones. The generation changes every time a slot is freed, so
// a stale value does not reach the slot's next object.
constexpr std::uint64_t kMaxSlots = std::uint64_t(1) << 29;

struct Slot
{
    std::shared_ptr<KernelObject> object;
    std::uint32_t generation = 1;
};

struct Table
{
    std::mutex mutex;
    std::vector<Slot> slots;
    // Freed slots are reused oldest first, so a value comes back as late as possible.
    std::deque<std::uint32_t> freeSlots;
    std::size_t live = 0;
};

Table &table()
{
    // Never destroyed: handles may be closed by static destructors of other modules.
    static Table *t = new Table;
    return *t;
}

HANDLE encode(std::uint32_t slot, std::uint32_t generation)
{
    std::uint64_t value = (std::uint64_t(generation) << 32) | ((std::uint64_t(slot) + 1) << 2);
    return reinterpret_cast<HANDLE>(static_cast<std::uintptr_t>(value));
}

// The slot of a handle value with its generation, or false for values this table never made.
bool decode(HANDLE handle, std::uint32_t &slot, std::uint32_t &generation)
{
    std::uint64_t value = reinterpret_cast<std::uintptr_t>(handle);
    if (value == 0 || handle == INVALID_HANDLE_VALUE || (value & 3) != 0)
        return false;
    std::uint64_t index = (value & 0xFFFFFFFFu) >> 2;
    if (index == 0 || index > kMaxSlots)
        return false;
    slot = static_cast<std::uint32_t>(index - 1);
    generation = static_cast<std::uint32_t>(value >> 32);
    return true;
}

}  // namespace

HANDLE insertHandle(std::shared_ptr<KernelObject> object)
{
    Table &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    std::uint32_t slot;
    if (!t.freeSlots.empty()) {
        slot = t.freeSlots.front();
        t.freeSlots.pop_front();
    } else {
        if (t.slots.size() >= kMaxSlots) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return INVALID_HANDLE_VALUE;
        }
        slot = static_cast<std::uint32_t>(t.slots.size());
        t.slots.emplace_back();
    }
    t.slots[slot].object = std::move(object);
    ++t.live;
    return encode(slot, t.slots[slot].generation);
}

std::shared_ptr<KernelObject> lookupHandle(HANDLE handle)
{
    std::uint32_t slot, generation;
    if (decode(handle, slot, generation)) {
        Table &t = table();
        std::lock_guard<std::mutex> lock(t.mutex);
        if (slot < t.slots.size() && t.slots[slot].generation == generation && t.slots[slot].object)
            return t.slots[slot].object;
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

std::shared_ptr<KernelObject> removeHandle(HANDLE handle)
{
    std::uint32_t slot, generation;
    std::shared_ptr<KernelObject> object;
    if (decode(handle, slot, generation)) {
        Table &t = table();
        std::lock_guard<std::mutex> lock(t.mutex);
        if (slot < t.slots.size() && t.slots[slot].generation == generation &&
            t.slots[slot].object) {
            object = std::move(t.slots[slot].object);
            t.slots[slot].object.reset();
            // Generation 0 is skipped so that no value has all-zero upper bits after a wrap.
            if (++t.slots[slot].generation == 0)
                t.slots[slot].generation = 1;
            t.freeSlots.push_back(slot);
            --t.live;
        }
    }
    if (!object)
        SetLastError(ERROR_INVALID_HANDLE);
    return object;
}

std::size_t handleCount()
{
    Table &t = table();
    std::lock_guard<std::mutex> lock(t.mutex);
    return t.live;
}

}  // namespace detail

BOOL CloseHandle(HANDLE handle)
{
    std::shared_ptr<detail::KernelObject> object = detail::removeHandle(handle);
    if (!object)
        return 0;
    object->onClose();
    return 1;
}

}  // namespace platform
