// Bytes that arrive at one end and are taken from the other. Taking moves
// nothing: the taken front is dropped only once it is at least half of what
// is held, so every byte is moved a bounded number of times however the
// queue is used (a string erased at its front on each take moves the whole
// rest every time).
#pragma once

#include <algorithm>
#include <cstring>
#include <span>
#include <string>
#include <string_view>

namespace tavix::sshclient {

class ByteQueue {
 public:
  std::size_t size() const { return bytes_.size() - begin_; }
  bool empty() const { return size() == 0; }
  std::string_view front(std::size_t max) const { return std::string_view(bytes_).substr(begin_, max); }

  void append(std::string_view data) {
    if (begin_ > 0 && begin_ >= bytes_.size() / 2) {
      bytes_.erase(0, begin_);
      begin_ = 0;
    }
    bytes_.append(data);
  }

  void drop(std::size_t n) {
    begin_ += std::min(n, size());
    if (begin_ == bytes_.size()) clear();
  }

  // Copies at most out.size() bytes from the front and drops them.
  std::size_t take(std::span<char> out) {
    const std::size_t n = std::min(out.size(), size());
    if (n > 0) std::memcpy(out.data(), bytes_.data() + begin_, n);
    drop(n);
    return n;
  }

  void clear() {
    bytes_.clear();
    begin_ = 0;
  }

 private:
  std::string bytes_;
  std::size_t begin_ = 0;
};

}  // namespace tavix::sshclient
