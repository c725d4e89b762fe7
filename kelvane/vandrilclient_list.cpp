// Listings of the storage client (page by page, from a stream, of a backup set, aggregates), the
// change long poll and the container's own metadata.
#include <strings.h>

#include <cstring>
#include <stdexcept>

#include <boost/lexical_cast.hpp>

#include "kelvane/date_parser.h"
#include "kelvane/metadata.h"
#include "kelvane/query_parameters.h"
#include "kelvane/vandrilclient.h"
#include "kelvane/vandrilclient_settings.h"
#include "ostrel/assert.h"
#include "ostrel/buffer.h"
#include "ostrel/http/broker.h"
#include "ostrel/http/client.h"
#include "ostrel/http/http_parser.h"
#include "ostrel/streams/http.h"
#include "ostrel/streams/zlib.h"
#include "ostrel/unixtime.h"
#include "ostrel/xml.h"
#include "platform/unicode.h"

namespace Kelvane {

namespace {

// Query parameters carry flags as "1" or "0". The listing methods send a flag in both states, so
// the outcome does not rest on the service's own default.
const char *boolText(bool value)
{
    return value ? "1" : "0";
}

// A whole unsigned decimal number: digits only, no sign, no overflow.
std::uint64_t toUnsigned(const std::string &text)
{
    // Without this check an empty text would skip the loop and come out as 0, which a caller could
    // not tell from a listed zero.
    if (text.empty())
        throw boost::bad_lexical_cast();
    std::uint64_t value = 0;
    for (char c : text) {
        if (c < '0' || c > '9')
            throw boost::bad_lexical_cast();
        const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
        // Tested before the multiplication, since an unsigned overflow would wrap silently. With
        // value 1844674407370955161, digit 5 gives a bound of 1844674407370955161 and passes,
        // ending at the largest 64-bit number; digit 6 lowers the bound to 1844674407370955160 and
        // throws.
        if (value > (~0ull - digit) / 10)
            throw boost::bad_lexical_cast();
        value = value * 10 + digit;
    }
    return value;
}

// Seconds since the Unix epoch for a date in a listing. The first parser reports failure by
// throwing, which is swallowed here so that the general HTTP date parser gets its turn; when that
// one yields no date either, the text is refused with invalid_argument.
std::int64_t toSeconds(const std::string &text)
{
    try {
        return parseRFC1123DateLW(text.data(), text.size());
    } catch (const std::exception &) {
    }
    const boost::posix_time::ptime t = Ostrel::HTTP::parseHttpDate(text.data(), text.size());
    if (t.is_not_a_date_time())
        throw std::invalid_argument("Invalid date in listing: " + text);
    return Ostrel::toUnixTime(t);
}

// The text a reference inside a name stands for. Names are kept exactly as the service listed
// them: a character reference becomes its character, and a reference this reader does not know is
// kept as written rather than dropped, so no two names collapse into one.
std::string nameReference(const std::string &reference)
{
    // The reference arrives with its ampersand and semicolon, as in "&amp;". A null result means
    // it is not one of the predefined names, so the numeric forms are tried next.
    if (const char *text = Ostrel::predefinedXMLEntity(reference))
        return text;
    // The shortest character reference has four characters, such as "&#9;", so a longer-than-three
    // test also makes the index accesses and the substr lengths below valid.
    if (reference.size() > 3 && reference[1] == '#') {
        const bool hex = reference[2] == 'x';
        // Cuts off the prefix and the semicolon. "&#x41;" has 6 characters, so 2 are taken from
        // position 3: "41", read as hexadecimal 65. "&#65;" has 5, so 2 are taken from position 2:
        // "65". Both give "A".
        const std::string digits = reference.substr(hex ? 3 : 2, reference.size() - (hex ? 4 : 3));
        // Eight digits are at most FFFFFFFF in hexadecimal, which fits an unsigned long even where
        // that has 32 bits, so strtoul cannot overflow.
        if (!digits.empty() && digits.size() <= 8) {
            char *end = nullptr;
            const unsigned long cp = std::strtoul(digits.c_str(), &end, hex ? 16 : 10);
            // The end pointer must have reached the terminator, which turns away digits followed
            // by something else. Zero, the surrogates D800 to DFFF and values past 10FFFF are not
            // characters that UTF-8 can carry in a name, so such references stay as written.
            if (end && *end == '\0' && cp > 0 && cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF)) {
                std::string out;
                platform::unicode::appendUtf8(out, static_cast<char32_t>(cp));
                return out;
            }
        }
    }
    return reference;
}

// Entities inside an attribute value: the five predefined ones are decoded, anything else (an
// unknown name, a character reference, a lone ampersand) stays as written.
std::string decodeAttribute(const std::string &value)
{
    std::string out;
    out.reserve(value.size());
    size_t i = 0;
    while (i < value.size()) {
        // A reference runs from the ampersand to the next semicolon, wherever that is. In "x & y
        // &lt; z" the first candidate is "& y &lt;", which is unknown, so a single character is
        // copied and the scan goes on from the next one; it then finds "&lt;" by itself.
        if (value[i] == '&') {
            const size_t semicolon = value.find(';', i);
            if (semicolon != std::string::npos) {
                const std::string reference = value.substr(i, semicolon - i + 1);
                if (const char *text = Ostrel::predefinedXMLEntity(reference)) {
                    out += text;
                    // Continues behind the semicolon, so decoded text is not scanned again:
                    // "&amp;lt;" becomes "&lt;" and not "<".
                    i = semicolon + 1;
                    continue;
                }
            }
        }
        out += value[i++];
    }
    return out;
}

// Bounds of what one listing may hand over, so that a page costs memory in proportion to what
// the service could really hold. A name is a full path the service could store: the longest path
// Windows clients can name is 32767 UTF-16 units, at most 3 bytes each in UTF-8, after the two
// bytes of a backup root ("/C"): 98303 bytes, rounded up to 96 KiB. Ids and version ids are
// tokens the service assigns, far shorter than a name: 4 KiB. No single token of the document
// (a name, a value, a text run) may grow past 1 MiB (and the one read block that ends it); the
// fields above stay within their own bounds.
const size_t kMaxListedName = 96 * 1024;
const size_t kMaxListedId = 4096;
const size_t kMaxListingToken = 1024 * 1024;

// Adds a run to a field that may arrive in several pieces and throws before the field would pass
// its limit. The subtraction cannot wrap as long as the field grows through this function alone,
// because its size then stays at or below the limit. With a limit of 4096 and 4000 bytes held, a
// run of 96 fits and one of 97 throws.
void appendBounded(std::string &field, const std::string &run, size_t limit, const char *what)
{
    if (run.size() > limit - field.size())
        throw std::invalid_argument(std::string("Listing field ") + what + " longer than " +
                                    std::to_string(limit) + " bytes");
    field += run;
}

// The elements and attributes the listing reader acts on. Names are resolved once per tag, so
// the character data of a page is not compared against every name.
enum Element {
    E_NONE,  // no element's content is being read
    E_OTHER,
    E_NAMED_OBJECT,
    E_VERSION,
    E_METADATA,
    E_FILE_ATTRIBUTES,
    E_ID,
    E_FULLPATH,
    E_VERSION_ID,
    E_SIZE,
    E_PATCH_SIZE,
    E_MONOTONIC_ORDINAL,
    E_STIME,
    E_MTIME,
    E_CTIME,
    E_OBJECT_ID,
    E_OBJECT_CREDENTIAL,
    E_IS_TRUNCATED,
    E_NEXT_BEGIN_NAME,
    E_NEXT_MONOTONIC_ORDINAL,
    E_TOTAL_QUOTA_USED,
    E_TOTAL_FILE_COUNT
};

enum Attribute { A_OTHER, A_TYPE, A_DELETED, A_NAME, A_VALUE, A_FORMAT, A_INVALID_FILE };

// Scans the table in order and returns the first entry with exactly this name, case included. The
// lengths are compared first, so memcmp never reads past the shorter text. The order of the
// entries affects speed alone as long as the names differ.
template <class Kind, size_t N>
Kind lookupName(const std::pair<const char *, Kind> (&table)[N], const std::string &name,
                Kind other)
{
    for (const auto &entry : table)
        if (name.size() == std::strlen(entry.first) &&
            std::memcmp(name.data(), entry.first, name.size()) == 0)
            return entry.second;
    return other;
}

// Used for both start and end tags, so the two agree on what an element is. A name missing from
// the table becomes E_OTHER, whose text is ignored; new elements in the service's answer therefore
// do not break the reader.
Element elementOf(const std::string &name)
{
    // Commonest first: the fields of every version.
    static const std::pair<const char *, Element> table[] = {
        {"size", E_SIZE},
        {"stime", E_STIME},
        {"mtime", E_MTIME},
        {"ctime", E_CTIME},
        {"versionId", E_VERSION_ID},
        {"monotonicOrdinal", E_MONOTONIC_ORDINAL},
        {"metadata", E_METADATA},
        {"objectId", E_OBJECT_ID},
        {"objectCredential", E_OBJECT_CREDENTIAL},
        {"fileAttributes", E_FILE_ATTRIBUTES},
        {"Version", E_VERSION},
        {"patchSize", E_PATCH_SIZE},
        {"NamedObject", E_NAMED_OBJECT},
        {"id", E_ID},
        {"fullpath", E_FULLPATH},
        {"IsTruncated", E_IS_TRUNCATED},
        {"NextBeginName", E_NEXT_BEGIN_NAME},
        {"NextMonotonicOrdinal", E_NEXT_MONOTONIC_ORDINAL},
        {"TotalQuotaUsed", E_TOTAL_QUOTA_USED},
        {"TotalFileCount", E_TOTAL_FILE_COUNT},
    };
    return lookupName(table, name, E_OTHER);
}

// An unlisted attribute becomes A_OTHER, which no branch of attributeValue acts on.
Attribute attributeOf(const std::string &name)
{
    static const std::pair<const char *, Attribute> table[] = {
        {"type", A_TYPE},   {"deleted", A_DELETED}, {"name", A_NAME},
        {"value", A_VALUE}, {"format", A_FORMAT},   {"invalid_file", A_INVALID_FILE},
    };
    return lookupName(table, name, A_OTHER);
}

// Turns a listing document into objects, one at a time: each completed object goes to the
// callback and is then overwritten. Nesting is not checked; elements are known by name alone.
class ListParserEventHandler : public Ostrel::XMLParserEventHandler
{
public:
    // The callback is held by reference, so the function object has to outlive the handler.
    explicit ListParserEventHandler(const VandrilClient::ListCallback &callback)
        : callback(callback)
    {}

