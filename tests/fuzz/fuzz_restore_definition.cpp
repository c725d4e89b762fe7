// Restore definitions: any JSON document either walks to its end or is refused with
// InvalidJsonException; nothing else escapes, and no walk yields more records than its listings
// and single files can account for. Folder and backup-set listings come from a fixed source that
// answers every prefix and id with the same objects (no server).
#include <cstdint>
#include <cstdlib>
#include <string>

#include "kelvane/JSONHelper.h"
#include "kelvane/namedobject.h"
#include "kelvane/restore_definition.h"
#include "ostrel/json.h"

namespace {

Kelvane::NamedObject listed(const std::string &path)
{
    Kelvane::NamedObject object;
    object.fullpath = path;
    for (std::int64_t stime : {10, 20, 30}) {
        Kelvane::ObjectVersion v;
        v.stime = stime;
        v.deleted = stime == 20;
        object.versions.insert(v);
    }
    return object;
}

// Nodes of the document, counted the way the walk visits them: files yield one record, every
// listing yields two per object (one of the three versions is deleted) and lists two objects.
size_t bound(const Ostrel::JSON::Value &value)
{
    size_t total = 4;
    if (const Ostrel::JSON::Object *object = boost::get<Ostrel::JSON::Object>(&value)) {
        for (const auto &member : *object)
            total += bound(member.second);
    } else if (const Ostrel::JSON::Array *array = boost::get<Ostrel::JSON::Array>(&value)) {
        for (const Ostrel::JSON::Value &element : *array)
            total += bound(element);
    }
    return total;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    Ostrel::JSON::Value definition;
    Ostrel::JSON::Parser parser(definition);
    parser.parse(reinterpret_cast<const char *>(data), size);
    if (parser.error() || !parser.complete())
        return 0;

    Kelvane::RestoreListing listing;
    listing.list = [](const Kelvane::VandrilClient::ListOptions &options,
                      const Kelvane::VandrilClient::ListCallback &callback) {
        callback(listed(options.Prefix + "/a"));
        callback(listed(options.Prefix + "/b"));
    };
    listing.listBackupSet = [](std::uint64_t id, const Kelvane::VandrilClient::BackupSetOptions &,
                               const Kelvane::VandrilClient::ListCallback &callback) {
        callback(listed("/set/" + std::to_string(id) + "/a"));
        callback(listed("/set/" + std::to_string(id) + "/b"));
    };
    size_t limit = bound(definition);
    try {
        Kelvane::RequestedFileRange range([&](Kelvane::RequestedFileCoroutine &coroutine) {
            Kelvane::walkRestoreDefinition(coroutine, listing, definition);
        });
        size_t records = 0;
        for (; !range.atEnd(); range.next()) {
            const Kelvane::RequestedFile &file = range.current();
            if (file.isDirectory || ++records > limit)
                abort();
        }
        if (!range.current().path.empty())
            abort();
    } catch (const Kelvane::InvalidJsonException &) {
    }
    return 0;
}
