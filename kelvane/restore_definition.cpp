/*
 * Checks a restore's JSON tree and turns it into file versions, one for each pull. With
 * walkRestoreDefinition as the producer of a RequestedFileRange, the whole tree is built as
 * RestoreNode objects first, so a malformed member is refused before any listing is asked for or
 * any record is handed out. The walk then gives each listing a callback that yields from inside
 * the listing call. Control goes to the consumer at every yield and comes back to the same spot
 * when next() is called.
 */
#include "kelvane/restore_definition.h"

#include <limits>

#include <boost/bind/bind.hpp>
#include <boost/variant/get.hpp>

#include "kelvane/JSONHelper.h"
#include "kelvane/namedobject.h"
#include "ostrel/http/http_parser.h"
#include "ostrel/unixtime.h"

namespace Kelvane {

namespace {

// Never returns, and member() relies on that: past the call its pointer is known to be set.
[[noreturn]] void refuse(const std::string &key, const char *expected)
{
    OSTREL_THROW_EXCEPTION(
        InvalidJsonException("'" + key + "' in restore definition is not " + expected));
}

// The member of the wanted JSON type, or null when it is absent. Nulls are not special: a null
// where a value belongs is refused like any other wrong type.
template <class T>
const T *member(const Ostrel::JSON::Object &object, const std::string &key, const char *expected)
{
    Ostrel::JSON::Object::const_iterator it = object.find(key);
    if (it == object.end())
        return nullptr;
    // Given a pointer, boost::get answers null for another type instead of throwing, and it
    // converts nothing: a size written as the text "5" is refused, not read as 5.
    const T *value = boost::get<T>(&it->second);
    if (!value)
        refuse(key, expected);
    return value;
}

// An absent member leaves out as it was, so the defaults of RestoreNode stand. With count set,
// negative numbers are refused; size is read that way, as_of_time is not.
void readInteger(const Ostrel::JSON::Object &object, const std::string &key, bool count,
                 std::int64_t &out)
{
    if (const long long *value = member<long long>(object, key, "an integer")) {
        if (count && *value < 0)
            refuse(key, "a count (0 or more)");
        out = *value;
    }
}

void readBool(const Ostrel::JSON::Object &object, const std::string &key, bool &out)
{
    if (const bool *value = member<bool>(object, key, "a boolean"))
        out = *value;
}

void readText(const Ostrel::JSON::Object &object, const std::string &key, std::string &out)
{
    if (const std::string *value = member<std::string>(object, key, "a text"))
        out = *value;
}

// A whole decimal number without sign or spaces that fits a signed 64-bit integer.
bool parseId(const std::string &text, std::int64_t &out)
{
    // Nineteen digits reach at most 9999999999999999999, which is below 2^64
    // (18446744073709551616), so the unsigned sum below cannot wrap. Leading zeros count towards
    // the length.
    if (text.empty() || text.size() > 19)
        return false;
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + static_cast<std::uint64_t>(c - '0');
    }
    // 9223372036854775807 passes; 9223372036854775808 also has 19 digits and gets this far, but
    // does not fit the signed result.
    if (value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        return false;
    out = static_cast<std::int64_t>(value);
    return true;
}

// Parks the walk where it stands, often deep inside a listing's callback, until the consumer
// fetches again.
void yieldRecord(RequestedFileCoroutine &coroutine, const RequestedFile &record)
{
    coroutine.yield(record);
}

}  // namespace

// The order of the reads decides which unfit member is reported: a node's own members come before
// those of its children. Children are built by the same constructor, so the stack depth follows
// the nesting of the definition.
RestoreNode::RestoreNode(const Ostrel::JSON::Object &object)
{
    readInteger(object, "as_of_time", false, asOfTime);
    readInteger(object, "size", true, size);
    readBool(object, "recurse", recurse);
    readBool(object, "exclude", exclude);
    readBool(object, "include_deleted", includeDeleted);
    readText(object, "type", type);
    if (const std::string *id = member<std::string>(object, "backupset_id", "a text")) {
        if (!parseId(*id, backupSetId))
            refuse("backupset_id", "a backup set number");
    }
    if (const std::string *date = member<std::string>(object, "stime", "a text")) {
        boost::posix_time::ptime time = Ostrel::HTTP::parseHttpDate(date->data(), date->size());
        // A time stamp that names no time would pick an arbitrary version.
        if (time.is_special())
            refuse("stime", "an HTTP date");
        stime = Ostrel::toUnixTime(time);
    }
    readText(object, "path", path);
    if (const Ostrel::JSON::Array *children =
            member<Ostrel::JSON::Array>(object, "files", "an array")) {
        files.reserve(children->size());
        for (const Ostrel::JSON::Value &child : *children) {
            const Ostrel::JSON::Object *childObject = boost::get<Ostrel::JSON::Object>(&child);
            if (!childObject)
                refuse("files", "an array of objects");
            files.emplace_back(*childObject);
        }
    }
}

void walkRestoreDefinition(RequestedFileCoroutine &coroutine, const RestoreListing &listing,
                           const Ostrel::JSON::Value &definition)
{
    const Ostrel::JSON::Object *root = boost::get<Ostrel::JSON::Object>(&definition);
    if (!root)
        OSTREL_THROW_EXCEPTION(InvalidJsonException("restore definition is not an object"));
    walkRestoreNode(coroutine, listing, RestoreNode(*root));
}

void walkRestoreNode(RequestedFileCoroutine &coroutine, const RestoreListing &listing,
                     const RestoreNode &node)
{
    for (const RestoreNode &child : node.files)
        walkRestoreNode(coroutine, listing, child);

    // The flag is copied into the callback, but the coroutine goes by reference, because the yield
    // has to happen on the very one that runs this walk. The flag is the node's own: children do
    // not inherit it, and a node that does not name it counts as excluded.
    VandrilClient::ListCallback perObject = boost::bind(
        &yieldObjectVersions, boost::placeholders::_1, boost::ref(coroutine), node.exclude);
    if (node.type == "Folder") {
        VandrilClient::ListOptions options;
        options.Prefix = node.path;
        options.Recurse = node.recurse;
        options.IncludeVersions = true;
        options.ReverseVersionOrder = true;
        options.IncludeDirectories = false;
        options.ExcludeDeletedFiles = !node.includeDeleted;
        options.ExcludeDeleteVersions = true;
        // A node without as_of_time sends the text "0" here.
        options.ModifiedBefore = std::to_string(node.asOfTime);
        listing.list(options, perObject);
    } else if (node.type == "File") {
        RequestedFile record;
        record.path = node.path;
        record.excluded = node.exclude;
        record.isDirectory = false;
        // The cast cannot change the value, since the constructor refused negative sizes; the
        // backup set number below is likewise never negative, as parseId takes no sign.
        record.version.size = static_cast<std::uint64_t>(node.size);
        record.version.stime = node.stime;
        yieldRecord(coroutine, record);
    } else if (node.type == "Backupset") {
        VandrilClient::BackupSetOptions options;
        options.Limit = -1;
        options.VersionLimit = -1;
        options.IncludeVersions = true;
        options.ReverseVersionOrder = true;
        options.ModifiedBefore = std::to_string(node.asOfTime);
        listing.listBackupSet(static_cast<std::uint64_t>(node.backupSetId), options, perObject);
    }
}

void yieldObjectVersions(const NamedObject &object, RequestedFileCoroutine &coroutine,
                         bool excluded)
{
    // The order of the records comes from walking this index backwards, not from the order of the
    // listing's answer. Deleted versions are dropped here as well, which matters for backup sets,
    // whose options above set no such exclusion.
    const auto &byStime = object.versions.get<NamedObject::ByStime>();
    for (auto it = byStime.rbegin(); it != byStime.rend(); ++it) {
        if (it->deleted)
            continue;
        RequestedFile record;
        record.path = object.fullpath;
        record.excluded = excluded;
        record.isDirectory = object.isDirectory;
        record.version = *it;
        yieldRecord(coroutine, record);
    }
}

RequestedFileRange::RequestedFileRange(Producer producer) : m_coroutine(producer)
{
    // Fetching at once makes current() usable right after construction; a producer that yields
    // nothing leaves the range at its end already.
    fetch();
}

void RequestedFileRange::next()
{
    if (!atEnd())
        fetch();
}

// A producer that threw counts as finished too, so a next() after a caught exception does nothing
// instead of calling a dead coroutine.
bool RequestedFileRange::atEnd() const
{
    Ostrel::Fiber::State state = m_coroutine.state();
    return state == Ostrel::Fiber::TERM || state == Ostrel::Fiber::EXCEPT;
}

void RequestedFileRange::fetch()
{
    // A producer of two records takes three calls: two bring a record each, and the third lets it
    // run to its end.
    RequestedFile record = m_coroutine.call();
    // The call that reaches the end hands back the last record again: it is not one to use.
    m_current = atEnd() ? RequestedFile() : record;
}

}  // namespace Kelvane
