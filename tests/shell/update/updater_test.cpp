/*
 * Tests the updater's check, download and install operations, its size caps and time limits, the
 * staging folders that hold downloads, and Ed25519 signature checking. The logic tests run against
 * test::LocalUpdater with an in-memory fetcher whose answers are set per URL. The last group runs
 * over https against a test::FeedServer started in a scratch folder. The Updater keeps state
 * between calls: install needs an earlier verified download, and once an install succeeds,
 * downloads and installs are refused until a restart. Nearly every refusal also checks that the
 * target still holds "old executable" and, where checked, that the staging folder is empty.
 */
#include <gtest/gtest.h>
#include <sodium.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "shell/update/feed_server.hpp"
#include "shell/update/release_elf.hpp"
#include "shell/update/local_updater.hpp"
#include "shell/update/updater.hpp"
#include "support/test_support.hpp"

namespace vls::update {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test::KeyPair;
using test::LocalUpdater;
using test::TableFetcher;
using test::base64;
using test::feed_text;



// Masking with 07777 keeps the permission, setuid, setgid and sticky bits; "%o" prints them in
// octal without a leading zero, so 0755 gives "755". A failed stat gives "missing".
std::string mode_of(const std::string& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return "missing";
    char text[8];
    std::snprintf(text, sizeof text, "%o", st.st_mode & 07777);
    return text;
}

bool empty_folder(const fs::path& folder) { return fs::is_empty(folder); }

// ---- Without a network: what the updater refuses before any request ----


std::vector<std::pair<std::string, std::string>> every_operation(Updater& u) {
    // Runs all four operations in a fixed order, even after one fails, and records each as
    // "<succeeded>" or its message, so one expectation can cover every operation.
    std::vector<std::pair<std::string, std::string>> out;
    // A generic lambda, because each operation returns a different result type; each only needs to
    // test as bool and offer message().
    const auto add = [&](const char* name, const auto& result) {
        out.emplace_back(name, result ? std::string("<succeeded>") : result.message());
    };
    add("check", u.check());
    add("download", u.download());
    add("install", u.install());
    add("download_and_install", u.download_and_install());
    return out;
}

TEST(UpdaterSettings, UnusableSettingsRefuseEveryOperationWithoutARequest) {
    const KeyPair keys;
    const std::string feed = "https://updates.example.com/releases/latest.json";
    struct Case {
        store::UpdaterConfig config;
        std::string text;
    };
    // The rejected keys are the placeholder, text that is not base64, a key of 31 bytes (Ed25519
    // public keys are 32), and a valid key with extra text appended. The rejected feeds use http,
    // ftp, https with an empty host, or a path other than exactly /releases/latest.json, including
    // one with a suffix.
    const std::vector<Case> cases = {
        {{feed, store::kPlaceholderUpdaterKey},
         "updates are off: this build holds a placeholder in place of the updater's public key"},
        {{feed, "not base64!"}, "updates are off: the updater's public key is not a base64 Ed25519 key"},
        {{feed, base64(keys.public_key, 31)}, "updates are off: the updater's public key is not a base64 Ed25519 key"},
        {{feed, keys.public_text() + "AAAA"}, "updates are off: the updater's public key is not a base64 Ed25519 key"},
        {{"http://updates.example.com/releases/latest.json", keys.public_text()},
         "updates are off: the release feed is not an https address: http://updates.example.com/releases/latest.json"},
        {{"https:///releases/latest.json", keys.public_text()},
         "updates are off: the release feed is not an https address: https:///releases/latest.json"},
        {{"ftp://updates.example.com/releases/latest.json", keys.public_text()},
         "updates are off: the release feed is not an https address: ftp://updates.example.com/releases/latest.json"},
        {{"https://updates.example.com/latest.json", keys.public_text()},
         "updates are off: the release feed's path is not /releases/latest.json: "
         "https://updates.example.com/latest.json"},
        {{"https://updates.example.com/releases/latest.json.bak", keys.public_text()},
         "updates are off: the release feed's path is not /releases/latest.json: "
         "https://updates.example.com/releases/latest.json.bak"},
    };
    for (const auto& c : cases) {
        // Names the failing setting in the output, since all cases run in one test.
        SCOPED_TRACE(c.config.endpoint + " " + c.config.public_key);
        LocalUpdater local(c.config);
        for (const auto& [operation, answer] : every_operation(*local.updater)) EXPECT_EQ(answer, c.text) << operation;
        // No URL was fetched, so every refusal came from the settings alone.
        EXPECT_TRUE(local.requested.empty());
        EXPECT_EQ(test::read_file(local.target), "old executable");
    }
}

// The shipped configuration must use the passive Windows install mode and an https feed ending in
// /releases/latest.json. The placeholder refusal is only checked when the build still carries the
// placeholder key.
TEST(UpdaterSettings, ShippedConfigurationHoldsThePlaceholderAndThePassiveMode) {
    const store::UpdaterConfig shipped = store::shipped_updater_config();
    EXPECT_EQ(shipped.windows_install_mode, "passive");
    EXPECT_TRUE(shipped.endpoint.starts_with("https://")) << shipped.endpoint;
    EXPECT_TRUE(shipped.endpoint.ends_with("/releases/latest.json")) << shipped.endpoint;
    if (shipped.public_key != store::kPlaceholderUpdaterKey) GTEST_SKIP() << "this build was given a deployment key";
    LocalUpdater local(shipped);
    EXPECT_EQ(local.updater->check().message(),
              "updates are off: this build holds a placeholder in place of the updater's public key");
    EXPECT_TRUE(local.requested.empty());
}

TEST(UpdaterLogic, FeedAnswersOrderTheVersionsAndRefuseBadEntries) {
    const KeyPair keys;
    const std::string feed_url = "https://updates.example.com/releases/latest.json";
    const std::string file_url = "https://updates.example.com/releases/0.2.0/vorlanestudio";
    struct Case {
        std::string version;    // the feed's, and the one stamped into the file
        std::string url;        // empty: file_url
        std::string signature;  // empty: the file's
        std::string check;      // "available VERSION", "current VERSION" or the failure text
        std::string download;   // "<succeeded>" or the failure text
    };
    // check succeeds for every row and only reports whether the feed's version is newer than
    // 0.1.0. For example, 0.1.0+build.7 ranks equal to it and 0.1.0-rc.1 below it, so both are
    // current. A bad download URL or a short signature is refused only by download.
    const std::vector<Case> cases = {
        {"0.2.0", "", "", "available 0.2.0", "<succeeded>"},
        {"0.10.0", "", "", "available 0.10.0", "<succeeded>"},
        {"0.1.1-beta.1", "", "", "available 0.1.1-beta.1", "<succeeded>"},
        {"0.1.0", "", "", "current 0.1.0", "no newer version: the release feed offers 0.1.0 and this is 0.1.0"},
        {"0.1.0+build.7", "", "", "current 0.1.0+build.7",
         "no newer version: the release feed offers 0.1.0+build.7 and this is 0.1.0"},
        {"0.1.0-rc.1", "", "", "current 0.1.0-rc.1",
         "no newer version: the release feed offers 0.1.0-rc.1 and this is 0.1.0"},
        {"0.0.9", "", "", "current 0.0.9", "no newer version: the release feed offers 0.0.9 and this is 0.1.0"},
        {"0.2.0", "http://updates.example.com/vorlanestudio", "", "available 0.2.0",
         "the release feed's download is not an https address: http://updates.example.com/vorlanestudio"},
        {"0.2.0", "", "c2hvcnQ=", "available 0.2.0", "the release feed's signature is not a base64 Ed25519 signature"},
    };
    for (const auto& c : cases) {
        // Stamping the file with the feed's own version lets the updater's check of the downloaded
        // file's version pass in the rows that succeed.
        const std::string artifact = test::release_elf(c.version);
        const std::string feed = feed_text(c.version, c.url.empty() ? file_url : c.url,
                                           c.signature.empty() ? keys.sign(artifact) : c.signature);
        SCOPED_TRACE(feed);
        LocalUpdater local({feed_url, keys.public_text()});
        // bodies maps each URL to the body the fetcher answers with.
        local.fetcher->bodies = {{feed_url, feed}, {file_url, artifact}};
        const auto found = local.updater->check();
        ASSERT_TRUE(found) << found.message();
        EXPECT_EQ((found->available ? "available " : "current ") + found->version, c.check);
        EXPECT_EQ(found->current_version, "0.1.0");
        EXPECT_EQ(found->notes, "Faster scans.");
        // download runs its own check, so the "no newer version" rows fail here without reaching
        // the file.
        const auto kept = local.updater->download();
        EXPECT_EQ(kept ? "<succeeded>" : kept.message(), c.download);
        // A refused download never fetches the file.
        if (!kept) {
            EXPECT_EQ(std::count(local.requested.begin(), local.requested.end(), file_url), 0);
        }
        // download only keeps the file in staging; the target changes only on install.
        EXPECT_EQ(test::read_file(local.target), "old executable");
    }
}

TEST(UpdaterLogic, InstallNeedsAKeptDownloadThatStillMatches) {
    const KeyPair keys;
    const std::string feed_url = "https://updates.example.com/releases/latest.json";
    const std::string file_url = "https://updates.example.com/releases/0.2.0/vorlanestudio";
    const std::string artifact = test::release_elf("0.2.0");
    LocalUpdater local({feed_url, keys.public_text()});
    local.fetcher->bodies = {{feed_url, feed_text("0.2.0", file_url, keys.sign(artifact))}, {file_url, artifact}};

    // install before any download is refused: install needs a kept, verified download.
    EXPECT_EQ(local.updater->install().message(),
              "there is no verified download to install: download the update first");

    ASSERT_TRUE(local.updater->download());
    // Someone changes the kept file between the download and the install.
    std::vector<fs::path> kept;
    for (const auto& entry : fs::recursive_directory_iterator(local.staging))
        if (entry.is_regular_file()) kept.push_back(entry.path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(test::read_file(kept[0].string()), artifact);
    // The new content has the same length and only its last byte differs. Install must therefore
    // verify the signature again instead of trusting the earlier download.
    test::write_file(kept[0].string(), artifact.substr(0, artifact.size() - 1) + "E");
    // On this mismatch the kept file is removed, as the empty staging folder and the repeated "no
    // verified download" message show.
    EXPECT_EQ(local.updater->install().message(),
              "the kept download no longer matches its signature: download the update again");
    EXPECT_EQ(test::read_file(local.target), "old executable");
    EXPECT_TRUE(empty_folder(local.staging));
    // And nothing is left to install.
    EXPECT_EQ(local.updater->install().message(),
              "there is no verified download to install: download the update first");
}

// The signature only says the maker published the bytes; a feed can still
// offer a signed old build under a newer name, or another platform's build.
TEST(UpdaterLogic, SignedFilesThatAreNotThisMachinesNewerBuildAreNotKept) {
    const KeyPair keys;
    const std::string feed_url = "https://updates.example.com/releases/latest.json";
    const std::string file_url = "https://updates.example.com/releases/9.9.9/vorlanestudio";
    // Two valid layouts stamped 9.9.9: one built for another processor, and one whose notes, and
    // so its version stamp, are removed.
    test::ElfLayout other_processor = test::release_elf_spec("9.9.9");
    other_processor.machine = EM_RISCV;
    test::ElfLayout unstamped = test::release_elf_spec("9.9.9");
    unstamped.notes.clear();
    struct Case {
        const char* name;
        std::string file;
        std::string text;
    };
    // Every file is signed with the trusted key, so only the checks on the file's own content can
    // refuse it. 243 in the message is EM_RISCV's value in the ELF standard.
    const std::vector<Case> cases = {
        {"an old build", test::release_elf("0.0.9"), "the download is version 0.0.9, not the release feed's 9.9.9"},
        {"this very build", test::release_elf("0.1.0"),
         "the download is version 0.1.0, not the release feed's 9.9.9"},
        {"another processor's build", test::elf_bytes(other_processor),
         "the download is not an executable for this machine: it is for processor 243"},
        {"a script", "#!/bin/sh\necho hello\n",
         "the download is not an executable for this machine: it is not an ELF file"},
        {"a build without a stamp", test::elf_bytes(unstamped), "the download carries no release version"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LocalUpdater local({feed_url, keys.public_text()});
        local.fetcher->bodies = {{feed_url, feed_text("9.9.9", file_url, keys.sign(c.file))}, {file_url, c.file}};
        const auto installed = local.updater->download_and_install();
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.message().substr(0, c.text.size()), c.text) << installed.message();
        // A refused file is not kept, so a later install has nothing to install.
        EXPECT_EQ(local.updater->install().message(),
                  "there is no verified download to install: download the update first");
        EXPECT_EQ(test::read_file(local.target), "old executable");
        EXPECT_TRUE(empty_folder(local.staging));
    }
}

TEST(UpdaterLogic, ASecondInstallWaitsForARestart) {
    const KeyPair keys;
    const std::string feed_url = "https://updates.example.com/releases/latest.json";
    const std::string file_url = "https://updates.example.com/releases/next/vorlanestudio";
    const std::string first = test::release_elf("0.2.0");
    const std::string second = test::release_elf("0.3.0");
    LocalUpdater local({feed_url, keys.public_text()});
    local.fetcher->bodies = {{feed_url, feed_text("0.2.0", file_url, keys.sign(first))}, {file_url, first}};
    ASSERT_TRUE(local.updater->download());
    const auto installed = local.updater->install();
    ASSERT_TRUE(installed) << installed.message();
    // target in the result is the path that was replaced.
    EXPECT_EQ(installed->target, local.target);

    // The second release is a valid, newer, correctly signed build; it is refused only because an
    // install already happened in this process.
    local.fetcher->bodies = {{feed_url, feed_text("0.3.0", file_url, keys.sign(second))}, {file_url, second}};
    const std::string wait = "an update was installed already: restart VorlaneStudio to run it before updating again";
    EXPECT_EQ(local.updater->download().message(), wait);
    EXPECT_EQ(local.updater->install().message(), wait);
    EXPECT_EQ(local.updater->download_and_install().message(), wait);
    EXPECT_EQ(test::read_file(local.target), first);
    EXPECT_TRUE(empty_folder(local.staging));
    // Looking is still allowed: this process still runs 0.1.0.
    const auto found = local.updater->check();
    ASSERT_TRUE(found) << found.message();
    EXPECT_TRUE(found->available);
    EXPECT_EQ(found->version, "0.3.0");
}

TEST(UpdaterLimits, TheFeedAndTheDownloadStopAtTheirCapsWhileTheyArrive) {
    const KeyPair keys;
    const std::string feed_url = "https://updates.example.com/releases/latest.json";
    const std::string file_url = "https://updates.example.com/releases/0.2.0/vorlanestudio";
    {
        SCOPED_TRACE("an endless feed, at the shipped cap of 1 MiB");
        LocalUpdater local({feed_url, keys.public_text()});
        Updater& u = *local.updater;
        // Each operation that fetches the feed is run against the same endless feed, with the
        // fetcher's counter reset before each run.
        const std::vector<std::pair<const char*, std::function<std::string()>>> operations = {
            {"check", [&] { return u.check().message(); }},
            {"download", [&] { return u.download().message(); }},
            {"download_and_install", [&] { return u.download_and_install().message(); }},
        };
        for (const auto& [operation, run] : operations) {
            // endless[url] counts the bytes served for that URL. The bounds below require the
            // updater to stop within one chunk past 1 MiB (1048576 bytes) instead of reading the
            // whole body first.
            local.fetcher->endless[feed_url] = 0;
            EXPECT_EQ(run(), "the release feed is larger than 1048576 bytes: " + feed_url) << operation;
            EXPECT_GE(local.fetcher->endless[feed_url], 1u << 20) << operation;
            EXPECT_LE(local.fetcher->endless[feed_url], (1u << 20) + TableFetcher::kChunk) << operation;
        }
    }
    {
        SCOPED_TRACE("an endless download, capped at 2 MiB");
        UpdateLimits limits;
        // 2 << 20 is 2097152 bytes, the figure in the expected message.
        limits.download_bytes = 2 << 20;
        LocalUpdater local({feed_url, keys.public_text()}, limits);
        // The signature is over other bytes, but the download stops at the cap before any
        // signature check can run.
        local.fetcher->bodies = {{feed_url, feed_text("0.2.0", file_url, keys.sign("anything"))}};
        // operator[] creates the entry with a count of zero, which makes file_url an endless body.
        local.fetcher->endless[file_url];
        EXPECT_EQ(local.updater->download().message(), "the download is larger than 2097152 bytes: " + file_url);
        EXPECT_LE(local.fetcher->endless[file_url], (2u << 20) + TableFetcher::kChunk);
        EXPECT_TRUE(empty_folder(local.staging));
        EXPECT_EQ(test::read_file(local.target), "old executable");
    }
}

TEST(UpdaterStaging, DownloadFoldersOfAKilledProcessAreRemovedAtTheNextStart) {
    test::ScratchDir scratch("vls-staging");
    const fs::path parent = scratch.path();
    const auto make_folder = [&](const std::string& name) {
        fs::create_directories(parent / name / "inside");
        test::write_file((parent / name / "inside" / "file").string(), "bytes");
        return (parent / name).string();
    };
    // Only folders whose names start with the update prefix are candidates. The unrelated name,
    // the symlink and the regular file with that prefix must all survive the sweep.
    const std::string abandoned = make_folder("vorlanestudio-update-abandoned");
    const std::string unrelated = make_folder("other-update-folder");
    const std::string elsewhere = make_folder("elsewhere");
    fs::create_directory_symlink(elsewhere, parent / "vorlanestudio-update-link");
    test::write_file((parent / "vorlanestudio-update-file").string(), "a file, not a download folder");
    // A folder held by a living updater of this process...
    auto living = StagingFolder::make(parent.string());
    ASSERT_TRUE(living) << living.message();
    test::write_file(living->path() + "/download", "bytes");
    // ...and one held by another process, killed later on.
    const std::string other = make_folder("vorlanestudio-update-other");
    pid_t holder = 0;
    // Without forking, so that killing it frees the lock.
    std::vector<std::string> argv = {"flock", "--no-fork", other, "sleep", "60"};
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // posix_spawnp looks "flock" up on PATH and passes this process's environment; flock holds the
    // folder's lock for as long as sleep runs.
    ASSERT_EQ(::posix_spawnp(&holder, "flock", nullptr, nullptr, args.data(), environ), 0);
    // The holder has its lock once the folder cannot be locked here.
    for (int tries = 0; tries < 200; ++tries) {
        // Tries a non-blocking exclusive lock. If it succeeds the holder has not locked yet, so
        // the lock is dropped by close and the loop waits 10 ms, for at most 200 tries.
        const int fd = ::open(other.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
        if (fd >= 0) ::close(fd);
        if (!free) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }

    // A folder whose lock is held elsewhere counts as in use and is kept, even though its owner is
    // another process.
    remove_abandoned_downloads(parent.string());
    EXPECT_FALSE(fs::exists(abandoned));
    EXPECT_TRUE(fs::exists(living->path() + "/download"));
    EXPECT_TRUE(fs::exists(other + "/inside/file"));
    EXPECT_TRUE(fs::exists(unrelated + "/inside/file"));
    EXPECT_TRUE(fs::exists(elsewhere + "/inside/file"));
    EXPECT_TRUE(fs::is_symlink(parent / "vorlanestudio-update-link"));
    EXPECT_TRUE(fs::exists(parent / "vorlanestudio-update-file"));

    ::kill(holder, SIGKILL);
    int status = 0;
    // Reaping the holder ensures it has exited and its lock is free before the second sweep.
    ASSERT_EQ(::waitpid(holder, &status, 0), holder);
    remove_abandoned_downloads(parent.string());
    EXPECT_FALSE(fs::exists(other));
    EXPECT_TRUE(fs::exists(living->path() + "/download"));

    // A folder's own updater removes it when done with it.
    const std::string mine = living->path();
    auto next = StagingFolder::make(parent.string());
    ASSERT_TRUE(next) << next.message();
    *living = std::move(*next);
    EXPECT_FALSE(fs::exists(mine));
    EXPECT_TRUE(fs::exists(living->path()));
}


// Without a folder of its own the download waits in the temporary folder:
// TMPDIR's while it is there, the system's own once it is gone, so a stale
// TMPDIR does not stop an update.
TEST(UpdaterStaging, WithoutAParentTheFolderIsMadeInTheTemporaryFolder) {
    test::ScratchDir scratch("vls-staging-temp");
    const std::string tmpdir = scratch.file("tmp");
    fs::create_directories(tmpdir);
    // An existing TMPDIR is used as the parent. A TMPDIR that names a missing folder falls back to
    // /tmp.
    const std::pair<std::string, fs::path> cases[] = {{tmpdir, tmpdir}, {scratch.file("gone"), "/tmp"}};
    for (const auto& [value, expected_parent] : cases) {
        SCOPED_TRACE(value);
        test::EnvOverride env("TMPDIR", value);
        std::string made;
        {
            auto folder = StagingFolder::make("");
            ASSERT_TRUE(folder) << folder.message();
            made = folder->path();
            EXPECT_EQ(fs::path(made).parent_path(), expected_parent);
            EXPECT_TRUE(fs::is_directory(made));
        }
        EXPECT_FALSE(fs::exists(made));
    }
}

// A release signed the way a deployment may sign it, with openssl, passes;
// the same signature over other bytes does not.
TEST(UpdaterSignature, OpensslSignaturesVerify) {
    test::ScratchDir scratch("vls-sign");
    const std::string secret = scratch.file("secret.pem");
    const std::string file = scratch.file("release");
    test::write_file(file, "release bytes");
    ASSERT_EQ(test::run_program({"openssl", "genpkey", "-algorithm", "ed25519", "-out", secret}), 0);
    std::string public_der;
    ASSERT_EQ(test::run_program({"openssl", "pkey", "-in", secret, "-pubout", "-outform", "DER"}, &public_der), 0);
    std::string signature;
    // Ed25519 signs the message itself, so pkeyutl needs -rawin to sign the file's bytes directly.
    ASSERT_EQ(test::run_program({"openssl", "pkeyutl", "-sign", "-rawin", "-inkey", secret, "-in", file}, &signature),
              0);
    // The raw key is the last 32 bytes of its DER form.
    ASSERT_GE(public_der.size(), 32u);
    const auto key = read_update_public_key(
        base64(reinterpret_cast<const unsigned char*>(public_der.data()) + public_der.size() - 32, 32));
    ASSERT_TRUE(key) << key.message();
    const auto sig = read_update_signature(
        base64(reinterpret_cast<const unsigned char*>(signature.data()), signature.size()));
    ASSERT_TRUE(sig) << sig.message();
    EXPECT_TRUE(signature_matches(*key, *sig, "release bytes"));
    EXPECT_FALSE(signature_matches(*key, *sig, "release bytez"));
    // Empty input does not match a signature made over other bytes.
    EXPECT_FALSE(signature_matches(*key, *sig, ""));
}

// ---- Over https, against a server the test starts ----

class UpdaterOverHttps : public testing::Test {
protected:
    // Members are initialised in declaration order. scratch comes first because server, target and
    // staging use its path, and artifact_for is static so it can be called in an initializer.
    test::ScratchDir scratch{"vls-update-https"};
    test::FeedServer server{scratch.path()};
    KeyPair keys;
    std::string target = scratch.file("vorlanestudio");
    fs::path staging = scratch.path() / "staging";
    const std::string artifact = artifact_for("0.2.0");

    // A program for this machine stamped with `version`, of some size.
    static std::string artifact_for(const std::string& version) {
        return test::release_elf(version, std::string(200000, 'x') + "new executable");
    }

    void SetUp() override {
        fs::create_directories(staging);
        test::write_file(target, "old executable");
        // The 0755 mode set here is what UpdateFoundDownloadedAndInstalled expects the target to
        // keep after install.
        fs::permissions(target, fs::perms(0755));
    }

    // The updater runs as version 0.1.0 and its fetcher trusts the test server's certificate file.
    // timeout_seconds goes to the fetcher, while limits holds the per-operation caps.
    std::unique_ptr<Updater> updater(unsigned timeout_seconds = 10, UpdateLimits limits = {}) {
        return std::make_unique<Updater>(
            UpdaterSetup{{server.url("/releases/latest.json"), keys.public_text()}, "0.1.0", "", target,
                         staging.string(), limits},
            make_https_fetcher({timeout_seconds, server.certificate_file()}));
    }

    // Serves a feed offering `version` and that version's file, signed by
    // `signer`; answers the file's path.
    std::string publish(const std::string& version, const KeyPair& signer) {
        const std::string file = "/releases/" + version + "/vorlanestudio";
        const std::string bytes = artifact_for(version);
        // The feed names the file by the server's absolute https URL, which the updater must
        // accept.
        server.serve("/releases/latest.json", feed_text(version, server.url(file), signer.sign(bytes)));
        server.serve(file, bytes);
        return file;
    }
};

TEST_F(UpdaterOverHttps, UpdateFoundDownloadedAndInstalled) {
    const std::string file = publish("0.2.0", keys);
    auto u = updater();

    const auto found = u->check();
    ASSERT_TRUE(found) << found.message();
    EXPECT_TRUE(found->available);
    EXPECT_EQ(found->version, "0.2.0");
    EXPECT_EQ(found->notes, "Faster scans.");

    const auto installed = u->download_and_install();
    ASSERT_TRUE(installed) << installed.message();
    EXPECT_EQ(installed->version, "0.2.0");
    EXPECT_EQ(installed->target, target);
    EXPECT_EQ(test::read_file(target), artifact);
    EXPECT_EQ(mode_of(target), "755");
    EXPECT_TRUE(empty_folder(staging));
    // Only the installed file is left beside the target: no temporary file.
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch.path()), fs::directory_iterator()), 4);
    // The feed is fetched twice, once by check and again by download_and_install, while the file
    // is fetched only once.
    EXPECT_EQ(server.requests("/releases/latest.json"), 2);
    EXPECT_EQ(server.requests(file), 1);
}

