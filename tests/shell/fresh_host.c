/* A host that holds none of the project's libraries, as a file manager starts: it loads one
 * library with dlopen and calls its entry points, the way the file manager (or the installer's
 * runner) does. Written in C and linked with the C library, GLib/GObject and the Nautilus
 * extension library only, so that whatever the loaded library needs comes in with it, into a
 * process whose thread-local storage is already laid out.
 *
 *   fresh_host shell <library> <clsid text> <path>   the overlay library: a class factory, a
 *                                                    handler, its question about path, unload
 *   fresh_host nautilus <module> [quit]              the Nautilus module: initialise (and the
 *                                                    overlay library it loaded), list, shut;
 *                                                    with quit, exit as Nautilus quits instead
 *                                                    of shutting the module
 *   fresh_host setupaid <library>                    the installer actions: their three symbols
 *
 * Prints what each step gave, one line each, and exits 0 when every step did what a host
 * expects, 2 when the library cannot be loaded, 1 on any other failure. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <limits.h>
#include <link.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <glib-object.h>
#include <nautilus-extension.h>

typedef int32_t HRESULT;

typedef struct
{
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
} Guid;

/* The interfaces as their objects lay them out: a pointer to the table of functions, each taking
 * the object first. */
typedef struct Unknown Unknown;
typedef struct
{
    HRESULT (*queryInterface)(Unknown *self, const Guid *iid, void **object);
    uint32_t (*addRef)(Unknown *self);
    uint32_t (*release)(Unknown *self);
    HRESULT (*createInstance)(Unknown *self, Unknown *outer, const Guid *iid, void **object);
    HRESULT (*lockServer)(Unknown *self, int lock);
} ClassFactoryTable;
typedef struct
{
    HRESULT (*queryInterface)(Unknown *self, const Guid *iid, void **object);
    uint32_t (*addRef)(Unknown *self);
    uint32_t (*release)(Unknown *self);
    HRESULT (*isMemberOf)(Unknown *self, const uint16_t *path, uint32_t attributes);
    HRESULT (*getOverlayInfo)(Unknown *self, uint16_t *file, int size, int *index, uint32_t *flags);
    HRESULT (*getPriority)(Unknown *self, int *priority);
} OverlayTable;
struct Unknown
{
    const void *table;
};

