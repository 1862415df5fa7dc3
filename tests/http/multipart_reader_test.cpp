// The multipart reader: which bodies it accepts, what the sink sees, that
// the split of the body into pieces changes nothing, and the reader on a
// real connection with a body limit.
#include <gtest/gtest.h>

#include "http/http_fixture.h"
#include "http/multipart_reader.h"
#include "http/reply_text.h"
#include "http/request_headers.h"

namespace tavix::http {
namespace {

using testing::RawClient;

// Writes every call as text: "[name|file]" opens a part, the data follows,
// "." closes it.
class LogSink : public MultipartSink {
 public:
  // Grows for the sink's whole life with no reset, so a second body needs a new sink. parse and
  // the handler hand it out only on success; after a refusal the half-written text is dropped.
  std::string log;
  base::Status partBegin(const MultipartPart& p) override {
    // hasFileName decides the bar, not an empty fileName, so a part with a present but empty file
    // name would read "[a|]" and one without a file name "[a]".
    log += "[" + p.formName + (p.hasFileName ? "|" + p.fileName : "") + "]";
    return {};
  }
  base::Status partData(std::string_view b) override {
    // Leaves no mark between calls, so the log shows the content but not how many calls brought
    // it. The split test depends on this when it compares logs.
    log.append(b);
    return {};
  }
  base::Status partEnd() override {
    log += ".";
    return {};
  }
};

// The log of a whole body fed in pieces of `piece` bytes (0: at once), or
// "error" when the parser refuses it.
std::string parse(std::string_view body, size_t piece = 0) {
  LogSink sink;
  MultipartParser parser("XyZ", sink);
  // A step one past the end makes the loop run once for a body with bytes in it. An empty body
  // feeds nothing and goes straight to finish().
  if (piece == 0) piece = body.size() + 1;
  // substr shortens the last piece to what is left: 10 bytes in pieces of 4 are fed as 4, 4 and 2.
  for (size_t at = 0; at < body.size(); at += piece)
    if (!parser.feed(body.substr(at, piece))) return "error";
  // Only the caller knows that no more bytes come. A refusal here turns the whole result into
  // "error", even when the sink has already logged parts.
  if (!parser.finish()) return "error";
  return sink.log;
}

TEST(MultipartBoundary, ContentTypes) {
  // An empty second field means a refusal: another media type, a boundary that is missing, empty
  // or left with an open quote, or one of 71 characters, one past the 70 that MIME allows. The
  // type and the parameter name match in any letter case, and quotes are taken off.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"multipart/form-data; boundary=abc", "abc"},
      {"Multipart/Form-Data;boundary=\"a b:c\"", "a b:c"},
      {"multipart/form-data; charset=utf-8; BOUNDARY=----WebKitFormBoundary7MA4", "----WebKitFormBoundary7MA4"},
      {"application/json", ""},
      {"multipart/mixed; boundary=abc", ""},
      {"multipart/form-data", ""},
      {"multipart/form-data; boundary=", ""},
      {"multipart/form-data; boundary=\"unterminated", ""},
      {"multipart/form-data; boundary=" + std::string(71, 'b'), ""},
      {"", ""},
  };
  for (const auto& [type, want] : cases) {
    auto b = multipartBoundary(type);
    // A refusal is folded into the empty string so that one comparison serves both kinds of row.
    EXPECT_EQ(b ? *b : std::string(), want) << type;
    if (!b) {
      // Whichever rule the type broke, the refusal carries this one code.
      EXPECT_TRUE(b.error().is(kErrMalformedMultipart));
    }
  }
  // Mixed bodies only where a caller takes them.
  auto mixed = multipartBoundary("Multipart/Mixed; boundary=abc", MultipartTypes::FormDataOrMixed);
  EXPECT_EQ(mixed.value_or(""), "abc");
  // Taking mixed bodies adds to form-data and does not replace it; other multipart types such as
  // related are still refused.
  EXPECT_EQ(multipartBoundary("multipart/form-data; boundary=d", MultipartTypes::FormDataOrMixed).value_or(""), "d");
  EXPECT_FALSE(multipartBoundary("multipart/related; boundary=abc", MultipartTypes::FormDataOrMixed).has_value());
}

TEST(MultipartParser, Bodies) {
  // In the first row "\r\n--X\r\n" starts like a delimiter but is content, while the line break
  // before the real delimiter belongs to the delimiter and is missing from the log. Text before
  // the first boundary and after the closing one is dropped. A lone closing boundary is a valid
  // body without parts, but an empty body is an error.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"--XyZ\r\nContent-Disposition: form-data; name=\"archive\"; filename=\"a.zip\"\r\n"
       "Content-Type: application/zip\r\n\r\nPK\r\n--X\r\n--XyZ\r\n"
       "Content-Disposition: form-data; name=password\r\n\r\nsecret\r\n--XyZ--\r\n",
       "[archive|a.zip]PK\r\n--X.[password]secret."},
      {"preamble\r\n--XyZ\r\ncontent-disposition: FORM-DATA; name=\"a\\\"b\"\r\n\r\n\r\n--XyZ--", "[a\"b]."},
      {"--XyZ--", ""},
      {"--XyZ  \r\n\r\nno headers\r\n--XyZ--epilogue is ignored", "[]no headers."},
      {"--XyZ\r\nContent-Disposition: attachment; name=x\r\n\r\nv\r\n--XyZ--", "[]v."},
      {"--XyZ\r\nContent-Disposition: form-data; name=\"\xe5\xaf\x86\"\r\n\r\n\r\n--XyZ--", "[\xe5\xaf\x86]."},
      {"--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nno end", "error"},
      {"--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--XyZ", "error"},
      {"--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\nv\r\n--XyZjunk\r\n--XyZ--", "[a]v\r\n--XyZjunk."},
      {"--XyZ\r\nno colon here\r\n\r\nv\r\n--XyZ--", "error"},
      {"--XyZ\r\nContent-Disposition: form-data; name=\"open\r\n\r\nv\r\n--XyZ--", "error"},
      {"--XyZ\r\nContent-Disposition: form-data; name=a\r\nContent-Disposition: form-data; name=b\r\n\r\n\r\n--XyZ--",
       "error"},
      {"--XyZ\r\nX: " + std::string(MultipartParser::kMaxHeaderBytes, 'h') + "\r\n\r\n\r\n--XyZ--", "error"},
      {"", "error"},
      {"no boundary at all", "error"},
  };
  for (const auto& [body, want] : cases) {
    // Cut to 80 bytes because the row that goes past kMaxHeaderBytes would flood the output.
    SCOPED_TRACE(body.substr(0, 80));
    EXPECT_EQ(parse(body), want);
  }
}

