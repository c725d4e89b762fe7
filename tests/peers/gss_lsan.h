#pragma once
// Include in the files of a test program that run NTLM through GSSAPI. gss-ntlmssp keeps
// the OpenSSL digests it fetches for the life of the process and never frees them; the leak
// checker of sanitizer builds is told to let those allocations be, and nothing else. OpenSSL has
// no frame pointers, so allocations are unwound the slow way to see who made them.
// Weak, as the proxy layer of the platform defines the same list for libpacparser and several
// files of one program include this: the program keeps one of each, and each names both libraries.
extern "C" __attribute__((weak)) const char *__lsan_default_suppressions()
{
    return "leak:gssntlmssp.so\nleak:libpacparser.so\n";
}
extern "C" __attribute__((weak)) const char *__asan_default_options()
{
    return "fast_unwind_on_malloc=0";
}
