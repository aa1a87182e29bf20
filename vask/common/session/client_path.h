// The `:path` of the session request: the server URI's path with the version, platform and client id of this
// client as query parameters. The caller builds it before connecting, so an invalid path fails the set-up
// without any network traffic.
#pragma once

#include <string>
#include <string_view>

#include "vask/common/result.h"
#include "vask/common/session/setup_error.h"

namespace vask::common::session {

// The platform announced in the session path, "<architecture>-<operating system>" of this build.
std::string_view client_platform();

// The URI's path (query cut off; "/" when it has none), then "?version=", the version, "&platform=", the
// platform and "&uid=" with the client id. Fails with InvalidPath (carrying the URI's path-and-query) when the
// result holds a control character other than tab.
Result<std::string, SetupError> client_path(std::string_view uri, std::string_view version, std::string_view uid);

}  // namespace vask::common::session
