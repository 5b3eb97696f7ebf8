/*
 * Drives the update: fetching the release feed, downloading and verifying the file, keeping it,
 * and replacing the running executable with it. Each public operation takes mutex_, so check,
 * download and install never overlap, and download_and_install holds the lock across both steps. A
 * download waits in a locked StagingFolder recorded in staged_ with its version, path and
 * signature. Install reads the file again and repeats both checks before writing over the target
 * resolved at construction. installed_ then blocks any further download or install in this
 * process.
 */
#include "shell/update/updater.hpp"

#include <fstream>
#include <string_view>

#include "core/platform.hpp"
#include "shell/store/file_io.hpp"
#include "shell/update/release_file.hpp"

namespace vls::update {
namespace {

constexpr std::string_view kFeedPath = "/releases/latest.json";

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
    // Assumes the URL already passed starts_with_https, which usable tests before calling this.
    const std::string_view rest = url.substr(std::string_view("https://").size());
    const auto slash = rest.find_first_of("/?#");
    if (slash == std::string_view::npos || rest[slash] != '/') return "";
    const std::string_view path = rest.substr(slash);
    return path.substr(0, path.find_first_of("?#"));
}

std::string no_newer_text(const FeedRelease& release, const std::string& current) {
    return "no newer version: the release feed offers " + release.version_text + " and this is " + current;
}

// The running executable, resolved now, before an install can replace it.
Result<std::string> resolve_target(const std::string& configured) {
    if (!configured.empty()) return configured;
    const auto exe = platform::executable_path();
    if (!exe) return make_error("could not determine the executable's path");
    // The system names a replaced or removed executable so.
    if (exe->ends_with(" (deleted)"))
        return make_error("the running executable was replaced or removed: restart VorlaneStudio to update");
    return *exe;
}

}  // namespace

Updater::Updater(UpdaterSetup setup, std::unique_ptr<HttpFetcher> fetcher)
    : setup_(std::move(setup)), target_(resolve_target(setup_.install_target)), fetcher_(std::move(fetcher)) {
    // An empty platform falls back to this build's own name, so the feed is asked for the matching
    // file.
    if (setup_.platform.empty()) setup_.platform = std::string(current_platform_name());
}

Updater::~Updater() { discard_staged(); }

Status Updater::usable() const {
    const store::UpdaterConfig& c = setup_.config;
    // The placeholder is compared before decoding, so the error names it rather than reporting a
    // bad key.
    if (c.public_key == store::kPlaceholderUpdaterKey)
        return make_error("updates are off: this build holds a placeholder in place of the updater's public key");
    // usable is the only place the key is decoded with its error checked. The later reads in
    // download and install rely on this check having passed.
    if (auto key = read_update_public_key(c.public_key); !key) return make_error("updates are off: " + key.message());
    if (!starts_with_https(c.endpoint))
        return make_error("updates are off: the release feed is not an https address: " + c.endpoint);
    if (url_path(c.endpoint) != kFeedPath)
        return make_error("updates are off: the release feed's path is not " + std::string(kFeedPath) + ": " +
                          c.endpoint);
    return {};
}

Status Updater::not_installed_yet() const {
    if (installed_)
        return make_error("an update was installed already: restart VorlaneStudio to run it before updating again");
    return {};
}

Result<FeedRelease> Updater::fetch_feed(const FetchDeadline& deadline) {
    if (Status ok = usable(); !ok) return ok.error();
    const std::size_t cap = setup_.limits.feed_bytes;
    std::string text;
    if (Status fetched = fetcher_->get(
            setup_.config.endpoint,
            [&](std::string_view chunk) -> Status {
                // text never exceeds cap, so the subtraction cannot wrap. With cap 1000 and 900
                // bytes held, a 200-byte chunk is refused.
                if (chunk.size() > cap - text.size())
                    return make_error("the release feed is larger than " + std::to_string(cap) +
                                      " bytes: " + setup_.config.endpoint);
                text.append(chunk);
                return {};
            },
            deadline);
        !fetched)
        return fetched.error();
    return parse_feed(text, setup_.platform);
}

