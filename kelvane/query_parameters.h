#pragma once
// The query parameters of the service calls. The services compare parameter names without regard
// to case and expect them in that order, so the calls keep them in a map ordered that way (the
// framework's query-string map orders by bytes).
#include <map>
#include <string>

#include "ostrel/http/http.h"
#include "ostrel/uri.h"

namespace Kelvane {

// By name without regard to ASCII case; equal names keep the order in which they were added.
typedef std::multimap<std::string, std::string, Ostrel::HTTP::caseinsensitiveless> QueryParameters;

// Pairs joined by "&", each "name=value" percent-escaped, or the bare name when the value is empty.
inline std::string queryText(const QueryParameters &parameters)
{
    return Ostrel::URI::QueryString::toString(parameters);
}

// Sets uri's query to the parameters' text and marks it defined.
inline void setQuery(Ostrel::URI &uri, const QueryParameters &parameters)
{
    uri.query = queryText(parameters);
    uri.queryDefined = true;
}

}  // namespace Kelvane
