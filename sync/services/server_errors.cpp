/*
 * Translates numeric error codes into a short name and a message text, and prints a help note that
 * joins the two with a support page link. The data starts as the constant array kRows; buildTable
 * copies it into a map keyed by code, which serverErrorTable creates once and then shares by
 * reference. The two lookup functions read that map through g_table and answer "invalid" for a
 * code it lacks, and writeServerErrorHelp is built on those two. Once built the map is const, so
 * lookups take no lock.
 */
#include "sync/services/server_errors.h"

#include <ostream>

namespace Sync {

namespace {

// The support site's page that explains an error by its name.
const char kErrorPage[] = "https://support.kivosync.com/error?code=";

// Holds an integer and plain pointers to string literals, so kRows is a compile-time constant with
// no constructor to run. buildTable can therefore read it even when called during the static
// initialisation of another source file. The rows fill the fields by position, so changing the
// order of the fields means editing the rows too.
struct Row
{
    // Signed 32-bit, though many codes are defined as unsigned patterns: 0x80000002 becomes
    // -2147483646 and 0xff000000 becomes -16777216, and those negative numbers are what a caller
    // has to pass. The rows need the explicit cast, because braces reject an unsigned constant
    // that does not fit the signed type. Small negatives such as -37 are written directly.
    std::int32_t code;
    const char *name;
    const char *message;
};

// In the order the table is filled; codes defined by their bit pattern are written so.
const Row kRows[] = {
    {static_cast<std::int32_t>(0x8000001du), "UndefinedCodeName", "Platform mismatch"},
    {static_cast<std::int32_t>(0xff000011u), "UndefinedCodeName", "Undefined Error Message"},
    {-76, "UndefinedCodeName", "Undefined Error Message"},
    {-47, "UndefinedCodeName", "Undefined Error Message"},
    {2, "AccountError0", "User account already exists"},
    {3, "AccountError1", "Invalid username and/or password"},
    {4, "AccountError2", "Invalid username and/or password"},
    {10, "AccountError3", "Backup size exceeds quota"},
    {13, "AccountError4", "Machine not recognized"},
    {static_cast<std::int32_t>(0x8000000fu), "AccountError5", "Unable to create machine account"},
    {static_cast<std::int32_t>(0x80000013u), "AccountError6", "Can not create %1 account"},
    {static_cast<std::int32_t>(0x80000019u), "AccountError7",
     "Password does not meet complexity requirements"},
    {static_cast<std::int32_t>(0x8000001au), "AccountError8", "Password change required"},
    {static_cast<std::int32_t>(0x8000001bu), "AccountError9", "Unrecognized region"},
    {static_cast<std::int32_t>(0x8000001cu), "AuthenticationError0", "Account locked out"},
    {-80, "AuthenticationError1", "Authentication using network credentials is not enabled"},
    {-79, "AuthenticationError2", "Invalid Subdomain"},
    {-78, "AuthenticationError3", "Invalid user"},
    {-77, "AuthenticationError4", "Access token has expired"},
    {-75, "AuthenticationError5", "Web Authentication failed"},
    {-74, "AuthenticationError6", "Unexpected response from Authentication Server"},
    {-9, "CancelError0", "Paused by user"},
    {-30, "CancelError1", "The %1 Backup service was stopped"},
    {-29, "CancelError2", "The computer was suspended"},
    {-28, "CancelError3", "The computer was shut down"},
    {-255, "ClientError0", "Unable to prepare server message"},
    {-254, "ClientError1", "Out of memory"},
    {-253, "ClientError2", "Bad message from %1 servers"},
    {-252, "ClientError3", "Unknown error"},
    {-7, "ClientError4", "Unable to prepare files for backup"},
    {-17, "ClientError5", "Unknown error"},
    {static_cast<std::int32_t>(0xff000000u), "ClientError6", "has not been set up"},
    {static_cast<std::int32_t>(0xff000001u), "ClientError7", "service not set up correctly"},
    {static_cast<std::int32_t>(0xff000002u), "ClientError8", "Autologin not set"},
    {static_cast<std::int32_t>(0xff000003u), "ClientError9", "service not started"},
    {-13, "ClientError11", "Unable to open prepared file"},
    {-14, "ClientError12", "Invalid email address"},
    {-24, "ClientError13", "Unable to download latest client version"},
    {-25, "ClientError14", "No backup privileges"},
    {-54, "ClientError16",
     "No files have been selected for backup. Open Settings to select files for backup."},
    {static_cast<std::int32_t>(0x80000000u), "ConnectionError0", "Unable to connect to %1 servers"},
    {static_cast<std::int32_t>(0x80000001u), "ConnectionError1", "Unable to connect to %1 servers"},
    {static_cast<std::int32_t>(0x80000002u), "ConnectionError2", "Connection lost"},
    {static_cast<std::int32_t>(0x80000003u), "ConnectionError3", "Connection lost"},
    {static_cast<std::int32_t>(0x80000004u), "ConnectionError4", "Connection lost"},
    {static_cast<std::int32_t>(0x80000005u), "ConnectionError5", "Connection lost"},
    {static_cast<std::int32_t>(0x80000016u), "ConnectionError6",
     "Unable to negotiate proxy connection"},
    {static_cast<std::int32_t>(0x80000007u), "ConnectionError7", "No Internet access detected"},
    {static_cast<std::int32_t>(0x80000008u), "ConnectionError8", "Connection to %1 timed out"},
    {static_cast<std::int32_t>(0x80000009u), "ConnectionError9", "Unable to connect to %1 servers"},
    {-51, "ConnectionError10", "Restricted network list preventing backup"},
    {-53, "ConnectionError11", "Unable to resume send for file"},
    {-4, "DBError0", "Corrupted backup set cache"},
    {-3, "DBError1", "Corrupted file state cache"},
    {-21, "DBError2", "Corrupted configuration"},
    {static_cast<std::int32_t>(0xff000004u), "DBError3", "Unable to update backup set cache."},
    {static_cast<std::int32_t>(0xff000005u), "DBError4", "Unable to update file state cache."},
    {-22, "DBError5", "Corrupted manifest"},
    {-96, "DBError6", "Local backup database error"},
    {-42, "DataSeedingError1", "Data Velkor state mismatch"},
    {-44, "DataSeedingError2", "Data Velkor device not found"},
    {-40, "DataSeedingError3", "Invalid encryption for Data Velkor"},
    {-41, "DataSeedingError4", "Data Velkor device not registered to this machine"},
    {-45, "DataSeedingError5", "Failed to prepare device for data transfer"},
    {-52, "DataSeedingError6", "Data Velkor not enabled for this account"},
    {-8, "EncryptionError0", "Encryption settings do not match"},
    {-6, "EncryptionError1", "Unable to set encryption preference"},
    {-5, "EncryptionError2", "Unable to determine encryption preference"},
    {-12, "EncryptionError3", "Insecure connection to %1 servers"},
    {-23, "EncryptionError4", "Unable to generate a random password"},
    {18, "EncryptionError5", "Encryption not set"},
    {static_cast<std::int32_t>(0x80000018u), "EncryptionError6", "Incorrect encryption key"},
    {-19, "EncryptionError7", "Unable to fetch private encryption key"},
    {-46, "EncryptionError8", "Encryption key missing"},
    {-20, "Error1", "Invalid %1 configuration downloaded"},
    {static_cast<std::int32_t>(0xff000010u), "ExtDrive404", "External drive is unavailable"},
    {-10, "FilesystemError0", "Unable to determine changes"},
    {-31, "FilesystemError1", "EFS Encrypted File"},
    {-16, "FilesystemError2", "Unable to open a file for backup"},
    {-37, "FilesystemError3", "Disk full"},
    {-38, "FilesystemError4", ""},
    {-32, "FilterError0", "change monitor is not running"},
    {static_cast<std::int32_t>(0xff000006u), "LocalBackupError0", "Local backup drive is missing"},
    {static_cast<std::int32_t>(0xff000007u), "LocalBackupError1",
     "Local backup drive not available"},
    {static_cast<std::int32_t>(0xff000008u), "LocalBackupError2", "Local backup drive disk error"},
    {static_cast<std::int32_t>(0xf0000001u), "LogRotationError0", "Unable to update log"},
    {static_cast<std::int32_t>(0xf0000002u), "LogRotationError1", "Unable to update log"},
    {static_cast<std::int32_t>(0xf0000003u), "LogRotationError2", "Unable to update log"},
    {static_cast<std::int32_t>(0xf0000004u), "LogRotationError3", "Unable to update log"},
    {static_cast<std::int32_t>(0xf0000005u), "LogRotationError4", "Unable to update log"},
    {static_cast<std::int32_t>(0xf0000006u), "LogRotationError5", "Unable to update log"},
    {static_cast<std::int32_t>(0xf0000007u), "LogRotationError6", "Unable to update log"},
    {static_cast<std::int32_t>(0xf0000008u), "LogRotationError7", "Unable to update log"},
    {static_cast<std::int32_t>(0x80000006u), "MaintenanceError0",
     "Servers are unavailable due to maintenance"},
    {-48, "MobileRestriction1", "Mobile rule preventing backup"},
    {-49, "MobileRestriction2", "Backup exceeds size limit for mobile network"},
    {-43, "NetworkShareError1", "Failed to connect network share"},
    {0, "None", "No error"},
    {-36, "RebootRequired1", "Reboot Required"},
    {-18, "ReferrerFraud0", "Duplicate referral machine detected"},
    {static_cast<std::int32_t>(0xfff00001u), "RestoreError0", "Unable to write to file"},
    {static_cast<std::int32_t>(0xfff00002u), "RestoreError1", "Unable to create directory"},
    {static_cast<std::int32_t>(0xfff00003u), "RestoreError2", "Unable to save file"},
    {static_cast<std::int32_t>(0xfff00004u), "RestoreError3", "File(s) temporarily unavailable"},
    {static_cast<std::int32_t>(0xfff0000au), "RestoreError4", "Restore Manager error"},
    {static_cast<std::int32_t>(0xfff00005u), "RestoreError5", "Disk Missing"},
    {static_cast<std::int32_t>(0xfff0000bu), "RestoreError6", "Parsing error during expansion"},
    {static_cast<std::int32_t>(0xfff00006u), "RestoreError7", "Path too long"},
    {static_cast<std::int32_t>(0xfff00007u), "RestoreError8", "Access denied"},
    {static_cast<std::int32_t>(0xfff00008u), "RestoreError9", "SSL Error"},
    {static_cast<std::int32_t>(0xfff0000cu), "RestoreError10",
     "Resource fork was restored without the parent file"},
    {static_cast<std::int32_t>(0xfff0000du), "RestoreError11", "Insufficient disk space"},
    {-50, "SeedDeviceFull", "Data Velkor Device Full"},
    {1, "ServerError0", "Backend server error"},
    {5, "ServerError1", "Backend server error"},
    {6, "ServerError2", "Backend server error"},
    {101, "ServerError2", "Backend server error"},
    {103, "ServerError2", "Backend server error"},
    {104, "ServerError2", "Backend server error"},
    {105, "ServerError2", "Backend server error"},
    {107, "ServerError2", "Backend server error"},
    {110, "ServerError2", "Backend server error"},
    {7, "ServerError3", "Requested file not found"},
    {8, "ServerError4", "Backend server error"},
    {9, "ServerError5", "Backend server error"},
    {11, "ServerError6", "User account in use"},
    {12, "ServerError7", "Backend server error"},
    {14, "ServerError8", "Invalid file patch"},
    {106, "ServerError8", "Invalid file patch"},
    {static_cast<std::int32_t>(0x80000011u), "ServerError9", "Backend server error"},
    {static_cast<std::int32_t>(0x80000012u), "ServerError10", "Backend server error"},
    {static_cast<std::int32_t>(0x8000000au), "ServerError11", "Backend server error"},
    {-1, "ServerError11", "Backend server error"},
    {-2, "ServerError12", "Backend server error"},
    {16, "ServerError16", "Backend server error"},
    {100, "ServerError16", "Backend server error"},
    {102, "ServerError16", "Backend server error"},
    {108, "ServerError16", "Backend server error"},
    {17, "ServerError17", "Server busy"},
    {22, "ServerError17", "Server busy"},
    {23, "ServerError17", "Server busy"},
    {24, "ServerError17", "Server busy"},
    {25, "ServerError17", "Server busy"},
    {109, "ServerError17", "Server busy"},
    {19, "ServerError19", "Backend server error"},
    {21, "ServerError20", "Backend server error"},
    {-11, "SnapshotError0", "Unable to snapshot drive"},
    {-15, "SnapshotError1", "Open file support is disabled"},
    {-27, "SnapshotError2", "No NTFS volume for open file support"},
    {-26, "SnapshotError3", "Open files not supported on Windows 2000"},
    {-34, "SnapshotError4", "VSS Writer Error"},
    {-35, "SnapshotError5", "VSS Restore Failed"},
    {15, "UpdateRequired0", "Client update required"},
};

// Turns the rows into the lookup map, one entry per code. Several codes may share a name, as 6,
// 101 and 110 all give ServerError2, so a name cannot be traced back to a single code. A code
// should appear in just one row: assignment through the index operator silently replaces an
// earlier entry, and the later row would win.
ServerErrorTable buildTable()
{
    ServerErrorTable table;
    // The pair holds the message first and the name second, the reverse of their order in Row, so
    // -37 is stored as "Disk full", "FilesystemError3". Both lookup functions depend on this, and
    // as both halves are strings, swapping them would still compile.
    for (const Row &row : kRows)
        table[row.code] = std::make_pair(std::string(row.message), std::string(row.name));
    return table;
}

}  // namespace

// Hands out the same object at each call, by reference, so nothing is copied. C++ initialises a
// static local once even when several threads arrive together, the others waiting until it is
// done. Should buildTable throw, for lack of memory say, the table counts as not built and the
// next call tries again.
const ServerErrorTable &serverErrorTable()
{
    // Built on first use, so that a reader running during static initialisation finds it whole.
    static const ServerErrorTable table = buildTable();
    return table;
}

namespace {
// Filled before the program's main code runs; read-only afterwards.
const ServerErrorTable &g_table = serverErrorTable();
}  // namespace

// Looks up the text for a code and returns it as stored. A %1 in it is not filled in here, so
// 0x80000008 gives "Connection to %1 timed out" and the replacement is left to the caller. The
// result can also be empty, since -38 has an empty message; that is not the same as an unknown
// code.
std::string serverErrorMessage(int code)
{
    // find leaves the table as it is; the index operator would add an empty entry for an unknown
    // code, and a const map does not offer it.
    ServerErrorTable::const_iterator it = g_table.find(code);
    // The caller gets its own copy of the string, so filling in a %1 there leaves the table alone.
    return it == g_table.end() ? std::string("invalid") : it->second.first;
}

// Looks up the symbolic name for a code, with the same fallback as serverErrorMessage. Three
// answers are easily confused: 0 is a listed code and gives "None", -76 is listed too and gives
// "UndefinedCodeName", while a number with no row, such as 999, gives "invalid".
std::string serverErrorName(int code)
{
    ServerErrorTable::const_iterator it = g_table.find(code);
    return it == g_table.end() ? std::string("invalid") : it->second.second;
}

// Writes two lines, the first with name, code and message, the second with the link. For 13 the
// first reads "AccountError4:13 - Machine not recognized". An unknown code is not refused: 999
// gives "invalid:999 - invalid" and a link that ends in "invalid". The stream is returned so that
// calls can be chained.
std::ostream &writeServerErrorHelp(int code, std::ostream &os)
{
    std::string name = serverErrorName(code);
    // The number is printed with the stream's current settings, so a caller that left hex switched
    // on gets the code in hexadecimal.
    os << name << ":" << code << " - " << serverErrorMessage(code) << std::endl;
    // The name goes into the link unescaped, which works because the names in kRows consist of
    // letters and digits. A new name with a space or an ampersand would need encoding first.
    os << "For more information go to: " << kErrorPage << name << std::endl;
    return os;
}

}  // namespace Sync
