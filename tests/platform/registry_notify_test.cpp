/*
 * Tests change notifications on registry keys, in their callback, event and blocking forms,
 * against a private store in a temporary folder. A test arms a notification, makes a change and
 * waits for the firing; an arming is good for one firing, so it must be armed again to see the
 * next change. Since changes are noticed on another thread, a test that expects no firing first
 * calls settle, which returns once the watcher has worked through the earlier events. Keys opened
 * through the fixture are closed in TearDown, which fires whatever is still armed.
 */
#include "platform/registry.h"
#include "platform/waitable.h"
#include "platform_test_util.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sys/stat.h>
#include <thread>

using namespace platform;
using kivotest::queryValue;
using kivotest::szData;
using kivotest::W;

namespace {

// Counts the firings of armed notifications. The count lives on the heap, so that a
// notification fired late (by the fixture closing its keys) finds it still there.
struct Flag
{
    struct State
    {
        std::mutex m;
        std::condition_variable cv;
        int count = 0;
    };
    std::shared_ptr<State> s = std::make_shared<State>();

    std::function<void()> notifier()
    {
        // The callback holds its own reference to the state and none to the Flag, which may be a
        // local that is gone by the time the callback runs.
        auto st = s;
        return [st] {
            std::lock_guard<std::mutex> lock(st->m);
            ++st->count;
            st->cv.notify_all();
        };
    }
    // atLeast is the total since the Flag was made, not the number of new firings, so after a
    // second arming a test waits for 2. A firing that came before the call counts too. Returns
    // false when the time runs out.
    bool waitFired(int atLeast = 1, int timeoutMs = 10000)
    {
        std::unique_lock<std::mutex> lock(s->m);
        return s->cv.wait_for(lock, std::chrono::milliseconds(timeoutMs),
                              [&] { return s->count >= atLeast; });
    }
    int fired()
    {
        std::lock_guard<std::mutex> lock(s->m);
        return s->count;
    }
};

class RegistryNotifyTest : public ::testing::Test
{
protected:
    // Runs before the members are destroyed, so the keys are closed while the store's folder and
    // environment are still in place. A test that closes a key itself must open it directly
    // instead of through key(), or it would be closed twice.
    void TearDown() override
    {
        for (HKEY k : open_)
            RegCloseKey(k);
    }

    // Opens the key, creating it if needed; calling it again with the same path gives another
    // handle to the same key. The check is an EXPECT because the ASSERT macros need a function
    // that returns void.
    HKEY key(const std::string &path)
    {
        HKEY k = nullptr;
        std::u16string p = W(path);
        EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, p.c_str(), 0, nullptr, 0,
                                                 KEY_ALL_ACCESS, nullptr, &k, nullptr));
        if (k)
            open_.push_back(k);
        return k;
    }

    void set(HKEY k, const std::string &name, const std::string &text)
    {
        std::u16string n = W(name);
        std::string d = szData(text);
        ASSERT_EQ(ERROR_SUCCESS,
                  RegSetValueExW(k, n.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE *>(d.data()),
                                 static_cast<DWORD>(d.size())));
    }

    void arm(HKEY k, Flag &f, DWORD filter = REG_NOTIFY_CHANGE_LAST_SET, bool subtree = false)
    {
        // A failed ASSERT here leaves only this helper, not the test that called it.
        ASSERT_EQ(ERROR_SUCCESS, RegArmChangeNotification(k, subtree, filter, f.notifier()));
    }

    // The watcher handles events in the order they happen: once a sentinel armed on another key
    // has fired for a later change, every earlier event has been looked at.
    void settle()
    {
        // The sentinel is a top-level key of its own, so writing to it does not touch the keys
        // under test.
        HKEY s = key("sentinel");
        Flag f;
        arm(s, f);
        set(s, "tick", std::to_string(++ticks_));
        ASSERT_TRUE(f.waitFired());
    }

    // Declared first, so it is built before the other fixture members and destroyed after them.
    kivotest::IsolatedStore store_;
    std::vector<HKEY> open_;
    // Gives each settle call in a test a new text to write, so the sentinel's value really
    // changes.
    int ticks_ = 0;
};

}  // namespace

TEST_F(RegistryNotifyTest, AValueChangeFiresOncePerArming)
{
    HKEY k = key("SOFTWARE\\kivosync\\config");
    Flag f;
    arm(k, f);
    set(k, "log.file", "/tmp/a.log");
    ASSERT_TRUE(f.waitFired());
    set(k, "log.file", "/tmp/b.log");
    set(k, "log.stdout", "1");
    // Reading the count straight away would prove nothing, as the watcher might not have reached
    // the two changes yet.
    settle();
    EXPECT_EQ(1, f.fired());
    // Armed again, it fires again.
    arm(k, f);
    // Deleting a value counts as a value change, just like writing one. The wait is for 2 because
    // the count goes on from the first firing.
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteValueW(k, u"log.stdout"));
    ASSERT_TRUE(f.waitFired(2));
}