    // Remembers which element the following attributes and text belong to. The buffer for an
    // object, a version or a metadata entry is cleared when its tag opens, so a field absent from
    // this one does not keep the value of the one before.
    void startElement(const std::string &name) override
    {
        element = elementOf(name);
        if (element == E_NAMED_OBJECT)
            object = NamedObject();
        else if (element == E_VERSION)
            version = ObjectVersion();
        else if (element == E_METADATA)
            metadataName.clear(), metadataValue.clear();
    }

    // The name comes in a separate call ahead of its value, so it is kept here until
    // attributeValue needs it.
    void attributeName(const std::string &name) override { attribute = attributeOf(name); }

    void attributeValue(const std::string &value) override
    {
        if (element == E_NAMED_OBJECT) {
            if (attribute == A_TYPE)
                object.isDirectory = value == "directory";
            else if (attribute == A_DELETED)
                object.deleted = value == "true";
        } else if (element == E_METADATA) {
            // Name and value may come in either order; they are held until closeEmptyElement
            // stores them as a pair.
            if (attribute == A_NAME)
                metadataName = decodeAttribute(value);
            else if (attribute == A_VALUE)
                metadataValue = decodeAttribute(value);
        } else if (element == E_VERSION && attribute == A_TYPE) {
            version.type = value == "baseline" ? ObjectVersion::TYPE_BASELINE
                           : value == "patch"  ? ObjectVersion::TYPE_PATCH
                                               : ObjectVersion::TYPE_OTHER;
        } else if (element == E_VERSION && attribute == A_FORMAT) {
            version.format = value == "bindiff" ? ObjectVersion::FORMAT_BINDIFF
                             : value == "vbi"   ? ObjectVersion::FORMAT_VBI
                                                : ObjectVersion::FORMAT_OTHER;
        } else if (element == E_FILE_ATTRIBUTES && attribute == A_INVALID_FILE) {
            version.invalidFile = value == "true";
        } else if (attribute == A_DELETED) {
            // Reached for a deleted attribute on an element other than NamedObject and metadata,
            // whatever its name: it marks the version being built, while the same attribute on
            // NamedObject marks the whole object.
            version.deleted = value == "true";
        }
    }

