#pragma once
// An updater over a table of addresses instead of a network, with a key pair
// made for the test: the updater's own tests and those of the window's
// updater facility share it.
#include <sodium.h>

#include <filesystem>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/update/updater.hpp"
#include "support/test_support.hpp"

namespace vls::test {

namespace fs = std::filesystem;
using update::FetchDeadline;
using update::HttpFetcher;
using update::UpdateLimits;
using update::Updater;
using update::UpdaterSetup;
using update::BodySink;
using update::current_platform_name;

inline std::string base64(const unsigned char* bytes, std::size_t size) {
    std::string out(sodium_base64_ENCODED_LEN(size, sodium_base64_VARIANT_ORIGINAL), '\0');
    sodium_bin2base64(out.data(), out.size(), bytes, size, sodium_base64_VARIANT_ORIGINAL);
    out.resize(out.size() - 1);  // the terminating NUL
    return out;
}

// An Ed25519 key pair made for one test.
struct KeyPair {
    unsigned char public_key[crypto_sign_PUBLICKEYBYTES];
    unsigned char secret_key[crypto_sign_SECRETKEYBYTES];

    KeyPair() {
        if (sodium_init() < 0) throw std::runtime_error("libsodium does not start");
        crypto_sign_keypair(public_key, secret_key);
    }
    std::string public_text() const { return base64(public_key, sizeof public_key); }
    std::string sign(const std::string& bytes) const {
        unsigned char signature[crypto_sign_BYTES];
        crypto_sign_detached(signature, nullptr, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(),
                             secret_key);
        return base64(signature, sizeof signature);
    }
};

inline std::string feed_text(const std::string& version, const std::string& url, const std::string& signature,
                      const std::string& notes = "Faster scans.") {
    return nlohmann::json{{"version", version},
                {"notes", notes},
                {"platforms",
                 {{std::string(current_platform_name()), {{"url", url}, {"signature", signature}}},
                  {"windows-x86_64", {{"url", "https://elsewhere.invalid/x.msi"}, {"signature", "AAAA"}}}}}}
        .dump();
}

// Answers from a table of URLs and counts every request. An endless
// address hands out chunks of 64 KiB until the taker refuses one (or 64 MiB
// have gone, so that a taker without a limit fails the test instead of
// filling the disk) and counts the bytes handed out.
class TableFetcher : public HttpFetcher {
public:
    static constexpr std::size_t kChunk = 64 * 1024;
    std::map<std::string, std::string> bodies;
    std::map<std::string, std::size_t> endless;  // url -> bytes handed out
    std::vector<std::string>* requested;

    explicit TableFetcher(std::vector<std::string>* log) : requested(log) {}
    Status get(const std::string& url, const BodySink& take, const FetchDeadline&) override {
        requested->push_back(url);
        if (const auto it = endless.find(url); it != endless.end()) {
            const std::string chunk(kChunk, 'x');
            for (it->second = 0; it->second < (64u << 20);) {
                it->second += chunk.size();
                if (Status taken = take(chunk); !taken) return taken;
            }
            return make_error("the endless body was taken whole");
        }
        const auto it = bodies.find(url);
        if (it == bodies.end()) return make_error("no such address in the test table: " + url);
        return take(it->second);
    }
};

struct LocalUpdater {
    ScratchDir scratch{"vls-updater"};
    std::vector<std::string> requested;
    TableFetcher* fetcher = nullptr;
    std::unique_ptr<Updater> updater;
    std::string target = scratch.file("vorlanestudio");
    fs::path staging = scratch.path() / "staging";

    // `target_name`: the installed program's file name in the scratch folder.
    explicit LocalUpdater(store::UpdaterConfig config, UpdateLimits limits = {},
                          const std::string& target_name = "vorlanestudio")
        : target(scratch.file(target_name)) {
        fs::create_directories(staging);
        write_file(target, "old executable");
        fs::permissions(target, fs::perms(0755));
        auto owned = std::make_unique<TableFetcher>(&requested);
        fetcher = owned.get();
        updater = std::make_unique<Updater>(
            UpdaterSetup{std::move(config), "0.1.0", "", target, staging.string(), limits}, std::move(owned));
    }
};

}  // namespace vls::test