TEST_F(UpdaterOverHttps, FollowsRedirectsThatStayOnHttps) {
    const std::string file = publish("0.2.0", keys);
    // The redirect target is on the same https server, so the updater follows it and installs what
    // the mirror serves.
    server.redirect(file, server.url("/mirror/vorlanestudio"));
    server.serve("/mirror/vorlanestudio", artifact);
    const auto installed = updater()->download_and_install();
    ASSERT_TRUE(installed) << installed.message();
    EXPECT_EQ(test::read_file(target), artifact);
    EXPECT_EQ(server.requests("/mirror/vorlanestudio"), 1);
}

TEST_F(UpdaterOverHttps, NoUpdateWhenTheFeedOffersThisVersion) {
    const std::string file = publish("0.1.0", keys);
    auto u = updater();
    const auto found = u->check();
    ASSERT_TRUE(found) << found.message();
    EXPECT_FALSE(found->available);
    EXPECT_EQ(found->version, "0.1.0");
    EXPECT_EQ(u->download_and_install().message(),
              "no newer version: the release feed offers 0.1.0 and this is 0.1.0");
    EXPECT_EQ(test::read_file(target), "old executable");
    // A feed offering the running version stops the flow before the file is requested.
    EXPECT_EQ(server.requests(file), 0);
}

