// The download command's restore road: a restore package names a restore prepared at the account
// service and carries a sign-in address for it; the restore's definition becomes download
// requests, every file and directory is fetched below the output, and the outcome is reported.
#include <fstream>
#include <ostream>
#include <stdexcept>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/exception/diagnostic_information.hpp>
#include <boost/lexical_cast.hpp>

#include "commands/command_framework.h"
#include "commands/download.h"
#include "kelvane/JSONHelper.h"
#include "kelvane/key_manager.h"
#include "kelvane/restore_definition.h"
#include "kelvane/varo.h"
#include "ostrel/config.h"
#include "ostrel/exception.h"
#include "ostrel/http/broker.h"
#include "ostrel/http/client.h"
#include "ostrel/json.h"
#include "ostrel/log.h"
#include "ostrel/streams/stream.h"
#include "ostrel/uri.h"
#include "sync/core/sync_engine.h"
#include "sync/local/pathmapper.h"
#include "sync/services/connection_manager.h"
#include "sync/services/credentials.h"
#include "sync/services/fs_utils.h"
#include "sync/services/vandril_client_ex.h"
#include "sync/services/varo_facade.h"

namespace SyncCommands {

namespace {

// Turns a small package file into a finished download. downloadRestore is the entry point: it
// checks the output directory, lets readRestorePackage fill the request map, the service facade,
// the storage client and the credentials, and then passes the requests on to queryFiles and
// downloadItems. readRestorePackage works in a fixed order because each step needs the one before:
// package text, sign-in address, token, restore list, storage client, definition, requests.
// Failures it catches are printed and end the run, while a malformed restore number leaves as an
// exception. The service is told of an outcome only after the package has been read successfully.
Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:engine");

// A token answer is a few hundred bytes; anything far larger is not one.
const std::size_t kMaxTokenAnswer = 64 * 1024;

// A setting the lookup does not know becomes an empty string here, so the callers need no separate
// case for it.
std::string configuredText(const char *name)
{
    Ostrel::ConfigVarBase::ptr var = Ostrel::Config::lookup(name);
    return var ? var->toString() : std::string();
}

std::string hostOf(const std::string &address)
{
    try {
        Ostrel::URI uri(address.find("://") == std::string::npos ? "https://" + address
                                                                  : address);
        return uri.authority.hostDefined ? uri.authority.host : std::string();
    } catch (...) {
        return std::string();
    }
}

// The package's sign-in address is fetched only over https and only from the account or
// sign-on service this client is configured for: a package is a file from outside.
bool isTrustedAuthAddress(const std::string &address)
{
    Ostrel::URI uri;
    try {
        uri = Ostrel::URI(address);
    } catch (...) {
        return false;
    }
    if (!uri.schemeDefined || !boost::iequals(uri.scheme, "https") ||
        !uri.authority.hostDefined || uri.authority.host.empty() || uri.authority.userinfoDefined)
        return false;
    for (const char *setting : {"kivo.varohost", "kivo.authhost"}) {
        // A setting that is empty or cannot be parsed yields no host and is passed over; a match
        // with either setting is enough.
        const std::string host = hostOf(configuredText(setting));
        if (!host.empty() && boost::iequals(host, uri.authority.host))
            return true;
    }
    return false;
}

// GET of the address without credentials; the answer's members. Raises on a status other than
// 200 or an answer larger than kMaxTokenAnswer.
Kelvane::KeyManager::TextMap fetchToken(Sync::ConnectionManager &connections, const std::string &address)
{
    Ostrel::HTTP::RequestBrokerOptions options = connections.requestBrokerOptions();
    Ostrel::HTTP::RequestBroker::ptr broker = connections.createRequestBroker(options);
    Ostrel::HTTP::Request head;
    head.requestLine.method = Ostrel::HTTP::GET;
    head.requestLine.uri = address;
    boost::shared_ptr<Ostrel::HTTP::ClientRequest> request = broker->request(head);
    // Waits for the response, so that the status is judged before any of the body is read.
    request->ensureResponse();
    if (request->response().status.status != 200)
        throw std::runtime_error("Invalid auth url");
    Ostrel::Stream::ptr stream = request->responseStream();
    std::string body;
    char chunk[4096];
    // Reads until the stream returns 0 bytes. The size is tested after each append, so the body
    // can pass the limit by at most one chunk: 65536 bytes are accepted, 65537 are not, and no
    // more than 69632 are ever held.
    for (;;) {
        const std::size_t n = stream->read(chunk, sizeof chunk);
        if (n == 0)
            break;
        body.append(chunk, n);
        if (body.size() > kMaxTokenAnswer) {
            request->cancel();
            throw std::runtime_error("Invalid auth url");
        }
    }
    return Kelvane::KeyManager::parseKeyResponse(body);
}

// The local form of a server path of the definition: true for a path of this system's own form
// (the backup form "/C" + local path, or a drive path), false for any other (kept as it is).
bool serverPathToLocal(const std::string &path, std::string &local)
{
    // A drive path loses its first two characters and gets forward slashes: "C:\Users\a" becomes
    // "/Users/a", and "C:a" becomes "/a". A bare "C:" is too short for this branch and ends up as
    // not of this system's form.
    if (path.size() > 2 && path[1] == ':') {
        local = path.substr(2);
        for (char &c : local)
            if (c == '\\')
                c = '/';
        if (local.empty() || local[0] != '/')
            local.insert(0, "/");
        return true;
    }
    // The backup form loses its first two characters and keeps the second slash as the root:
    // "/C/home/a" becomes "/home/a".
    if (path.size() > 3 && path[0] == '/' && path[2] == '/') {
        local = path.substr(2);
        return true;
    }
    local = path;
    return false;
}

// Returns true only when the package, the sign-in and the definition were all read; restoreId,
// facade and client are set by then, though requests may still be empty. On false a message has
// been printed and requests is empty, so the caller has nothing left to report.
bool readRestorePackage(const std::string &packagePath, const std::string &output,
                        std::uint32_t &restoreId, DownloadRequestMap &requests,
                        Sync::SyncEngine &engine, boost::shared_ptr<Sync::VaroFacade> &facade,
                        boost::shared_ptr<Sync::VandrilClientEx> &client,
                        Sync::Credentials &credentials, std::ostream &os)
{
    if (!Sync::exists(packagePath)) {
        os << "Specified kvr file doesn't exist" << std::endl;
        return false;
    }
    std::string text;
    {
        std::ifstream in(packagePath, std::ios::binary);
        std::string line;
        // getline removes the line feeds and nothing is put in their place, so a package wrapped
        // over several lines is parsed as one run of text.
        while (std::getline(in, line))
            text += line;
    }
    Kelvane::KeyManager::TextMap pairs;
    try {
        pairs = Kelvane::KeyManager::parseKeyResponse(text);
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "Invalid kvr file"
                                << boost::current_exception_diagnostic_information();
        os << "Invalid kvr file" << std::endl;
        return false;
    }
    std::string address;
    // The sign-in address is looked up only beside a non-empty "rid". A package without one
    // therefore ends at the empty address below, and restoreId is sure to have been parsed
    // wherever true is returned.
    auto rid = pairs.find("rid");
    if (rid != pairs.end() && !rid->second.empty()) {
        // The whole text must be a number; anything else leaves the command.
        restoreId = boost::lexical_cast<std::uint32_t>(rid->second);
        auto auth = pairs.find("auth");
        if (auth != pairs.end())
            address = auth->second;
    }
    if (address.empty()) {
        OSTREL_LOG_ERROR(g_log) << "Empty auth url";
        os << "No credentials in kvr file. Generate a new kvr file and try again." << std::endl;
        return false;
    }

    boost::shared_ptr<Sync::ConnectionManager> connections = engine.getConnectionManager();
    std::string token;
    try {
        if (!isTrustedAuthAddress(address))
            throw std::runtime_error("auth url is not an https address of the configured hosts");
        Kelvane::KeyManager::TextMap answer = fetchToken(*connections, address);
        auto it = answer.find("oauth_token");
        if (it == answer.end())
            throw std::runtime_error("Invalid auth url");
        token = it->second;
    } catch (...) {
        // Neither the address nor the answer goes into the line: both may carry the token.
        OSTREL_LOG_ERROR(g_log) << "Failed to get SSO token from the auth info in kvr file";
        os << "Invalid credentials in kvr file. Generate a new kvr file and try again."
           << std::endl;
        return false;
    }

    os << "Retrieving restore information from the server" << std::endl;
    try {
        // The token is stored before the facade and the client are created with the address of
        // these credentials. An empty token leaves the credentials as the caller made them.
        if (!token.empty())
            credentials.setTokenPair(Sync::TokenPair{token, std::string()});
        facade = engine.createVaroFacade(connections, &credentials);
        const std::set<Kelvane::VARO::RestoreDefinition> restores = facade->getRestoreList();
        const Kelvane::VARO::RestoreDefinition *restore = nullptr;
        // The pointer refers to an element inside restores, so that set has to stay alive and
        // unchanged as long as restore is used. The id is widened to 64 bits, which keeps large
        // unsigned values positive in the comparison.
        for (const Kelvane::VARO::RestoreDefinition &r : restores)
            if (r.restoreId == static_cast<std::int64_t>(restoreId)) {
                restore = &r;
                break;
            }
        if (!restore || restore->restoreJsonDefinition.empty())
            throw std::runtime_error("Failed to retrieve restore info from server");
        client = engine.createVandrilClient(connections, &credentials, restore->machineId);
        Ostrel::JSON::Value definition;
        Ostrel::JSON::Parser parser(definition);
        parser.parse(restore->restoreJsonDefinition);
        // Text that merely stops too early need not be an error to the parser, so completeness is
        // tested as well.
        if (parser.error() || !parser.complete())
            throw std::runtime_error("Failed to parse restore definition");
        Kelvane::VandrilClient &storage = *client->client();
        // The walk hands over one entry at a time as the loop below advances. The lambda holds
        // storage and definition by reference, so both must outlive the range.
        Kelvane::RequestedFileRange range([&](Kelvane::RequestedFileCoroutine &coroutine) {
            Kelvane::walkRestoreDefinition(coroutine, storage, definition);
        });
        for (; !range.atEnd(); range.next()) {
            const Kelvane::RequestedFile &entry = range.current();
            std::string local;
            const bool ownForm = serverPathToLocal(entry.path, local);
            // Without an output directory the file goes back to its original place, which a path
            // of a foreign form does not give. One such entry gives up the whole restore, and the
            // requests gathered so far are dropped.
            if (!ownForm && output.empty()) {
                os << "Can't download to the original place, because you are downloading from a "
                      "different OS."
                   << std::endl;
                requests.clear();
                return false;
            }
            // Requests are keyed by server path, so when a path comes twice the first entry is
            // kept.
            if (entry.excluded || requests.count(entry.path))
                continue;
            if (!local.empty() && local[0] != '/')
                local.insert(0, "/");
            // A name from outside becomes a local path only when no part of it can climb out of
            // the output or name something else than it seems.
            const std::string destination = output.empty() ? local : output + local;
            if (!Sync::isSafeRelativePath(local) ||
                (output.empty() ? Sync::isUnderSymlink(destination)
                                : !Sync::isSafeTarget(destination, {output}))) {
                OSTREL_LOG_WARNING(g_log) << "Restore entry refused: not a safe local path";
                os << "Skipped an entry whose name is not a valid local path" << std::endl;
                continue;
            }
            DownloadRequest request;
            request.directory = entry.isDirectory;
            request.serverPath = entry.path;
            // The version is named by its server time as text, so the download asks for the state
            // the definition recorded.
            request.version = std::to_string(entry.version.stime);
            request.output = destination;
            requests.emplace(entry.path, request);
        }
    } catch (...) {
        OSTREL_LOG_ERROR(g_log) << "Failed to retrieve restore information "
                                << boost::current_exception_diagnostic_information();
        os << "Failed to retrieve restore information from server" << std::endl;
        // An exception can come in the middle of the walk; clearing keeps a partial list from
        // being taken for the whole restore.
        requests.clear();
        return false;
    }
    return true;
}

}  // namespace

// An empty output means the original places and is not tested as a directory. The function returns
// nothing: callers learn of a failure from the text in os or from an exception.
void downloadRestore(const std::string &packagePath, const std::string &output,
                     const std::string &key, bool overwrite, Sync::SyncEngine &engine,
                     std::ostream &os, CommandContext &context)
{
    if (!output.empty() && !Sync::isDirectory(output)) {
        os << "Existing directory expected as output location" << std::endl;
        return;
    }
    // This starting value does not reach the service, because readRestorePackage returns true only
    // after it has replaced it.
    std::uint32_t restoreId = 4294967295u;
    DownloadRequestMap requests;
    boost::shared_ptr<Sync::VaroFacade> facade;
    boost::shared_ptr<Sync::VandrilClientEx> client;
    Sync::Credentials credentials;
    if (!readRestorePackage(packagePath, output, restoreId, requests, engine, facade, client,
                            credentials, os))
        return;
    const std::string id = std::to_string(restoreId);
    // An empty list is still reported as completed, so the restore does not stay open at the
    // service. The facade is set at this point because readRestorePackage returned true.
    if (requests.empty()) {
        os << "No files were found to be downloaded or the kvr file is out of date! Generate a "
              "new kvr file to try again."
           << std::endl;
        facade->updateRestoreStatus(id, "completed");
        return;
    }
    std::vector<DownloadItem> items;
    // If the files cannot be queried the function ends here, and the restore's status at the
    // service is left as it was.
    if (!queryFiles(requests, items, key, client, os, std::string(), false, false,
                    context.consoleWidth() != 0))
        return;
    DownloadCounters counters;
    // Status and counts are sent only when downloadItems returns true; the counters it filled
    // supply the requested and completed numbers.
    if (downloadItems(items, key, engine, client, os, overwrite, context.consoleWidth(), false,
                      true, &counters)) {
        facade->updateRestoreStatus(id, "completed");
        facade->updateRestoreCounts(static_cast<std::int32_t>(restoreId),
                                    static_cast<std::int32_t>(counters.requested),
                                    static_cast<std::int32_t>(counters.completed));
    }
}

}  // namespace SyncCommands
