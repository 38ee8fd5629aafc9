// Atomic replacement of a settings file.
//
// The text goes to a fresh temporary file in the target's own folder (created
// with mode 0600, written, flushed to the disk), which is then renamed over
// the target in one step: at every moment the path holds either the whole old
// content or the whole new one. A symbolic link is followed to the file it
// names (the link stays); a target that exists and is not a regular file
// (folder, device, pipe) is refused, and so is a path longer than
// kSafeSaveMaxPath (never cut to a different name).
#pragma once

#include <cstddef>
#include <string>

#include <sys/stat.h>

// The longest path the system takes (PATH_MAX less its terminating zero).
constexpr size_t kSafeSaveMaxPath = 4095;

// Gives the new file open as `fd` the owner and group of the file `old` it
// is to replace, as far as this run may set them: the superuser sets both,
// another user at most a group it belongs to; what cannot be set stays the
// run's own. A replaced file so stays its owner's (a run as the superuser
// over a user's file leaves the user's file, not one of the superuser's).
void carry_owner(const struct stat& old, int fd);

// Resolves `path` through its symbolic links to the file a save replaces.
// False (with `reason`) when the path is empty or too long, the links loop,
// or the final name exists and is not a regular file.
bool resolve_save_target(const std::string& path, std::string* target, std::string* reason);

// Writes `text` as the new content of `path` (mode 0600: settings files may
// hold the stream key; a file replaced keeps its owner and group, see
// carry_owner). True only when the new content
// is in place; on failure the old content (if any) is untouched, no temporary
// file is left, and `reason` (when given) says what failed.
bool safe_write_file(const std::string& path, const std::string& text, std::string* reason = nullptr);