TEST_F(UpdaterOverHttps, FailuresInstallNothing) {
    const KeyPair other;
    const std::string file = "/releases/0.2.0/vorlanestudio";
    struct Case {
        const char* name;
        std::function<void()> serve;
        unsigned timeout_seconds;
        std::string text;
    };
    // Each case breaks one step: a signature by another key, a body that ends early, a feed that
    // is not JSON, a server that never answers (with a 1 s timeout), a redirect to plain http, and
    // no feed at all.
    const std::vector<Case> cases = {
        {"bad signature",
         [&] { publish("0.2.0", other); },
         10, "the download's signature does not match the updater's public key: " + server.url(file)},
        {"truncated download",
         [&] {
             server.serve("/releases/latest.json", feed_text("0.2.0", server.url(file), keys.sign(artifact)));
             // The server announces the full length but sends only the first 1000 bytes, which the
             // error message reports.
             server.serve_truncated(file, artifact.substr(0, 1000), artifact.size());
         },
         10,
         "the download ended early, after 1000 of " + std::to_string(artifact.size()) +
             " bytes: " + server.url(file)},
        {"feed that is not JSON",
         [&] { server.serve("/releases/latest.json", "<html>maintenance</html>"); },
         10, "the release feed is not JSON: "},
        {"server that never answers",
         [&] { server.hang("/releases/latest.json"); },
         1, "the update server did not answer within 1 s: " + server.url("/releases/latest.json")},
        {"redirect away from https",
         [&] {
             server.serve("/releases/latest.json", feed_text("0.2.0", server.url(file), keys.sign(artifact)));
             server.redirect(file, "http://127.0.0.1:9/vorlanestudio");
         },
         10, "the update server redirected away from https: " + server.url(file)},
        {"missing feed",
         [] {},
         10, "the update server answered 404 Not Found for " + server.url("/releases/latest.json")},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clearing between cases keeps one case's routes from answering the next.
        server.clear();
        c.serve();
        auto u = updater(c.timeout_seconds);
        const auto installed = u->download_and_install();
        ASSERT_FALSE(installed);
        EXPECT_EQ(installed.message().substr(0, c.text.size()), c.text) << installed.message();
        EXPECT_EQ(test::read_file(target), "old executable");
        EXPECT_TRUE(empty_folder(staging));
    }
}

