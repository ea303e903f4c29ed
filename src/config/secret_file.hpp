// Secrets kept in files of their own rather than in the settings record: the login
// password (pwdFile) and the client user list (clientUsersFile).
#pragma once

#include <cstddef>
#include <string>

#include "utils/error.hpp"

namespace pellux::config {

// The contents of the regular file at path, at most maxBytes, with one trailing newline
// ("\n" or "\r\n") dropped. Errors name the path and what is wrong, never the contents; a
// file that others than its owner may read is taken, with the warning in warning.
[[nodiscard]] Result<std::string> ReadSecretFile(const std::string& path, size_t maxBytes,
                                                 std::string* warning = nullptr);

}  // namespace pellux::config