    // Names and ids are appended, because a reference splits them: "a&amp;b" comes as the run "a",
    // the reference and the run "b". Numbers and dates are converted from a single run, which must
    // hold the complete value, and a malformed one throws.
    void text(const std::string &run) override
    {
        switch (element) {
        case E_ID:
            appendBounded(object.id, run, kMaxListedId, "id");
            break;
        case E_FULLPATH:
            appendBounded(object.fullpath, run, kMaxListedName, "fullpath");
            break;
        case E_VERSION_ID:
            appendBounded(version.versionId, run, kMaxListedId, "versionId");
            break;
        case E_SIZE:
            version.size = toUnsigned(run);
            break;
        case E_PATCH_SIZE:
            version.patchSize = toUnsigned(run);
            break;
        case E_MONOTONIC_ORDINAL:
            version.monotonicOrdinal = toUnsigned(run);
            break;
        case E_STIME:
            version.stime = toSeconds(run);
            break;
        case E_MTIME:
            version.mtime = toSeconds(run);
            break;
        case E_CTIME:
            version.ctime = toSeconds(run);
            break;
        case E_OBJECT_ID:
            // The object id and the credential have no field of their own in the version; they
            // travel in its metadata map under these keys, next to the entries the service listed.
            version.metadata["kelvane.objectid"] = run;
            break;
        case E_OBJECT_CREDENTIAL:
            version.metadata["kelvane.objectCredential"] = run;
            break;
        case E_IS_TRUNCATED:
            // Nothing but the exact text "false" marks the last page. A document that lacks the
            // element or says anything else counts as truncated, so an incomplete answer is not
            // taken for the end of the listing.
            if (run == "false")
                truncated = false;
            break;
        case E_NEXT_BEGIN_NAME:
            appendBounded(nextBeginName, run, kMaxListedName, "NextBeginName");
            break;
        case E_NEXT_MONOTONIC_ORDINAL:
            nextOrdinal = toUnsigned(run);
            break;
        case E_TOTAL_QUOTA_USED:
            totalQuotaUsed = toUnsigned(run);
            break;
        case E_TOTAL_FILE_COUNT:
            totalFileCount = toUnsigned(run);
            break;
        default:
            break;
        }
    }

