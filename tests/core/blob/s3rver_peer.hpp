#pragma once
// One s3rver (the S3-compatible test server from tests/e2e/node_modules) per test binary, on an
// ephemeral loopback port with the bucket "folioark-test", and awscli as the independent
// client that checks what our store wrote.

#include "blob_test_support.hpp"
#include "platform/http_client/child_process.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <memory>

namespace folioark::core::blob::testing {

class S3rverPeer {
public:
    static constexpr const char* kBucket = "folioark-test";

    // Started on first use; nullptr (and the reason) when s3rver is not installed.
    static S3rverPeer* get(std::string* why = nullptr) {
        static std::unique_ptr<S3rverPeer> peer;
        static std::string failure;
        if (!peer && failure.empty()) {
            auto bin = fs::path(FOLIOARK_SOURCE_DIR) / "tests/e2e/node_modules/.bin/s3rver";
            if (!fs::exists(bin)) {
                failure = "s3rver is not installed (run scripts/setup)";
            } else {
                try {
                    // The package's command line, its PUTs answered once their bytes are written.
                    peer.reset(new S3rverPeer(fs::path(FOLIOARK_SOURCE_DIR) / "tests/e2e/support/s3rver_acked.js"));
                } catch (const std::exception& e) {
                    failure = e.what();
                }
            }
        }
        if (why) *why = failure;
        return peer.get();
    }

    const std::string& endpoint() const { return endpoint_; }

    StoreSettings settings(std::string prefix) const {
        StoreSettings s;
        s.backend = "spaces";
        s.endpoint = endpoint_;
        s.bucket = kBucket;
        s.key = "S3RVER";
        s.secret = "S3RVER";
        s.prefix = std::move(prefix);
        return s;
    }

    // Runs `aws --endpoint-url ... s3api <args>`; returns stdout, or throws with stderr.
    std::string aws(const std::string& args) const {
        std::string bin = fs::exists("/usr/bin/aws") ? "/usr/bin/aws" : "aws";
        std::string cmd = "AWS_ACCESS_KEY_ID=S3RVER AWS_SECRET_ACCESS_KEY=S3RVER AWS_DEFAULT_REGION=us-east-1 "
                          "AWS_EC2_METADATA_DISABLED=true AWS_CONFIG_FILE=/dev/null AWS_SHARED_CREDENTIALS_FILE=/dev/null " +
                          bin + " --endpoint-url " + endpoint_ + " --output json s3api " + args + " 2>&1";
        std::string out;
        FILE* p = popen(cmd.c_str(), "r");
        if (!p) throw std::runtime_error("popen failed");
        char buf[4096];
        while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
        if (pclose(p) != 0) throw std::runtime_error("aws " + args + ": " + out);
        return out;
    }

    // Where s3rver keeps the bucket's objects as files, each dated by its file's time: a test
    // ages objects by moving those times.
    const fs::path& data_dir() const { return data_.path; }

    nlohmann::json aws_json(const std::string& args) const {
        auto out = aws(args);
        return out.find_first_not_of(" \n") == std::string::npos ? nlohmann::json() : nlohmann::json::parse(out);
    }

    // Where s3rver keeps the bucket's objects as files: a test ages objects by moving their
    // times here, as a store that has held them for days would list them.
    fs::path bucket_dir() const { return data_.path / kBucket; }

private:
    explicit S3rverPeer(const fs::path& bin)
        : process_({bin.string(), "-d", data_.path.string(), "-a", "127.0.0.1", "-p", "0", "--silent", "--configure-bucket", kBucket},
                   {"NODE_OPTIONS=--openssl-legacy-provider"}) {
        auto line = process_.wait_for_line("listening on");
        endpoint_ = "http://" + line.substr(line.rfind(' ') + 1);
    }

    TempDir data_;
    folioark::testing::ChildProcess process_;
    std::string endpoint_;
};

inline std::string shell_quote(const std::string& s) {
    std::string out = "'";
    for (char c : s) {
        if (c == '\'') out += "'\\''";
        else out += c;
    }
    return out + "'";
}

}  // namespace folioark::core::blob::testing
