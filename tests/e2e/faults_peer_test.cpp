// The service misbehaves while files move both ways: 503 answers, connections cut in the middle of
// uploads and downloads, slow answers. The clients retry; in the end both trees equal what was
// written, nothing lost, and the fault was really met.
#include <ostream>
#include <vector>

#include "e2e/e2e_util.h"
#include "ostrel/json.h"

namespace {

using e2e::readFile;
using e2e::writeFile;

struct FaultCase
{
    const char *name;
    std::vector<const char *> faults;  // the stand-in's faults, armed once both clients run
};

std::ostream &operator<<(std::ostream &os, const FaultCase &c) { return os << c.name; }

class Faults : public e2e::Suite, public ::testing::WithParamInterface<FaultCase>
{
protected:
    // The counts the armed faults have left, summed.
    std::int64_t armedCount()
    {
        Ostrel::JSON::Value v;
        Ostrel::JSON::Parser parser(v);
        parser.parse(side.control("GET", "fault"));
        std::int64_t total = 0;
        for (const Ostrel::JSON::Value &f : boost::get<Ostrel::JSON::Array>(v))
            total += boost::get<long long>(boost::get<Ostrel::JSON::Object>(f).at("count"));
        return total;
    }
};

TEST_P(Faults, RetriesLoseNothing)
{
    startPair();
    // A file each way before the fault, so that edits and downloads meet it too.
    writeFile(a->path("edited.bin"), e2e::randomBytes(300000, 7));
    ASSERT_TRUE(converged());

    for (const char *f : GetParam().faults)
        side.standIn().fault(f);
    const std::int64_t armed = armedCount();
    const std::string big = e2e::randomBytes(2 << 20, 8);
    const std::string edit = e2e::randomBytes(300000, 9);
    writeFile(a->path("big.bin"), big);
    writeFile(b->path("edited.bin"), edit);
    e2e::makeDirs(b->path("made/deeper"));
    writeFile(b->path("made/deeper/small.txt"), "small");
    ASSERT_TRUE(converged(180000));
    // The clients met the faults (some of them at least: which requests an engine makes is its
    // own business), and got over them.
    EXPECT_LT(armedCount(), armed) << "no fault was met";
    side.control("DELETE", "fault");
    for (e2e::Client *c : {a, b}) {
        EXPECT_EQ(readFile(c->path("big.bin")), big) << c->name;
        EXPECT_EQ(readFile(c->path("edited.bin")), edit) << c->name;
        EXPECT_EQ(readFile(c->path("made/deeper/small.txt")), "small") << c->name;
    }
    EXPECT_EQ(side.standIn().refused(), "[]");
}

const FaultCase kFaults[] = {
    {"ServiceUnavailable",
     {R"({"listener": "main", "kind": "status", "status": 503, "count": 6, "match": "/namedObjects"})"}},
    {"UploadCut", {R"({"listener": "main", "kind": "drop", "after": 65536, "count": 2, "match": "/uploads/"})"}},
    {"UploadHangUp",
     {R"({"listener": "main", "kind": "drop", "after": 32768, "hangup": true, "pause": 0.2, "count": 1, "match": "/uploads/"})"}},
    // Downloads go by object id or by name: either way one is cut.
    {"DownloadCut",
     {R"({"listener": "main", "kind": "drop", "after": 65536, "side": "response", "method": "GET", "count": 1, "match": "/objects/"})",
      R"({"listener": "main", "kind": "drop", "after": 65536, "side": "response", "method": "GET", "count": 1, "match": "/namedObjects/1/"})"}},
    {"SlowAnswers", {R"({"listener": "main", "kind": "slow", "delay": 3, "count": 4, "match": "/namedObjects"})"}},
    {"ConnectionClose", {R"({"listener": "main", "kind": "close", "count": 5})"}},
};

INSTANTIATE_TEST_SUITE_P(Stand_in, Faults, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase> &info) {
                             return std::string(info.param.name);
                         });

}  // namespace
