/*
 * Checks how an error becomes an HTTP failure answer: answerFor walks a table of error kinds,
 * takes status and code from the first row whose kind the error carries, and falls back to a
 * default when no row fits. The message comes from the error itself, and the error travels along
 * as the cause.
 */
#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "base/error.h"
#include "http/api_reply.h"

namespace tavix::http {
namespace {

inline constexpr base::ErrorKind kErrMissing{"missing"};
inline constexpr base::ErrorKind kErrStore{"store"};
// Left out of the table on purpose, so that an error with a kind can still reach the fallback.
inline constexpr base::ErrorKind kErrUnlisted{"unlisted"};

struct Question : base::ErrorPayload {
  int asked = 0;
};

constexpr std::array<FailureAnswer, 2> kTable{{
    {&kErrMissing, beast::http::status::not_found, "not_found"},
    {&kErrStore, beast::http::status::internal_server_error, "store_failed"},
}};
// Has no kind to match; it only supplies the status and code when the table gives none.
constexpr FailureAnswer kOtherwise{nullptr, beast::http::status::bad_gateway, "failed"};

TEST(FailureAnswer, TheFirstRowWhoseKindTheErrorCarriesAnswersWithTheErrorsOwnText) {
  struct Case {
    base::Error error;
    beast::http::status status;
    const char* code;
    const char* message;
  };
  base::Error both = base::failAs(kErrStore, "disk full").error();
  // The error now carries both kinds, store first and missing second, while its text stays "disk
  // full". The table lists missing first, so the answer is 404 and not 500.
  both.also(kErrMissing);
  const Case cases[] = {
      {base::failAs(kErrStore, "disk full").error(), beast::http::status::internal_server_error, "store_failed",
       "disk full"},
      // Table order decides, not the order the kinds were added in.
      {both, beast::http::status::not_found, "not_found", "disk full"},
      {base::Error::wrap("saving: ", base::failAs(kErrMissing, "gone").error()), beast::http::status::not_found,
       "not_found", "saving: gone"},
      {base::failAs(kErrUnlisted, "odd").error(), beast::http::status::bad_gateway, "failed", "odd"},
      {base::Error::msg("plain"), beast::http::status::bad_gateway, "failed", "plain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    ApiFailure f = answerFor(c.error, kTable, kOtherwise);
    EXPECT_EQ(f.status, c.status);
    EXPECT_EQ(f.code, c.code);
    EXPECT_EQ(f.message, c.message);
  }
}

TEST(FailureAnswer, TaggingACauseKeepsItsTextAndPayloadForTheHandler) {
  auto question = std::make_shared<Question>();
  question->asked = 3;
  base::Error cause = base::Error::msg("certificate not trusted");
  cause.withPayload(question);
  // Here failAs gets a whole error instead of a text: the kind is added for the table lookup, and
  // the message and payload stay as they were.
  ApiFailure f = answerFor(base::failAs(kErrStore, cause).error(), kTable, kOtherwise);
  EXPECT_EQ(f.code, "store_failed");
  EXPECT_EQ(f.message, "certificate not trusted");
  ASSERT_TRUE(f.cause.has_value());
  // The payload is looked up by its type, and the pointer must be checked before the next line
  // reads through it.
  ASSERT_NE(f.cause->as<Question>(), nullptr);
  EXPECT_EQ(f.cause->as<Question>()->asked, 3);
}

}  // namespace
}  // namespace tavix::http
