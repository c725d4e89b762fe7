#pragma once
// The Nautilus module as Nautilus holds it, for the tests: loaded through its entry points, one
// provider, the test's own files asked about, and Nautilus's main loop run by the test. Include it
// in one file of a program only (it defines the test file type).
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <string>

#include "tests/shell/nautilus_fakes.h"

namespace shelltest {

struct Completions
{
    std::map<NautilusOperationHandle *, NautilusOperationResult> done;
    size_t calls = 0;  // a handle may come again once its operation is over
};

inline void onComplete(NautilusInfoProvider *, NautilusOperationHandle *handle,
                       NautilusOperationResult result, gpointer data)
{
    static_cast<Completions *>(data)->done[handle] = result;
    ++static_cast<Completions *>(data)->calls;
}

// The module as Nautilus holds it: loaded through its entry points, one provider, the files asked
// about, and Nautilus's main loop run by the test.
class ModuleDriver
{
protected:
    ~ModuleDriver()
    {
        if (provider)
            g_object_unref(provider);
        if (shutdown)
            shutdown();
    }

    void loadModule()
    {
        module = ::dlopen(KIVO_NAUTILUS_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_TRUE(module) << ::dlerror();
        auto initialize = reinterpret_cast<void (*)(GTypeModule *)>(
            ::dlsym(module, "nautilus_module_initialize"));
        auto listTypes = reinterpret_cast<void (*)(const GType **, int *)>(
            ::dlsym(module, "nautilus_module_list_types"));
        shutdown = reinterpret_cast<void (*)()>(::dlsym(module, "nautilus_module_shutdown"));
        ASSERT_TRUE(initialize && listTypes && shutdown);
        GTypeModule *typeModule = G_TYPE_MODULE(g_object_new(test_module_get_type(), nullptr));
        g_type_module_use(typeModule);
        initialize(typeModule);
        const GType *types = nullptr;
        int count = 0;
        listTypes(&types, &count);
        ASSERT_EQ(1, count);
        ASSERT_TRUE(g_type_is_a(types[0], NAUTILUS_TYPE_INFO_PROVIDER));
        provider = NAUTILUS_INFO_PROVIDER(g_object_new(types[0], nullptr));
    }

    TestFile *file(const std::string &path, bool directory = false)
    {
        TestFile *f = static_cast<TestFile *>(g_object_new(test_file_get_type(), nullptr));
        f->path = g_strdup(path.c_str());
        f->directory = directory;
        return f;
    }

    // Asks about the file; returns the operation's first result (and its handle).
    NautilusOperationResult update(TestFile *f, NautilusOperationHandle **handle)
    {
        GClosure *closure = g_cclosure_new(G_CALLBACK(onComplete), &completions, nullptr);
        g_closure_set_marshal(closure, g_cclosure_marshal_generic);
        g_closure_ref(closure);
        g_closure_sink(closure);
        *handle = nullptr;
        NautilusOperationResult r = nautilus_info_provider_update_file_info(
            provider, NAUTILUS_FILE_INFO(f), closure, handle);
        g_closure_unref(closure);
        return r;
    }

    // Runs Nautilus's main loop until count updates completed, at most timeoutMs.
    bool runUntil(size_t count, int timeoutMs)
    {
        return pumpUntil([&] { return completions.done.size() >= count; }, timeoutMs);
    }

    // Runs Nautilus's main loop until cond holds, at most timeoutMs.
    template <class Cond>
    bool pumpUntil(Cond cond, int timeoutMs)
    {
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
        while (!cond() && std::chrono::steady_clock::now() < until)
            g_main_context_iteration(nullptr, FALSE) || (g_usleep(1000), true);
        return cond();
    }

    // One look at the file as Nautilus takes it: asked, answered, its emblems ("" for none).
    std::string look(TestFile *f, int timeoutMs = 10000)
    {
        NautilusOperationHandle *h = nullptr;
        f->emblems->clear();  // what this look gives, not what an earlier one left
        const size_t before = completions.calls;
        if (update(f, &h) == NAUTILUS_OPERATION_IN_PROGRESS &&
            !pumpUntil([&] { return completions.calls > before; }, timeoutMs))
            return "<no answer>";
        std::string out;
        for (const std::string &e : *f->emblems)
            out += (out.empty() ? "" : " ") + e;
        return out;
    }

    void *module = nullptr;
    NautilusInfoProvider *provider = nullptr;
    void (*shutdown)() = nullptr;
    Completions completions;
};

}  // namespace shelltest