// A server that compresses what the client accepts: the feed and the file
// arrive as the plain bytes that the length counts and the key signed. The
// file's bytes do not compress (as packed ones do not), so an encoded answer
// is longer than the plain one and could not pass for it.
TEST_F(UpdaterOverHttps, AServerThatCompressesSendsThePlainBytes) {
    const std::string file = "/releases/0.2.0/vorlanestudio";
    // The fixed seed makes the random bytes the same on every run; random bytes barely compress.
    std::mt19937 noise(7);
    std::string packed(100000, '\0');
    for (char& c : packed) c = static_cast<char>(noise());
    const std::string release = test::release_elf("0.2.0", packed);
    server.serve_gzip("/releases/latest.json", feed_text("0.2.0", server.url(file), keys.sign(release)));
    server.serve_gzip(file, release);
    const auto installed = updater()->download_and_install();
    ASSERT_TRUE(installed) << installed.message();
    EXPECT_EQ(test::read_file(target), release);
    EXPECT_EQ(server.requests(file), 1);
}

// One that encodes whatever was asked sends bytes that are not the file.
TEST_F(UpdaterOverHttps, AnAnswerEncodedAgainstTheRequestIsRefused) {
    const std::string file = "/releases/0.2.0/vorlanestudio";
    server.serve("/releases/latest.json", feed_text("0.2.0", server.url(file), keys.sign(artifact)));
    // true makes the server encode the answer whatever the request asked for, which the updater
    // must detect and refuse.
    server.serve_gzip(file, artifact, true);
    const auto installed = updater()->download_and_install();
    ASSERT_FALSE(installed);
    EXPECT_EQ(installed.message(), "the update server sent its answer encoded (gzip) although plain bytes were "
                                   "asked for: " + server.url(file));
    EXPECT_EQ(test::read_file(target), "old executable");
    EXPECT_TRUE(empty_folder(staging));
}

