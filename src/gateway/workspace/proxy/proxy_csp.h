// The remote's content-security policy as the proxied UI needs it: framed by
// the launcher page only, on a plain-HTTP origin, and admitting the one
// bootstrap script that the proxy injects.
#pragma once

#include <boost/beast/http/fields.hpp>
#include <string>
#include <string_view>

namespace tavix::gateway {

inline constexpr std::string_view kContentSecurityPolicy = "Content-Security-Policy";

// One policy cleaned: directives trimmed, empty ones dropped, and
// "upgrade-insecure-requests" and "block-all-mixed-content" (the local
// origin is plain HTTP) dropped. "frame-ancestors" becomes one directive
// that names only `appOrigin` (the launcher page is the one frame that may
// hold the remote UI); with an empty `appOrigin` it is dropped. The rest keep
// their case, joined with "; ".
std::string removeFrameAncestors(std::string_view policy, std::string_view appOrigin);

// Whether a policy lets inline scripts run: the sources of "script-src-elem",
// else "script-src", else "default-src" decide; without any of them, yes.
// 'unsafe-inline' allows, unless a nonce, a hash or 'strict-dynamic' stands
// beside it (browsers then ignore it).
bool cspAllowsInlineScripts(std::string_view policy);

// Adds the source 'nonce-<nonce>' to every script directive of the policy.
// When scripts are governed by "default-src" alone, appends a "script-src"
// directive that repeats the default sources and adds the nonce, so the
// policy's own script sources keep working.
std::string addCSPNonce(std::string_view policy, std::string_view nonce);

// Every policy header of an answer cleaned by removeFrameAncestors; each
// header line, and each policy of a comma-separated list, is a policy of its
// own and stays one. Policies left empty are dropped, except that a header
// that held only empty policies keeps one empty value.
void cleanContentSecurityPolicies(boost::beast::http::fields& header, std::string_view appOrigin);

// Whether any policy of the answer keeps inline scripts out.
bool policiesNeedNonce(const boost::beast::http::fields& header);

// Adds the nonce to every policy that keeps inline scripts out.
void addNonceToPolicies(boost::beast::http::fields& header, std::string_view nonce);

}  // namespace tavix::gateway
