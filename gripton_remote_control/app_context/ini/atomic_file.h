// Replacing a file so that a reader sees either the old or the new content,
// and a failure at any step leaves the old file whole.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "platform/error.h"

namespace gripton_remote_control::app_context::ini {

// Writes `content` to a temporary file in the target's directory (one fixed
// name per file, ".<name>.tmp", so a crash leaves at most that one behind),
// syncs it, gives it the old file's owner, group and permission bits (0600
// for a new file) and renames it over `path`. A symbolic link is followed, so
// its target is replaced. Where no temporary file may be made in the
// directory, or the old owner cannot be kept, an existing file is written in
// place instead (which keeps its owner and mode, but is not crash-safe).
platform::Error WriteFileAtomic(const std::filesystem::path& path, std::string_view content);

// Test seam: called with the temporary file's name after it is written and
// synced and before the rename; an error aborts the replacement. An empty
// function removes the seam.
void SetBeforeReplaceHookForTesting(std::function<platform::Error(const std::filesystem::path&)> hook);

}  // namespace gripton_remote_control::app_context::ini
