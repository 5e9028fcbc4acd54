#pragma once
// The self-updater without the window: the feed check, the download with progress, the
// signature check and the installation by package kind. The shell's updater plugin is glue
// around these calls.
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <utility>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/result.h"
#include "update/http.h"
#include "update/semver.h"

namespace vh::update {

constexpr size_t kManifestLimit = 1024 * 1024;

enum class PackageKind { AppImage, Deb, Rpm, Unknown };

// "appimage", "deb", "rpm"; nothing for a copy that no package installed.
std::optional<std::string> kind_name(PackageKind kind);

// The AppImage `executable` runs from: $APPIMAGE, trusted only while `executable` lies inside
// $APPDIR (the image's mounted or extracted tree). A program started from inside another
// AppImage (a terminal or launcher shipped as one) inherits both variables, but its executable
// lies elsewhere: that copy is none of the image's business.
std::optional<std::string> appimage_of(const std::string& executable);
// $APPDIR, only while `executable` lies inside it (the same trust rule, for the image's tree).
std::optional<std::string> appdir_of(const std::string& executable);
// appimage_of for this process's recorded executable.
std::optional<std::string> this_appimage();

// What a relaunch of `executable` starts: its AppImage, else the executable itself.
std::string relaunch_path_of(const std::string& executable);

// Where a system rpm database may live (rpm's own default, then the newer location).
const std::vector<std::string>& system_rpm_db_dirs();

// How this copy was installed: an AppImage (appimage_of), a file that dpkg or rpm owns, or
// neither (a build run from its tree). dpkg is asked first; rpm only where one of
// `rpm_db_dirs` holds a database (rpm without one creates a database in the home directory).
PackageKind detect_package_kind(const std::string& executable,
                                const std::vector<std::string>& rpm_db_dirs = system_rpm_db_dirs());

// detect_package_kind for this process's recorded executable, worked out once.
PackageKind this_package_kind();

// The manifest keys tried for this build, most specific first.
std::vector<std::string> platform_keys(PackageKind kind, const std::string& arch);

// The value of the first "version:" field of a signature's trusted comment (at its start or
// after white space), up to the next white space; nothing when there is none.
std::optional<std::string> trusted_comment_version(std::string_view comment);

// True for a date and time in the manifest's form: "2026-12-01T08:00:00" ("T", "t" or a blank
// between them), optional fraction digits after a dot, then "Z", "z" or an offset "+08:00".
// Checks the shape only, not the calendar.
bool is_rfc3339_date(std::string_view text);

struct PlatformEntry {
  std::string url;
  std::string signature;  // Base64 of the whole minisign signature file
};

struct Manifest {
  SemVer version;
  std::string version_text;
  std::string notes;
  std::optional<std::string> pub_date;
  std::map<std::string, PlatformEntry> platforms;
};

Result<Manifest> parse_manifest(const std::string& body);

struct Settings {
  std::vector<std::string> endpoints;
  std::string pubkey;            // Base64 of the minisign public-key file
  std::string current_version;   // the running application's
  PackageKind kind = PackageKind::Unknown;
  std::string appimage_path;     // the AppImage to replace (kind AppImage)
  std::string temp_dir;          // where deb and rpm packages are downloaded; empty: $TMPDIR
  std::string arch = "x86_64";
  HttpOptions http;
};

struct Offer {
  std::string version;  // as the feed wrote it, without a leading "v"
  SemVer semver;
  std::string current_version;
  std::optional<std::string> date;
  std::string body;
  std::string platform;  // the manifest key chosen
  PlatformEntry entry;
};

// Asks the feed. Nothing when the feed's version is not newer than the running one; for a copy
// no package installed, a newer version is a refusal that says where to download it. Error
// texts here and below give the cause only: whoever shows them says what failed.
Result<std::optional<Offer>> check(const Settings& settings);

struct Progress {
  std::function<void(std::optional<uint64_t>)> started;
  std::function<void(size_t)> chunk;
  std::function<void()> finished;
};

// A downloaded package whose signature and version held; removed with the object unless
// installed. While the object has it, the file stays locked (flock on `lock_fd`, which the
// object owns): the sweep of leftovers at another copy's start leaves it alone.
class VerifiedPackage {
 public:
  VerifiedPackage() = default;
  VerifiedPackage(std::string path, std::string own_dir, int lock_fd = -1)
      : path_(std::move(path)), own_dir_(std::move(own_dir)), lock_fd_(lock_fd) {}
  VerifiedPackage(VerifiedPackage&& o) noexcept
      : path_(std::exchange(o.path_, {})),
        own_dir_(std::exchange(o.own_dir_, {})),
        lock_fd_(std::exchange(o.lock_fd_, -1)) {}
  VerifiedPackage& operator=(VerifiedPackage&& o) noexcept;
  VerifiedPackage(const VerifiedPackage&) = delete;
  VerifiedPackage& operator=(const VerifiedPackage&) = delete;
  ~VerifiedPackage();
  const std::string& path() const { return path_; }
  // After a rename into place: nothing left to remove but the private directory.
  void release();

 private:
  std::string path_;
  std::string own_dir_;  // a private download directory removed with the package, if any
  int lock_fd_ = -1;
};

// Downloads the offer's package beside its destination and verifies it; every failure
// removes what was downloaded.
Result<VerifiedPackage> download(const Settings& settings, const Offer& offer,
                                 const Progress& progress);
// Installs a verified package by the settings' kind.
Result<void> install(const Settings& settings, const Offer& offer, VerifiedPackage package);

Result<void> download_and_install(const Settings& settings, const Offer& offer,
                                  const Progress& progress);

// Removes every download this process has under way or kept unfinished (the program is on
// its way out). The transfers themselves then fail.
void remove_unfinished_downloads();

// Removes what an earlier run left beside `appimage` when it ended during a download: regular
// files of the user named like the updater's own temporary files for it, untouched for at least
// `min_age` and not in use by a download under way. Gives the paths removed.
std::vector<std::string> sweep_unfinished_downloads(const std::string& appimage,
                                                    std::chrono::seconds min_age);

// The text for a copy that cannot update itself.
std::string cannot_update_text(const Offer& offer);

// The executable this process started from, recorded once at start-up (a package upgrade
// replaces the file, after which /proc/self/exe no longer names it).
void record_executable_path();
std::string executable_path();

}  // namespace vh::update
