#include "sftpclient/fake_sftp_server.h"

#include <algorithm>
#include <cstring>

#include "sftpclient/path.h"

namespace tavix::testsupport {

using namespace sftpclient;

std::string framed(std::string_view body) {
  PacketWriter w;
  w.u32(static_cast<uint32_t>(body.size()));
  return w.take() + std::string(body);
}

std::string statusPacket(uint32_t id, uint32_t code, std::string_view message) {
  PacketWriter w;
  w.u8(kFxpStatus).u32(id).u32(code).string(message).string("en");
  return framed(w.bytes());
}

std::string handlePacket(uint32_t id, std::string_view handle) {
  PacketWriter w;
  w.u8(kFxpHandle).u32(id).string(handle);
  return framed(w.bytes());
}

std::string dataPacket(uint32_t id, std::string_view data) {
  PacketWriter w;
  w.u8(kFxpData).u32(id).string(data);
  return framed(w.bytes());
}

std::string attrsPacket(uint32_t id, const Attrs& attrs) {
  PacketWriter w;
  w.u8(kFxpAttrs).u32(id).attrs(attrs);
  return framed(w.bytes());
}

std::string namePacket(uint32_t id, const std::vector<std::pair<std::string, Attrs>>& entries) {
  PacketWriter w;
  w.u8(kFxpName).u32(id).u32(static_cast<uint32_t>(entries.size()));
  for (const auto& [name, attrs] : entries) w.string(name).string("long " + name).attrs(attrs);
  return framed(w.bytes());
}

Attrs attrsOf(const FakeNode& node) {
  Attrs a;
  a.size = node.content.size();
  a.uid = node.uid;
  a.gid = node.gid;
  a.permissions = node.mode;
  a.atime = node.mtime;
  a.mtime = node.mtime;
  return a;
}

size_t FakeState::count(uint8_t type) const {
  return static_cast<size_t>(
      std::count_if(requests.begin(), requests.end(), [&](const FakeRequest& r) { return r.type == type; }));
}

base::Result<std::size_t> FakeSftpServer::readSome(std::span<char> buffer) {
  if (state_->closed) return base::failMsg("fake: closed");
  if (output_.empty() && !held_.empty()) {
    for (auto it = held_.rbegin(); it != held_.rend(); ++it) output_.push_back(std::move(*it));
    held_.clear();
  }
  // Nothing will ever come: a real server would leave the client waiting,
  // which a test must never do.
  if (output_.empty()) return base::failMsg("fake: the client waits for a reply that will never come");
  std::string& front = output_.front();
  size_t n = std::min({buffer.size(), front.size() - outputPos_, state_->maxChannelRead});
  std::memcpy(buffer.data(), front.data() + outputPos_, n);
  outputPos_ += n;
  if (outputPos_ == front.size()) {
    output_.pop_front();
    outputPos_ = 0;
    ++consumed_;
  }
  return n;
}

base::Status FakeSftpServer::writeAll(std::string_view data) {
  if (state_->closed) return base::failMsg("fake: closed");
  input_.append(data);
  while (input_.size() >= 4) {
    PacketReader r(input_);
    uint32_t length = *r.u32();
    if (input_.size() < 4 + length) break;
    std::string packet = input_.substr(4, length);
    input_.erase(0, 4 + length);
    handle(packet);
  }
  return {};
}

base::Status FakeSftpServer::close() {
  state_->closed = true;
  return {};
}

void FakeSftpServer::reply(std::string packet) {
  if (state_->reorder) {
    held_.push_back(std::move(packet));
  } else {
    output_.push_back(std::move(packet));
  }
}

void FakeSftpServer::handle(const std::string& packet) {
  PacketReader r(packet);
  uint8_t type = *r.u8();
  ++received_;
  if (type == kFxpInit) {
    if (state_->versionReply) {
      if (!state_->versionReply->empty()) output_.push_back(*state_->versionReply);
      return;
    }
    PacketWriter w;
    w.u8(kFxpVersion).u32(3).string("posix-rename@openssh.com").string("1");
    if (state_->limits) w.string("limits@openssh.com").string("1");
    output_.push_back(framed(w.bytes()));
    return;
  }
  FakeRequest req;
  req.type = type;
  req.id = *r.u32();
  req.body = packet.substr(5);
  PacketReader body(req.body);
  if (auto s = body.string()) req.first = std::string(*s);
  state_->requests.push_back(req);
  state_->maxOutstanding = std::max(state_->maxOutstanding, received_ - consumed_);
  if (state_->hook) {
    if (auto custom = state_->hook(req)) {
      if (!custom->empty()) reply(std::move(*custom));
      return;
    }
  }
  reply(answer(req));
}

std::string FakeSftpServer::answer(const FakeRequest& req) {
  auto& files = state_->files;
  PacketReader r(req.body);
  const uint32_t id = req.id;
  auto path = r.string();
  if (!path) return statusPacket(id, kFxBadMessage, "bad");
  const std::string p(*path);
  auto node = files.find(p);
  auto noFile = [&] { return statusPacket(id, kFxNoSuchFile, "No such file"); };
  switch (req.type) {
    case kFxpStat:
    case kFxpLstat: {
      if (node == files.end()) return noFile();
      if (req.type == kFxpStat && !node->second.linkTarget.empty()) {
        auto target = files.find(node->second.linkTarget);
        if (target == files.end()) return noFile();
        return attrsPacket(id, attrsOf(target->second));
      }
      return attrsPacket(id, attrsOf(node->second));
    }
    case kFxpFstat:
    case kFxpFsetstat: {
      auto h = handles_.find(p);
      if (h == handles_.end()) return statusPacket(id, kFxFailure, "bad handle");
      FakeNode& n = files[h->second];
      if (req.type == kFxpFstat) return attrsPacket(id, attrsOf(n));
      auto a = r.attrs();
      if (a->uid) n.uid = *a->uid, n.gid = *a->gid;
      if (a->permissions) n.mode = (n.mode & kModeTypeMask) | (*a->permissions & 07777);
      return statusPacket(id, kFxOk);
    }
    case kFxpSetstat: {
      if (node == files.end()) return noFile();
      auto a = r.attrs();
      if (a->uid) node->second.uid = *a->uid, node->second.gid = *a->gid;
      if (a->permissions) node->second.mode = (node->second.mode & kModeTypeMask) | (*a->permissions & 07777);
      return statusPacket(id, kFxOk);
    }
    case kFxpOpen: {
      uint32_t flags = *r.u32();
      if (node == files.end()) {
        if (!(flags & kFxfCreat)) return noFile();
        files[p] = FakeNode{};
      } else if ((flags & kFxfCreat) && (flags & kFxfExcl)) {
        return statusPacket(id, kFxFailure, "exists");
      }
      std::string h = "h" + std::to_string(nextHandle_++);
      handles_[h] = p;
      return handlePacket(id, h);
    }
    case kFxpOpendir: {
      if (node == files.end()) return noFile();
      std::string h = "d" + std::to_string(nextHandle_++);
      handles_[h] = p;
      listed_[h] = false;
      return handlePacket(id, h);
    }
    case kFxpReaddir: {
      auto h = handles_.find(p);
      if (h == handles_.end()) return statusPacket(id, kFxFailure, "bad handle");
      if (listed_[p]) return statusPacket(id, kFxEof, "");
      listed_[p] = true;
      std::vector<std::pair<std::string, Attrs>> entries;
      entries.emplace_back(".", attrsOf(files[h->second]));
      entries.emplace_back("..", attrsOf(files[h->second]));
      for (const auto& [name, n] : files) {
        if (name != h->second && dirPath(name) == h->second) entries.emplace_back(basePath(name), attrsOf(n));
      }
      return namePacket(id, entries);
    }
    case kFxpRead: {
      auto h = handles_.find(p);
      if (h == handles_.end()) return statusPacket(id, kFxFailure, "bad handle");
      uint64_t offset = *r.u64();
      uint32_t length = std::min(*r.u32(), state_->maxReadReply);
      if (state_->limits) length = static_cast<uint32_t>(std::min<uint64_t>(length, state_->limits->maxRead));
      const std::string& content = files[h->second].content;
      if (offset >= content.size()) return statusPacket(id, kFxEof, "");
      return dataPacket(id, std::string_view(content).substr(offset, length));
    }
    case kFxpWrite: {
      auto h = handles_.find(p);
      if (h == handles_.end()) return statusPacket(id, kFxFailure, "bad handle");
      uint64_t offset = *r.u64();
      auto data = r.string();
      // Length, type and id come before the body.
      const size_t packetSize = 9 + req.body.size();
      if (state_->limits && (data->size() > state_->limits->maxWrite || packetSize > state_->limits->maxPacket)) {
        return statusPacket(id, kFxFailure, "write over the stated limits");
      }
      std::string& content = files[h->second].content;
      if (content.size() < offset + data->size()) content.resize(offset + data->size());
      content.replace(offset, data->size(), *data);
      return statusPacket(id, kFxOk);
    }
    case kFxpClose:
      if (!handles_.erase(p)) return statusPacket(id, kFxFailure, "bad handle");
      return statusPacket(id, kFxOk);
    case kFxpRemove:
    case kFxpRmdir:
      if (node == files.end()) return noFile();
      files.erase(node);
      return statusPacket(id, kFxOk);
    case kFxpMkdir:
      if (node != files.end()) return statusPacket(id, kFxFailure, "exists");
      files[p] = FakeNode{.mode = 040755};
      return statusPacket(id, kFxOk);
    case kFxpRename:
    case kFxpExtended: {
      std::string from = p;
      if (req.type == kFxpExtended) {
        if (p == "limits@openssh.com" && state_->limits) {
          PacketWriter w;
          w.u8(kFxpExtendedReply).u32(id).u64(state_->limits->maxPacket).u64(state_->limits->maxRead);
          w.u64(state_->limits->maxWrite).u64(0);
          return framed(w.bytes());
        }
        if (p != "posix-rename@openssh.com") return statusPacket(id, kFxOpUnsupported, "unsupported");
        from = std::string(*r.string());
      }
      std::string to(*r.string());
      auto src = files.find(from);
      if (src == files.end()) return noFile();
      if (req.type == kFxpRename && files.contains(to)) return statusPacket(id, kFxFailure, "Failure");
      FakeNode moved = src->second;
      files.erase(src);
      files[to] = moved;
      return statusPacket(id, kFxOk);
    }
    default:
      return statusPacket(id, kFxOpUnsupported, "unsupported");
  }
}

}  // namespace tavix::testsupport