TEST(MultipartParser, EverySplitGivesTheSameParts) {
  // The first part's content is full of near misses: "--XyZ" with other text behind it, a lone "-"
  // and a short "--Xy". Cut inside one of these, the parser cannot tell content from delimiter
  // until the next piece comes.
  const std::string body =
      "pre\r\n--XyZ\r\nContent-Disposition: form-data; name=\"archive\"; filename=\"b.zip\"\r\n\r\n"
      "\r\n--XyZ is not a boundary\r\n-\r\n--Xy\r\n--XyZ\r\nContent-Disposition: form-data; name=p\r\n\r\n"
      "pw\r\n--XyZ--\r\n";
  const std::string whole = parse(body);
  // Without this check a body refused at each split would compare equal to "error" and the test
  // would pass.
  ASSERT_NE(whole, "error");
  for (size_t piece = 1; piece <= body.size(); ++piece) EXPECT_EQ(parse(body, piece), whole) << piece;
  // Two pieces split at every position.
  for (size_t cut = 0; cut <= body.size(); ++cut) {
    // Parser and sink are new for each cut, as both keep state. At the first and last cut one of
    // the two pieces is empty and must be accepted without effect.
    LogSink sink;
    MultipartParser parser("XyZ", sink);
    ASSERT_TRUE(parser.feed(std::string_view(body).substr(0, cut)));
    ASSERT_TRUE(parser.feed(std::string_view(body).substr(cut)));
    ASSERT_TRUE(parser.finish());
    EXPECT_EQ(sink.log, whole) << cut;
  }
}

