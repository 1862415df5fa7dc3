// A query parameter's first value, read the way browsers and servers write
// queries: "+" as a blank, a pair that does not decode passed over.
#include "http/query_params.h"

#include <gtest/gtest.h>

namespace tavix::http {
namespace {

TEST(QueryParams, FirstValueOfAName) {
  struct Case {
    std::string_view query;
    std::string_view name;
    std::string_view want;
  };
  const Case cases[] = {
      {"path=%2Fsrv%2Fa+b&path=second", "path", "/srv/a b"},
      {"name=%E6%8A%A5%E5%91%8A.txt", "name", "报告.txt"},
      {"p%61th=x", "path", "x"},
      {"other=1", "path", ""},
      {"", "path", ""},
      {"&&v=1", "v", "1"},
      {"v&v=2", "v", ""},
      {"v=%zz&v=2", "v", "2"},
      {"%zz=1&v=3", "v", "3"},
      {"v=%4", "v", ""},
      {"v=1;x=2&v=3", "v", "3"},
  };
  for (const auto& c : cases) EXPECT_EQ(firstQueryValue(c.query, c.name), c.want) << c.query;
}

}  // namespace
}  // namespace tavix::http
