// The transfer history window over a real engine that syncs a folder against the stand-in: it
// lists the uploads the engine kept, hears a failed upload live, and "Retry now" makes the engine
// upload the file again at once, after which the failure gives way to the success.
#include <fstream>

#include <gtest/gtest.h>
#include <wx/button.h>
#include <wx/listctrl.h>

#include "app/gui/TransferHistory.h"
#include "client_env_util.h"
#include "gui_test_util.h"
#include "sync/core/engine_fixture.h"

namespace {

using enginetest::Recorder;
using Sync::Notification;

class HistoryOverEngine : public enginetest::EngineTest
{
protected:
    HistoryOverEngine()
        : EngineTest({"zosync:engine", "zosync:auth", "zosync:sync", "zosync:file_queue",
                      "zosync:historyui"})
    {
        guitest::ensureApp();
        side.setting("zosync.remotescandelay", "0");
        // A failed upload waits long for its next try, so that only "Retry now" brings it.
        side.setting("zosync.retrydelay", "600000");
        side.setting("zosync.maxretrydelay", "600000");
        folder = (dir / "folder").string();
    }
    ~HistoryOverEngine() override
    {
        if (listener)
            Sync::NotificationCenter::instance().removeListener(listener);
        if (window)
            window->Destroy();
        guitest::settle();
    }
    void writeFile(const std::string &name, const std::string &content)
    {
        std::ofstream(folder + "/" + name, std::ios::binary) << content;
    }
    // The first entry of the window's full list for the path, or null.
    const TransferHistory::Entry *entryOf(const std::string &path) const
    {
        for (const TransferHistory::Entry &e : window->allEntries())
            if (e.path == path)
                return &e;
        return nullptr;
    }

    guitest::ClientEnvironment env;
    std::string folder;
    TransferHistory *window = nullptr;
    int listener = 0;
};

TEST_F(HistoryOverEngine, ListsUploadsAndRetriesAFailedOneNow)
{
    Recorder recorder;
    writeFile("first.txt", "already here before the start");
    account(true);
    makeEngine(true);
    engine->setLocalSyncFolder(folder);
    // The engine keeps outcomes from the first time the client asks for them (the client's
    // recent-files menu asks early).
    ASSERT_TRUE(engine->getTransferNotifications());
    engine->authenticate(false);
    ASSERT_TRUE(recorder.waitFor(Notification::APP_STATE, Sync::AUTHENTICATED)) << side.logText();
    ASSERT_TRUE(engine->start());
    ASSERT_TRUE(recorder.waitFor(Notification::UPLOAD_SUCCESS, 1)) << side.logText();

    // Opened now, the window lists what the engine kept.
    Sync::ISyncEngine::ptr eng = engine;
    window = new TransferHistory(nullptr, nullptr, [eng] { return eng; });
    window->Show();
    guitest::settle();
    const std::string first = folder + "/first.txt";
    ASSERT_NE(nullptr, entryOf(first));
    EXPECT_EQ(TransferHistory::KIND_SUCCESS, entryOf(first)->kind);
    EXPECT_EQ("first.txt", window->list()->GetItemText(0, 1));
    EXPECT_TRUE(window->detailsShown());

    // From here on the main client's forwarding: every transfer outcome goes to the window.
    TransferHistory *target = window;
    listener = Sync::NotificationCenter::instance().addListener(
        [target](const Notification &n, int) { target->postTransfer(n); },
        Sync::Notification::ALL);

    // The storage refuses the next upload once: the file fails and waits for its retry.
    side.control("POST", "fault",
                 R"({"kind": "status", "status": 500, "match": "/namedObjects", "method": "PUT", "count": 1})");
    const std::string second = folder + "/second.txt";
    writeFile("second.txt", "refused once");
    ASSERT_TRUE(guitest::waitUntil(
        [&] {
            return entryOf(second) != nullptr && entryOf(second)->kind != TransferHistory::KIND_SUCCESS &&
                   eng->isFileBeingRetried(second);
        },
        std::chrono::milliseconds(60000)))
        << side.logText();
    EXPECT_EQ(1u, window->errorEntries().size());
    EXPECT_TRUE(entryOf(second)->isUpload);
    EXPECT_EQ("second.txt", window->list()->GetItemText(0, 1));

    window->list()->SetItemState(0, wxLIST_STATE_SELECTED, wxLIST_STATE_SELECTED);
    guitest::settle();
    ASSERT_EQ(second, window->selectedEntry().path);
    ASSERT_TRUE(window->retryButton()->IsEnabled());
    wxCommandEvent click(wxEVT_BUTTON, TransferHistory::ID_RETRY_NOW);
    click.SetEventObject(window->retryButton());
    window->retryButton()->GetEventHandler()->ProcessEvent(click);

    // Long before the engine's own retry would come, the upload succeeds and its failure goes.
    ASSERT_TRUE(guitest::waitUntil(
        [&] {
            return entryOf(second) != nullptr &&
                   entryOf(second)->kind == TransferHistory::KIND_SUCCESS;
        },
        std::chrono::milliseconds(60000)))
        << side.logText();
    EXPECT_TRUE(window->errorEntries().empty());
    EXPECT_EQ((std::vector<std::string>{"second.txt", "first.txt"}),
              (std::vector<std::string>{window->list()->GetItemText(0, 1).utf8_string(),
                                        window->list()->GetItemText(1, 1).utf8_string()}));
    EXPECT_EQ(2, window->list()->GetItemCount());
}

}  // namespace
