#pragma once
// What Nautilus gives an extension, played by the tests and the benchmark: a file object
// implementing NautilusFileInfo (a path, a directory flag, and the emblems it was given) and a
// type module. Include it in one file of a program only (it defines the types).
#include <set>
#include <string>

extern "C" {
#include <nautilus-extension.h>
}

// ---- a NautilusFileInfo of our own: a path, a directory flag, the emblems it was given, and how
// often its extension info was invalidated (which, as in Nautilus, drops those emblems)

struct TestFile
{
    GObject parent;
    char *path;
    gboolean directory;
    std::set<std::string> *emblems;
    int invalidations;
    gint64 invalidatedAt;  // g_get_monotonic_time of the last invalidation
};
struct TestFileClass
{
    GObjectClass parent;
};

static GFile *testFileLocation(NautilusFileInfo *info)
{
    return g_file_new_for_path(reinterpret_cast<TestFile *>(info)->path);
}
static gboolean testFileIsDirectory(NautilusFileInfo *info)
{
    return reinterpret_cast<TestFile *>(info)->directory;
}
static void testFileAddEmblem(NautilusFileInfo *info, const char *name)
{
    reinterpret_cast<TestFile *>(info)->emblems->insert(name);
}
static void testFileInvalidate(NautilusFileInfo *info)
{
    TestFile *f = reinterpret_cast<TestFile *>(info);
    f->emblems->clear();
    ++f->invalidations;
    f->invalidatedAt = g_get_monotonic_time();
}
static void testFileInfoInit(NautilusFileInfoInterface *iface)
{
    iface->get_location = testFileLocation;
    iface->is_directory = testFileIsDirectory;
    iface->add_emblem = testFileAddEmblem;
    iface->invalidate_extension_info = testFileInvalidate;
}

G_DEFINE_TYPE_WITH_CODE(TestFile, test_file, G_TYPE_OBJECT,
                        G_IMPLEMENT_INTERFACE(NAUTILUS_TYPE_FILE_INFO, testFileInfoInit))

static void testFileFinalize(GObject *object)
{
    TestFile *f = reinterpret_cast<TestFile *>(object);
    g_free(f->path);
    delete f->emblems;
    G_OBJECT_CLASS(test_file_parent_class)->finalize(object);
}
static void test_file_class_init(TestFileClass *klass)
{
    G_OBJECT_CLASS(klass)->finalize = testFileFinalize;
}
static void test_file_init(TestFile *f)
{
    f->emblems = new std::set<std::string>();
}

// ---- a type module as Nautilus gives one to each extension

struct TestModule
{
    GTypeModule parent;
};
struct TestModuleClass
{
    GTypeModuleClass parent;
};
G_DEFINE_TYPE(TestModule, test_module, G_TYPE_TYPE_MODULE)
static gboolean testModuleLoad(GTypeModule *)
{
    return TRUE;
}
static void testModuleUnload(GTypeModule *) {}
static void test_module_class_init(TestModuleClass *klass)
{
    G_TYPE_MODULE_CLASS(klass)->load = testModuleLoad;
    G_TYPE_MODULE_CLASS(klass)->unload = testModuleUnload;
}
static void test_module_init(TestModule *) {}