    // Completes the three fields that text() builds up piecewise with the characters the
    // references stand for. The decoded bytes count towards the same limits as plain text.
    void entityReference(const std::string &reference) override
    {
        if (element == E_ID)
            appendBounded(object.id, nameReference(reference), kMaxListedId, "id");
        else if (element == E_FULLPATH)
            appendBounded(object.fullpath, nameReference(reference), kMaxListedName, "fullpath");
        else if (element == E_NEXT_BEGIN_NAME)
            appendBounded(nextBeginName, nameReference(reference), kMaxListedName, "NextBeginName");
    }

    // A metadata entry is a tag with attributes and no content, so this is the point where both
    // halves are known. If a name occurs twice in one version, the later value replaces the
    // earlier.
    void closeEmptyElement() override
    {
        if (element == E_METADATA)
            version.metadata[metadataName] = metadataValue;
        element = E_NONE;
    }

    // Files a finished version under the current object and hands over the object when its own tag
    // ends, by which time the versions inside it are in place. A throwing callback leaves
    // lastListed already set to that object.
    void endElement(const std::string &name) override
    {
        const Element ended = elementOf(name);
        if (ended == E_NAMED_OBJECT) {
            lastListed = object.fullpath;
            callback(object);
        } else if (ended == E_VERSION) {
            object.versions.insert(version);
        }
        // Without this reset the white space between two tags would count as content of the
        // element just closed: a line break after a size would reach toUnsigned and throw.
        element = E_NONE;
    }