TEST_F(UpdaterOverHttps, AFeedBeyondItsCapIsRefused) {
    // 3 MiB of spaces followed by "{}" is valid JSON, so the refusal can only come from the size
    // cap.
    server.serve("/releases/latest.json", std::string(3 << 20, ' ') + "{}");
    EXPECT_EQ(updater()->check().message(),
              "the release feed is larger than 1048576 bytes: " + server.url("/releases/latest.json"));
}

// A server that sends a byte every half second is never silent for long, so
// only the operation's own deadline ends it.
TEST_F(UpdaterOverHttps, ATrickleEndsAtTheOperationsDeadline) {
    const std::string file = "/releases/0.2.0/vorlanestudio";
    const std::string feed = feed_text("0.2.0", server.url(file), keys.sign(artifact));
    struct Case {
        const char* name;
        std::function<void()> serve;
        std::string url;
    };
    const std::vector<Case> cases = {
        {"the feed's body", [&] { server.drip("/releases/latest.json", feed); }, "/releases/latest.json"},
        {"the feed's head", [&] { server.drip("/releases/latest.json", feed, true); }, "/releases/latest.json"},
        {"the file's body",
         [&] {
             server.serve("/releases/latest.json", feed);
             server.drip(file, artifact);
         },
         file},
    };
    UpdateLimits limits;
    // Both operation deadlines are 3 s, and the fetcher's own timeout (the 3 in updater(3,
    // limits)) is never reached, since the trickle is never silent that long.
    limits.check_seconds = 3;
    limits.download_seconds = 3;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.clear();
        c.serve();
        auto u = updater(3, limits);
        const auto begin = std::chrono::steady_clock::now();
        const auto installed = u->download_and_install();
        const auto took = std::chrono::steady_clock::now() - begin;
        EXPECT_EQ(installed.message(), "the update server did not finish within 3 s: " + server.url(c.url));
        // The lower bound allows timing slack below 3 s; the upper bound shows that the operation
        // deadline ended the transfer, not something slower.
        EXPECT_GE(took, std::chrono::milliseconds(2500));
        EXPECT_LT(took, std::chrono::seconds(10));
        EXPECT_EQ(test::read_file(target), "old executable");
        EXPECT_TRUE(empty_folder(staging));
    }
}

