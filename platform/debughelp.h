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
    std::uint64_t Address;       // start of the symbol
    unsigned long NameLen;
    unsigned long MaxNameLen;    // room in Name after the struct, in characters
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
BOOL SymFromAddr(HANDLE process, std::uint64_t address, std::uint64_t *displacement, SYMBOL_INFO *symbol);

// A kernel status in place of NTSTATUS: an errno value, turned into its Windows code, or a status
// stored by the completion port (platform/iocp.h: STATUS_PENDING, or statusFromError(code)).
DWORD RtlNtStatusToDosError(long status);

}  // namespace platform