    const VandrilClient::ListCallback &callback;
    Element element = E_NONE;
    Attribute attribute = A_OTHER;
    std::string metadataName, metadataValue;
    NamedObject object;
    ObjectVersion version;
    // Starts as true so that the end of the listing has to be stated by the service.
    bool truncated = true;
    // All ones means that the document gave no ordinal; list() relies on this to keep looking on
    // later pages.
    std::uint64_t nextOrdinal = ~0ull;
    std::uint64_t totalQuotaUsed = ~0ull, totalFileCount = ~0ull;
    // Where the service wants the next page to begin; empty when it did not say, in which case
    // list() derives the place from lastListed.
    std::string nextBeginName;
    // Full path of the latest completed object. Empty after a page that listed nothing, which
    // list() treats as an error if that page is truncated.
    std::string lastListed;
};

// Reports one result for each Aggregate element: the type comes from its attribute and the value
// from its text. An element with type "TOTAL_FILE_SIZE" and text "1024" produces that type with
// value 1024; without text the value stays 0.
class AggregateParserEventHandler : public Ostrel::XMLParserEventHandler
{
public:
    explicit AggregateParserEventHandler(const VandrilClient::AggregateCallback &callback)
        : callback(callback)
    {}

    void startElement(const std::string &name) override
    {
        if (name == "Aggregate") {
            element = name;
            result = VandrilClient::AggregateResult();
        }
    }
    void attributeName(const std::string &name) override { attribute = name; }
    void attributeValue(const std::string &value) override
    {
        if (element == "Aggregate" && attribute == "type")
            result.type = value;
    }
    void text(const std::string &run) override
    {
        if (element == "Aggregate")
            result.value = toUnsigned(run);
    }
    void endElement(const std::string &name) override
    {
        if (name == "Aggregate") {
            callback(result);
            // Leaving the element name set would send the white space up to the next tag to
            // toUnsigned, which throws on it.
            element.clear();
        }
    }

    const VandrilClient::AggregateCallback &callback;
    std::string element;
    std::string attribute;
    VandrilClient::AggregateResult result;
};

// A listing asks for the deflate coding; an answer that uses it is read through the decoder.
Ostrel::Stream::ptr decodedBody(const boost::shared_ptr<Ostrel::HTTPStream> &stream)
{
    // The stream sends nothing until it is used, and the choice below depends on the response
    // headers, so the request has to be started here first.
    stream->start(~0ull);
    // Coding names are compared without regard to case, as HTTP defines them. The "deflate" coding
    // of HTTP is the zlib format with its header and checksum, not bare deflate data, hence the
    // ZLIB type.
    for (const std::string &coding : stream->response().entity.contentEncoding)
        if (strcasecmp(coding.c_str(), "deflate") == 0)
            return Ostrel::Stream::ptr(
                new Ostrel::ZlibStream(stream, true, Ostrel::ZlibStream::ZLIB));
    return stream;
}

// Drives the parser over the whole stream and turns both of its failure states into
// invalid_argument, the length limit first because its message is the more precise one. Objects
// completed before the failing point have already gone to the callback, so a caller must not take
// them for a full listing when this throws.
void parseOrThrow(Ostrel::XMLParserEventHandler &handler, Ostrel::Stream::ptr stream)
{
    Ostrel::XMLParser parser(handler);
    parser.setTokenLimit(kMaxListingToken);
    parser.run(stream);
    if (parser.tokenTooLong())
        throw std::invalid_argument("Listing token longer than " +
                                    std::to_string(kMaxListingToken) + " bytes");
    if (parser.error())
        throw std::invalid_argument("Invalid XML!");
}

Ostrel::HTTP::Request listingRequest(const Ostrel::URI &uri)
{
    Ostrel::HTTP::Request request;
    request.requestLine.method = Ostrel::HTTP::GET;
    request.requestLine.uri = uri;
    request.request.acceptEncoding.push_back(Ostrel::HTTP::AcceptValue("deflate"));
    return request;
}

}  // namespace

// The stream gets a pointer to the client's counter, not a copy, so its retries count with those
// of the client's other requests and the client has to outlive the stream. An empty delay callback
// is passed on as it is.
boost::shared_ptr<Ostrel::HTTPStream>
VandrilClient::listingStream(const Ostrel::HTTP::Request &request, const DelayCallback &delayDg)
{
    boost::shared_ptr<Ostrel::HTTPStream> stream(
        new Ostrel::HTTPStream(request, requestBroker, delayDg));
    stream->retryCounter = &retryCounter;
    return stream;
}