TEST_F(RegistryNotifyTest, ManyChangesInARowEachReachTheReader)
{
    HKEY k = key("k");
    // Writes go through a second handle, which shows that a watch follows the key and not the
    // handle it was armed on.
    HKEY other = key("k");
    for (int i = 1; i <= 40; ++i) {
        // A new Flag for each round starts at zero, so a firing from an earlier round cannot
        // satisfy this wait.
        Flag f;
        arm(k, f);
        set(other, "counter", std::to_string(i));
        ASSERT_TRUE(f.waitFired()) << i;
        // The new value must be readable as soon as the notification arrives; a reader that is
        // told too early would keep the old one.
        EXPECT_EQ(szData(std::to_string(i)), queryValue(k, "counter"));
    }
}

TEST_F(RegistryNotifyTest, FiltersSeparateValueChangesFromSubkeyChanges)
{
    HKEY k = key("k");
    Flag names, values;
    // Two notifications are armed on the same key at once, and each must answer only to its own
    // filter.
    arm(k, names, REG_NOTIFY_CHANGE_NAME);
    arm(k, values, REG_NOTIFY_CHANGE_LAST_SET);
    set(k, "a", "1");
    ASSERT_TRUE(values.waitFired());
    settle();
    EXPECT_EQ(0, names.fired());
    // Only values needs arming again: names has not fired and is still waiting.
    arm(k, values, REG_NOTIFY_CHANGE_LAST_SET);
    key("k\\child");
    ASSERT_TRUE(names.waitFired());
    settle();
    EXPECT_EQ(1, values.fired());
    arm(k, names, REG_NOTIFY_CHANGE_NAME);
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyW(k, u"child"));
    ASSERT_TRUE(names.waitFired(2));
}

TEST_F(RegistryNotifyTest, SubtreeWatchSeesChangesBelowTheKey)
{
    HKEY k = key("k");
    HKEY deep = key("k\\a\\b");
    // flat watches the key alone and tree everything below it too, so a write two levels down must
    // reach only tree.
    Flag flat, tree;
    arm(k, flat);
    arm(k, tree, REG_NOTIFY_CHANGE_LAST_SET, true);
    set(deep, "x", "1");
    ASSERT_TRUE(tree.waitFired());
    settle();
    EXPECT_EQ(0, flat.fired());
    // A subkey that appears after arming is watched too, even when its values are written
    // before the watcher sees the folder.
    arm(k, tree, REG_NOTIFY_CHANGE_LAST_SET, true);
    HKEY fresh = key("k\\a\\new\\deeper");
    set(fresh, "y", "2");
    ASSERT_TRUE(tree.waitFired(2));
}

TEST_F(RegistryNotifyTest, StoreHousekeepingFilesDoNotCountAsChanges)
{
    HKEY k = key("k");
    Flag f;
    // Both filters are armed, so a file or folder taken for a change of either kind would show up.
    arm(k, f, REG_NOTIFY_CHANGE_LAST_SET | REG_NOTIFY_CHANGE_NAME);
    // A key is a folder below the user root, so files can be placed in it behind the registry
    // functions' back.
    std::string dir = store_.userRoot() + "/k";
    std::ofstream(dir + "/.lock") << "";
    std::ofstream(dir + "/.values.tmp-abc") << "x";
    std::ofstream(dir + "/stray") << "x";
    // A new folder would normally mean a new subkey; the leading dot marks this one as the store's
    // own.
    mkdir((dir + "/.deleted-x").c_str(), 0700);
    settle();
    EXPECT_EQ(0, f.fired());
}

TEST_F(RegistryNotifyTest, DeletingOrClosingTheKeyFires)
{
    HKEY k = key("doomed");
    Flag deleted;
    arm(k, deleted);
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyW(HKEY_CURRENT_USER, u"doomed"));
    ASSERT_TRUE(deleted.waitFired());
    // The handle is still open, but its key is gone, so arming it must report that instead of
    // waiting for changes that cannot come.
    EXPECT_EQ(ERROR_KEY_DELETED,
              RegArmChangeNotification(k, false, REG_NOTIFY_CHANGE_LAST_SET, deleted.notifier()));

    // Opened without key() because the test closes it itself.
    HKEY c = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, u"closing", 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &c, nullptr));
    Flag closed;
    arm(c, closed);
    ASSERT_EQ(ERROR_SUCCESS, RegCloseKey(c));
    // Close fires at once, before it returns.
    EXPECT_EQ(1, closed.fired());
}

