#pragma once
// Whole-file writes and the small file-system questions every module asks.
#include <sys/types.h>

#include <optional>
#include <string>
#include <string_view>

#include "core/result.h"

namespace vh {

// "Exists": the metadata can be read, following links (a dangling link counts as missing).
bool path_exists(const std::string& path);
bool is_directory(const std::string& path);

// Reads a whole file as bytes; the error is the operating-system text.
Result<std::string> read_file(const std::string& path);

// Writes `contents` through a temporary file in the same directory and a rename. The old
// file's mode is kept; a symbolic link at `path` is followed so the link survives; a new file
// gets `new_mode`. On failure the temporary file is removed and the old file is untouched.
// The error is the operating-system text ("{} (os error {})").
Result<void> write_file_atomic(const std::string& path, const std::string& contents,
                               mode_t new_mode = 0600);

// Writes all of `data` to an open descriptor, carrying on after partial writes and EINTR. The
// error is the operating-system text (a closed pipe gives EPIPE's).
Result<void> write_all(int fd, std::string_view data);

// mkdir -p with the given mode for directories it creates.
Result<void> create_dir_all(const std::string& path, mode_t mode = 0777);

// "Permission denied (os error 13)", the form every program-run and file error takes.
std::string os_error_text(int err);

}  // namespace vh
