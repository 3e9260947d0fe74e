#pragma once
// The machine root: one folder that stands for the Windows machine
// (drive folders, registry database, pipe namespace, service state, settings).
#include <cstdint>
#include <map>
#include <optional>
#include <string>

namespace machine {

// $TOV_MACHINE_ROOT, or "" when unset. Read on every call so tests can switch roots.
std::string Root();
// Root() + "/" + rel; creates nothing.
std::string RootPath(const std::string& rel);
// Creates a folder under the root (and its parents) and returns its host path.
std::string EnsureDir(const std::string& rel);

// The platform settings file "<root>/platform.conf": "key=value" lines, '#' comments.
// Keys in use: "mount.<WinPrefix>" (host folder), "console.session", "console.user",
// "os.*" facts, "power.command", "net.*" overrides. Reread when the file changes.
// Names compare without regard to case (ASCII); a value keeps its case.
std::optional<std::string> Setting(const std::string& key);
std::string Setting(const std::string& key, const std::string& def);
// The settings whose names begin with the prefix, under their names as written.
std::map<std::string, std::string> SettingsWithPrefix(const std::string& prefix);
// Changes whenever the settings are reread (the file was written, replaced, removed, or
// the root switched): what is built from them is rebuilt only then.
uint64_t SettingsGeneration();
// Writes or replaces one key (atomically); tests and the demo use it.
bool SetSetting(const std::string& key, const std::string& value);

}  // namespace machine
