// Upload and download: the bytes stream between the page's request or answer
// and the SFTP file, a bounded piece at a time, never the whole file.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <functional>
#include <mutex>

#include "gateway/ssh/ssh_file_api.h"
#include "gateway/ssh/ssh_file_upload_pipe.h"
#include "http/api_reply.h"
#include "http/multipart_reader.h"
#include "http/offload.h"
#include "http/query_params.h"
#include "http/request_headers.h"
#include "sftpclient/session.h"

namespace tavix::gateway {
namespace {

using beast::http::status;
using sftpclient::Session;

// One upload's SFTP side: it runs on the file pool, reads the pipe and
// hands its result back to the request.
class UploadJob {
 public:
  UploadJob(const asio::any_io_executor& requestExecutor, std::size_t readAhead)
      : pipe(requestExecutor, readAhead), done_(requestExecutor, 1) {}

  UploadPipe pipe;

  void run(Session& session, const std::string& directory, const std::string& name) {
    base::Result<sftpclient::File> result = base::failMsg("upload did not run");
    try {
      result = session.upload(directory, name, pipe);
    } catch (const std::exception& e) {
      result = base::failMsg(e.what());
    }
    pipe.stopReading();
    {
      std::lock_guard lock(mu_);
      result_ = std::move(result);
    }
    done_.try_send(boost::system::error_code{});
  }

  asio::awaitable<base::Result<sftpclient::File>> result() {
    auto [ec] = co_await done_.async_receive(asio::as_tuple(asio::use_awaitable));
    std::lock_guard lock(mu_);
    if (ec || !result_) co_return base::failMsg("upload ended without a result");
    co_return *result_;
  }

 private:
  std::mutex mu_;
  std::optional<base::Result<sftpclient::File>> result_;
  asio::experimental::concurrent_channel<void(boost::system::error_code)> done_;
};

// Hands the content of the first part named "file" to the upload, which it
// starts as that part begins; every other part is read past.
class UploadSink final : public http::MultipartSink {
 public:
  UploadSink(UploadPipe& pipe, std::function<void()> start) : pipe_(pipe), start_(std::move(start)) {}

  base::Status partBegin(const http::MultipartPart& part) override {
    inFile_ = !started_ && part.formName == "file";
    if (inFile_) {
      started_ = true;
      start_();
    }
    return {};
  }
  base::Status partData(std::string_view bytes) override { return inFile_ ? pipe_.add(bytes) : base::Status{}; }
  base::Status partEnd() override {
    inFile_ = false;
    return {};
  }
  bool started() const { return started_; }

