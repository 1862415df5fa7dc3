// The time and size limits of the remote HTTP client, in one settings record
// so tests can shorten the many-second limits.
#pragma once

#include <chrono>
#include <cstddef>

namespace tavix::linkclient {

using Millis = std::chrono::milliseconds;

struct TransportLimits {
  // Connect time-out of the direct dialer used when the endpoint has none.
  Millis directConnect{6000};
  Millis tlsHandshake{8000};
  // From the end of writing the request to the end of the answer's header;
  // zero means no separate limit (the reverse proxy's transport).
  Millis responseHeader{10000};
  Millis idleTimeout{60000};
  size_t maxIdlePerHost = 8;
  // A header block larger than this is refused.
  size_t maxHeaderBytes = 1 << 20;
};

struct ClientLimits {
  TransportLimits transport;
  // The whole request: dial, TLS, every redirect and reading the answer.
  Millis overall{12000};
  int maxRedirects = 4;
  size_t maxAnswerBytes = size_t{8} << 20;
  size_t entryDiscardBytes = 64 * 1024;
  size_t healthDiscardBytes = 4 * 1024;
  // Terminal websocket: connect time-out of its own direct dialer and the
  // limit of the whole handshake.
  Millis websocketConnect{8000};
  Millis websocketHandshake{12000};
};

}  // namespace tavix::linkclient
