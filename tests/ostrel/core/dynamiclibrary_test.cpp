/*
 * Exercises the entries that bind platform functions at run time: lookup by library and export
 * name, binding on first use, and the fallback taken when an export is absent. The tests hide an
 * export, reset its entry so that it binds again, call it, and check the result together with the
 * last error. Entries and the hidden flags outlive a single test, so a scope guard undoes each
 * change when its block ends. A lookup counter shows whether a call went back to the platform.
 */
#include "ostrel/dynamiclibrary.h"

#include <gtest/gtest.h>

#include "platform/module.h"

using namespace Ostrel;

namespace {
// Hides one export for the life of the fixture and makes the entry bind again.
template <class Entry>
class Hidden
{
public:
    Hidden(Entry &entry, const char *library, const char *name)
        : m_entry(entry), m_library(library), m_name(name)
    {
        // The export is hidden before the entry is reset, so whichever call binds it next finds
        // the name missing.
        platform::setExportHidden(library, name, true);
        m_entry.reset();
    }
    ~Hidden()
    {
        // Shown again first, then reset: without the reset the entry would stay on its fallback
        // for the tests that follow.
        platform::setExportHidden(m_library, m_name, false);
        m_entry.reset();
    }

private:
    Entry &m_entry;
    // Both strings are kept as pointers and read again by the destructor, so they must outlive the
    // guard, as literals do.
    const char *m_library;
    const char *m_name;
};
}  // namespace

TEST(DynamicLibraryTest, LibrariesAndNamesResolve)
{
    EXPECT_NE(nullptr, platform::LoadLibraryW(u"kernel32.dll"));
    // Library names match without regard to case, and a missing ".dll" is supplied, so both
    // spellings give one handle.
    EXPECT_EQ(platform::LoadLibraryW(u"KERNEL32.DLL"), platform::LoadLibraryW(u"kernel32"));
    EXPECT_EQ(nullptr, platform::LoadLibraryW(u"nosuch.dll"));
    EXPECT_EQ(platform::ERROR_MOD_NOT_FOUND, platform::GetLastError());
    EXPECT_EQ(nullptr,
              platform::GetProcAddress(platform::LoadLibraryW(u"kernel32.dll"), "NoSuchFunction"));
    EXPECT_EQ(platform::ERROR_PROC_NOT_FOUND, platform::GetLastError());
}

TEST(DynamicLibraryTest, BindsOnceAndNeverLooksUpAgain)
{
    pRtlNtStatusToDosError.reset();
    // Lookups are compared as differences, since the counter may already have moved before this
    // test.
    unsigned long before = platform::procLookups();
    EXPECT_EQ(platform::ERROR_FILE_NOT_FOUND, pRtlNtStatusToDosError(ENOENT));
    unsigned long afterFirst = platform::procLookups();
    EXPECT_EQ(before + 1, afterFirst);
    for (int i = 0; i < 10; ++i)
        EXPECT_EQ(platform::ERROR_ACCESS_DENIED, pRtlNtStatusToDosError(EACCES));
    EXPECT_EQ(afterFirst, platform::procLookups());
    EXPECT_FALSE(pRtlNtStatusToDosError.usesFallback());
}

TEST(DynamicLibraryTest, MissingFunctionsUseTheirFallbacks)
{
    {
        Hidden<decltype(pRtlNtStatusToDosError)> hidden(pRtlNtStatusToDosError, "ntdll.dll",
                                                        "RtlNtStatusToDosError");
        // The function's result is itself an error code, so its fallback returns the failure
        // directly; those below return zero and set the last error.
        EXPECT_EQ(platform::ERROR_CALL_NOT_IMPLEMENTED, pRtlNtStatusToDosError(ENOENT));
        // A missing name is remembered as well: the second call reaches the fallback without
        // another lookup.
        unsigned long lookups = platform::procLookups();
        EXPECT_EQ(platform::ERROR_CALL_NOT_IMPLEMENTED, pRtlNtStatusToDosError(EACCES));
        EXPECT_EQ(lookups, platform::procLookups());
        EXPECT_TRUE(pRtlNtStatusToDosError.usesFallback());
    }
    {
        Hidden<decltype(pSymFromAddr)> hidden(pSymFromAddr, "dbghelp.dll", "SymFromAddr");
        // Cleared so that the code checked below must come from the call in between.
        platform::SetLastError(0);
        EXPECT_EQ(0, pSymFromAddr(platform::GetCurrentProcess(), 0x1000, nullptr, nullptr));
        EXPECT_EQ(platform::ERROR_CALL_NOT_IMPLEMENTED, platform::GetLastError());
    }
    {
        Hidden<decltype(pSymGetLineFromAddr64)> hidden(pSymGetLineFromAddr64, "dbghelp.dll",
                                                       "SymGetLineFromAddr64");
        platform::SetLastError(0);
        EXPECT_EQ(0,
                  pSymGetLineFromAddr64(platform::GetCurrentProcess(), 0x1000, nullptr, nullptr));
        EXPECT_EQ(platform::ERROR_CALL_NOT_IMPLEMENTED, platform::GetLastError());
    }
    {
        Hidden<decltype(pRtlCaptureStackBackTrace)> hidden(
            pRtlCaptureStackBackTrace, "kernel32.dll", "RtlCaptureStackBackTrace");
        void *frames[8];
        EXPECT_EQ(0, pRtlCaptureStackBackTrace(0, 8, frames, nullptr));
        EXPECT_EQ(platform::ERROR_CALL_NOT_IMPLEMENTED, platform::GetLastError());
    }
}

TEST(DynamicLibraryTest, FunctionsThePlatformLacksFailAsNotImplemented)
{
    {
        // The proxy calls exist here; a system without them is what their fallbacks stand for.
        Hidden<decltype(pWinHttpOpen)> open(pWinHttpOpen, "winhttp.dll", "WinHttpOpen");
        // The guards unwind in reverse order, each restoring just its own entry.
        Hidden<decltype(pWinHttpCloseHandle)> close(pWinHttpCloseHandle, "winhttp.dll",
                                                    "WinHttpCloseHandle");
        Hidden<decltype(pWinHttpGetDefaultProxyConfiguration)> defaults(
            pWinHttpGetDefaultProxyConfiguration, "winhttp.dll",
            "WinHttpGetDefaultProxyConfiguration");
        Hidden<decltype(pWinHttpGetProxyForUrl)> forUrl(pWinHttpGetProxyForUrl, "winhttp.dll",
                                                        "WinHttpGetProxyForUrl");
        platform::SetLastError(0);
        EXPECT_EQ(nullptr, pWinHttpOpen(u"agent", 0, nullptr, nullptr, 0));
        EXPECT_EQ(platform::ERROR_CALL_NOT_IMPLEMENTED, platform::GetLastError());
        platform::SetLastError(0);
        EXPECT_EQ(0, pWinHttpCloseHandle(nullptr));
        EXPECT_EQ(platform::ERROR_CALL_NOT_IMPLEMENTED, platform::GetLastError());
        EXPECT_EQ(0, pWinHttpGetDefaultProxyConfiguration(nullptr));
        EXPECT_EQ(0, pWinHttpGetProxyForUrl(nullptr, u"http://a/", nullptr, nullptr));
    }
    EXPECT_FALSE(pWinHttpOpen.usesFallback()) << "the proxy calls are bound once shown again";
}