Result<UpdateCheck> Updater::check() {
    const std::lock_guard lock(mutex_);
    auto release = fetch_feed(FetchDeadline::in(setup_.limits.check_seconds));
    if (!release) return release.error();
    UpdateCheck out;
    out.current_version = setup_.current_version;
    out.version = release->version_text;
    out.notes = release->notes;
    const auto current = parse_release_version(setup_.current_version);
    // An unparsable running version reports no update rather than an error.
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

Result<std::string> Updater::check_file(std::string_view bytes, const std::string& feed_version) const {
    const auto current = parse_release_version(setup_.current_version);
    if (!current) return make_error("this build's version is not a version: " + setup_.current_version);
    return check_release_file(bytes, feed_version, *current, setup_.current_version);
}

Result<UpdateDownload> Updater::download_locked() {
    if (Status ok = not_installed_yet(); !ok) return ok.error();
    // One allowance for the whole operation, the feed's part included.
    const FetchDeadline deadline = FetchDeadline::in(setup_.limits.download_seconds);
    auto release = fetch_feed(deadline);
    if (!release) return release.error();
    const auto current = parse_release_version(setup_.current_version);
    // An unparsable running version, or a feed version not above it, ends the download before the
    // file is fetched.
    if (!current || compare_versions(release->version, *current) <= 0)
        return make_error(no_newer_text(*release, setup_.current_version));
    if (!starts_with_https(release->url))
        return make_error("the release feed's download is not an https address: " + release->url);
    // The signature is decoded before the folder is made, so a malformed one costs no folder and
    // no download.
    auto signature = read_update_signature(release->signature);
    if (!signature) return signature.error();

    // From here on, any early return destroys folder, whose destructor removes the folder and the
    // partial file in it.
    auto folder = StagingFolder::make(setup_.staging_folder);
    if (!folder) return folder.error();
    const std::string file = platform::join_path(folder->path(), "vorlanestudio-" + release->version_text);
    // The file is written whole before anything reads it, and the signature
    // is checked over its bytes as they lie on disk.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    if (!out) return make_error("cannot create the download file " + file);
    const long long cap = setup_.limits.download_bytes;
    long long written = 0;
    const Status fetched = fetcher_->get(
        release->url,
        [&](std::string_view chunk) -> Status {
            // The same kind of cap holds here as on the feed text: written stays at most cap, so
            // the refusal comes before a byte past it is written.
            if (static_cast<long long>(chunk.size()) > cap - written)
                return make_error("the download is larger than " + std::to_string(cap) + " bytes: " + release->url);
            out.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
            if (!out) return make_error("cannot write the download file " + file);
            written += static_cast<long long>(chunk.size());
            return {};
        },
        deadline);
    // Closing flushes, so a write error that only appears at the flush is caught by the test after
    // the fetch's status.
    out.close();
    if (!fetched) return fetched.error();
    if (!out) return make_error("cannot write the download file " + file);
    // Reading back with the same cap means the checks run on the bytes as stored, not on what the
    // fetch delivered.
    auto kept = store::read_whole_file(file, cap);
    if (!kept) return make_error("cannot read the download back: " + kept.message());
    // The key decoded without error in usable, which ran through fetch_feed, so dereferencing it
    // here holds.
    const auto key = read_update_public_key(setup_.config.public_key);
    if (!signature_matches(*key, *signature, *kept))
        return make_error("the download's signature does not match the updater's public key: " + release->url);
    // Only now are the bytes the maker's; what they are comes from them.
    if (auto checked = check_file(*kept, release->version_text); !checked) return checked.error();

    // Dropping the earlier staged download removes its folder before the new one takes its place.
    discard_staged();
    staged_ = Staged{release->version_text, std::move(*folder), file, *signature};
    return UpdateDownload{release->version_text};
}

Result<UpdateInstall> Updater::install_locked() {
    if (Status ok = usable(); !ok) return ok.error();
    if (Status ok = not_installed_yet(); !ok) return ok.error();
    if (!staged_) return make_error("there is no verified download to install: download the update first");
    // The file is read again rather than kept in memory, and both checks repeat on these bytes.
    auto bytes = store::read_whole_file(staged_->file, setup_.limits.download_bytes);
    if (!bytes) return make_error("cannot read the download: " + bytes.message());
    const auto key = read_update_public_key(setup_.config.public_key);
    // The kept file may have been changed since it was checked.
    if (!signature_matches(*key, staged_->signature, *bytes)) {
        discard_staged();
        return make_error("the kept download no longer matches its signature: download the update again");
    }
    if (auto checked = check_file(*bytes, staged_->version); !checked) {
        discard_staged();
        return checked.error();
    }
    // A target that could not be resolved at construction fails only here, after verification, and
    // leaves the download staged.
    if (!target_) return target_.error();
    const std::string& target = *target_;
    // Beside the target, then renamed over it: the old executable stays
    // whole until the new one is complete, and keeps its permissions.
    if (Status written = store::write_file_replacing(target, *bytes); !written)
        return make_error("could not install the update over " + target + ": " + written.message());
    installed_ = true;
    // out copies the version before discard_staged destroys staged_.
    UpdateInstall out{staged_->version, target};
    discard_staged();
    return out;
}

// Resetting destroys the Staged value, whose StagingFolder removes the folder and lets go of its
// lock.
void Updater::discard_staged() { staged_.reset(); }

std::unique_ptr<Updater> make_shipped_updater() {
    UpdaterSetup setup;
    setup.config = store::shipped_updater_config();
    // The shipped configuration supplies the key and endpoint; usable keeps updates off while the
    // key is the placeholder.
    return std::make_unique<Updater>(std::move(setup), make_https_fetcher({}));
}

}  // namespace vls::update
