#include "platform/kernel_object.h"
#include "platform/segmented_array.h"
#include "platform/small_lock.h"

#include <atomic>
#include <deque>
#include <mutex>

namespace platform {
namespace detail {

KernelObject::~KernelObject() = default;

namespace {

// A handle value is ((generation << 32) | ((slot + 1) << 2)): a multiple of four like a Windows
// handle, never null and never all ones. The generation changes every time a slot is freed, so
// a stale value does not reach the slot's next object.
constexpr std::uint64_t kMaxSlots = std::uint64_t(1) << 29;

// Every overlapped call and every completion wait looks its handle up, from any thread: a
// lookup takes no table-wide lock. Slots never move (a segmented array), and each slot has a
// small lock of its own that is held just long enough to copy or change the object pointer.
struct Slot
{
    SmallLock busy;  // held just long enough to copy or change the object pointer
    // Changed under busy; read without it by the per-thread memos of recent lookups.
    std::atomic<std::uint32_t> generation{1};
    std::shared_ptr<KernelObject> object;  // read and changed under busy

    void lock() { busy.lock(); }
    void unlock() { busy.unlock(); }
};

struct Table
{
    std::mutex mutex;  // inserts and removals: the free list, the slot count, new segments
    SegmentedArray<Slot, 1024, 20> slots;
    std::uint64_t used = 0;  // slots ever handed out
    // Freed slots are reused oldest first, so a value comes back as late as possible.
    std::deque<std::uint32_t> freeSlots;
    std::size_t live = 0;
};
static_assert(decltype(Table::slots)::kCapacity >= kMaxSlots, "the table must hold every slot");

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
    std::uint32_t index;
    Slot *slot;
    if (!t.freeSlots.empty()) {
        index = t.freeSlots.front();
        t.freeSlots.pop_front();
        slot = t.slots.at(index);
    } else {
        if (t.used >= kMaxSlots) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return INVALID_HANDLE_VALUE;
        }
        index = static_cast<std::uint32_t>(t.used);
        slot = t.slots.make(index);
        if (!slot) {
            SetLastError(ERROR_NOT_ENOUGH_MEMORY);
            return INVALID_HANDLE_VALUE;
        }
        ++t.used;
    }
    slot->lock();
    slot->object = std::move(object);
    std::uint32_t generation = slot->generation.load(std::memory_order_relaxed);
    slot->unlock();
    ++t.live;
    return encode(index, generation);
}

namespace {

// The object of a handle and, for the memos, its slot.
std::shared_ptr<KernelObject> lookupInSlot(HANDLE handle, Slot **found)
{
    std::uint32_t index, generation;
    if (decode(handle, index, generation)) {
        if (Slot *slot = table().slots.at(index)) {
            slot->lock();
            std::shared_ptr<KernelObject> object;
            if (slot->generation.load(std::memory_order_relaxed) == generation)
                object = slot->object;
            slot->unlock();
            if (object) {
                *found = slot;
                return object;
            }
        }
    }
    SetLastError(ERROR_INVALID_HANDLE);
    return nullptr;
}

}  // namespace

std::shared_ptr<KernelObject> lookupHandle(HANDLE handle)
{
    Slot *slot;
    return lookupInSlot(handle, &slot);
}

std::shared_ptr<KernelObject> removeHandle(HANDLE handle)
{
    std::uint32_t index, generation;
    std::shared_ptr<KernelObject> object;
    if (decode(handle, index, generation)) {
        Table &t = table();
        std::lock_guard<std::mutex> lock(t.mutex);
        if (Slot *slot = t.slots.at(index)) {
            slot->lock();
            if (slot->generation.load(std::memory_order_relaxed) == generation && slot->object) {
                object = std::move(slot->object);
                // Generation 0 is skipped so that no value has all-zero upper bits after a wrap.
                std::uint32_t next = generation + 1 == 0 ? 1 : generation + 1;
                slot->generation.store(next, std::memory_order_release);
            }
            slot->unlock();
            if (object) {
                t.freeSlots.push_back(index);
                --t.live;
            }
        }
    }
    if (!object)
        SetLastError(ERROR_INVALID_HANDLE);
    return object;
}

namespace {

// The few objects a thread looked up last, each held by the memo itself: while its handle stays
// open (its slot keeps the generation) a repeated lookup takes no lock and no reference.
struct Memo
{
    static constexpr unsigned kEntries = 4;
    struct Entry
    {
        HANDLE handle = nullptr;
        // The generation of the handle's slot (slots never move), and the handle's own.
        const std::atomic<std::uint32_t> *generation = nullptr;
        std::uint32_t expected = 0;
        std::shared_ptr<KernelObject> object;
    };
    Entry entries[kEntries];
    unsigned next = 0;
};

thread_local Memo t_memos[2];

// A value not in the memo: looked up in the table and remembered in place of the oldest entry.
__attribute__((noinline)) KernelObject *remember(Memo &memo, HANDLE handle)
{
    Slot *slot;
    std::shared_ptr<KernelObject> object = lookupInSlot(handle, &slot);
    if (!object)
        return nullptr;
    Memo::Entry &entry = memo.entries[memo.next];
    memo.next = (memo.next + 1) % Memo::kEntries;
    entry.handle = handle;
    entry.generation = &slot->generation;
    entry.expected = static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(handle) >> 32);
    entry.object = std::move(object);
    return entry.object.get();
}

__attribute__((noinline)) void forget(Memo::Entry &entry)
{
    entry.handle = nullptr;
    entry.object.reset();
}

}  // namespace

KernelObject *lookupRemembered(HANDLE handle, LookupMemo which)
{
    Memo &memo = t_memos[which == LookupMemo::PORTS ? 0 : 1];
    for (Memo::Entry &entry : memo.entries) {
        if (entry.handle != handle || !entry.object)
            continue;
        if (entry.generation->load(std::memory_order_acquire) == entry.expected)
            return entry.object.get();
        // Closed since: let the object go and look the value up afresh (it fails).
        forget(entry);
        break;
    }
    return remember(memo, handle);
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
