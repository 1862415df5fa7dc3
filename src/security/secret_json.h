// JSON text of a secret record and back, leaving no copy of a secret behind
// unwiped. Decoding is lenient (undeclared keys ignored); a parse failure is
// reported without the parser's message, which would quote the secret text.
#pragma once

#include <string>

#include "base/json.h"
#include "security/sealed_secret_folder.h"

namespace tavix::security {

template <class Record>
std::string encodeSecretJson(const Record& record) {
  base::OrderedJson j = base::toJson(record);
  std::string text = base::dumpJson(j);
  wipeJsonTexts(j);
  return text;
}

template <class Record>
base::Result<Record> decodeSecretJson(const std::string& text) {
  auto parsed = base::parseJson(text);
  if (!parsed) return base::failMsg("invalid JSON");
  Record record{};
  auto st = base::fromJson(*parsed, record);
  wipeJsonTexts(*parsed);
  if (!st) return base::fail(st.error());
  return record;
}

}  // namespace tavix::security
