// The phone app's files, built into the hub from web/app/ (see cmake/embed_dir.cmake).
#pragma once

#include <cstddef>
#include <string_view>

namespace hub::app {

struct File {
  std::string_view path;  // relative to web/app/, "/"-separated
  std::string_view data;
};

extern const File kFiles[];
extern const size_t kFileCount;

// The file at path, or nullptr.
const File* find(std::string_view path);
// The Content-Type for a file name.
std::string_view contentType(std::string_view path);

}  // namespace hub::app