static const Guid kIidClassFactory = {0x00000001, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
static const Guid kIidOverlay = {0x0C6C4200, 0xC589, 0x11D0,
                                 {0x99, 0x9A, 0x00, 0xC0, 0x4F, 0xD6, 0x55, 0xE1}};

static int parseGuid(const char *text, Guid *out)
{
    unsigned d[11];
    char end = 0;
    if (sscanf(text, "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}%c", &d[0], &d[1], &d[2], &d[3],
               &d[4], &d[5], &d[6], &d[7], &d[8], &d[9], &d[10], &end) != 11)
        return 0;
    out->data1 = d[0];
    out->data2 = (uint16_t)d[1];
    out->data3 = (uint16_t)d[2];
    for (int i = 0; i < 8; ++i)
        out->data4[i] = (uint8_t)d[3 + i];
    return 1;
}

static int runShell(void *library, const char *clsidText, const char *path)
{
    HRESULT (*getClassObject)(const Guid *, const Guid *, void **) =
        (HRESULT(*)(const Guid *, const Guid *, void **))dlsym(library, "DllGetClassObject");
    HRESULT (*canUnloadNow)(void) = (HRESULT(*)(void))dlsym(library, "DllCanUnloadNow");
    Guid clsid;
    if (!getClassObject || !canUnloadNow || !parseGuid(clsidText, &clsid)) {
        printf("entry points or class identifier missing\n");
        return 1;
    }
    Unknown *factory = NULL;
    HRESULT hr = getClassObject(&clsid, &kIidClassFactory, (void **)&factory);
    printf("DllGetClassObject %d\n", hr);
    if (hr != 0 || !factory)
        return 1;
    const ClassFactoryTable *ft = (const ClassFactoryTable *)factory->table;
    Unknown *handler = NULL;
    hr = ft->createInstance(factory, NULL, &kIidOverlay, (void **)&handler);
    ft->release(factory);
    printf("CreateInstance %d\n", hr);
    if (hr != 0 || !handler)
        return 1;
    const OverlayTable *ot = (const OverlayTable *)handler->table;
    uint16_t wide[1024];
    size_t n = strlen(path);
    if (n >= sizeof wide / sizeof wide[0])
        return 1;
    for (size_t i = 0; i <= n; ++i)
        wide[i] = (unsigned char)path[i]; /* the tests' paths are ASCII */
    /* No client program runs: the handler asks, finds no pipe and claims nothing. */
    hr = ot->isMemberOf(handler, wide, 0x80);
    printf("IsMemberOf %d\n", hr);
    int priority = 0;
    HRESULT priorityResult = ot->getPriority(handler, &priority);
    printf("GetPriority %d %d\n", priorityResult, priority);
    ot->release(handler);
    HRESULT unload = canUnloadNow();
    printf("DllCanUnloadNow %d\n", unload);
    return hr == 1 && priorityResult == 0 && priority == 99 && unload == 0 ? 0 : 1;
}

/* A type module as Nautilus hands one to each extension. */
typedef struct
{
    GTypeModule parent;
} HostModule;
typedef struct
{
    GTypeModuleClass parent;
} HostModuleClass;
G_DEFINE_TYPE(HostModule, host_module, G_TYPE_TYPE_MODULE)
static gboolean hostModuleLoad(GTypeModule *module)
{
    (void)module;
    return TRUE;
}
static void hostModuleUnload(GTypeModule *module)
{
    (void)module;
}
static void host_module_class_init(HostModuleClass *klass)
{
    G_TYPE_MODULE_CLASS(klass)->load = hostModuleLoad;
    G_TYPE_MODULE_CLASS(klass)->unload = hostModuleUnload;
}
static void host_module_init(HostModule *module)
{
    (void)module;
}

/* The overlay library the process holds, found among its loaded objects by file name. */
static int findOverlayLibrary(struct dl_phdr_info *info, size_t size, void *data)
{
    (void)size;
    static const char name[] = "/libkivosyncshell.so";
    const size_t n = info->dlpi_name ? strlen(info->dlpi_name) : 0;
    if (n < sizeof name - 1 || strcmp(info->dlpi_name + n - (sizeof name - 1), name) != 0)
        return 0;
    char *real = realpath(info->dlpi_name, NULL);
    snprintf((char *)data, PATH_MAX, "%s", real ? real : info->dlpi_name);
    free(real);
    return 1;
}

static int runNautilus(void *library, int quit)
{
    void (*initialize)(GTypeModule *) =
        (void (*)(GTypeModule *))dlsym(library, "nautilus_module_initialize");
    void (*listTypes)(const GType **, int *) =
        (void (*)(const GType **, int *))dlsym(library, "nautilus_module_list_types");
    void (*shutdown)(void) = (void (*)(void))dlsym(library, "nautilus_module_shutdown");
    if (!initialize || !listTypes || !shutdown) {
        printf("entry points missing\n");
        return 1;
    }
    GTypeModule *module = G_TYPE_MODULE(g_object_new(host_module_get_type(), NULL));
    g_type_module_use(module);
    initialize(module);
    char overlay[PATH_MAX] = "none";
    dl_iterate_phdr(findOverlayLibrary, overlay);
    printf("overlay library %s\n", overlay);
    const GType *types = NULL;
    int count = 0;
    listTypes(&types, &count);
    int provider = count == 1 && g_type_is_a(types[0], NAUTILUS_TYPE_INFO_PROVIDER);
    printf("types %d, info provider %d\n", count, provider);
    if (provider) {
        GObject *object = g_object_new(types[0], NULL);
        printf("provider made %d\n", object != NULL);
        if (object)
            g_object_unref(object);
    }
    if (quit) {
        /* Nautilus never unloads its modules: it leaves through exit(). */
        const char *runtime = getenv("XDG_RUNTIME_DIR");
        char socket[PATH_MAX];
        snprintf(socket, sizeof socket, "%s/kivosync/kivosync-emblems-%ld", runtime ? runtime : "",
                 (long)getpid());
        printf("emblem socket %d\n", access(socket, F_OK) == 0);
        exit(provider ? 0 : 1);
    }
    shutdown();
    printf("shut down\n");
    return provider ? 0 : 1;
}

static int runSetupaid(void *library)
{
    const char *const names[] = {"SetProperties", "Uninstall", "CloseRunningInstances"};
    int found = 0;
    for (int i = 0; i < 3; ++i)
        found += dlsym(library, names[i]) != NULL;
    printf("actions %d\n", found);
    return found == 3 ? 0 : 1;
}

int main(int argc, char **argv)
{
    if (argc < 3) {
        fprintf(stderr, "usage: %s shell|nautilus|setupaid <library> [clsid path | quit]\n",
                argv[0]);
        return 1;
    }
    setvbuf(stdout, NULL, _IONBF, 0);
    void *library = dlopen(argv[2], RTLD_NOW | RTLD_LOCAL);
    if (!library) {
        printf("dlopen: %s\n", dlerror());
        return 2;
    }
    printf("loaded\n");
    if (strcmp(argv[1], "shell") == 0 && argc == 5)
        return runShell(library, argv[3], argv[4]);
    if (strcmp(argv[1], "nautilus") == 0 && (argc == 3 || (argc == 4 && !strcmp(argv[3], "quit"))))
        return runNautilus(library, argc == 4);
    if (strcmp(argv[1], "setupaid") == 0)
        return runSetupaid(library);
    fprintf(stderr, "unknown kind %s\n", argv[1]);
    return 1;
}
