// HTTP response heads read by the generated head parser: a typical 400-odd-byte head of a storage
// service's reply, parsed into the message model as a connection reads it (one block, no end of
// input). Reports heads per second and nanoseconds per byte. The generation style of the grammar
// is chosen at build time (the "ragel-style" line of the grammar), so styles are compared by
// building this program once per style and running the builds in turn.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "ostrel/http/http_parser.h"

using namespace Ostrel;
using namespace Ostrel::HTTP;

namespace {

const std::string &head()
{
    static const std::string text = "HTTP/1.1 200 OK\r\n"
                                    "Date: Mon, 14 Dec 2026 15:47:08 GMT\r\n"
                                    "Server: nginx/1.22.1\r\n"
                                    "Content-Type: application/json; charset=utf-8\r\n"
                                    "Content-Length: 12345\r\n"
                                    "Connection: keep-alive\r\n"
                                    "Cache-Control: no-cache, no-store, must-revalidate\r\n"
                                    "ETag: \"5f3a9c2e-4d2\"\r\n"
                                    "Last-Modified: Sun, 13 Dec 2026 10:00:00 GMT\r\n"
                                    "X-Request-Id: 8d6c1f0e-3b2a-4c5d-9e8f-7a6b5c4d3e2f\r\n"
                                    "Strict-Transport-Security: max-age=31536000\r\n"
                                    "Vary: Accept-Encoding\r\n"
                                    "Accept-Ranges: bytes\r\n"
                                    "\r\n";
    return text;
}

void BM_HttpResponseHead(benchmark::State &state)
{
    const std::string &text = head();
    for (auto _ : state) {
        Response response;
        ResponseParser parser(response);
        parser.init();
        size_t consumed = parser.run(text.data(), text.size(), false);
        if (!parser.complete() || parser.error() || consumed != text.size()) {
            state.SkipWithError("the head did not parse");
            break;
        }
        benchmark::DoNotOptimize(response);
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * (int64_t)text.size());
    state.counters["head_bytes"] = (double)text.size();
}
BENCHMARK(BM_HttpResponseHead)->UseRealTime()->Repetitions(5)->ReportAggregatesOnly(true);

}  // namespace

BENCHMARK_MAIN();
