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
#include "shell/app_config.hpp"
#include "shell/http_fetch.hpp"
#include "shell/update_feed.hpp"
#include "shell/update_signature.hpp"

namespace vls::shell {

struct UpdaterSetup {
    UpdaterConfig config;
    std::string current_version = kAppVersion;
    std::string platform;        // empty: this build's platform name
    std::string install_target;  // empty: the running executable
    std::string staging_folder;  // empty: the system's temporary folder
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
    // keeps it only when its signature matches; it replaces an earlier kept
    // download. Refuses when the feed offers no newer version.
    Result<UpdateDownload> download();
    // Installs the kept download, checking its signature once more.
    Result<UpdateInstall> install();
    Result<UpdateInstall> download_and_install();

private:
    struct Staged {
        std::string version;
        std::string folder;
        std::string file;
        UpdateSignature signature;
    };

    Status usable() const;
    Result<FeedRelease> fetch_feed();
    Result<UpdateDownload> download_locked();
    Result<UpdateInstall> install_locked();
    void discard_staged();

    UpdaterSetup setup_;
    std::unique_ptr<HttpFetcher> fetcher_;
    std::mutex mutex_;
    std::optional<Staged> staged_;
};

// The updater of this build: the shipped settings and the https client.
std::unique_ptr<Updater> make_shipped_updater();

}  // namespace vls::shell
