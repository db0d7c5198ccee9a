// Shared by the update client's units; not part of its interface.
#pragma once

#include <string>

#include "ICancellation.h"
#include "vesk-unique.h"

// Stops the running request or download (update_stop_curl_req, or the client closed).
const ICancellation* update_stop_token();

// Whether the URL's scheme is https (any case).
bool url_is_https(const char* url);
// The URL without its query and fragment, which may carry signatures or tokens.
std::string url_for_log(const char* url);

// The package tool of this system: dpkg where it is installed, else rpm; null without either.
struct package_tool {
  const char* name;
  const char* path;
  const char* args[3];  // the arguments before the package
};
const package_tool* update_package_tool();

// The update directory, made when missing; invalid (logged) unless it is root's own directory
// of mode 0700 and no link.
vesk::UniqueFd update_dir_open();
// Whether the package <name> of the directory verifies against <name>.sig under the
// package-signing key (logged when not, or when no key is configured).
bool package_signature_verifies(int dir_fd, const std::string& name);