 private:
  UploadPipe& pipe_;
  std::function<void()> start_;
  bool inFile_ = false;
  bool started_ = false;
};

// Fails the upload's content when the request goes without finishing it
// (a frame destroyed at shutdown), so the SFTP side never waits for bytes
// that will not come.
struct EndsContent {
  std::shared_ptr<UploadJob> job;
  ~EndsContent() { job->pipe.fail(base::Error::msg("upload request ended")); }
};

}  // namespace

asio::awaitable<void> SSHFileApi::upload(http::Exchange& ex, const std::shared_ptr<Session>& session) {
  auto boundary = http::multipartBoundary(http::headerValue(ex, "Content-Type"), http::MultipartTypes::FormDataOrMixed);
  if (!boundary) {
    co_await http::writeError(ex, status::bad_request, "invalid_upload", "上传请求必须使用 multipart/form-data");
    co_return;
  }
  const std::string directory = defaultSFTPPath(http::firstQueryValue(ex.rawQuery(), "path"));
  auto name = sftpclient::uploadFileName(http::firstQueryValue(ex.rawQuery(), "name"));
  if (!name) {
    co_await http::writeError(ex, status::bad_request, "invalid_file_name", name.error().message());
    co_return;
  }

  const asio::any_io_executor executor = co_await asio::this_coro::executor;
  auto job = std::make_shared<UploadJob>(executor, kSSHUploadReadAhead);
  EndsContent ends{job};
  UploadSink sink(job->pipe, [this, job, session, directory, fileName = *name] {
    asio::post(pool_, [job, session, directory, fileName] { job->run(*session, directory, fileName); });
  });
  http::MultipartParser parser(*boundary, sink);
  // The content is committed only after the whole body has been read: a
  // body that breaks anywhere, even after the file part, writes nothing.
  const http::MultipartPieceDone afterPiece = [&job] { return job->pipe.waitForRoom(); };
  auto read = co_await http::readMultipart(ex, parser, afterPiece);
  if (!read) {
    if (!sink.started()) {
      co_await http::writeError(ex, status::bad_request, "invalid_upload", read.error().message());
      co_return;
    }
    job->pipe.fail(read.error());
    auto result = co_await job->result();
    if (read.error().is(kErrUploadStopped) && !result) {
      co_await http::writeError(ex, status::bad_gateway, "sftp_upload_failed", result.error().message());
    } else {
      co_await http::writeError(ex, status::bad_request, "invalid_upload", read.error().message());
    }
    co_return;
  }
  if (!sink.started()) {
    co_await http::writeError(ex, status::bad_request, "missing_file", "上传请求中没有文件");
    co_return;
  }
  job->pipe.finish();
  auto result = co_await job->result();
  if (!result) {
    co_await http::writeError(ex, status::bad_gateway, "sftp_upload_failed", result.error().message());
    co_return;
  }
  co_await http::writeOK(ex, base::toJson(*result));
}

asio::awaitable<void> SSHFileApi::download(http::Exchange& ex, Session& session) {
  using namespace boost::asio::experimental::awaitable_operators;
  const std::string path = defaultSFTPPath(http::firstQueryValue(ex.rawQuery(), "path"));
  auto opened = co_await http::offload(pool_, [&] { return session.download(path); });
  if (!opened) {
    co_await http::writeError(ex, status::bad_gateway, "sftp_download_failed", opened.error().message());
    co_return;
  }
  // Closed on the pool below; closing sends a request and waits.
  std::shared_ptr<sftpclient::ClosableReader> reader = std::move(opened->reader);
  struct CloseOnPool {
    boost::asio::thread_pool& pool;
    std::shared_ptr<sftpclient::ClosableReader> reader;
    ~CloseOnPool() {
      if (reader) boost::asio::post(pool, [r = std::move(reader)] { (void)r->close(); });
    }
  } guard{pool_, reader};

  const auto size = static_cast<uint64_t>(opened->info.size);
  ex.responseHeaders().set(beast::http::field::content_type, "application/octet-stream");
  ex.responseHeaders().set(beast::http::field::content_disposition, attachmentDisposition(opened->info.name));
  auto begun = co_await ex.beginStream(status::ok, size);
  if (begun) {
    // Two pieces: the next one is read from the SFTP server while the last
    // one goes out to the page, so neither side waits for the other.
    const auto pieceSize = static_cast<size_t>(std::min<uint64_t>(kSSHDownloadPiece, size));
    std::string pieces[2] = {std::string(pieceSize, '\0'), std::string(pieceSize, '\0')};
    auto readPiece = [&](std::string& piece, size_t want) {
      return http::offload(pool_, [&reader, &piece, want]() -> base::Result<size_t> {
        size_t have = 0;
        while (have < want) {
          auto n = reader->read(std::span<char>(piece.data() + have, want - have));
          if (!n) return base::fail(n.error());
          if (*n == 0) break;
          have += *n;
        }
        return have;
      });
    };
    uint64_t left = size;
    uint64_t unread = size;
    int current = 0;
    auto got = co_await readPiece(pieces[current], static_cast<size_t>(std::min<uint64_t>(pieceSize, unread)));
    // A failure after the head is out can only cut the body short.
    while (got && *got > 0) {
      const size_t n = *got;
      unread -= n;
      const auto chunk = asio::buffer(pieces[current].data(), n);
      const int other = 1 - current;
      if (unread == 0) {
        if (co_await ex.writeBody(chunk)) left -= n;
        break;
      }
      auto [sent, next] = co_await (ex.writeBody(chunk) &&
                                    readPiece(pieces[other], static_cast<size_t>(std::min<uint64_t>(pieceSize, unread))));
      if (!sent) break;
      left -= n;
      got = std::move(next);
      current = other;
    }
    if (left > 0) {
      ex.closeAfterReply();
    } else {
      auto ended = co_await ex.endStream();
      if (!ended) ex.closeAfterReply();
    }
  }
  guard.reader.reset();
  co_await http::offload(pool_, [&] { (void)reader->close(); });
}

}  // namespace tavix::gateway
