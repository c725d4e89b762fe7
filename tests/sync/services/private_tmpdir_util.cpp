// The engine's temporary folder ($TMPDIR/kivosync-<uid>, kept for the life of the process once
// asked for) is made below a folder of the test program's own, gone when the program ends.
#include "peers/private_tmpdir.h"

namespace {

::testing::Environment *const g_privateTmpdir =
    ::testing::AddGlobalTestEnvironment(new kivotest::PrivateTmpdir);

}  // namespace
