// Pipelined reads and writes: a transfer keeps up to maxInFlight requests of
// chunkSize bytes outstanding and matches each reply to its request by id.
#include <algorithm>
#include <cstring>
#include <deque>
#include <optional>
#include <string>
#include <unordered_set>

#include "sftpclient/client.h"

namespace tavix::sftpclient {

namespace {

// Fills the chunk from the reader until it is full or the reader ends.
base::Result<size_t> fillChunk(Reader& source, std::string& chunk, size_t size, bool& ended) {
  // The chunk gets its full size first so the reader can write into it, and is cut to the bytes
  // received at the end. A short read does not end the loop, so only the last chunk of a source
  // can be partial.
  chunk.resize(size);
  size_t have = 0;
  while (have < size) {
    auto got = source.read(std::span<char>(chunk.data() + have, size - have));
    if (!got) return base::fail(got.error());
    if (*got == 0) {
      // Tells writeAll not to read the source again, even when this chunk already holds bytes.
      ended = true;
      break;
    }
    // A reader that claims more than it was given room for is broken; never
    // trust it past the buffer.
    if (*got > size - have) return base::fail(base::Error::msg("upload source returned more than asked"));
    have += *got;
  }
  chunk.resize(have);
  return have;
}

// Delivers a remote file in order up to a fixed limit while several reads are outstanding. queue_
// holds the requests by file offset; replies may arrive in any order, but only the front request's
// bytes move to ready_, from which read copies. The shared client pointer keeps the client alive
// as long as the reader.
class PipelinedReader final : public ClosableReader {
 public:
  PipelinedReader(std::shared_ptr<Client> client, std::string handle, uint64_t limit)
      : client_(std::move(client)), handle_(std::move(handle)), limit_(limit) {}

  ~PipelinedReader() override { (void)close(); }

  base::Result<size_t> read(std::span<char> buffer) override {
    if (closed_) return base::fail(base::Error::msg("sftp: read after close"));
    if (failure_) return base::fail(*failure_);
    if (buffer.empty()) return size_t{0};
    while (readyPos_ == readyEnd_) {
      // Checked before asking for more, so a limit of 0 ends at once without a request.
      if (delivered_ == limit_) return size_t{0};
      if (auto r = advance(); !r) {
        // The error is kept and returned by later reads, because the stream cannot be resumed once
        // its queue has been dropped.
        failure_ = r.error();
        abandonAll();
        return base::fail(r.error());
      }
    }
    size_t n = std::min(buffer.size(), readyEnd_ - readyPos_);
    std::memcpy(buffer.data(), ready_.data() + readyPos_, n);
    readyPos_ += n;
    return n;
  }

  base::Status close() override {
    if (closed_) return {};
    // Set before the close is sent, so a failed close is not tried again by the destructor.
    closed_ = true;
    abandonAll();
    return client_->closeHandle(handle_);
  }

 private:
  struct Pending {
    uint64_t offset = 0;
    uint32_t length = 0;
    uint32_t id = 0;
    bool done = false;
    bool eof = false;
    // The reply's whole packet, and where its data lies in it.
    std::string packet;
    // An offset rather than a view, because moving a short string can move its characters and
    // leave a view dangling.
    size_t dataBegin = 0;
    size_t dataSize = 0;
  };

  base::Status request(Pending& p) {
    PacketWriter w;
    w.string(handle_).u64(p.offset).u32(p.length);
    auto id = client_->connection().send(kFxpRead, w.bytes());
    if (!id) return base::fail(id.error());
    p.id = *id;
    // Cleared only after a successful send. If asking again for the rest of a chunk fails, the
    // request still counts as done, and abandonAll does not abandon its old id, which was already
    // answered.
    p.done = false;
    return {};
  }

  base::Status topUp() {
    const TransferPlan& plan = client_->transferPlan();
    while (queue_.size() < plan.readsInFlight && requested_ < limit_) {
      Pending p;
      p.offset = requested_;
      // With a limit of 100000 and chunks of 32768, the fourth request starts at 98304 and asks
      // for only 1696 bytes, so no request reaches past the limit.
      p.length = static_cast<uint32_t>(std::min<uint64_t>(plan.readChunk, limit_ - requested_));
      if (auto r = request(p); !r) return r;
      requested_ += p.length;
      queue_.push_back(std::move(p));
    }
    return {};
  }

