// Automatic brightness for external displays, and the data folder.
//
// `auto` is a keyword, so the module's namespace is `auto_`.
//
// data_file(name) is where every settings file of the program lives:
//   $HOME/Library/Application Support/Quillhaven/<name>
// HOME is used exactly as set (an empty or missing folder included); when
// HOME is not set there is no data folder and the result is none. How each
// file is read and written is in store.h.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace auto_ {

// The data folder under the home folder.
inline constexpr std::string_view DATA_FOLDER = "Library/Application Support/Quillhaven";

// The path of settings file `name`; none without HOME.
std::optional<std::filesystem::path> data_file(std::string_view name);

}  // namespace auto_
