// The platform's file services: where the user's private state lives, and a writer that replaces
// a file's whole content in one step.
#pragma once

#include <sys/types.h>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>

namespace mavo_ui::files {

// `$XDG_STATE_HOME` when it is an absolute path, else `$HOME/.local/state`; none without either.
std::optional<std::filesystem::path> state_home();

// The operating system's text for an error number: "No such file or directory (os error 2)".
std::string os_error_text(int error);

// The whole file; the error number when it cannot be opened or read. With `regular_only`, a
// symbolic link (ELOOP) or anything but a regular file (EINVAL) is refused without waiting on it.
std::expected<std::string, int> read_file(const std::filesystem::path& path,
                                          bool regular_only = false);

// Replaces `path` with `bytes`: readers see the old content or the new, never a mixture, and the
// file ends with permission bits `mode`. The new content is on disk when this returns. Fails
// with the operating system's text.
std::expected<void, std::string> replace_file(const std::filesystem::path& path,
                                              std::span<const std::uint8_t> bytes, mode_t mode);

}  // namespace mavo_ui::files