// Asks for page after page until the service says the listing is complete, or stops after one page
// on request. Objects go to the callback while a page is being read, so an exception on a later
// page comes after earlier objects were delivered.
boost::posix_time::ptime VandrilClient::list(const ListOptions &options,
                                             const ListCallback &callback,
                                             std::uint64_t *nextOrdinal)
{
    boost::posix_time::ptime result(boost::posix_time::not_a_date_time);
    // Set before the first request, so the caller sees "none" even if the listing throws.
    if (nextOrdinal)
        *nextOrdinal = ~0ull;
    std::string beginName = options.BeginName;
    for (;;) {
        // The filters are built anew and sent with every page; between pages the begin name is
        // what changes. Limit is therefore a bound for each page, and for the whole listing only
        // together with singlePage.
        QueryParameters query;
        query.insert({"ExcludeDeletedFiles", boolText(options.ExcludeDeletedFiles)});
        query.insert({"ExcludeDeleteVersions", boolText(options.ExcludeDeleteVersions)});
        query.insert({"IncludeDirectories", boolText(options.IncludeDirectories)});
        query.insert({"IncludeMetadata", boolText(options.IncludeMetadata)});
        query.insert({"IncludeObjectId", boolText(options.IncludeObjectId)});
        query.insert({"IncludeVersions", boolText(options.IncludeVersions)});
        query.insert({"Recurse", boolText(options.Recurse)});
        query.insert({"ReverseVersionOrder", boolText(options.ReverseVersionOrder)});
        if (!options.Prefix.empty())
            query.insert({"Prefix", options.Prefix});
        if (!beginName.empty())
            query.insert({"BeginName", beginName});
        // -1 stands for "not set" and leaves the parameter out, while 0 is sent as a real limit.
        if (options.Limit != -1)
            query.insert({"Limit", std::to_string(static_cast<std::uint64_t>(options.Limit))});
        if (options.VersionLimit != -1)
            query.insert(
                {"VersionLimit", std::to_string(static_cast<std::uint64_t>(options.VersionLimit))});
        if (options.LowerMonotonicLimit != -1)
            query.insert({"LowerMonotonicLimit",
                          std::to_string(static_cast<std::uint64_t>(options.LowerMonotonicLimit))});
        if (!options.FilterValidFiles.empty())
            query.insert({"FilterValidFiles", options.FilterValidFiles});
        if (!options.ModifiedSince.empty())
            query.insert({"ModifiedSince", options.ModifiedSince});
        if (!options.ModifiedBefore.empty())
            query.insert({"ModifiedBefore", options.ModifiedBefore});
        for (const std::string &path : options.FullPath)
            query.insert({"FullPath", path});

        // Built inside the loop so that a page requested after the client was moved to another
        // host goes to the new one.
        Ostrel::URI uri = uriWithSegments({"namedObjects", std::to_string(containerId)});
        setQuery(uri, query);
        boost::shared_ptr<Ostrel::HTTPStream> stream = listingStream(listingRequest(uri), delay);
        // A new handler for each page: truncated, nextBeginName and lastListed must describe this
        // page and not carry over from the last.
        ListParserEventHandler handler(callback);
        parseOrThrow(handler, decodedBody(stream));
        if (result.is_not_a_date_time())
            result = stream->response().general.date;
        // Once a page has supplied an ordinal, those of later pages are ignored.
        if (nextOrdinal && *nextOrdinal == ~0ull)
            *nextOrdinal = handler.nextOrdinal;
        if (!handler.truncated || options.singlePage)
            return result;
        // A page that claims more will follow but lists no object shows no progress, so it is
        // reported as an answer that ended too early, even if it names a next begin.
        if (handler.lastListed.empty())
            OSTREL_THROW_EXCEPTION(Ostrel::UnexpectedEofException());
        std::string next = handler.nextBeginName;
        if (next.empty()) {
            // The smallest name after the last one listed. Raising its last byte instead would
            // skip names that extend it (a directory's children) and, after a byte 0xFF, go
            // backwards and list the same page again and again.
            next = handler.lastListed;
            // After "/C/a" the next page begins at "/C/a" plus a zero byte. That sorts behind
            // "/C/a" but ahead of "/C/a/b", because 0 is below "/"; a raised last byte would give
            // "/C/b" and pass over "/C/a/b".
            next += '\0';
        }
        // Names are listed in byte order: a next page that does not start past this one would
        // hand the same objects over again, for ever.
        if (next.compare(beginName) <= 0)
            throw std::invalid_argument("Truncated listing page does not move past its begin name");
        // An empty begin name on the first page sorts before every other name, so the check above
        // can first refuse a page once a begin name is in use.
        beginName = next;
    }
}

