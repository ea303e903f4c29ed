// The users Pellux's own clients may log in as, read from the settings record's
// "clientUsers" value.
#pragma once

#include <vector>

#include "config/configer.hpp"
#include "internal/scram_server.hpp"
#include "utils/error.hpp"

namespace pellux::config {

// The most entries a "clientUsers" list may hold.
inline constexpr size_t kMaxClientUsers = 1000;
// The longest salt (decoded) an entry may hold.
inline constexpr size_t kMaxClientUserSalt = 1024;

// The settings record's "clientUsers" value: a list (possibly empty) of at most
// kMaxClientUsers objects, each with exactly these fields:
//   user        string, internal::ValidScramUserName
//   db          string, internal::ValidScramUserName (the database the client logs in to)
//   mechanism   "SCRAM-SHA-256"
//   salt        Base64 string of 1 to kMaxClientUserSalt bytes
//   iterations  integral number (a double from JSON, an integer from BSON) in
//               internal::ScramClient::kMinIterationsSha256..kMaxIterations
//   storedKey   Base64 string of 32 bytes
//   serverKey   Base64 string of 32 bytes
// and no two with the same user and db. The users come back in list order, their salt
// and keys decoded. Anything else fails, with a text that names the entry's index and the
// field ("clientUsers[2].salt: not Base64"), and never holds a key or a salt.
[[nodiscard]] Result<std::vector<internal::ClientUser>> ClientUsersOf(const Dyn& value);

}  // namespace pellux::config
