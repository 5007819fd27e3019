// The rules behind proxy_for_url that need no system: reading URLs, the
// Windows proxy setting and bypass list, and the environment variables.
// Threading: pure functions.
#pragma once

#include <functional>
#include <string>

#include "net/system_proxy.h"

namespace tsl {

struct url_parts {
  std::string scheme;  // lower case
  std::string host;    // lower case; an IPv6 address in brackets
  long port = 0;       // the scheme's default when the URL names none
};
bool split_url(const std::string& url, url_parts& parts);

// A proxy as a setting or a variable writes it ("host", "host:port",
// "scheme://user:password@host:port") turned into "scheme://host:port"
// (scheme http unless named; `default_port` when none is named) with the
// decoded user name and password split out. False for what is no proxy.
bool split_proxy(const std::string& text, long default_port, proxy_choice& choice);

// `url` with any user information taken out of its authority.
std::string without_user_info(const std::string& url);

// The entry of a Windows proxy setting for `scheme`: "host:port" serves every
// scheme, "http=host:port;https=host:port" one each. "" when none applies.
std::string manual_proxy_for(const std::string& setting, const std::string& scheme);

// Whether a Windows bypass list names the target: entries separated by ';'
// (or blanks), '*' for any run of characters, "<local>" for a host name
// without a dot, "host:port" for one port only.
bool bypassed(const std::string& bypass_list, const url_parts& target);

// The proxy variables: http_proxy or https_proxy by the target's scheme, then
// all_proxy, and no_proxy as libcurl reads it; each in either case, the
// lower-case name first. `read` returns a variable's value, "" when it is
// unset. False when no proxy variable applies to the target; else `choice`
// is the environment's answer (direct when no_proxy names the host).
bool proxy_from_environment(const url_parts& target,
                            const std::function<std::string(const char*)>& read,
                            proxy_choice& choice);

}  // namespace tsl