TEST_F(RegistryNotifyTest, CloseWaitsForANotificationInProgress)
{
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, u"slow", 0, nullptr, 0,
                                             KEY_ALL_ACCESS, nullptr, &k, nullptr));
    auto state = std::make_shared<std::atomic<int>>(0);
    std::mutex m;
    std::condition_variable cv;
    bool entered = false;
    ASSERT_EQ(ERROR_SUCCESS,
              RegArmChangeNotification(k, false, REG_NOTIFY_CHANGE_LAST_SET, [&, state] {
                  {
                      // The lock is released before the sleep, so the test thread can go on to
                      // close the key while the callback is still running.
                      std::lock_guard<std::mutex> lock(m);
                      entered = true;
                  }
                  cv.notify_all();
                  // Keeps the callback busy long enough for the close to overlap it. The 1 is
                  // stored only afterwards, so a close that returned early would find 0.
                  std::this_thread::sleep_for(std::chrono::milliseconds(100));
                  state->store(1);
              }));
    set(k, "a", "1");
    {
        // Makes sure the callback has started. Closing earlier could make the close itself fire
        // the notification, and the overlap would not be tested.
        std::unique_lock<std::mutex> lock(m);
        ASSERT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return entered; }));
    }
    ASSERT_EQ(ERROR_SUCCESS, RegCloseKey(k));
    EXPECT_EQ(1, state->load()) << "close returned while the notification still ran";
}

TEST_F(RegistryNotifyTest, BadArgumentsAreRefused)
{
    HKEY k = key("k");
    Flag f;
    // Refused in turn: an empty filter, a filter bit that is not accepted, a missing callback, and
    // a pointer that is not a key handle.
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegArmChangeNotification(k, false, 0, f.notifier()));
    EXPECT_EQ(ERROR_INVALID_PARAMETER, RegArmChangeNotification(k, false, 0x10, f.notifier()));
    EXPECT_EQ(ERROR_INVALID_PARAMETER,
              RegArmChangeNotification(k, false, REG_NOTIFY_CHANGE_LAST_SET, nullptr));
    EXPECT_EQ(ERROR_INVALID_HANDLE,
              RegArmChangeNotification(reinterpret_cast<HKEY>(&f), false,
                                       REG_NOTIFY_CHANGE_LAST_SET, f.notifier()));
}

TEST_F(RegistryNotifyTest, WaitForChangeReturnsAfterAChange)
{
    HKEY k = key("k");
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        EXPECT_EQ(ERROR_SUCCESS, RegWaitForChange(k, false, REG_NOTIFY_CHANGE_LAST_SET));
        done = true;
    });
    // The waiter may not have armed yet: keep changing until it has seen one (bounded).
    for (int i = 0; i < 1000 && !done; ++i) {
        set(k, "a", std::to_string(i));
        // Waits at most about 20 ms per round, then writes again in case the waiter had not armed
        // in time for the last change.
        kivotest::waitFor([&] { return done.load(); }, 20);
    }
    waiter.join();
    EXPECT_TRUE(done);
}

TEST_F(RegistryNotifyTest, TheRootsCanBeWatched)
{
    Flag f;
    // The predefined root is passed as it is, without opening it first. Creating a top-level key
    // is a name change of the root.
    ASSERT_EQ(ERROR_SUCCESS, RegArmChangeNotification(HKEY_CURRENT_USER, false,
                                                      REG_NOTIFY_CHANGE_NAME, f.notifier()));
    key("newtop");
    ASSERT_TRUE(f.waitFired());
}

