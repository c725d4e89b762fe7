// The support bundle's questions in the client's own windows: the folder chooser and the message
// box go through the prompt seam, the new file to the file manager through the launcher.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <wx/msgdlg.h>

#include "app/core/os_utils.h"
#include "app/gui/Prompt.h"
#include "app/gui/SupportBundleUi.h"
#include "client_env_util.h"
#include "gui_test_util.h"

namespace {

TEST(SupportBundleUi, ChooserMessageAndFileManager)
{
    guitest::ensureApp();
    guitest::ClientEnvironment env;
    const std::string out = env.base() + "/out";
    ASSERT_EQ(0, ::mkdir(out.c_str(), 0700));
    ::mkdir((env.home() + "/Desktop").c_str(), 0700);

    std::vector<PromptRequest> requests;
    setPromptAnswerer([&](PromptRequest &request) {
        requests.push_back(request);
        if (request.kind == PromptRequest::ChooseFolder) {
            request.path = wxString::FromUTF8(out);
            return wxOK;
        }
        return wxOK;
    });
    std::vector<std::vector<std::string>> launched;
    OSUtils::setLauncher([&](const std::vector<std::string> &argv) {
        launched.push_back(argv);
        return true;
    });

    collectLogFiles(false, makeSupportBundleUi(nullptr));
    setPromptAnswerer(PromptAnswerer());
    OSUtils::setLauncher(OSUtils::Launcher());

    ASSERT_EQ(2u, requests.size());
    EXPECT_EQ(PromptRequest::ChooseFolder, requests[0].kind);
    EXPECT_EQ(wxString("Select a location for the log file archive:"), requests[0].text);
    // It starts at the desktop folder.
    EXPECT_EQ(wxString::FromUTF8(env.home() + "/Desktop"), requests[0].path);
    EXPECT_EQ(PromptRequest::MessageBox, requests[1].kind);
    EXPECT_EQ(wxString("Kivo Test"), requests[1].caption);
    EXPECT_EQ(wxOK | wxICON_INFORMATION, requests[1].style);
    EXPECT_TRUE(requests[1].text.StartsWith("The log file archive was saved as\n" + out + "/KivoTest_"))
        << requests[1].text;
    // The file manager is asked to show the new file.
    ASSERT_FALSE(launched.empty());
    bool named = false;
    for (const auto &argv : launched)
        for (const std::string &a : argv)
            named = named || a.find(out + "/KivoTest_") != std::string::npos;
    EXPECT_TRUE(named);
}

}  // namespace
