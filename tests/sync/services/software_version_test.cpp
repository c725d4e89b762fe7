// Version numbers, the upgrade text, the package's file name and the settings an upgrade document
// may change.
#include <gtest/gtest.h>

#include "sync/services/fs_utils.h"
#include "sync/services/software_version.h"

namespace {

using Sync::SoftwareVersion;

TEST(SoftwareVersion, Parse)
{
    // Parsing succeeds when the text has at least two dots, whatever stands between them: "4.1"
    // fails, while ".." gives 0.0.0.0. A part with no leading number counts as 0, "12x" reads as
    // 12, a minus sign is kept, and a fifth part is dropped.
    const struct
    {
        const char *text;
        bool ok;
        const char *expected;
    } cases[] = {
        {"4.1", false, "0.0.0.0"},         {"4.1.2", true, "4.1.2.0"},
        {"4.1.2.3.9", true, "4.1.2.3"},    {"4..2", true, "4.0.2.0"},
        {"a.b.c", true, "0.0.0.0"},        {"", false, "0.0.0.0"},
        {"12x.7.-3.5", true, "12.7.-3.5"}, {"1.2.3.4", true, "1.2.3.4"},
        {"..", true, "0.0.0.0"},
    };
    for (const auto &c : cases) {
        SoftwareVersion v(9, 9, 9, 9);
        EXPECT_EQ(v.parse(c.text), c.ok) << c.text;
        EXPECT_EQ(v.toString(), c.expected) << c.text;
    }
}

TEST(SoftwareVersion, OrderAndSet)
{
    const SoftwareVersion ordered[] = {{-1, 5, 5, 5}, {0, 0, 0, 0}, {0, 0, 0, 7}, {0, 0, 1, 0},
                                       {1, 0, 0, 0},  {1, 2, 3, 4}, {1, 2, 4, 0}, {2, 0, 0, 0}};
    const size_t n = sizeof ordered / sizeof ordered[0];
    for (size_t i = 0; i < n; ++i)
        for (size_t j = 0; j < n; ++j) {
            // Covers each pair both ways round and each entry against itself, where < must be
            // false and == true.
            EXPECT_EQ(ordered[i] < ordered[j], i < j) << i << " " << j;
            EXPECT_EQ(ordered[i] == ordered[j], i == j) << i << " " << j;
        }
    EXPECT_FALSE(SoftwareVersion(0, 0, 0, 5).isSet());  // the revision does not count
    // Negative parts do not make a version set either.
    EXPECT_FALSE(SoftwareVersion(-1, -2, 0, 0).isSet());
    EXPECT_TRUE(SoftwareVersion(0, 0, 1, 0).isSet());
    EXPECT_TRUE(SoftwareVersion(0, 1, 0, 0).isSet());
}

TEST(SoftwareVersion, UpgradeMessage)
{
    // Kind 0 gives no text at all. Kind 2 gives the "required" wording, here also with an empty
    // product name, for which "Kivo Sync" is put in.
    EXPECT_EQ(Sync::upgradeMessage(0, "P", "1.2.3.4", "https://d/x"), "");
    EXPECT_EQ(Sync::upgradeMessage(2, "", "1.2.3.4", "https://d/x"),
              "A new version of Kivo Sync is required to continue backup your files. The latest "
              "version is 1.2.3.4. You can download the install package from:\nhttps://d/x");
    // These kinds share the "available" wording.
    for (int kind : {1, 3, 4})
        EXPECT_EQ(Sync::upgradeMessage(kind, "Backup", "5.0.0.0", "https://d/y"),
                  "A new version of Backup is available now. The latest version is 5.0.0.0. You "
                  "can download the install package from:\nhttps://d/y");
}

TEST(SoftwareVersion, PackageNameIsSanitised)
{
    const std::string dir = Sync::getTempDirectory();
    const struct
    {
        // The name comes from the last path segment, without the query and with its percent
        // escapes decoded. In the second case the decoded text is ../../etc/passwd, which loses
        // its slashes and leading dots and becomes etcpasswd. When nothing usable is left, a fixed
        // name takes its place.
        const char *address, *name;
    } cases[] = {
        {"https://dl.example/kivo/setup-4.2.0.117.exe?a=1", "setup-4.2.0.117.exe"},
        {"https://dl.example/kivo/..%2F..%2Fetc%2Fpasswd", "etcpasswd"},
        {"https://dl.example/a/..", "kivosync-upgrade"},
        {"https://dl.example/", "kivosync-upgrade"},
        {"https://dl.example/x/.hidden%20file%3Brm%20-rf", "hiddenfilerm-rf"},
        {"not a url at all", "kivosync-upgrade"},
    };
    for (const auto &c : cases) {
        std::string path = Sync::upgradePackagePath(c.address);
        // Must stop the test on failure, since substr below throws if the path is shorter than the
        // directory.
        ASSERT_EQ(path.compare(0, dir.size(), dir), 0) << path;
        std::string name = path.substr(dir.size());
        EXPECT_EQ(name.find('/'), std::string::npos) << path;
        EXPECT_NE(name[0], '.') << path;
        EXPECT_EQ(name, c.name) << c.address;
    }
}

TEST(SoftwareVersion, AllowList)
{
    for (const char *allowed : {"zosync.retrydelay", "zosync.sockettimeout", "log.filemaxsize"})
        EXPECT_TRUE(Sync::upgradeDocumentMaySet(allowed)) << allowed;
    // The match is on the whole name: log.file is refused although log.filemaxsize is allowed, and
    // a trailing space is enough to be refused.
    for (const char *refused :
         {"ssl.verifypeercertificate", "ssl.verifyhostname", "ssl.extracafile", "ssl.loadkivocerts",
          "http.proxy", "zosync.proxy.url", "zosync.proxy.type", "log.file", "log.stdout",
          "configstore.securekey", "", "zosync.retrydelay "})
        EXPECT_FALSE(Sync::upgradeDocumentMaySet(refused)) << refused;
}

}  // namespace
