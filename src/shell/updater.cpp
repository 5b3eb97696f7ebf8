/*
 * Checks, downloads and installs updates for the release feed named in the settings, with every
 * network read going through the injected HttpFetcher. Each public operation takes the one mutex
 * and then runs a private step; download_and_install runs both steps under a single lock, so no
 * other call can replace the kept download in between. fetch_feed refuses through usable() before
 * any request is made. A verified download is held in staged_, its private folder and signature
 * included, until install succeeds, a newer download replaces it, a recheck fails, or the updater
 * is destroyed.
 */
#include "shell/updater.hpp"

#include <stdlib.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include "core/platform.hpp"
#include "shell/file_io.hpp"

namespace vls::shell {
namespace {

namespace fs = std::filesystem;

// usable() compares the endpoint's path with this text exactly, so a query or fragment after it
// still passes, but any other path is refused.
constexpr std::string_view kFeedPath = "/releases/latest.json";

// A release is the whole executable with the interface inside it: far more
// than the reads of user-named files allow, yet still held in memory once
// while its signature is checked.
constexpr long long MAX_UPDATE_BYTES = 1LL << 30;

bool starts_with_https(std::string_view url) {
    constexpr std::string_view scheme = "https://";
    if (url.size() <= scheme.size()) return false;
    for (std::size_t i = 0; i < scheme.size(); ++i) {
        char c = url[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != scheme[i]) return false;
    }
    // A host must follow.
    const char after = url[scheme.size()];
    return after != '/' && after != '?' && after != '#';
}

// The path of an https URL: from the first "/" after the host to the query
// or fragment.
std::string_view url_path(std::string_view url) {
    const std::string_view rest = url.substr(std::string_view("https://").size());
    const auto slash = rest.find_first_of("/?#");
    if (slash == std::string_view::npos || rest[slash] != '/') return "";
    const std::string_view path = rest.substr(slash);
    return path.substr(0, path.find_first_of("?#"));
}

std::string no_newer_text(const FeedRelease& release, const std::string& current) {
    return "no newer version: the release feed offers " + release.version_text + " and this is " + current;
}

// A folder only this user can enter, for one download.
Result<std::string> make_staging_folder(const std::string& parent) {
    // temp_directory_path is asked only when no parent is given, so ec can be set only in that
    // case.
    std::error_code ec;
    fs::path base = parent.empty() ? fs::temp_directory_path(ec) : fs::path(parent);
    if (ec) return make_error("could not determine the temporary folder: " + ec.message());
    std::string pattern = (base / "vorlanestudio-update-XXXXXX").string();
    // mkdtemp replaces the six X characters in place and creates the folder with permissions for
    // its owner alone, so the completed pattern is the folder's path.
    if (!::mkdtemp(pattern.data())) return make_error("cannot create a folder for the download: " +
                                                      platform::os_error_text(errno));
    return pattern;
}

void remove_folder(const std::string& folder) {
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing, because this also runs in the
    // destructor and on error paths.
    fs::remove_all(folder, ec);
}

}  // namespace

Updater::Updater(UpdaterSetup setup, std::unique_ptr<HttpFetcher> fetcher)
    : setup_(std::move(setup)), fetcher_(std::move(fetcher)) {
    // The platform is settled once here, so every later parse_feed call selects the same
    // platform's entry.
    if (setup_.platform.empty()) setup_.platform = std::string(current_platform_name());
}

// Removing the folder of a download that was never installed keeps it from outliving the updater.
Updater::~Updater() { discard_staged(); }

Status Updater::usable() const {
    const UpdaterConfig& c = setup_.config;
    if (c.public_key == kPlaceholderUpdaterKey)
        return make_error("updates are off: this build holds a placeholder in place of the updater's public key");
    // Once this passes, later reads of the same key in download_locked and install_locked are
    // dereferenced without a check.
    if (auto key = read_update_public_key(c.public_key); !key) return make_error("updates are off: " + key.message());
    if (!starts_with_https(c.endpoint))
        return make_error("updates are off: the release feed is not an https address: " + c.endpoint);
    if (url_path(c.endpoint) != kFeedPath)
        return make_error("updates are off: the release feed's path is not " + std::string(kFeedPath) + ": " +
                          c.endpoint);
    return {};
}

Result<FeedRelease> Updater::fetch_feed() {
    if (Status ok = usable(); !ok) return ok.error();
    std::string text;
    if (Status fetched = fetcher_->get(setup_.config.endpoint,
                                       [&](std::string_view chunk) -> Status {
                                           text.append(chunk);
                                           return {};
                                       });
        !fetched)
        return fetched.error();
    // The feed is read in full, one chunk at a time, before parsing begins.
    return parse_feed(text, setup_.platform);
}

Result<UpdateCheck> Updater::check() {
    const std::lock_guard lock(mutex_);
    auto release = fetch_feed();
    if (!release) return release.error();
    UpdateCheck out;
    out.current_version = setup_.current_version;
    out.version = release->version_text;
    out.notes = release->notes;
    const auto current = parse_release_version(setup_.current_version);
    // A current version that cannot be parsed reports no update rather than failing the check.
    out.available = current && compare_versions(release->version, *current) > 0;
    return out;
}

Result<UpdateDownload> Updater::download() {
    const std::lock_guard lock(mutex_);
    return download_locked();
}

Result<UpdateInstall> Updater::install() {
    const std::lock_guard lock(mutex_);
    return install_locked();
}

Result<UpdateInstall> Updater::download_and_install() {
    const std::lock_guard lock(mutex_);
    if (auto downloaded = download_locked(); !downloaded) return downloaded.error();
    return install_locked();
}

Result<UpdateDownload> Updater::download_locked() {
    auto release = fetch_feed();
    if (!release) return release.error();
    const auto current = parse_release_version(setup_.current_version);
    if (!current || compare_versions(release->version, *current) <= 0)
        return make_error(no_newer_text(*release, setup_.current_version));
    if (!starts_with_https(release->url))
        return make_error("the release feed's download is not an https address: " + release->url);
    auto signature = read_update_signature(release->signature);
    if (!signature) return signature.error();

    auto folder = make_staging_folder(setup_.staging_folder);
    if (!folder) return folder.error();
    const std::string file = platform::join_path(*folder, "vorlanestudio-" + release->version_text);
    // Every failure after the folder exists goes through this lambda, so a refused download leaves
    // no partial file behind.
    const auto fail = [&](Error e) -> Result<UpdateDownload> {
        remove_folder(*folder);
        return e;
    };
    // The file is written whole before anything reads it, and the signature
    // is checked over its bytes as they lie on disk.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return fail(make_error("cannot create the download file " + file));
    const Status fetched = fetcher_->get(release->url, [&](std::string_view chunk) -> Status {
        out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        if (!out) return make_error("cannot write the download file " + file);
        return {};
    });
    // Closing before the stream state is tested makes a failed final flush count as a write
    // failure. A fetch error is reported ahead of a write error.
    out.close();
    if (!fetched) return fail(fetched.error());
    if (!out) return fail(make_error("cannot write the download file " + file));
    auto kept = read_whole_file(file, MAX_UPDATE_BYTES);
    if (!kept) return fail(make_error("cannot read the download back: " + kept.message()));
    const auto key = read_update_public_key(setup_.config.public_key);
    if (!signature_matches(*key, *signature, *kept))
        return fail(make_error("the download's signature does not match the updater's public key: " + release->url));

    // The earlier kept download is dropped only now, so a failed download leaves the previous
    // verified one available to install.
    discard_staged();
    staged_ = Staged{release->version_text, *folder, file, *signature};
    return UpdateDownload{release->version_text};
}

Result<UpdateInstall> Updater::install_locked() {
    if (Status ok = usable(); !ok) return ok.error();
    if (!staged_) return make_error("there is no verified download to install: download the update first");
    // The bytes are read and verified again so that exactly the checked bytes are the ones written
    // out.
    auto bytes = read_whole_file(staged_->file, MAX_UPDATE_BYTES);
    if (!bytes) return make_error("cannot read the download: " + bytes.message());
    const auto key = read_update_public_key(setup_.config.public_key);
    // The kept file may have been changed since it was checked.
    if (!signature_matches(*key, staged_->signature, *bytes)) {
        discard_staged();
        return make_error("the kept download no longer matches its signature: download the update again");
    }
    std::string target = setup_.install_target;
    if (target.empty()) {
        const auto exe = platform::executable_path();
        if (!exe) return make_error("could not determine the executable's path");
        target = *exe;
    }
    // Beside the target, then renamed over it: the old executable stays
    // whole until the new one is complete, and keeps its permissions.
    if (Status written = write_file_replacing(target, *bytes); !written)
        return make_error("could not install the update over " + target + ": " + written.message());
    UpdateInstall out{staged_->version, target};
    discard_staged();
    return out;
}

void Updater::discard_staged() {
    if (!staged_) return;
    remove_folder(staged_->folder);
    staged_.reset();
}

std::unique_ptr<Updater> make_shipped_updater() {
    UpdaterSetup setup;
    setup.config = shipped_updater_config();
    // Every other setting keeps its default: kAppVersion, this build's platform, the running
    // executable and the system's temporary folder.
    return std::make_unique<Updater>(std::move(setup), make_https_fetcher({}));
}

}  // namespace vls::shell
