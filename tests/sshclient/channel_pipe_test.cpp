// The hand-over between an SSH worker and the thread reading a channel: a
// reader that knows how much is coming gets it in one piece, and the end of
// the stream never leaves it waiting for bytes that will not come.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "sshclient/channel_pipe.h"

namespace tavix::sshclient {
namespace {

// A reader on a thread of its own that waits for all ten bytes of `got`.
class WholeReader {
 public:
  explicit WholeReader(ChannelPipe& pipe)
      : thread_([this, &pipe] { n_ = pipe.readInto(ChannelPipe::kStdout, got, got.size()); }) {}
  base::Result<size_t> join() {
    thread_.join();
    return n_;
  }
  std::string got = std::string(10, '\0');

 private:
  base::Result<size_t> n_ = size_t{0};
  std::thread thread_;
};

TEST(ChannelPipeTest, AReaderWaitingForAWholePieceGetsItAtOnce) {
  ChannelPipe pipe([] {}, 1 << 20);
  WholeReader reader(pipe);
  pipe.received(ChannelPipe::kStdout, "abcd");
  pipe.received(ChannelPipe::kStdout, "efghij");
  auto n = reader.join();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 10u);
  EXPECT_EQ(reader.got, "abcdefghij");
}

TEST(ChannelPipeTest, TheEndOfTheStreamHandsOverWhatCameAndThenNothing) {
  ChannelPipe pipe([] {}, 1 << 20);
  WholeReader reader(pipe);
  pipe.received(ChannelPipe::kStdout, "abcd");
  pipe.ended(true);
  auto n = reader.join();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(reader.got.substr(0, *n), "abcd");
  auto after = pipe.readInto(ChannelPipe::kStdout, reader.got, reader.got.size());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, 0u);
}

TEST(ChannelPipeTest, AFailureEndsTheWaitWithTheError) {
  ChannelPipe pipe([] {}, 1 << 20);
  WholeReader reader(pipe);
  pipe.failed(base::Error::msg("connection lost"));
  auto n = reader.join();
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(), "connection lost");
}

}  // namespace
}  // namespace tavix::sshclient
