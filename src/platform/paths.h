// Where the launcher keeps its files on Linux.
//
//   user configuration folder   $XDG_CONFIG_HOME (when absolute) else ~/.config
//   data directory              <user configuration folder>/TavixRemoteLogin
//                               (state file, secret folders, saved credentials)
//   local application data      $XDG_DATA_HOME (when absolute) else ~/.local/share
//   local data directory        <local application data>/TavixRemoteLogin
//                               (log, web view data, seal key)
//   per-user temporary folder   ${TMPDIR:-/tmp}/TavixRemoteLogin-<uid>, 0700
//
// Every function reads the environment through the injected Environment, so
// tests point them at a temporary tree. Only userTempDirectory touches the
// disk; the others just compute paths.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "platform/environment.h"

namespace tavix::platform {

inline constexpr std::string_view kAppFolderName = "TavixRemoteLogin";
// Name of the per-user seal key inside the local data directory.
inline constexpr std::string_view kSealKeyFileName = "secret-seal.key";

// $HOME; fails when it is unset or empty.
base::Result<std::string> homeDirectory(const Environment& env);

// The folder name of one instance: "TavixRemoteLogin", or for an instance
// started with a suffix "TavixRemoteLogin-<suffix>". It names the data
// directory, the local data directory and the runtime lock and socket, so two
// instances never write one state file.
std::string instanceFolderName(std::string_view suffix);

base::Result<std::string> userConfigDirectory(const Environment& env);
base::Result<std::string> defaultDataDirectory(const Environment& env);
base::Result<std::string> dataDirectory(const Environment& env, std::string_view folderName);

base::Result<std::string> localAppDataDirectory(const Environment& env);
base::Result<std::string> localDataDirectory(const Environment& env);
base::Result<std::string> localDataDirectory(const Environment& env, std::string_view folderName);
// <local data directory>/secret-seal.key
base::Result<std::string> sealKeyPath(const Environment& env);
base::Result<std::string> sealKeyPath(const Environment& env, std::string_view folderName);

// Where the single-instance lock and socket live: $XDG_RUNTIME_DIR (when
// absolute), else the per-user temporary folder.
base::Result<std::string> runtimeDirectory(const Environment& env);

// The temporary root: $TMPDIR when set and not empty, else "/tmp".
std::string tempRootDirectory(const Environment& env);

// Creates (when missing) and checks the per-user temporary folder: it must be
// a real folder (a link in its place is refused), owned by this user; its mode
// is forced to 0700. Returns its path.
base::Result<std::string> userTempDirectory(const Environment& env);

// Path helpers in the manner of Go's path/filepath on Unix.
std::string joinPath(std::string_view dir, std::string_view name);
// The folder part of a path: "a/b" -> "a", "b" -> ".", "/b" -> "/".
std::string parentDirectory(std::string_view path);

}  // namespace tavix::platform
