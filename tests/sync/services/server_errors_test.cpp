// The server error-code table: look-ups, the help lines, and that look-ups never insert.
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "sync/services/server_errors.h"

namespace {

// Gives the help output as a string, so that a test can compare all of it or only the part before
// the first newline.
std::string help(int code)
{
    std::ostringstream os;
    Sync::writeServerErrorHelp(code, os);
    return os.str();
}

TEST(ServerErrors, Lookups)
{
    // Each code goes through both look-ups. Codes with the top bit set are written as unsigned hex
    // and cast, because the look-ups take a signed int: 0x80000000u arrives as -2147483648. The
    // rows for 17 and 109 expect the same name and message, so a name does not identify one code.
    struct Case
    {
        int code;
        const char *name;
        const char *message;
    } cases[] = {
        {0, "None", "No error"},
        {17, "ServerError17", "Server busy"},
        {109, "ServerError17", "Server busy"},
        {static_cast<int>(0x80000000u), "ConnectionError0", "Unable to connect to %1 servers"},
        {static_cast<int>(0x8000001du), "UndefinedCodeName", "Platform mismatch"},
        {-16777199, "UndefinedCodeName", "Undefined Error Message"},
        {-38, "FilesystemError4", ""},
        {-2, "ServerError12", "Backend server error"},
        {static_cast<int>(0x8000000au), "ServerError11", "Backend server error"},
        {-1, "ServerError11", "Backend server error"},
        {static_cast<int>(0xfff0000du), "RestoreError11", "Insufficient disk space"},
        {-1048564, "RestoreError10", "Resource fork was restored without the parent file"},
        {static_cast<int>(0xf0000008u), "LogRotationError7", "Unable to update log"},
        {-54, "ClientError16",
         "No files have been selected for backup. Open Settings to select files for backup."},
        {15, "UpdateRequired0", "Client update required"},
        {12345, "invalid", "invalid"},
        {-12, "EncryptionError3", "Insecure connection to %1 servers"},
    };
    for (const Case &c : cases) {
        EXPECT_EQ(Sync::serverErrorName(c.code), c.name) << c.code;
        EXPECT_EQ(Sync::serverErrorMessage(c.code), c.message) << c.code;
    }
}

TEST(ServerErrors, TableSizeAndSharedNames)
{
    const Sync::ServerErrorTable &table = Sync::serverErrorTable();
    EXPECT_EQ(table.size(), 153u);
    int serverError2 = 0;
    // A row's key is the code, and the second half of its pair is the name. Several codes share a
    // name, so this counts rows, not distinct names.
    for (const auto &row : table)
        if (row.second.second == "ServerError2")
            ++serverError2;
    EXPECT_EQ(serverError2, 7);
}

TEST(ServerErrors, MissingCodesAreNotInserted)
{
    // Three different unknown codes go through the name, the message and the help text. If one of
    // them were inserted on the way, the size compared at the end would have grown.
    size_t before = Sync::serverErrorTable().size();
    EXPECT_EQ(Sync::serverErrorName(12345), "invalid");
    EXPECT_EQ(Sync::serverErrorMessage(-99999), "invalid");
    help(777);
    EXPECT_EQ(Sync::serverErrorTable().size(), before);
}

TEST(ServerErrors, HelpLines)
{
    // The link carries the name, not the number.
    EXPECT_EQ(
        help(17),
        "ServerError17:17 - Server busy\n"
        "For more information go to: https://support.kivosync.com/error?code=ServerError17\n");
    std::string connection = help(static_cast<int>(0x80000000u));
    EXPECT_EQ(connection.substr(0, connection.find('\n')),
              "ConnectionError0:-2147483648 - Unable to connect to %1 servers");
    EXPECT_EQ(help(0).substr(0, help(0).find('\n')), "None:0 - No error");
    // An empty message still leaves the separator, so the line ends in a space.
    std::string empty = help(-38);
    EXPECT_EQ(empty.substr(0, empty.find('\n')), "FilesystemError4:-38 - ");
    std::string missing = help(12345);
    EXPECT_EQ(missing, "invalid:12345 - invalid\nFor more information go to: "
                       "https://support.kivosync.com/error?code=invalid\n");
}

}  // namespace
