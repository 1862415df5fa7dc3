// The page's own files, held in memory and served unchanged.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace tavix::http {

class PageFiles {
 public:
  PageFiles() = default;
  explicit PageFiles(std::map<std::string, std::string_view, std::less<>> files) : files_(std::move(files)) {}

  // A file by its relative name ("index.html"); directories are no files.
  std::optional<std::string_view> find(std::string_view name) const {
    auto it = files_.find(name);
    if (it == files_.end()) return std::nullopt;
    return it->second;
  }
  const std::map<std::string, std::string_view, std::less<>>& all() const { return files_; }

 private:
  std::map<std::string, std::string_view, std::less<>> files_;
};

}  // namespace tavix::http