// Needs no client, so a listing obtained elsewhere can be read too. The truncation mark and the
// next begin name are parsed but not acted on.
void VandrilClient::list(Ostrel::Stream::ptr stream, const ListCallback &callback)
{
    ListParserEventHandler handler(callback);
    parseOrThrow(handler, stream);
}

// Sends a single request and passes its decoded body to the static list(), so a truncated answer
// is not followed by another page.
void VandrilClient::listBackupSet(std::uint64_t backupSetId, const BackupSetOptions &options,
                                  const ListCallback &callback)
{
    QueryParameters query;
    query.insert({"IncludeVersions", boolText(options.IncludeVersions)});
    query.insert({"ReverseVersionOrder", boolText(options.ReverseVersionOrder)});
    if (!options.ModifiedBefore.empty())
        query.insert({"ModifiedBefore", options.ModifiedBefore});
    if (options.Limit != -1)
        query.insert({"Limit", std::to_string(static_cast<std::uint64_t>(options.Limit))});
    if (options.VersionLimit != -1)
        query.insert(
            {"VersionLimit", std::to_string(static_cast<std::uint64_t>(options.VersionLimit))});
    Ostrel::URI uri =
        uriWithSegments({"backupSets", std::to_string(containerId), std::to_string(backupSetId)});
    setQuery(uri, query);
    // Reads of a backup set's body are not repeated; the counter is still the client's.
    list(decodedBody(listingStream(listingRequest(uri), DelayCallback())), callback);
}

// Queries the same resource as list(); the Aggregate parameters ask for totals in place of
// objects. The callback runs during parsing, so it may have received some totals when an exception
// ends the query.
void VandrilClient::aggregateQuery(const AggregateOptions &options,
                                   const AggregateCallback &callback)
{
    QueryParameters query;
    for (const std::string &aggregate : options.Aggregate)
        query.insert({"Aggregate", aggregate});
    if (!options.Prefix.empty())
        query.insert({"Prefix", options.Prefix});
    query.insert({"Recurse", boolText(options.Recurse)});
    query.insert({"IncludeDirectories", boolText(options.IncludeDirectories)});
    query.insert({"ExcludeDeletedFiles", boolText(options.ExcludeDeletedFiles)});
    if (!options.ModifiedSince.empty())
        query.insert({"ModifiedSince", options.ModifiedSince});
    if (!options.ModifiedBefore.empty())
        query.insert({"ModifiedBefore", options.ModifiedBefore});
    Ostrel::URI uri = uriWithSegments({"namedObjects", std::to_string(containerId)});
    setQuery(uri, query);
    AggregateParserEventHandler handler(callback);
    parseOrThrow(handler, decodedBody(listingStream(listingRequest(uri), delay)));
}

