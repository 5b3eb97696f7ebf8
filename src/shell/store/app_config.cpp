#include "shell/store/app_config.hpp"

#include <system_error>

#include "core/platform.hpp"
#include "shell/store/workspace.hpp"

namespace vls::store {
namespace {

namespace fs = std::filesystem;

struct Directive {
    const char* name;
    std::vector<std::string> sources;
};

// The web view on Windows serves custom scheme X under http://X.localhost
// and https://X.localhost. This platform serves X://localhost, which the
// bare scheme sources ("asset:", "stream:") admit and 'self' covers for the
// pages' own "app:" scheme; the loopback origins are kept so that both
// platforms send one identical policy.
std::vector<std::string> web_origins(const std::string& scheme) {
    return {"http://" + scheme + ".localhost", "https://" + scheme + ".localhost"};
}

std::vector<std::string> concat(std::vector<std::vector<std::string>> parts) {
    std::vector<std::string> out;
    for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// Whether `inner` is `outer` or lies below it, component by component (so
// "/a/bc" is not below "/a/b").
bool is_below(const fs::path& inner, const fs::path& outer) {
    auto i = inner.begin();
    for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
        if (o->empty()) continue;  // a trailing separator
        if (i == inner.end() || *i != *o) return false;
    }
    return true;
}

}  // namespace

UpdaterConfig shipped_updater_config() {
#ifndef VLS_UPDATER_ENDPOINT
#define VLS_UPDATER_ENDPOINT "https://updates.vorlanestudio.com/releases/latest.json"
#endif
#ifndef VLS_UPDATER_PUBLIC_KEY
#define VLS_UPDATER_PUBLIC_KEY ""
#endif
    const std::string key = VLS_UPDATER_PUBLIC_KEY;
    return UpdaterConfig{VLS_UPDATER_ENDPOINT, key.empty() ? kPlaceholderUpdaterKey : key};
}

std::string content_security_policy(const std::vector<std::string>& media_origins) {
    const std::vector<Directive> directives = {
        {"default-src", {"'self'"}},
        {"img-src", concat({{"'self'", "asset:"}, web_origins("asset"), {"data:"}})},
        {"media-src",
         concat({{"'self'", "stream:", "asset:"}, web_origins("stream"), web_origins("asset"), media_origins})},
        {"style-src", {"'self'", "'unsafe-inline'"}},
        {"script-src", {"'self'"}},
        {"connect-src", concat({{"'self'", "ipc:"}, web_origins("ipc")})},
    };
    std::string text;
    for (const auto& d : directives) {
        if (!text.empty()) text += "; ";
        text += d.name;
        for (const auto& s : d.sources) text += " " + s;
    }
    return text;
}

Result<FolderVars> folder_vars(const std::string& executable) {
    FolderVars vars;
    // An empty home is a home all the same: the workspace is then the
    // relative folder that prepare_workspace answers, below the current one.
    vars.home = home_folder();

    const auto xdg = platform::env_text("XDG_DATA_HOME");
    if (xdg && fs::path(*xdg).is_absolute())
        vars.app_data = *xdg;
    else if (vars.home)
        vars.app_data = platform::join_path(platform::join_path(*vars.home, ".local"), "share");

    vars.temp = platform::temp_folder();

    const fs::path exe(executable);
    if (!exe.is_absolute() || !exe.has_parent_path()) return make_error("could not determine the resource folder");
    vars.resource = exe.parent_path().string();
    return vars;
}

std::vector<ScopeEntry> asset_scope(const FolderVars& vars) {
    using platform::join_path;
    const auto below = [](const std::optional<std::string>& folder, std::initializer_list<const char*> names) {
        if (!folder) return std::string();
        std::string path = *folder;
        for (const char* name : names) path = join_path(path, name);
        return path;
    };
    return {
        {"$HOME/Desktop/VorlaneStudio/**", below(vars.home, {"Desktop", "VorlaneStudio"})},
        {"$APPDATA/VorlaneStudio/**", below(vars.app_data, {"VorlaneStudio"})},
        {"$TEMP/**", vars.temp},
        {"$RESOURCE/**", vars.resource},
    };
}

Result<AppConfig> build_app_config(const std::optional<StreamServerUrls>& stream_server) {
    const auto exe = platform::executable_path();
    if (!exe) return make_error("could not determine the executable's path");
    auto vars = folder_vars(*exe);
    if (!vars) return vars.error();
    AppConfig config;
    config.content_security_policy = content_security_policy();
    if (stream_server) {
        config.content_security_policy = content_security_policy({stream_server->origin});
        config.stream_base = stream_server->base_url;
    }
    config.asset_scope = asset_scope(*vars);
    return config;
}

bool in_asset_scope(const fs::path& path, const std::vector<ScopeEntry>& scope) {
    if (!path.is_absolute()) return false;
    std::error_code ec;
    const fs::path real = fs::canonical(path, ec);
    if (ec || !fs::is_regular_file(real, ec)) return false;
    for (const auto& entry : scope) {
        if (entry.folder.empty()) continue;
        const fs::path folder = fs::canonical(entry.folder, ec);
        if (ec) continue;  // a folder that does not exist holds nothing
        if (is_below(real, folder)) return true;
    }
    return false;
}

}  // namespace vls::store
