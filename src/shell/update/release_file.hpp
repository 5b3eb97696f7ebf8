#pragma once
// What the updater asks of a downloaded release beyond its signature: the
// signature says the maker published these bytes, not which build they are.
// So the bytes themselves must be an executable for the machine this build
// runs on, and must carry the release version that the build wrote into
// them (see release_stamp.hpp), so that a genuinely signed old build, or one
// for another platform, cannot be offered under another name.
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "shell/update/release_version.hpp"

namespace vls::update {

// Refuses bytes that are not an ELF program (executable or position-
// independent) of this build's word size, byte order and processor.
Status check_executable_for_this_machine(std::string_view bytes);

// The version text of the one release note in the bytes' note segments.
// Expects bytes that passed check_executable_for_this_machine.
Result<std::string> read_release_stamp(std::string_view bytes);

// Both checks, then: the stamp must be exactly `feed_version` and order
// after `current`. Answers the stamped version.
Result<std::string> check_release_file(std::string_view bytes, const std::string& feed_version,
                                       const ReleaseVersion& current, const std::string& current_text);

}  // namespace vls::update