VandrilClient::ManifestEvent VandrilClient::waitForManifestChange(std::int64_t &ordinal)
{
    // Cleared first so that the caller has a defined value on each way out, exceptions included.
    ordinal = 0;
    Ostrel::HTTP::Request head;
    head.requestLine.method = Ostrel::HTTP::GET;
    head.requestLine.uri = uriWithSegments({"events", std::to_string(containerId)});
    boost::shared_ptr<Ostrel::HTTP::ClientRequest> request = requestBroker->request(head);
    if (request->response().status.status != 200)
        OSTREL_THROW_EXCEPTION(Ostrel::HTTP::InvalidResponseException(std::string(), request));

    // At most 32 bytes: a flag byte, two bytes not looked at, the ordinal. The answer may arrive
    // in pieces, so reading goes on until 32 bytes or the end of the body.
    char text[33];
    // The buffer is one byte larger than the most that is read, and zeroed, so the text always
    // ends in a terminator and can be taken as a C string below.
    std::memset(text, 0, sizeof text);
    size_t got = 0;
    if (request->hasResponseBody()) {
        Ostrel::Stream::ptr body = request->responseStream();
        // Each read asks for no more than the space left: after a piece of 5 bytes the next one is
        // limited to 27. A read of 0 bytes is the end of the body.
        while (body && got < 32) {
            Ostrel::Buffer buffer;
            const size_t n = body->read(buffer, 32 - got);
            if (n == 0)
                break;
            buffer.copyToMemory(text + got, n);
            got += n;
        }
    }
    // The exchange is completed before the text is interpreted, so a malformed ordinal throws with
    // the request already finished.
    request->finish();
    // An empty body carries no flag; the ordinal stays 0.
    if (got == 0)
        return UNKNOWN_EVENT;
    // "1::42" and a line break are 6 bytes: the flag is "1", the next two are skipped, and the
    // rest trims to "42". The trimming is needed because lexical_cast does not accept surrounding
    // white space. If nothing but white space is left, the empty text makes it throw.
    if (got > 3) {
        std::string number(text + 3);
        const size_t first = number.find_first_not_of(" \t\r\n\v\f");
        const size_t last = number.find_last_not_of(" \t\r\n\v\f");
        number =
            first == std::string::npos ? std::string() : number.substr(first, last - first + 1);
        ordinal = boost::lexical_cast<std::int64_t>(number);
    }
    // The flag is judged after the ordinal was stored, so the caller receives the ordinal with
    // each kind of event, an unknown flag included.
    if (text[0] == '1') {
        OSTREL_LOG_TRACE(ClientSettings::clientLog()) << "Manifest change detected";
        return MANIFEST_CHANGED;
    }
    if (text[0] == '0') {
        OSTREL_LOG_TRACE(ClientSettings::clientLog())
            << "Lease expired without manifest change reported";
        return LEASE_EXPIRED;
    }
    return UNKNOWN_EVENT;
}

// Uses a HEAD request, whose answer has no body: the values come back in a response header that
// readMetadataHeader turns into a map. With no names given the list header is left out altogether.
std::map<std::string, std::string> VandrilClient::getMetadata(const std::vector<std::string> &names)
{
    Ostrel::HTTP::Request head;
    head.requestLine.method = Ostrel::HTTP::HEAD;
    // Holds a path without scheme or host, unlike the URIs from uriWithSegments, so the broker
    // chain has to supply them.
    head.requestLine.uri.path = "/container";
    head.requestLine.uri.path.append(std::to_string(containerId));
    if (!names.empty()) {
        std::string list;
        for (const std::string &name : names) {
            if (!list.empty())
                list += ", ";
            // Quoting keeps a name that contains a comma or a space from being read as two entries
            // of the list.
            list += Ostrel::HTTP::quoteIfNeeded(name);
        }
        head.entity.extension["X-Meta-List"] = list;
    }
    boost::shared_ptr<Ostrel::HTTP::ClientRequest> request = requestBroker->request(head);
    if (request->response().status.status != 200)
        OSTREL_THROW_EXCEPTION(Ostrel::HTTP::InvalidResponseException(std::string(), request));
    std::map<std::string, std::string> result = readMetadataHeader(request->response());
    request->finish();
    return result;
}

// Sends the values in a request header, so the POST has no body. The pairs follow the order of the
// map: a with 1 and b with 2 become "a=1, b=2".
void VandrilClient::setMetadata(const std::map<std::string, std::string> &values)
{
    Ostrel::HTTP::Request head;
    head.requestLine.method = Ostrel::HTTP::POST;
    head.requestLine.uri.path = "/container";
    head.requestLine.uri.path.append(std::to_string(containerId));
    // States the empty body explicitly, so the service does not wait for content after the
    // headers.
    head.entity.contentLength = 0;
    std::string text;
    for (const auto &pair : values) {
        if (!text.empty())
            text += ", ";
        text += Ostrel::HTTP::quoteIfNeeded(pair.first) + "=" +
                Ostrel::HTTP::quoteIfNeeded(pair.second);
    }
    head.entity.extension["X-Meta"] = text;
    boost::shared_ptr<Ostrel::HTTP::ClientRequest> request = requestBroker->request(head);
    if (request->response().status.status != 200)
        OSTREL_THROW_EXCEPTION(Ostrel::HTTP::InvalidResponseException(std::string(), request));
    request->finish();
}

}  // namespace Kelvane
