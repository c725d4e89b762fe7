#include "platform/debughelp.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

namespace platform {

HANDLE GetCurrentProcess()
{
    return reinterpret_cast<HANDLE>(-1);
}

__attribute__((noinline)) unsigned short RtlCaptureStackBackTrace(unsigned long framesToSkip,
                                                                  unsigned long framesToCapture,
                                                                  void **backTrace,
                                                                  unsigned long *backTraceHash)
{
    const int kMax = 128;
    void *frames[kMax];
    int n = ::backtrace(frames, kMax);
    // Start at our caller's frame, found by its return address: some builds (sanitizers) put
    // frames of their own in front of this function's.
    void *caller = __builtin_return_address(0);
    unsigned long first = 1;
    for (int i = 0; i < n; ++i) {
        if (frames[i] == caller) {
            first = static_cast<unsigned long>(i);
            break;
        }
    }
    first += framesToSkip;
    unsigned short count = 0;
    for (unsigned long i = first; i < static_cast<unsigned long>(n) && count < framesToCapture; ++i)
        backTrace[count++] = frames[i];
    if (backTraceHash) {
        unsigned long hash = 0;
        for (unsigned short i = 0; i < count; ++i)
            hash += reinterpret_cast<std::uintptr_t>(backTrace[i]);
        *backTraceHash = hash;
    }
    return count;
}

BOOL SymInitialize(HANDLE, const char *, BOOL)
{
    return 1;
}
BOOL SymCleanup(HANDLE)
{
    return 1;
}

BOOL SymFromAddr(HANDLE, std::uint64_t address, std::uint64_t *displacement, SYMBOL_INFO *symbol)
{
    if (!symbol || symbol->SizeOfStruct != sizeof(SYMBOL_INFO)) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    Dl_info info;
    // A return address points after the call; look up the byte before it so that a call that is
    // the last instruction of a function is still attributed to that function.
    if (!::dladdr(reinterpret_cast<void *>(address - 1), &info) || !info.dli_sname) {
        SetLastError(ERROR_NOT_FOUND);
        return 0;
    }
    int status = 0;
    char *demangled = abi::__cxa_demangle(info.dli_sname, nullptr, nullptr, &status);
    const char *name = status == 0 && demangled ? demangled : info.dli_sname;
    size_t len = std::strlen(name);
    size_t room = symbol->MaxNameLen;
    size_t copy = len < room ? len : (room ? room - 1 : 0);
    if (room) {
        std::memcpy(symbol->Name, name, copy);
        symbol->Name[copy] = '\0';
    }
    symbol->NameLen = static_cast<unsigned long>(copy);
    symbol->Address = reinterpret_cast<std::uintptr_t>(info.dli_saddr);
    if (displacement)
        *displacement = address - symbol->Address;
    std::free(demangled);
    return 1;
}

namespace {

// The modules of this process as elfutils sees them, made on first use and kept for the life of
// the process, so the file names it hands out stay valid. libdwfl is not thread-safe: every use
// holds the lock.
class LineTable
{
public:
    static LineTable &instance()
    {
        static LineTable *table = new LineTable;
        return *table;
    }

    // False when no module holds the address or it has no line for it.
    bool lookup(std::uint64_t pc, const char *&file, int &lineNumber, std::uint64_t &lineAddress)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        if (!m_dwfl)
            return false;
        Dwfl_Module *module = dwfl_addrmodule(m_dwfl, pc);
        if (!module) {
            // A library loaded after the last look at the process.
            report();
            module = dwfl_addrmodule(m_dwfl, pc);
            if (!module)
                return false;
        }
        Dwfl_Line *line = dwfl_module_getsrc(module, pc);
        if (!line)
            return false;
        Dwarf_Addr address = 0;
        file = dwfl_lineinfo(line, &address, &lineNumber, nullptr, nullptr, nullptr);
        lineAddress = address;
        return file != nullptr;
    }

private:
    LineTable()
    {
        m_callbacks.find_elf = dwfl_linux_proc_find_elf;
        m_callbacks.find_debuginfo = dwfl_standard_find_debuginfo;
        m_callbacks.section_address = nullptr;
        m_callbacks.debuginfo_path = &m_debuginfoPath;
        m_dwfl = dwfl_begin(&m_callbacks);
        if (m_dwfl)
            report();
    }

    void report()
    {
        dwfl_report_begin_add(m_dwfl);
        dwfl_linux_proc_report(m_dwfl, getpid());
        dwfl_report_end(m_dwfl, nullptr, nullptr);
    }

    std::mutex m_mutex;
    char *m_debuginfoPath = nullptr;
    Dwfl_Callbacks m_callbacks = {};
    Dwfl *m_dwfl = nullptr;
};

}  // namespace

BOOL SymGetLineFromAddr64(HANDLE, std::uint64_t address, unsigned long *displacement,
                          IMAGEHLP_LINE64 *line)
{
    if (!line || line->SizeOfStruct != sizeof(IMAGEHLP_LINE64) || address == 0) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return 0;
    }
    // As for the symbol: the byte before a return address belongs to the call.
    const char *file = nullptr;
    int lineNumber = 0;
    std::uint64_t lineAddress = 0;
    if (!LineTable::instance().lookup(address - 1, file, lineNumber, lineAddress)) {
        SetLastError(ERROR_NOT_FOUND);
        return 0;
    }
    line->FileName = file;
    line->LineNumber = static_cast<unsigned long>(lineNumber);
    line->Address = lineAddress;
    if (displacement)
        *displacement = static_cast<unsigned long>(address - lineAddress);
    return 1;
}

DWORD RtlNtStatusToDosError(long status)
{
    std::uint32_t s = static_cast<std::uint32_t>(status);
    // The completion port's statuses (platform/iocp.h): pending, or a failure carrying a
    // Windows error code in facility 7.
    if (s == 0x103)
        return ERROR_IO_PENDING;
    if ((s & 0xFFFF0000u) == 0xC0070000u)
        return s & 0xFFFFu;
    return errnoToWin(static_cast<int>(status));
}

}  // namespace platform