TEST(MultipartParser, SinkErrorsStopTheReading) {
  // Keeps LogSink's handling of part begin and end and refuses content alone, so the failure can
  // come from nowhere else.
  struct Refuse : LogSink {
    base::Status partData(std::string_view) override { return base::failMsg("too much"); }
  } sink;
  MultipartParser parser("XyZ", sink);
  // No closing boundary follows the 1000 bytes, so the error shows that content reaches the sink
  // during feed() and is not held back until the part ends.
  auto st = parser.feed("--XyZ\r\n\r\n" + std::string(1000, 'a'));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "too much");
  // The failure sticks: a later feed is refused too.
  EXPECT_FALSE(parser.feed("more").has_value());
}

// Reads a multipart body with a 4096-byte limit and answers the log, or the
// error and whether a part's content was being read.
class MultipartHandler : public HttpHandler {
 public:
  asio::awaitable<void> serveHttp(Exchange& ex) override {
    // Set before readMultipart starts, so the limit covers the body from its first byte, preamble
    // included.
    ex.body().setLimit(4096);
    auto boundary = multipartBoundary(http::headerValue(ex, "Content-Type"));
    if (!boundary) {
      co_await http::replyText(ex, beast::http::status::bad_request, "not multipart");
      co_return;
    }
    LogSink sink;
    MultipartParser parser(*boundary, sink);
    auto st = co_await readMultipart(ex, parser);
    if (!st) {
      // Asked after the failure, so it tells where the parser stood when reading stopped.
      const std::string where = parser.inPart() ? "in part" : "between parts";
      // Going over the limit becomes 413; other failures, such as a body that ends inside a part,
      // become 400.
      co_await http::replyText(
          ex,
          st.error().is(kErrBodyTooLarge) ? beast::http::status::payload_too_large : beast::http::status::bad_request,
          where);
      co_return;
    }
    co_await http::replyText(ex, beast::http::status::ok, sink.log);
  }
};

// Builds the raw request text by hand, so the test controls the framing that goes over the wire.
std::string post(const std::string& body, bool chunked = false) {
  std::string head = "POST /upload HTTP/1.1\r\nHost: h\r\nContent-Type: multipart/form-data; boundary=XyZ\r\n";
  if (!chunked) return head + "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
  std::string out = head + "Transfer-Encoding: chunked\r\n\r\n";
  // Chunks of 7 bytes cut through header lines and boundaries; a body of 16 bytes goes out as 7, 7
  // and 2.
  for (size_t at = 0; at < body.size(); at += 7) {
    const std::string piece = body.substr(at, 7);
    char size[16];
    // Chunk sizes are written in hex without a prefix.
    std::snprintf(size, sizeof size, "%zx", piece.size());
    out += std::string(size) + "\r\n" + piece + "\r\n";
  }
  // A chunk of size 0 followed by an empty line ends a chunked body.
  return out + "0\r\n\r\n";
}

TEST(MultipartOverHttp, PartsLimitsAndFraming) {
  testing::HandlerServer<MultipartHandler> s;
  const std::string two =
      "--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n1\r\n--XyZ\r\n"
      "Content-Disposition: form-data; name=b\r\n\r\n2\r\n--XyZ--\r\n";
  // Both framings must give the same answer, since the parser sees the body after the framing is
  // taken off.
  for (bool chunked : {false, true}) {
    RawClient c(s.port());
    auto r = c.roundTrip(post(two, chunked));
    EXPECT_EQ(r.status, 200);
    // The last line break is not in the log; it comes with the text reply.
    EXPECT_EQ(r.msg.body(), "[a]1.[b]2.\n");
  }
  {
    RawClient c(s.port());
    // The part's header is short, so byte 4096 falls among the x's, with part a open.
    auto r = c.roundTrip(post("--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\n" + std::string(5000, 'x')));
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.msg.body(), "in part\n");
  }
  {
    RawClient c(s.port());
    // The 5000 bytes are preamble, so the limit is hit before a part has begun.
    auto r = c.roundTrip(post(std::string(5000, 'p') + "\r\n--XyZ--"));
    EXPECT_EQ(r.status, 413);
    EXPECT_EQ(r.msg.body(), "between parts\n");
  }
  {
    RawClient c(s.port());
    // Content-Length matches what is sent, so the request itself is complete and only the
    // multipart body lacks its end.
    auto r = c.roundTrip(post("--XyZ\r\nContent-Disposition: form-data; name=a\r\n\r\ncut short"));
    EXPECT_EQ(r.status, 400);
  }
}

}  // namespace
}  // namespace tavix::http