#ifdef VLS_APP_PATH
// The window executable as this build made it, published as a release to an
// older build: it is installed under its own version and refused under any
// other, however genuine its signature.
TEST_F(UpdaterOverHttps, TheRealExecutableIsInstalledOnlyUnderItsOwnVersion) {
    // VLS_APP_PATH is defined only when the build provides the path of the real executable, so
    // this test is compiled only then.
    const std::string app = test::read_file(VLS_APP_PATH);
    const std::string file = "/releases/app/vorlanestudio";
    server.serve(file, app);
    const auto older_build = [&] {
        return std::make_unique<Updater>(
            UpdaterSetup{{server.url("/releases/latest.json"), keys.public_text()}, "0.0.1", "", target,
                         staging.string(), {}},
            make_https_fetcher({10, server.certificate_file()}));
    };
    server.serve("/releases/latest.json", feed_text("9.9.9", server.url(file), keys.sign(app)));
    // A genuine signature does not help: the version stamped in the executable differs from the
    // feed's 9.9.9.
    EXPECT_EQ(older_build()->download_and_install().message(),
              std::string("the download is version ") + store::kAppVersion + ", not the release feed's 9.9.9");
    EXPECT_EQ(test::read_file(target), "old executable");

    server.serve("/releases/latest.json", feed_text(store::kAppVersion, server.url(file), keys.sign(app)));
    const auto installed = older_build()->download_and_install();
    ASSERT_TRUE(installed) << installed.message();
    EXPECT_EQ(installed->version, store::kAppVersion);
    // EXPECT_TRUE on == avoids printing a whole executable when the check fails.
    EXPECT_TRUE(test::read_file(target) == app) << "the installed file differs from the release";
    EXPECT_TRUE(empty_folder(staging));
}
#endif

