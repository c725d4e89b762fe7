#pragma once
// Checks a condition that only a programming error can break; stays on in release builds, since
// carrying on with a broken invariant in a scheduler corrupts state far from the cause.
namespace Ostrel {
namespace detail {
[[noreturn]] void assertionFailed(const char *expression, const char *file, int line,
                                  const char *function);
}
}  // namespace Ostrel

#define OSTREL_ASSERT(x)                                                                           \
    ((x) ? (void)0 : ::Ostrel::detail::assertionFailed(#x, __FILE__, __LINE__, __func__))

#define OSTREL_VERIFY(x) OSTREL_ASSERT(x)
