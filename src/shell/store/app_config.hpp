#pragma once
// The application's fixed configuration: identity, the one window, the
// content-security policy of the pages the shell serves, and the folders the
// asset scheme may read. Built once at start-up; nothing here knows a window.
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "core/result.hpp"

namespace vls::store {

struct WindowConfig {
    std::string label = "main";
    std::string page = "index.html";
    std::string title = "VorlaneStudio";
    int width = 1100;
    int height = 760;
    int min_width = 900;
    int min_height = 640;
    // Painted by the window and the web view until the page paints itself:
    // the base colour of the interface's stylesheet (--bg), so the window
    // does not flash the toolkit's light grey before the dark interface.
    std::string background = "#0a0c11";
};

// The folder variables that asset-scope patterns name. Without a home the
// window still opens (the interface then reports prepare_workspace's own
// failure), and the entries below the home hold nothing.
struct FolderVars {
    std::optional<std::string> home;      // $HOME: the same home the workspace lives in
    std::optional<std::string> app_data;  // $APPDATA: the XDG data home
    std::string temp;                     // $TEMP
    std::string resource;                 // $RESOURCE: the executable's folder
};

// One scope entry: its pattern as configured ("$HOME/Desktop/VorlaneStudio/**")
// and the folder it resolves to, everything below which is readable; an
// empty folder when its variable has no value, and nothing is readable.
struct ScopeEntry {
    std::string pattern;
    std::string folder;
};

// The application's version, which the updater compares with the feed's;
// the build sets it (VLS_RELEASE_VERSION) and writes it into the executable.
inline constexpr const char* kAppVersion = VLS_RELEASE_VERSION;

// What the shipped configuration holds in place of the updater's public key
// until a deployment sets its own (VLS_UPDATER_PUBLIC_KEY at configure
// time); with it every update operation refuses.
inline constexpr const char* kPlaceholderUpdaterKey = "UPDATER-PUBLIC-KEY-NOT-SET";

// The updater's settings. `endpoint` and `public_key` are deployment
// settings compiled in: the release feed on the maker's update server
// (https, path "/releases/latest.json") and the base64 Ed25519 key whose
// secret half signs the releases.
struct UpdaterConfig {
    std::string endpoint;
    std::string public_key;
    // How the Windows installer runs: with a progress window, no questions.
    std::string windows_install_mode = "passive";
};

// The updater settings of this build.
UpdaterConfig shipped_updater_config();

struct AppConfig {
    std::string product_name = "VorlaneStudio";
    std::string version = kAppVersion;
    std::string identifier = "com.vorlanestudio.desktop";
    WindowConfig window;
    std::string content_security_policy;
    std::vector<ScopeEntry> asset_scope;
    // What the page's convertFileSrc puts before an encoded path for the
    // "stream" scheme: the loopback stream server's URL where it runs.
    std::string stream_base = "stream://localhost/";
    UpdaterConfig updater = shipped_updater_config();
};

// The policy text sent with every page the shell serves. `media_origins`
// are appended to the media sources: the loopback origin of the stream
// server, whose port is only known at start-up.
std::string content_security_policy(const std::vector<std::string>& media_origins = {});

// The folder variables of this machine: HOME (or USERPROFILE) for $HOME,
// XDG_DATA_HOME when absolute else $HOME/.local/share for $APPDATA, the
// system's temporary folder, and the folder of `executable`. Fails only
// without an absolute executable path.
Result<FolderVars> folder_vars(const std::string& executable);

// The four scope entries with their folders resolved.
std::vector<ScopeEntry> asset_scope(const FolderVars& vars);

// The whole configuration for this machine; `stream_server` is the origin
// and URL prefix of the loopback stream server, when one runs.
struct StreamServerUrls {
    std::string origin;
    std::string base_url;
};
Result<AppConfig> build_app_config(const std::optional<StreamServerUrls>& stream_server = std::nullopt);

// True when `path` names an existing file whose real location (every
// symbolic link and ".." resolved) lies below one of the scope's folders,
// themselves resolved the same way. Relative paths are refused.
bool in_asset_scope(const std::filesystem::path& path, const std::vector<ScopeEntry>& scope);

}  // namespace vls::store
