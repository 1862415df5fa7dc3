// The hand-over between an SSH worker and the thread reading a channel: a
// reader that knows how much is coming gets it in one piece, and the end of
// the stream never leaves it waiting for bytes that will not come.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "sshclient/channel_pipe.h"

namespace tavix::sshclient {
namespace {

TEST(ChannelPipeTest, AReaderWaitingForAWholePieceGetsItAtOnce) {
  ChannelPipe pipe([] {}, 1 << 20);
  std::string got(10, '\0');
  base::Result<size_t> n = size_t{0};
  std::thread reader([&] { n = pipe.readInto(ChannelPipe::kStdout, got, got.size()); });
  pipe.received(ChannelPipe::kStdout, "abcd");
  pipe.received(ChannelPipe::kStdout, "efghij");
  reader.join();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(*n, 10u);
  EXPECT_EQ(got, "abcdefghij");
}

TEST(ChannelPipeTest, TheEndOfTheStreamHandsOverWhatCameAndThenNothing) {
  ChannelPipe pipe([] {}, 1 << 20);
  std::string got(10, '\0');
  base::Result<size_t> n = size_t{0};
  std::thread reader([&] { n = pipe.readInto(ChannelPipe::kStdout, got, got.size()); });
  pipe.received(ChannelPipe::kStdout, "abcd");
  pipe.ended(true);
  reader.join();
  ASSERT_TRUE(n.has_value());
  EXPECT_EQ(std::string(got.data(), *n), "abcd");
  auto after = pipe.readInto(ChannelPipe::kStdout, got, got.size());
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(*after, 0u);
}

TEST(ChannelPipeTest, AFailureEndsTheWaitWithTheError) {
  ChannelPipe pipe([] {}, 1 << 20);
  std::string got(10, '\0');
  base::Result<size_t> n = size_t{0};
  std::thread reader([&] { n = pipe.readInto(ChannelPipe::kStdout, got, got.size()); });
  pipe.failed(base::Error::msg("connection lost"));
  reader.join();
  ASSERT_FALSE(n.has_value());
  EXPECT_EQ(n.error().message(), "connection lost");
}

}  // namespace
}  // namespace tavix::sshclient
