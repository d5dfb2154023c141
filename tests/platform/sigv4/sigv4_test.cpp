#include "platform/crypto/crypto.hpp"
#include "platform/sigv4/sigv4.hpp"

#include <gtest/gtest.h>

#include "support/peer.hpp"
#include <nlohmann/json.hpp>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>

namespace folioark::sigv4 {
namespace {

std::chrono::system_clock::time_point at(int y, int mo, int d, int h, int mi, int s) {
    std::tm tm{};
    tm.tm_year = y - 1900;
    tm.tm_mon = mo - 1;
    tm.tm_mday = d;
    tm.tm_hour = h;
    tm.tm_min = mi;
    tm.tm_sec = s;
    return std::chrono::system_clock::from_time_t(timegm(&tm));
}

const std::string kEmptyHash = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";

// The worked examples of AWS's public SigV4 documentation for S3 (bucket examplebucket,
// 2013-05-24) and for IAM (ListUsers, 2015-08-30), inputs and signatures as published.
const Credentials kS3DocCreds{"AKIAIOSFODNN7EXAMPLE", "wJalrXUtnFEMI/K7MDENG/bPxRfiCYEXAMPLEKEY", ""};

struct DocCase {
    std::string name;
    SignableRequest request;
    std::string signature;
};

TEST(SigV4, MatchesTheDocumentedS3HeaderExamples) {
    const auto when = at(2013, 5, 24, 0, 0, 0);
    const std::string host = "examplebucket.s3.amazonaws.com";
    std::vector<DocCase> cases = {
        {"get_object_with_range",
         {"GET", host, "/test.txt", {}, {{"Range", "bytes=0-9"}, {"x-amz-content-sha256", kEmptyHash}}, kEmptyHash},
         "f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41"},
        {"put_object_with_reserved_character_in_key",
         {"PUT",
          host,
          "/test$file.text",
          {},
          {{"Date", "Fri, 24 May 2013 00:00:00 GMT"},
           {"x-amz-storage-class", "REDUCED_REDUNDANCY"},
           {"x-amz-content-sha256", "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"}},
          "44ce7dd67c959e0d3524ffac1771dfbba87d2b6b4b4e99e42034a8b803f8b072"},
         "98ad721746da40c64f1a55b78f14c238d841ea1380cd77a1b5971af0ece108bd"},
        {"value_less_query_parameter",
         {"GET", host, "/", {{"lifecycle", std::nullopt}}, {{"x-amz-content-sha256", kEmptyHash}}, kEmptyHash},
         "fea454ca298b7da1c68078a5d1bdbfbbe0d65c699e0f91ac7a200a0136783543"},
        {"unsorted_query_parameters",
         {"GET", host, "/", {{"prefix", "J"}, {"max-keys", "2"}}, {{"x-amz-content-sha256", kEmptyHash}}, kEmptyHash},
         "34b48302e7b5fa45bde8084f4b7868a86f0a534bc59db6670ed5711ef69dc6f7"},
    };
    for (const auto& c : cases) {
        auto s = sign_headers(c.request, kS3DocCreds, {"us-east-1", "s3"}, when);
        EXPECT_EQ(s.signature, c.signature) << c.name << "\n" << s.canonical_request;
        EXPECT_EQ(s.amz_date, "20130524T000000Z");
    }
    // The whole Authorization header of the first example, as the documentation prints it.
    auto s = sign_headers(cases[0].request, kS3DocCreds, {"us-east-1", "s3"}, when);
    EXPECT_EQ(s.headers.back().second,
              "AWS4-HMAC-SHA256 Credential=AKIAIOSFODNN7EXAMPLE/20130524/us-east-1/s3/aws4_request, "
              "SignedHeaders=host;range;x-amz-content-sha256;x-amz-date, "
              "Signature=f0e8bdb87c964420e857bd35b5d6ed310bd44f0170aba48dd91039c6036bdb41");
}

TEST(SigV4, MatchesTheDocumentedPresignedUrlExample) {
    SignableRequest r{"GET", "examplebucket.s3.amazonaws.com", "/test.txt", {}, {}, ""};
    auto s = presign(r, kS3DocCreds, {"us-east-1", "s3"}, at(2013, 5, 24, 0, 0, 0), 86400);
    EXPECT_EQ(s.query,
              "X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential=AKIAIOSFODNN7EXAMPLE%2F20130524%2Fus-east-1%2Fs3%2F"
              "aws4_request&X-Amz-Date=20130524T000000Z&X-Amz-Expires=86400&X-Amz-SignedHeaders=host&"
              "X-Amz-Signature=aeeed9bbccd4d02ee5c0109b86d86835f995330da4c265957d157751f604d404");
}

TEST(SigV4, MatchesTheDocumentedIamExampleAndKeyDerivation) {
    const std::string secret = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY";
    Scope iam{"us-east-1", "iam"};
    EXPECT_EQ(crypto::to_hex(signing_key(secret, "20150830", iam)),
              "c4afb1cc5771d871763a393e44b703571b55cc28424d1a5e86da6ed3c154a4b9");
    SignableRequest r{"GET",
                      "iam.amazonaws.com",
                      "/",
                      {{"Version", "2010-05-08"}, {"Action", "ListUsers"}},
                      {{"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"}},
                      kEmptyHash};
    auto s = sign_headers(r, {"AKIDEXAMPLE", secret, ""}, iam, at(2015, 8, 30, 12, 36, 0));
    EXPECT_EQ(crypto::to_hex(crypto::sha256(s.canonical_request)),
              "f536975d06c0309214f805bb90ccff089219ecd68b2577efef23edd43b7e1a59");
    EXPECT_EQ(s.signature, "5d672d79c15b13162d9279b0855cfba6789a8edb4c82c400e06b5924a6f2b5d7");
}

TEST(SigV4, CanonicalQuerySortsEncodedNamesAndKeepsBareNames) {
    EXPECT_EQ(canonical_query({{"uploadId", "a/b+c"}, {"partNumber", "2"}}), "partNumber=2&uploadId=a%2Fb%2Bc");
    EXPECT_EQ(canonical_query({{"delete", std::nullopt}}), "delete=");
    EXPECT_EQ(canonical_query({{"list-type", "2"}, {"continuation-token", "x y=="}, {"prefix", "bücher/"}}),
              "continuation-token=x%20y%3D%3D&list-type=2&prefix=b%C3%BCcher%2F");
    EXPECT_EQ(uri_encode("/bucket/a b/ü~$.txt", true), "/bucket/a%20b/%C3%BC~%24.txt");
}

TEST(SigV4, PresignRefusesExpiriesAwsWouldReject) {
    SignableRequest r{"GET", "h", "/b/k", {}, {}, ""};
    EXPECT_THROW(presign(r, kS3DocCreds, {"us-east-1", "s3"}, at(2020, 1, 1, 0, 0, 0), 0), std::invalid_argument);
    EXPECT_THROW(presign(r, kS3DocCreds, {"us-east-1", "s3"}, at(2020, 1, 1, 0, 0, 0), 604801), std::invalid_argument);
}

// botocore signs the same requests at the same frozen time; both signers must agree on the
// requests the object store sends (bare parameters, multipart ids, tokens, odd keys). botocore
// takes the path as it goes on the wire, already encoded.
TEST(SigV4, AgreesWithBotocore) {
    if (!std::filesystem::exists("/usr/bin/python3")) FOLIOARK_PEER_MISSING("python3 missing");
    struct Case {
        std::string method, path;
        std::vector<QueryParam> query;
        HeaderList headers;
        std::string body;
        long presign = 0;
    };
    std::vector<Case> cases = {
        {"POST", "/bucket/books/1/2.epub", {{"uploads", std::nullopt}}, {{"Content-Type", "application/epub+zip"}}, ""},
        {"PUT", "/bucket/books/1/2.epub", {{"uploadId", "Zx/9+a=="}, {"partNumber", "10"}}, {}, "part bytes"},
        {"POST", "/bucket", {{"delete", std::nullopt}}, {{"Content-MD5", "1B2M2Y8AsgTpgAmY7PhCfg=="}}, "<Delete/>"},
        {"GET", "/bucket", {{"list-type", "2"}, {"prefix", "books/"}, {"continuation-token", "a b/c=="}}, {}, ""},
        {"GET", "/bucket/covers/Ünï $+=.jpg", {}, {{"Range", "bytes=0-0"}}, ""},
        {"PUT", "/bucket/new key", {}, {{"x-amz-copy-source", "/bucket/old%20key"}}, ""},
        {"GET", "/bucket/covers/Ünï $+=.jpg", {}, {}, "", 300},
    };
    const auto when = at(2024, 1, 2, 3, 4, 5);
    const Credentials creds{"AKIDFOLIOARK", "secret/with+chars", ""};
    const Scope scope{"eu-central-1", "s3"};
    const std::string host = "127.0.0.1:9000";

    nlohmann::json spec = {{"time", "20240102T030405Z"}, {"access_key", creds.access_key_id},
                           {"secret_key", creds.secret_access_key}, {"region", scope.region}};
    std::vector<std::string> ours;
    for (const auto& c : cases) {
        nlohmann::json params = nlohmann::json::array();
        for (const auto& [k, v] : c.query) params.push_back({k, v ? nlohmann::json(*v) : nlohmann::json()});
        nlohmann::json headers = nlohmann::json::object();
        for (const auto& [k, v] : c.headers) headers[k] = v;
        spec["requests"].push_back({{"method", c.method}, {"url", "http://" + host + uri_encode(c.path, true)}, {"params", params},
                                    {"headers", headers}, {"body", c.body}, {"presign", c.presign}});
        std::string hash = crypto::to_hex(crypto::sha256(c.body));
        SignableRequest r{c.method, host, c.path, c.query, c.headers, hash};
        if (c.presign) {
            ours.push_back("http://" + host + uri_encode(c.path, true) + "?" +
                           presign(r, creds, scope, when, c.presign).query);
        } else {
            r.headers.emplace_back("x-amz-content-sha256", hash);
            ours.push_back(sign_headers(r, creds, scope, when).headers.back().second);
        }
    }
    auto dir = std::filesystem::temp_directory_path() / ("sigv4-" + crypto::uuid_v4());
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "spec.json") << spec.dump();
    std::string cmd = "/usr/bin/python3 " + std::string(FOLIOARK_SOURCE_DIR) +
                      "/tests/platform/sigv4/botocore_sign.py " + (dir / "spec.json").string();
    std::string output;
    FILE* p = popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) output.append(buf, n);
    ASSERT_EQ(pclose(p), 0) << output;
    std::filesystem::remove_all(dir);
    auto theirs = nlohmann::json::parse(output).get<std::vector<std::string>>();
    ASSERT_EQ(theirs.size(), ours.size());
    for (std::size_t i = 0; i < ours.size(); ++i) {
        std::string t = theirs[i];
        EXPECT_EQ(ours[i], t) << "case " << i << " " << cases[i].method << " " << cases[i].path;
    }
}

}  // namespace
}  // namespace folioark::sigv4