TEST_F(RegistryNotifyTest, TheEventFormSignalsAnEventOncePerArming)
{
    HKEY k = key("k");
    // The second argument selects auto-reset and the third a clear start. A successful wait
    // therefore clears the event again, which the later WAIT_TIMEOUT checks rely on.
    HANDLE event = CreateEventW(nullptr, 0, 0, nullptr);
    ASSERT_NE(nullptr, event);
    ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(k, 0, REG_NOTIFY_CHANGE_LAST_SET, event, 1));
    // Arming by itself must not signal.
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 0));
    set(k, "a", "1");
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 10000));
    // Not re-armed: later changes leave the auto-reset event clear.
    set(k, "a", "2");
    settle();
    EXPECT_EQ(WAIT_TIMEOUT, WaitForSingleObject(event, 0));
    // Re-armed, then the key is deleted: that signals too.
    ASSERT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(k, 0, REG_NOTIFY_CHANGE_LAST_SET, event, 1));
    ASSERT_EQ(ERROR_SUCCESS, RegDeleteKeyW(HKEY_CURRENT_USER, u"k"));
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(event, 10000));
    // The asynchronous form needs a real event: neither a null handle nor a key handle will do.
    EXPECT_EQ(ERROR_INVALID_HANDLE,
              RegNotifyChangeKeyValue(k, 0, REG_NOTIFY_CHANGE_LAST_SET, nullptr, 1));
    EXPECT_EQ(ERROR_INVALID_HANDLE,
              RegNotifyChangeKeyValue(k, 0, REG_NOTIFY_CHANGE_LAST_SET, k, 1));
    // An event closed before the notification fires is simply not signalled.
    HKEY other = key("other");
    HANDLE gone = CreateEventW(nullptr, 0, 0, nullptr);
    ASSERT_EQ(ERROR_SUCCESS,
              RegNotifyChangeKeyValue(other, 0, REG_NOTIFY_CHANGE_LAST_SET, gone, 1));
    CloseHandle(gone);
    set(other, "a", "1");
    // Lets the watcher get through the change whose event is already closed before the test ends.
    settle();
    CloseHandle(event);
}

TEST_F(RegistryNotifyTest, TheSynchronousFormBlocksUntilAChange)
{
    HKEY k = key("k");
    std::atomic<bool> done{false};
    std::thread waiter([&] {
        // The last argument 0 asks for the blocking form, which needs no event.
        EXPECT_EQ(ERROR_SUCCESS, RegNotifyChangeKeyValue(k, 0, REG_NOTIFY_CHANGE_NAME, nullptr, 0));
        done = true;
    });
    for (int i = 0; i < 1000 && !done; ++i) {
        // Each round uses a new name, because opening a child that already exists would not be a
        // name change.
        key("k\\child" + std::to_string(i));
        kivotest::waitFor([&] { return done.load(); }, 20);
    }
    waiter.join();
    EXPECT_TRUE(done);
}

TEST_F(RegistryNotifyTest, DeletingAnAncestorFires)
{
    HKEY k = key("top\\middle\\leaf");
    Flag f;
    arm(k, f);
    // Deletes the whole tree, so the watched leaf goes although only its ancestor was named.
    ASSERT_EQ(ERROR_SUCCESS, SHDeleteKeyW(HKEY_CURRENT_USER, u"top"));
    ASSERT_TRUE(f.waitFired());
    EXPECT_EQ(ERROR_KEY_DELETED,
              RegArmChangeNotification(k, false, REG_NOTIFY_CHANGE_LAST_SET, f.notifier()));
    // Folders removed by hand, deepest first, count as deleted keys too.
    HKEY byHand = key("manual\\inner");
    Flag g;
    arm(byHand, g);
    std::error_code ec;
    std::filesystem::remove_all(store_.userRoot() + "/manual", ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(g.waitFired());
}

TEST_F(RegistryNotifyTest, ANotificationMayReArmAndCloseFromItsOwnThread)
{
    // Opened without key(), since the callback closes it and TearDown must not do so again.
    HKEY k = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExW(HKEY_CURRENT_USER, u"k", 0, nullptr, 0, KEY_ALL_ACCESS,
                                             nullptr, &k, nullptr));
    Flag rearmed;
    // -1 means "not set yet"; the test waits for closeResult to leave it.
    std::atomic<LSTATUS> armResult{-1}, closeResult{-1};
    HKEY other = key("other");
    ASSERT_EQ(ERROR_SUCCESS,
              RegArmChangeNotification(k, false, REG_NOTIFY_CHANGE_LAST_SET, [&, other] {
                  // Runs while the notification is being delivered, so arming here must work from
                  // inside a callback.
                  armResult = RegArmChangeNotification(other, false, REG_NOTIFY_CHANGE_LAST_SET,
                                                       rearmed.notifier());
                  // A close from another thread waits for a running notification; here that would
                  // mean waiting for itself, so the call must return instead.
                  closeResult = RegCloseKey(k);
              }));
    set(k, "a", "1");
    // closeResult is written last, so once it is set armResult is set as well. The callback uses
    // locals of this test by reference, so the test must not go on before this point.
    ASSERT_TRUE(kivotest::waitFor([&] { return closeResult.load() != -1; }, 10000));
    EXPECT_EQ(ERROR_SUCCESS, armResult.load());
    EXPECT_EQ(ERROR_SUCCESS, closeResult.load());
    set(other, "b", "2");
    // Shows that the arming made inside the callback really took effect.
    EXPECT_TRUE(rearmed.waitFired());
}
