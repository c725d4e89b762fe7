// The fixture that client tests use to run the storage stand-in: it starts on free ports, answers
// in the client's form, records a refused request, and stops cleanly.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "peers/command.h"
#include "peers/standin.h"

namespace {

const char kListing[] =
    "GET /namedObjects/1?ExcludeDeletedFiles=0&ExcludeDeleteVersions=0&IncludeDirectories=1"
    "&IncludeMetadata=0&IncludeObjectId=0&IncludeVersions=0&Recurse=0&ReverseVersionOrder=0 "
    "HTTP/1.1\r\n"
    "Host: 127.0.0.1\r\nAccept-Encoding: deflate\r\nConnection: close\r\n\r\n";

TEST(StandInFixture, StartsAnswersAndRecordsRefusals)
{
    kivotest::StandIn standIn;
    EXPECT_GT(standIn.port(), 0);
    EXPECT_GT(standIn.altPort(), 0);
    EXPECT_NE(standIn.port(), standIn.altPort());
    EXPECT_EQ(standIn.uri(), "http://127.0.0.1:" + std::to_string(standIn.port()));

    auto listing = kivotest::StandIn::exchange(standIn.port(), kListing);
    EXPECT_EQ(listing.first, 200);
    EXPECT_NE(listing.second.find("<IsTruncated>false</IsTruncated>"), std::string::npos);
    // An empty record here ties the entry found later to the bad request alone.
    EXPECT_EQ(standIn.refused(), "[]");

    // Without the Accept-Encoding the client always sends, the listing is refused and recorded.
    auto bad = kivotest::StandIn::exchange(
        standIn.port(),
        "GET /namedObjects/1?Recurse=0 HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_EQ(bad.first, 400);
    EXPECT_NE(standIn.refused().find("/namedObjects/1?Recurse=0"), std::string::npos);
    standIn.clearRefused();
    EXPECT_EQ(standIn.refused(), "[]");

    // The fault is spent by one request: the first listing gets 503, and the identical one after
    // it gets 200 again.
    standIn.fault(R"({"kind": "status", "status": 503})");
    EXPECT_EQ(kivotest::StandIn::exchange(standIn.port(), kListing).first, 503);
    EXPECT_EQ(kivotest::StandIn::exchange(standIn.port(), kListing).first, 200);

    // Taken before the stop, because the last exchange still needs the number. With nothing
    // listening there, exchange reports status 0 instead of an HTTP code.
    int port = standIn.port();
    EXPECT_TRUE(standIn.stop());
    EXPECT_EQ(kivotest::StandIn::exchange(port, kListing).first, 0);
}

TEST(StandInFixture, TlsListenersWithGivenCertificate)
{
    kivotest::TempDir dir;
    std::string cert = dir.file("cert.pem"), key = dir.file("key.pem");
    // The certificate is self-signed, so the same file can serve as curl's CA below. Its key is
    // left unencrypted by -nodes, so no passphrase is asked for.
    auto made = kivotest::runCommand(
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1 -keyout '" + key +
        "' -out '" + cert + "' 2>/dev/null");
    ASSERT_EQ(made.status, 0);
    kivotest::StandIn::Options options;
    options.cert = cert;
    options.key = key;
    // Container 5 is the one the HEAD request below names.
    options.containers = {5};
    kivotest::StandIn standIn(options);
    EXPECT_GT(standIn.tlsPort(), 0);
    EXPECT_GT(standIn.altTlsPort(), 0);
    // With -I and the output discarded, -w leaves only the status code, so the whole output can be
    // compared with "200". A failed TLS handshake would print 000.
    auto head = kivotest::runCommand("curl -s -o /dev/null -w '%{http_code}' --cacert '" + cert +
                                     "' -I " + standIn.uri(true) + "/container/5");
    EXPECT_EQ(head.out, "200");
    EXPECT_EQ(standIn.refused(), "[]");
}

}  // namespace