TEST_F(UpdaterOverHttps, TheClientSpeaksOnlyHttps) {
    const auto fetcher = make_https_fetcher({10, server.certificate_file()});
    // The body callback accepts every piece, so only the address check can fail.
    const auto ignore = [](std::string_view) -> Status { return {}; };
    const std::string plain = "http://127.0.0.1:9/releases/latest.json";
    const FetchDeadline soon = FetchDeadline::in(10);
    // Both refusals happen on the address alone, before any connection.
    EXPECT_EQ(fetcher->get(plain, ignore, soon).message(), "not an https address: " + plain);
    EXPECT_EQ(fetcher->get("no address", ignore, soon).message(), "not a valid address: no address");
}

TEST_F(UpdaterOverHttps, AnUntrustedCertificateIsRefused) {
    server.serve("/releases/latest.json", feed_text("0.2.0", server.url("/x"), keys.sign(artifact)));
    // The system's trust store does not know the test's certificate.
    Updater u(UpdaterSetup{{server.url("/releases/latest.json"), keys.public_text()}, "0.1.0", "", target,
                           staging.string(), {}},
              make_https_fetcher({10, ""}));
    const auto found = u.check();
    ASSERT_FALSE(found);
    // Only the prefix is fixed, because the TLS library's error text follows the colon.
    EXPECT_TRUE(found.message().starts_with("could not fetch " + server.url("/releases/latest.json") + ": "))
        << found.message();
}

}  // namespace
}  // namespace vls::update
