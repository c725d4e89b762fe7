/*
 * Forwards the engine's storage calls to one wrapped Kelvane client and adapts what differs
 * between the two sides: object ids go from raw bytes to hexadecimal and back, and an unset
 * ordinal becomes -1. Plaintext hash conversion is the one piece of real logic, and it runs
 * locally with no request sent. It picks a key, uses the container id as IV and, when decoding,
 * may try a second key. Errors from the wrapped client pass through unchanged.
 */
#include "sync/services/vandril_client_ex.h"

#include <boost/make_shared.hpp>

#include "kelvane/key_manager.h"
#include "kelvane/metadata.h"
#include "kelvane/namedobject.h"
#include "ostrel/exception.h"
#include "ostrel/http/broker.h"
#include "ostrel/log.h"
#include "ostrel/streams/stream.h"
#include "ostrel/string.h"
#include "sync/services/credentials.h"
#include "sync/db/props.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:vandril");

}  // namespace

// The wrapped client gets the container id as a plain number loaded here, 0 for a null context.
// Hash conversion instead reads the context again on each call, so it follows an id that is set
// later.
VandrilClientEx::VandrilClientEx(ContainerContext::ptr context,
                                 boost::shared_ptr<Ostrel::HTTP::RequestBroker> broker,
                                 const Ostrel::URI &serviceUri, const Credentials *credentials,
                                 const RetryDelay &retryDelay)
    : m_client(boost::make_shared<Kelvane::VandrilClient>(
          broker, serviceUri, context ? context->containerId.load() : 0, retryDelay,
          Kelvane::VandrilClient::ResetCallback())),
      m_context(context),
      m_credentials(credentials)
{
}

VandrilClientEx::~VandrilClientEx() {}

boost::posix_time::ptime VandrilClientEx::list(const Kelvane::VandrilClient::ListOptions &options,
                                               const Kelvane::VandrilClient::ListCallback &callback,
                                               std::int64_t *nextOrdinal)
{
    // Preset to the all-ones value so that a listing which reports no ordinal is told apart from
    // one that reports 0: all ones becomes -1, while 41 stays 41.
    std::uint64_t next = ~0ull;
    boost::posix_time::ptime result = m_client->list(options, callback, &next);
    if (nextOrdinal)
        *nextOrdinal = next == ~0ull ? -1 : static_cast<std::int64_t>(next);
    return result;
}

void VandrilClientEx::aggregateQuery(const Kelvane::VandrilClient::AggregateOptions &options,
                                     const Kelvane::VandrilClient::AggregateCallback &callback)
{
    m_client->aggregateQuery(options, callback);
}

std::map<std::string, std::string> VandrilClientEx::getMetadata(
    const std::vector<std::string> &names)
{
    return m_client->getMetadata(names);
}

boost::shared_ptr<Ostrel::HTTPStream> VandrilClientEx::openNamedObject(const std::string &path,
                                                                       std::int64_t versionId)
{
    return m_client->openNamedObject(path, versionId);
}

boost::shared_ptr<Ostrel::HTTPStream> VandrilClientEx::openNamedObjectPatch(
    const std::string &path, std::int64_t versionId)
{
    return m_client->openNamedObjectPatch(path, versionId);
}

boost::shared_ptr<Ostrel::HTTPStream> VandrilClientEx::objectRequest(const std::string &objectId,
                                                                     const std::string &credential,
                                                                     const std::string &coding)
{
    // Each raw byte becomes two digits, so a 20-byte id is sent as 40 characters; an id that is
    // already hexadecimal would be encoded twice.
    return m_client->openObject(Ostrel::hexstringFromData(objectId), credential, coding);
}

