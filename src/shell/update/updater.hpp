#pragma once
// The updater: asks the release feed whether a newer version exists,
// downloads that version's file for this platform and checks its signature
// before anything else reads it, and installs it over the running executable
// so that a failure at any point leaves the installed version in place.
// Knows no window and no network library: the fetch is an `HttpFetcher`.
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/result.hpp"
#include "shell/store/app_config.hpp"
#include "shell/update/http_fetch.hpp"
#include "shell/update/release_stamp.hpp"
#include "shell/update/update_staging.hpp"
#include "shell/update/update_feed.hpp"
#include "shell/update/update_signature.hpp"

namespace vls::update {

// What a hostile or broken update server can cost at most.
struct UpdateLimits {
    // The feed is a short JSON text; a larger one is refused as it arrives.
    std::size_t feed_bytes = 1 << 20;
    // A release is the whole executable with the interface inside it: far
    // more than the reads of user-named files allow, yet still held in memory
    // once while its signature is checked. The download stops at this size.
    long long download_bytes = 1LL << 30;
    // Each operation ends by then, however the server trickles: a check
    // (the feed alone) and a download (the feed and the file).
    unsigned check_seconds = 60;
    unsigned download_seconds = 30 * 60;
};

struct UpdaterSetup {
    store::UpdaterConfig config;
    // The running build's own stamp, the same text as kAppVersion.
    std::string current_version = std::string(build_release_version());
    std::string platform;        // empty: this build's platform name
    std::string install_target;  // empty: the running executable, as it is at construction
    std::string staging_folder;  // empty: the system's temporary folder
    UpdateLimits limits;
};

struct UpdateCheck {
    bool available = false;
    std::string current_version;
    std::string version;  // the feed's
    std::string notes;
};

struct UpdateDownload {
    std::string version;
};

struct UpdateInstall {
    std::string version;
    std::string target;  // the file that now holds it
};

class Updater {
public:
    Updater(UpdaterSetup setup, std::unique_ptr<HttpFetcher> fetcher);
    ~Updater();
    Updater(const Updater&) = delete;
    Updater& operator=(const Updater&) = delete;

    // Each operation first refuses, without any request, when the settings
    // cannot give a trustworthy update (the placeholder key, a key that is
    // not one, a feed address that is not https or not the release feed).
    // Operations run one at a time; a second caller waits.
    Result<UpdateCheck> check();
    // Fetches the newer version's file into a private temporary folder and
    // keeps it only when its signature matches and the file is a program for
    // this machine that carries, written in by its build, the feed's version;
    // it replaces an earlier kept download. Refuses when the feed offers no
    // newer version.
    Result<UpdateDownload> download();
    // Installs the kept download, checking it once more. Once an install
    // has succeeded, the running program is no longer the installed file, so
    // further downloads and installs are refused until a restart.
    Result<UpdateInstall> install();
    Result<UpdateInstall> download_and_install();

private:
    struct Staged {
        std::string version;
        StagingFolder folder;
        std::string file;
        UpdateSignature signature;
    };

    Status usable() const;
    Status not_installed_yet() const;
    Result<FeedRelease> fetch_feed(const FetchDeadline& deadline);
    Result<UpdateDownload> download_locked();
    Result<UpdateInstall> install_locked();
    Result<std::string> check_file(std::string_view bytes, const std::string& feed_version) const;
    void discard_staged();

    UpdaterSetup setup_;
    // Where installs go, resolved once: after an install the running
    // executable's own path names the replaced file, " (deleted)".
    Result<std::string> target_;
    std::unique_ptr<HttpFetcher> fetcher_;
    std::mutex mutex_;
    std::optional<Staged> staged_;
    bool installed_ = false;
};

// The updater of this build: the shipped settings and the https client.
std::unique_ptr<Updater> make_shipped_updater();

}  // namespace vls::update
