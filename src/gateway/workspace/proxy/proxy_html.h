// What the proxy writes into HTML: the bootstrap script that tells the
// launcher page when a proxied workspace is ready and answers its repaint
// requests, where it goes in a document, and the page shown when the remote
// cannot be reached.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/random.h"

namespace tavix::gateway {

// Largest HTML body that gets the bootstrap; larger pages stream unchanged.
inline constexpr size_t kMaxInjectedHTML = 4194304;

// Whether a "Content-Type" value is the media type text/html (parameters and
// letter case ignored).
bool isHTMLMediaType(std::string_view contentType);

// Where the bootstrap goes: right after the first opening body tag (the
// name "body" in any case, followed by a character that ends the name and
// then by ">"); else right before the last "</body>" in any case; else the
// end. One pass over the document.
size_t bodyInsertionPoint(std::string_view html);
std::string insertAfterOpeningBody(std::string_view html, std::string_view element);

// A JSON string literal that is safe inside a <script> element: "<", ">",
// "&", U+2028 and U+2029 escaped as \u sequences.
std::string htmlSafeJsonString(std::string_view text);

// 18 random bytes in standard Base64 without padding (24 characters).
base::Result<std::string> workspaceReadyNonce(base::RandomSource& random);

// The script element: a nonce attribute when a nonce is given, the remote
// host name as window.TAVIX_REMOTE_HOST when it is not blank, then the
// bootstrap program.
std::string workspaceBootstrapElement(std::string_view nonce, std::string_view remoteHost);

// The five characters & ' < > " escaped.
std::string htmlEscape(std::string_view text);

// The dark 502 page for a server that did not answer.
std::string proxyErrorPage(std::string_view serverName, std::string_view errorText);

}  // namespace tavix::gateway
