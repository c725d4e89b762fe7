// A stand-in for the client program in the installer-action tests: copied to an "installed"
// path and to another path of the same name, then run. With "ignore-term" it ignores SIGTERM, as
// a client that does not answer the polite request. It says "ready" once its signals are set.
#include <csignal>
#include <cstring>

#include <unistd.h>

int main(int argc, char **argv)
{
    if (argc > 1 && std::strcmp(argv[1], "ignore-term") == 0)
        std::signal(SIGTERM, SIG_IGN);
    if (::write(1, "ready\n", 6) != 6)
        return 1;
    // Bounded: a test that forgets it does not leave it running for long.
    for (int i = 0; i < 300; ++i)
        ::sleep(1);
    return 0;
}
