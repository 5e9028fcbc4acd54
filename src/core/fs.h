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

// Reads a whole file as bytes; the error is the operating-system text. Only regular files are
// read: a FIFO or a device fails at once ("不是普通文件: {path}") instead of blocking or never
// ending.
Result<std::string> read_file(const std::string& path);

// What write_file_atomic does with the mode of a file that already exists.
enum class ExistingMode {
  keep,     // the old file's mode stays
  replace,  // the file gets `new_mode` whatever it had (secrets that were left readable)
  refuse,   // the file is left as it is and the write fails with EEXIST's text: of writers
            // racing to create a file, exactly one succeeds and the others read its contents
};

// Writes `contents` through a temporary file in the same directory and a rename. The old
// file's mode is kept (or replaced, see ExistingMode); a symbolic link at `path` is followed
// so the link survives; a new file gets `new_mode`. On failure the temporary file is removed
// and the old file is untouched. Temporary files of earlier writes of the same file that were
// cut short (a killed process) are removed first, once they are stale_temp_age old. The error
// is the operating-system text ("{} (os error {})").
Result<void> write_file_atomic(const std::string& path, const std::string& contents,
                               mode_t new_mode = 0600, ExistingMode existing = ExistingMode::keep);

// The same for a file that only we may read (a secret): the entry at `path` is never followed,
// so a symbolic link there is replaced itself and its target stays as it was, and the new file
// is ours with mode 0600 whatever stood there before (`keep` counts as `replace`). With
// `refuse`, anything at `path`, a link too, makes the write fail with EEXIST's text.
Result<void> write_private_file_atomic(const std::string& path, const std::string& contents,
                                       ExistingMode existing = ExistingMode::replace);

// How old a temporary file of write_file_atomic must be before it counts as left behind by a
// writer that died; a younger one may belong to a writer still at work.
constexpr int kStaleTempAgeSeconds = 10;

// Removes the temporary files that write_file_atomic leaves in `dir` for a file named `base`
// when it is interrupted: regular files of ours named ".{base}.tmp{hex}" whose last change is
// at least `min_age_seconds` old. Returns how many were removed; errors are ignored.
int remove_stale_temp_files(const std::string& dir, const std::string& base,
                            int min_age_seconds = kStaleTempAgeSeconds);

// Writes all of `data` to an open descriptor, carrying on after partial writes and EINTR. The
// error is the operating-system text (a closed pipe gives EPIPE's).
Result<void> write_all(int fd, std::string_view data);

// mkdir -p with the given mode for directories it creates.
Result<void> create_dir_all(const std::string& path, mode_t mode = 0777);

// "Permission denied (os error 13)", the form every program-run and file error takes.
std::string os_error_text(int err);

}  // namespace vh
