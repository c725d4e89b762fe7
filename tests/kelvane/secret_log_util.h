#pragma once
// Every kelvane test program links this helper: while its tests run, every logger writes at TRACE
// into a file of its own under <build>/kelvane-logs/, and the secrets a test uses (passwords,
// authorization codes, assertions, tokens, keys) are listed beside it. After the whole kelvane
// suite the test "kelvane.secret_logs_scan" reads every log file and fails, naming the secret and
// the file, when any listed secret appears in any of them (tests/kelvane/scan_secret_logs.py).
//
// A test joins by passing each secret through kivotest::secret() before the code under test sees
// it, and every form in which it could leak (for example the base64 of "user:password" that a
// Basic header carries) through secret() too.
#include <string>

namespace kivotest {

// Lists text as a secret of this program and returns it unchanged. A secret shorter than 8 bytes
// is refused (std::invalid_argument): it would be found by chance in unrelated log text.
std::string secret(const std::string &text);

// The folder of the log and secret files (<build>/kelvane-logs).
std::string secretLogFolder();
// This program's log file.
std::string secretLogFile();

}  // namespace kivotest