void VandrilClientEx::putPatchFormat(const std::string &path, Ostrel::Stream::ptr stream,
                                     std::uint64_t finalFileSize, bool baseline,
                                     const Kelvane::MetadataMap &metadata,
                                     const std::string &previousObjectId, Ostrel::URI &resumeUri,
                                     std::int64_t *stime, std::string *objectId,
                                     Kelvane::VandrilClient::ProgressNotify *progress)
{
    // Receives the service's hexadecimal id, and is handed over only when the caller wants one.
    // The conversion follows a successful return, so an exception leaves the caller's objectId as
    // it was.
    std::string hexId;
    m_client->putPatchFormat(path, stream, finalFileSize, baseline, metadata, previousObjectId,
                             resumeUri, stime, objectId ? &hexId : nullptr, progress);
    if (objectId)
        *objectId = objectIdFromHex(hexId);
}

void VandrilClientEx::put(const std::string &path, Ostrel::Stream::ptr stream,
                          const Kelvane::MetadataMap &metadata)
{
    m_client->put(path, stream, metadata, std::string(), Ostrel::URI(), std::string());
}

void VandrilClientEx::deleteObject(const std::string &path, std::int64_t *stime, bool directory,
                                   const Kelvane::MetadataMap *metadata)
{
    m_client->_delete(path, stime, directory, metadata);
}

void VandrilClientEx::makeDirectory(const std::string &path, const Kelvane::MetadataMap &metadata,
                                    std::int64_t *stime)
{
    m_client->makeDir(path, metadata, stime);
}

std::string VandrilClientEx::encodePlaintextHash(const std::string &path, const std::string &sha1)
{
    // The true has no effect, since ENCODE returns before the retry is considered. The empty
    // override means the credentials' key is used, or the shared key when there is none.
    return convertPlaintextHash(ENCODE, path, sha1, true, std::string());
}

std::string VandrilClientEx::decodePlaintextHash(const std::string &path, const std::string &text,
                                                 bool retryDefaultKey,
                                                 const std::string &keyOverride)
{
    return convertPlaintextHash(DECODE, path, text, retryDefaultKey, keyOverride);
}

std::string VandrilClientEx::convertPlaintextHash(HashMode mode, const std::string &path,
                                                  const std::string &input, bool retryDefaultKey,
                                                  const std::string &keyOverride)
{
    // No hash in gives no hash out in both directions, before any key is chosen.
    if (input.empty())
        return std::string();
    // The first non-empty key wins: the override, then the credentials' key, then the shared key.
    // A null m_credentials counts as having no key.
    std::string key = keyOverride;
    if (key.empty() && m_credentials)
        key = m_credentials->encryptionKey;
    // Also true for an override. It turns false only when the shared key is already the first
    // choice, because a second attempt would then repeat the same failure.
    bool usingPersonalKey = true;
    if (key.empty()) {
        key = Kelvane::sharedKeyText();
        usingPersonalKey = false;
    }
    // The container id is the IV: the same digest reads differently in another container.
    std::uint64_t iv = m_context ? m_context->containerId.load() : m_client->container();
    // Encoding uses just the chosen key; its errors go straight to the caller.
    if (mode == ENCODE)
        return PatchHelper::encodePlaintextHash(iv, key, input);
    // An OpenSSLException is taken as the sign of a wrong key; exceptions of other types leave at
    // once without a second attempt.
    try {
        return PatchHelper::decodePlaintextHash(iv, key, input);
    } catch (const Ostrel::OpenSSLException &) {
        if (!usingPersonalKey || !retryDefaultKey) {
            OSTREL_LOG_ERROR(g_log) << "Failed to decode hash, file might not be using kivo "
                                       "default encryption or key was changed "
                                    << path;
            throw;
        }
    }
    try {
        // Same IV and input, so the key is the sole difference from the first attempt. Success
        // means the value was made before a personal key was set or without one, which is logged
        // but is no error.
        std::string result = PatchHelper::decodePlaintextHash(iv, Kelvane::sharedKeyText(), input);
        OSTREL_LOG_VERBOSE(g_log)
            << "File appears to be encrypted with default encryption, not the current private key "
            << path;
        return result;
    } catch (const Ostrel::OpenSSLException &) {
        OSTREL_LOG_ERROR(g_log) << "File appears to be encrypted with a different key " << path;
        throw;
    }
}

}  // namespace Sync
