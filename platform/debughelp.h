#pragma once
// Stack capture and symbol lookup for back traces.
#include <cstdint>

#include "platform/winerror.h"

namespace platform {

typedef void *HANDLE;
HANDLE GetCurrentProcess();

// Captures up to framesToCapture return addresses after skipping framesToSkip frames (the
// function itself is never included). Returns the number captured.
unsigned short RtlCaptureStackBackTrace(unsigned long framesToSkip, unsigned long framesToCapture,
                                        void **backTrace, unsigned long *backTraceHash);

struct SYMBOL_INFO
{
    unsigned long SizeOfStruct;  // must be sizeof(SYMBOL_INFO)
    std::uint64_t Address;  // start of the symbol
    unsigned long NameLen;
    unsigned long MaxNameLen;  // room in Name after the struct, in characters
    char Name[1];
};

struct IMAGEHLP_LINE64
{
    unsigned long SizeOfStruct;
    const char *FileName;
    unsigned long LineNumber;
    std::uint64_t Address;
};

BOOL SymInitialize(HANDLE process, const char *searchPath, BOOL invadeProcess);
BOOL SymCleanup(HANDLE process);
// Names the symbol containing address (demangled); displacement is the offset into it.
BOOL SymFromAddr(HANDLE process, std::uint64_t address, std::uint64_t *displacement,
                 SYMBOL_INFO *symbol);
// The source file and line of the code at a return address, from the debug information of the
// module holding it (its own or a separate debug file); displacement is the offset of the address
// from the first instruction of that line. FileName stays valid for the life of the process.
// ERROR_NOT_FOUND when the module has no line information for the address.
BOOL SymGetLineFromAddr64(HANDLE process, std::uint64_t address, unsigned long *displacement,
                          IMAGEHLP_LINE64 *line);

// A kernel status in place of NTSTATUS: an errno value, turned into its Windows code, or a status
// stored by the completion port (platform/iocp.h: STATUS_PENDING, or statusFromError(code)).
DWORD RtlNtStatusToDosError(long status);

}  // namespace platform
