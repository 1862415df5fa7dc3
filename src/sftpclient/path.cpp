/*
 * Works on remote paths as plain text, without asking a server. cleanPath splits at slashes and
 * rebuilds the path from the elements that remain; the joining, parent and normalizing functions
 * prepare their input and hand it on to cleanPath. basePath only cuts its argument, so "a/.."
 * gives "..".
 */
#include "sftpclient/path.h"

#include <vector>

#include "base/text.h"

namespace tavix::sftpclient {

std::string cleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." cancels a real name but not another "..": "a/../.." drops "a" and then keeps the
      // second "..", giving "..", while "/a/../.." gives "/".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string joinPath(std::string_view a, std::string_view b) {
  if (a.empty() && b.empty()) return "";
  if (a.empty()) return cleanPath(b);
  if (b.empty()) return cleanPath(a);
  std::string joined(a);
  joined += '/';
  joined += b;
  return cleanPath(joined);
}

std::string basePath(std::string_view path) {
  if (path.empty()) return ".";
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return "/";
  size_t slash = path.rfind('/');
  if (slash != std::string_view::npos) path.remove_prefix(slash + 1);
  return std::string(path);
}

std::string dirPath(std::string_view path) {
  size_t slash = path.rfind('/');
  // The slash stays in the cut, so the parent of "/a" is "/" and not an empty string, which
  // cleanPath would turn into ".".
  std::string_view dir = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash + 1);
  return cleanPath(dir);
}

std::string normalizePath(std::string_view path) {
  std::string_view t = base::trimSpace(path);
  if (t.empty()) return ".";
  return cleanPath(t);
}

}  // namespace tavix::sftpclient
