#pragma once
// Where received files land. `StorageManager` owns the receive directory:
// it creates it, hands out its current path, switches it while the program
// runs, reports the free space on its volume and names the chunk manifest
// beside a partial file. The service builds one at start and shares it with
// the receive tasks; it stores a changed directory in its settings itself.
//
// `storage::validate_relative_path` guards the receive directory against the
// paths a peer sends: every relative path of a folder transfer passes it
// before it is joined to the receive directory, and `validate_file_name`
// does the same for the name of a single file and of a received folder. One
// name rule holds for every component of them; whether a backslash is an
// ordinary character depends on the volume the names land on
// (`StorageManager::name_rules_at`).
//
// Threads: the path sits behind one readers-writer lock held only to copy or
// exchange it, never during file-system work, so a change of directory never
// waits for the disk; a receive that already took the path keeps using the
// old directory. Directory creation and statfs are blocking calls.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string_view>

#include "core/error.hpp"

namespace varrowick {

namespace storage {

// The per-user folders the default receive directory is built from.
struct UserFolders {
  std::optional<std::filesystem::path> downloads;
  std::optional<std::filesystem::path> home;
};

// This user's folders: home from $HOME, else the password database;
// downloads from the XDG user-dirs file ($XDG_CONFIG_HOME, else ~/.config,
// then "user-dirs.dirs"), else home/"Downloads".
[[nodiscard]] UserFolders user_folders();

// The download folder named by XDG_DOWNLOAD_DIR in a user-dirs file, with
// "$HOME" replaced by `home`; nothing when the file or the entry is missing
// or names neither "$HOME/..." nor an absolute path.
[[nodiscard]] std::optional<std::filesystem::path> xdg_download_dir(const std::filesystem::path& user_dirs_file,
                                                                    const std::filesystem::path& home);

// How the volume that receives a name treats a backslash. On `Windows`
// volumes (FAT, exFAT, NTFS, SMB shares) it separates paths for the
// volume's other readers, so a name must not hold one; elsewhere it is an
// ordinary character.
enum class NameRules : std::uint8_t { Posix, Windows };

// The rules of a Linux file-system magic number (statfs f_type).
[[nodiscard]] NameRules name_rules_for_fs_type(std::uint64_t fs_type);
// The rules of the volume holding `dir`, or its nearest existing ancestor;
// `Posix` when the volume cannot be queried. Blocking (statfs).
[[nodiscard]] NameRules name_rules_of(const std::filesystem::path& dir);

// Longest component of a peer's name, in bytes: the 255 bytes a file
// system's name may have. A receive's partial file and manifest take a
// shortened name of their own when the name leaves no room for their
// suffixes, so the whole length is the sender's.
inline constexpr std::size_t MAX_NAME_COMPONENT_BYTES = 255;

// Accepts a peer's relative path, or refuses it with `error::FileWriteFailed`
// "rejected relative path: ..." naming the first rule it breaks: empty, bare
// ".", longer than MAX_NAME_PATH_BYTES (core/limits.hpp), a NUL byte, absolute, or a component (split at "/", "" and
// "." skipped) that is "..", is longer than MAX_NAME_COMPONENT_BYTES, holds invalid UTF-8, a control character (C0,
// DEL, C1) or an invisible format character (Unicode category Cf: bidirectional controls, zero-width characters, the
// byte-order mark, ...), starts with a drive letter ("C:"), holds a backslash under `Windows`
// rules, ends in a dot or a space, or is a Windows-reserved name (CON, PRN,
// AUX, NUL, COM1-9, LPT1-9, any case, before the first dot); or no real
// component at all. The reason quotes the path, cut to
// MAX_QUOTED_NAME_BYTES when longer.
[[nodiscard]] Result<void> validate_relative_path(std::string_view path, NameRules rules = NameRules::Posix);

// Accepts the name of one received file or folder: a relative path of
// exactly one component, without any "/". Refusals are
// `error::FileWriteFailed` "rejected file name: ...".
[[nodiscard]] Result<void> validate_file_name(std::string_view name, NameRules rules = NameRules::Posix);

// The longest name one directory entry may carry on the volumes received
// files go to, in bytes.
inline constexpr std::size_t NAME_MAX_BYTES = 255;

// The partial file's name of a received file saved as `saved_name`: the
// name followed by ".downloading". A name too long for that and the
// manifest's ".manifest" after it is cut (at a character boundary) and
// given "~" and a 16-digit hash of the whole name, so the partial file
// and its manifest always fit NAME_MAX_BYTES; the same saved name always
// gives the same partial name. The saved name itself is never changed.
[[nodiscard]] std::string partial_name_for(std::string_view saved_name);

}  // namespace storage

struct StorageConfig {
  std::filesystem::path data_dir;     // the application data directory
  std::filesystem::path receive_dir;  // where received files go

  // "Varrowick" in the download folder, else in the home folder, else in the
  // current directory. Nothing is created.
  [[nodiscard]] static std::filesystem::path default_receive_dir();
  [[nodiscard]] static std::filesystem::path default_receive_dir(const storage::UserFolders& folders);
};

class StorageManager {
 public:
  // Creates the receive directory with its missing parents. An empty or
  // relative receive directory (a damaged setting) is replaced by the
  // default one, so files never land relative to the working directory.
  [[nodiscard]] static Result<std::shared_ptr<StorageManager>> init(StorageConfig config);
  [[nodiscard]] static Result<std::shared_ptr<StorageManager>> init(StorageConfig config,
                                                                    const storage::UserFolders& folders);

  StorageManager(const StorageManager&) = delete;
  StorageManager& operator=(const StorageManager&) = delete;

  [[nodiscard]] const std::filesystem::path& data_dir() const { return data_dir_; }

  // A copy of the current receive directory.
  [[nodiscard]] std::filesystem::path receive_dir() const;

  // Creates `dir` with its missing parents and switches to it; the old
  // directory and its contents stay as they are. On failure (`error::Io`,
  // an empty or relative path included) the old directory stays in force.
  [[nodiscard]] Result<void> set_receive_dir(const std::filesystem::path& dir);

  // The chunk manifest beside a partial file: its name followed by
  // ".manifest" (a/b.txt.downloading -> a/b.txt.downloading.manifest); a path
  // without a last name gets "file.downloading.manifest" added.
  [[nodiscard]] static std::filesystem::path manifest_path_for(const std::filesystem::path& partial_file);

  // The name rules of the volume that holds `dir` (`storage::name_rules_of`,
  // unless a probe was set). Blocking.
  [[nodiscard]] storage::NameRules name_rules_at(const std::filesystem::path& dir) const;
  // Replaces how the volume's rules are found; tests stand in a FAT volume
  // with it. An empty probe restores the real one.
  using NameRulesProbe = std::function<storage::NameRules(const std::filesystem::path&)>;
  void set_name_rules_probe(NameRulesProbe probe);

 private:
  StorageManager(std::filesystem::path data_dir, std::filesystem::path receive_dir)
      : data_dir_(std::move(data_dir)), receive_dir_(std::move(receive_dir)) {}

  const std::filesystem::path data_dir_;
  mutable std::shared_mutex receive_dir_mutex_;
  std::filesystem::path receive_dir_;  // guarded by receive_dir_mutex_
  mutable std::mutex probe_mutex_;
  NameRulesProbe name_rules_probe_;  // guarded by probe_mutex_
};

}  // namespace varrowick
