// A Nautilus of its own for tests that run the whole client program (tests/scripts): the
// Nautilus module loaded in a process of its own, as Nautilus holds it (nautilus_module_driver.h),
// finding the program through the environment it was started with, as a Nautilus does. It shows
// one file: asks the module about it, and asks again each time the module invalidates the file,
// as Nautilus does for a file it shows, and nothing else asks. Built as "kivosyncshell-testhost",
// a host the extension admits.
//
//   kivosyncshell-testhost badges-on          ticks the badge setting, as Preferences does
//   kivosyncshell-testhost show PATH SECONDS  shows PATH until standard input closes, at most
//                                             SECONDS
//
// "show" prints "loaded" once the module is in, then one line per answer: "emblems" and the
// emblems the file got, "emblems" alone for none.
#include <poll.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "tests/shell/nautilus_module_driver.h"
#include "tests/shell/shell_host_util.h"

namespace {

// Whether standard input was closed (the test's way to end the process).
bool inputClosed()
{
    pollfd p = {STDIN_FILENO, POLLIN, 0};
    if (::poll(&p, 1, 0) <= 0)
        return false;
    char c;
    return ::read(STDIN_FILENO, &c, 1) <= 0;
}

class StandIn : public shelltest::ModuleDriver
{
public:
    int show(const std::string &path, int seconds)
    {
        loadModule();
        if (!provider) {
            std::printf("cannot load the module %s\n", KIVO_NAUTILUS_MODULE);
            return 1;
        }
        std::printf("loaded\n");
        TestFile *f = file(path);
        const gint64 until = g_get_monotonic_time() + gint64(seconds) * G_USEC_PER_SEC;
        int asked = -1;  // the file's invalidations when it was last asked about
        while (g_get_monotonic_time() < until && !inputClosed()) {
            if (f->invalidations != asked) {
                asked = f->invalidations;
                const std::string emblems = look(f);
                std::printf("emblems%s%s\n", emblems.empty() ? "" : " ", emblems.c_str());
            }
            pumpUntil([&] { return f->invalidations != asked; }, 200);
        }
        g_object_unref(f);
        return 0;
    }
};

}  // namespace

int main(int argc, char **argv)
{
    setvbuf(stdout, nullptr, _IONBF, 0);
    const std::string what = argc > 1 ? argv[1] : "";
    if (what == "badges-on" && argc == 2) {
        shelltest::setDword(u"ShellStatusBadges", 1);
        return 0;
    }
    if (what == "show" && argc == 4)
        return StandIn().show(argv[2], std::atoi(argv[3]));
    std::fprintf(stderr, "usage: %s badges-on | show PATH SECONDS\n", argv[0]);
    return 2;
}
