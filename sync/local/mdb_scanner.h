#pragma once
// Lists every server object changed below a server path since the last known monotonic ordinal,
// hands each to a callback and advances the ordinal. Every scan asks from the ordinal the scanner
// holds at that moment, so a scanner reused for many scans moves on with the server.
#include <cstdint>
#include <string>

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>

#include "kelvane/vandrilclient.h"

namespace Sync {

class VandrilClientEx;

class MDBScanner
{
public:
    typedef boost::function<void(const Kelvane::NamedObject &)> Callback;

    MDBScanner(boost::shared_ptr<VandrilClientEx> client, const std::string &root);
    ~MDBScanner();

    // Stored with a trailing "/" ("" becomes "/").
    void setRootPath(const std::string &root);
    // Fills the listing options (prefix, recursion, versions, object ids, metadata, "zosync.querylimit"
    // a page, from the current ordinal) for the caller to adjust.
    Kelvane::VandrilClient::ListOptions &makeListOptions();
    // True when the listing completed (even when the ordinal did not advance), false after a
    // handled failure; raises Ostrel::OperationAbortedException and an HTTP 401.
    bool scan(const Callback &callback);

    std::int64_t ordinal = 0;
    std::int64_t timestamp = 0;  // server time of the last listing, Unix seconds
    // HTTP status of the last scan's failed answer; 0 after a completed scan or a failure
    // without an answer.
    int lastStatus = 0;

private:
    std::string m_root;
    boost::shared_ptr<VandrilClientEx> m_client;
    Kelvane::VandrilClient::ListOptions m_options;
    bool m_optionsFilled = false;
};

}  // namespace Sync
