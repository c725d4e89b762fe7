#pragma once
// What the service holds at the paths of new local files, asked for many files in one listing.
// Before a file without a snapshot record goes up, the service is asked whether it holds a live
// object at that path; when many new files wait at once (a first sync up), the uploads that ask
// while a listing is under way go together in the next one instead of one request each.
#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

#include <boost/function.hpp>

#include "kelvane/vandrilclient.h"

namespace Kelvane {
struct NamedObject;
}

namespace Sync {

class NewestVersionBatch
{
public:
    // Runs one listing and hands every listed object to the callback; false when it failed (the
    // function has said why in the log). It must not throw.
    typedef boost::function<bool(const Kelvane::VandrilClient::ListOptions &,
                                 const Kelvane::VandrilClient::ListCallback &)>
        ListFunction;

    // At most maxPaths paths, and no more path bytes than maxPathBytes (one path always goes, however
    // long), go into one listing: the paths travel in its request line.
    explicit NewestVersionBatch(const ListFunction &list, std::size_t maxPaths = 50,
                                std::size_t maxPathBytes = 6000);
    ~NewestVersionBatch();
    NewestVersionBatch(const NewestVersionBatch &) = delete;
    NewestVersionBatch &operator=(const NewestVersionBatch &) = delete;

    // The newest version listed at remotePath (object left as it is when nothing is there), from a
    // listing that started after this call. False, with object untouched, when that listing
    // failed. The calling fiber waits for the listing; outside a fiber the path is listed alone.
    bool query(const std::string &remotePath, Kelvane::NamedObject &object);

    // The listings run so far.
    std::size_t listings() const;

private:
    struct Request;
    // Lists own and as many waiting requests as fit, answers them and hands the next listing to
    // the first request still waiting.
    void listBatch(const std::shared_ptr<Request> &own);

    ListFunction m_list;
    const std::size_t m_maxPaths;
    const std::size_t m_maxPathBytes;
    mutable std::mutex m_mutex;
    std::deque<std::shared_ptr<Request>> m_waiting;
    bool m_listing = false;
    std::size_t m_listings = 0;
};

}  // namespace Sync