  // Waits for replies until the oldest request is answered, then makes its
  // bytes ready for the caller.
  base::Status advance() {
    if (auto r = topUp(); !r) return r;
    if (queue_.empty()) return base::fail(base::Error::msg("sftp: no read left before the stated size"));
    while (!queue_.front().done) {
      auto reply = client_->connection().receive();
      if (!reply) return base::fail(reply.error());
      Pending* p = nullptr;
      for (auto& q : queue_) {
        // A request already answered does not match, so a second reply with its id is a protocol
        // error.
        if (q.id == reply->id && !q.done) p = &q;
      }
      if (p == nullptr) return base::fail(base::Error::of(kErrProtocol, "reply to a request of no read"));
      if (reply->type == kFxpStatus) {
        auto s = statusOf(*reply);
        if (s) return base::fail(base::Error::of(kErrProtocol, "status success where data was due"));
        if (!s.error().is(kErrEof)) return base::fail(s.error());
        // Not yet a failure: requests ahead of this one may still have bytes to deliver, so the
        // end of file counts only when this request reaches the front.
        p->eof = true;
      } else if (reply->type == kFxpData) {
        PacketReader r(reply->body());
        auto data = r.string();
        if (!data)
          return base::fail(base::Error::wrap("sftp: malformed data reply: ", data.error()).also(kErrProtocol));
        if (data->size() > p->length) {
          return base::fail(base::Error::of(kErrProtocol, "server sent more data than was asked for"));
        }
        if (data->empty()) p->eof = true;
        // Must be computed before the packet is moved, while `data` still points into it.
        p->dataBegin = static_cast<size_t>(data->data() - reply->packet.data());
        p->dataSize = data->size();
        p->packet = std::move(reply->packet);
      } else {
        return base::fail(unexpectedReply(reply->type));
      }
      p->done = true;
    }
    Pending& head = queue_.front();
    // Requests stay below the limit, so an end of file here means the file is shorter than stated,
    // not that reading is complete.
    if (head.eof) {
      return base::fail(base::Error::msg("sftp: file ended at " + std::to_string(head.offset) + " bytes, before its " +
                                         std::to_string(limit_) + " bytes"));
    }
    ready_ = std::move(head.packet);
    readyPos_ = head.dataBegin;
    readyEnd_ = head.dataBegin + head.dataSize;
    delivered_ += head.dataSize;
    // If 20000 of 32768 bytes at offset 0 arrive, the request becomes offset 20000 and length
    // 12768 under a new id. Later chunks, even when answered, wait behind it.
    if (head.dataSize < head.length) {
      // A short read: ask again for the rest of this chunk, keeping it first
      // in line so the bytes stay in order.
      head.offset += head.dataSize;
      head.length -= static_cast<uint32_t>(head.dataSize);
      head.packet.clear();
      head.dataBegin = head.dataSize = 0;
      if (auto r = request(head); !r) return r;
    } else {
      queue_.pop_front();
    }
    return {};
  }

  void abandonAll() {
    for (auto& p : queue_) {
      // Answered requests have no reply outstanding, so only the others are abandoned.
      if (!p.done) client_->connection().abandon(p.id);
    }
    queue_.clear();
  }

  std::shared_ptr<Client> client_;
  std::string handle_;
  uint64_t limit_;
  uint64_t requested_ = 0;
  uint64_t delivered_ = 0;
  std::deque<Pending> queue_;
  std::string ready_;
  size_t readyPos_ = 0;
  size_t readyEnd_ = 0;
  bool closed_ = false;
  std::optional<base::Error> failure_;
};

}  // namespace

// Sends the source as numbered writes, filling the window and then taking one reply before topping
// it up again. Each write carries its own offset, so replies may come in any order. On failure the
// writes still unanswered are abandoned; on success the result is the number of bytes written.
base::Result<uint64_t> Client::writeAll(std::string_view handle, Reader& source) {
  std::unordered_set<uint32_t> inFlight;
  auto abandonAll = [&] {
    for (uint32_t id : inFlight) conn_.abandon(id);
  };
  uint64_t offset = 0;
  bool ended = false;
  std::string chunk;
  PacketWriter head;
  const TransferPlan& plan = transferPlan();
  for (;;) {
    while (!ended && inFlight.size() < plan.writesInFlight) {
      auto n = fillChunk(source, chunk, plan.writeChunk, ended);
      if (!n) {
        abandonAll();
        return base::fail(n.error());
      }
      // The source ended exactly at a chunk boundary, so no empty write is sent.
      if (*n == 0) break;
      head = PacketWriter();
      // The chunk's length goes into the header as the prefix of the data string, while the bytes
      // are passed to send separately.
      head.string(handle).u64(offset).u32(static_cast<uint32_t>(chunk.size()));
      auto id = conn_.send(kFxpWrite, head.bytes(), chunk);
      if (!id) {
        abandonAll();
        return base::fail(id.error());
      }
      inFlight.insert(*id);
      offset += *n;
    }
    // The only successful way out: the source has ended and each write has been acknowledged.
    if (inFlight.empty()) break;
    auto reply = conn_.receive();
    if (!reply) {
      abandonAll();
      return base::fail(reply.error());
    }
    // The id is removed before its status is examined, so a failed write is not also abandoned.
    if (!inFlight.erase(reply->id)) {
      abandonAll();
      return base::fail(base::Error::of(kErrProtocol, "reply to a request of no write"));
    }
    auto s = reply->type == kFxpStatus ? statusOf(*reply) : base::Status(base::fail(unexpectedReply(reply->type)));
    if (!s) {
      abandonAll();
      return base::fail(s.error());
    }
  }
  return offset;
}

std::unique_ptr<ClosableReader> Client::readerFor(std::string handle, uint64_t limit) {
  // Settled before the reader has requests of its own in flight.
  (void)transferPlan();
  // shared_from_this requires the client to be owned by a shared_ptr already, as it is in a
  // Session.
  return std::make_unique<PipelinedReader>(shared_from_this(), std::move(handle), limit);
}

}  // namespace tavix::sftpclient
