// A rebase into a stream stages in the user's temporary folder ($TMPDIR/kivosync-<uid>) unless the
// test named one: it is made below a folder of the test program's own, gone when the program ends.
#include "peers/private_tmpdir.h"

namespace {

::testing::Environment *const g_privateTmpdir =
    ::testing::AddGlobalTestEnvironment(new kivotest::PrivateTmpdir);

}  // namespace
