/*
 * Keeps a running count of the bytes in the container, starting from listed objects and moved by
 * signed deltas. Both go through one lock-free, clamped addition. Once the count has been marked
 * as an estimate, a recursive service query replaces it, storing the new total before it drops the
 * mark.
 */
#include "sync/transfer/quota.h"

#include <limits>
#include <string>

#include "kelvane/namedobject.h"
#include "kelvane/vandrilclient.h"
#include "ostrel/log.h"
#include "sync/services/vandril_client_ex.h"

namespace Sync {

namespace {

Ostrel::Logger::ptr g_log = Ostrel::Log::lookup("zosync:engine");

const char kTotalFileSize[] = "TOTAL_FILE_SIZE";

}  // namespace

void QuotaUsed::addListedObject(const Kelvane::NamedObject &object)
{
    if (object.deleted || object.versions.empty())
        return;
    // The current version is the newest by server time.
    const Kelvane::ObjectVersion &current = *object.versions.get<Kelvane::NamedObject::ByStime>().rbegin();
    // A size the listing did not give counts as nothing rather than as 2^64 - 1.
    if (current.size == ~0ull)
        return;
    std::uint64_t size = current.size;
    // A size above 2^63 - 1 is cut to that value, since the signed delta would otherwise come out
    // negative and lower the total.
    if (size > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
        size = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    adjust(static_cast<std::int64_t>(size));
}

void QuotaUsed::adjust(std::int64_t delta)
{
    std::uint64_t old = total.load();
    std::uint64_t next;
    // A failed exchange reloads old, so both clamps are worked out again from the fresh total.
    do {
        if (delta < 0) {
            // Adding 1 before the negation keeps the lowest int64 from overflowing: -5 becomes 4,
            // then 5.
            std::uint64_t down = static_cast<std::uint64_t>(-(delta + 1)) + 1;
            next = down >= old ? 0 : old - down;
        } else {
            std::uint64_t up = static_cast<std::uint64_t>(delta);
            next = up > std::numeric_limits<std::uint64_t>::max() - old
                       ? std::numeric_limits<std::uint64_t>::max()
                       : old + up;
        }
    } while (!total.compare_exchange_weak(old, next));
}

void QuotaUsed::update(VandrilClientEx &client)
{
    if (!estimated.load()) {
        OSTREL_LOG_TRACE(g_log) << "Quota used is up to date - skipping periodic query";
        return;
    }
    Kelvane::VandrilClient::AggregateOptions options;
    options.Aggregate.push_back(kTotalFileSize);
    options.Prefix.clear();
    options.Recurse = true;
    options.IncludeDirectories = true;
    options.ExcludeDeletedFiles = true;
    client.aggregateQuery(options, [this](const Kelvane::VandrilClient::AggregateResult &result) {
        // Without a result of this type, total and the mark stay as they were.
        if (result.type != kTotalFileSize)
            return;
        OSTREL_LOG_INFO(g_log) << "Quota used update - new value: " << result.value
                               << " previous: " << total.load();
        total = result.value;
        estimated = false;
    });
}

}  // namespace Sync
