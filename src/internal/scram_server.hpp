// The server side of SCRAM-SHA-256 for Pellux's own clients: stored credentials of the
// users a client may log in as, the text `pellux -hash-password` prints for one, and one
// conversation that checks a client's proof. Like the client side it knows nothing of the
// transport: the caller hands it each client message and sends back what it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "utils/error.hpp"

namespace pellux::internal {

// A user a client may log in as, with SCRAM-SHA-256 credentials (raw bytes, not Base64).
struct ClientUser {
    std::string user;
    std::string db;
    std::string salt;
    int64_t iterations = 0;
    std::string storedKey;  // 32 bytes: SHA-256(ClientKey)
    std::string serverKey;  // 32 bytes: HMAC(SaltedPassword, "Server Key")
};

// The largest client message a conversation reads; a longer one is refused unread.
inline constexpr size_t kMaxScramClientMessage = 4096;
// The longest user name (unescaped) a client may give, and a user list may hold.
inline constexpr size_t kMaxScramUserName = 1024;
// A user name a conversation accepts and a user list may hold: 1 to kMaxScramUserName
// bytes of well-formed UTF-8 without NUL.
bool ValidScramUserName(std::string_view name);

// The iteration count of new credentials, and the one announced for unknown users.
inline constexpr int64_t kDefaultScramIterations = 15000;
// The salt length of new credentials, and of the salt announced for unknown users.
inline constexpr size_t kScramSaltBytes = 28;
// The length of SHA-256 output: StoredKey, ServerKey and a client proof.
inline constexpr size_t kScramKeyBytes = 32;

// Credentials for a password: SaltedPassword = Hi(password, salt, iterations) with
// HMAC-SHA-256, ClientKey = HMAC(SaltedPassword, "Client Key"), StoredKey =
// SHA-256(ClientKey), ServerKey = HMAC(SaltedPassword, "Server Key"). The password is used
// byte for byte: no SASLprep is applied, so a password with non-ASCII characters must be
// given in the same normalisation form the clients' drivers produce. No bounds are
// checked here (see ClientUserEntry).
ClientUser MakeClientUser(std::string user, std::string db, std::string_view password,
                          std::string salt, int64_t iterations);

// The one-line JSON object that `pellux -hash-password` prints for a password, an entry of
// the settings record's "clientUsers" list:
//   {"user": "...", "db": "...", "mechanism": "SCRAM-SHA-256", "salt": "<Base64>",
//    "iterations": N, "storedKey": "<Base64>", "serverKey": "<Base64>"}
// with a fresh random salt of kScramSaltBytes bytes. user and db are JSON-escaped. The
// empty string when user or db is not ValidScramUserName, for iterations outside
// ScramClient::kMinIterationsSha256..ScramClient::kMaxIterations (the range a user list
// accepts), or when the random source fails: an entry that could not be loaded, or would
// reuse a salt, is never printed.
[[nodiscard]] std::string ClientUserEntry(std::string_view user, std::string_view db,
                                          std::string_view password,
                                          int64_t iterations = kDefaultScramIterations);

// One server side SCRAM-SHA-256 conversation: Start on the client-first message, Finish on
// the client-final message, each exactly once and in that order. Any failure ends the
// conversation (Step() becomes 2). Error kinds: ErrKind::Auth when the client is refused
// for its credentials (unknown user, wrong proof, nonce or channel-binding mismatch);
// ErrKind::Other for malformed or oversize messages, steps out of order and a failing
// random source. An unknown user and a wrong password fail with the same text, so an
// error text passed on to a client reveals nothing about which users exist. No error
// text holds a proof or a key; client text in it is quoted and cut short.
class ScramServer {
  public:
    // Returns the user named in the client's first message for the login database, or
    // null when there is none. The user is copied: the pointer need only stay valid
    // during the call.
    using Find = std::function<const ClientUser*(std::string_view user, std::string_view db)>;

    ScramServer(std::string db, Find find);

    // The client-first message: a gs2 header "n,," or "y,," (channel binding "p=" is
    // refused), or either with an authzid "a=" that must equal the user; then "n=" the
    // user (=2C and =3D escapes, well-formed UTF-8, 1 to kMaxScramUserName bytes), "r="
    // the client nonce (printable ASCII but ','), and optional extensions, which are
    // ignored except for the mandatory "m=", which is refused. Returns the server-first
    // message "r=<client nonce><server nonce>,s=<salt Base64>,i=<iterations>". For an
    // unknown user the answer has the same shape: a salt derived from user and database
    // with a key drawn once per process (the same every time for the same names) and
    // kDefaultScramIterations, and the conversation fails in Finish.
    [[nodiscard]] Result<std::string> Start(std::string_view clientFirst);

    // The client-final message: "c=" the Base64 of the gs2 header the client sent ("biws"
    // for "n,,"), "r=" the combined nonce exactly, optional extensions (ignored), and "p="
    // the proof (Base64 of 32 bytes) last. Returns the server-final message
    // "v=<server signature Base64>" when the proof is right.
    [[nodiscard]] Result<std::string> Finish(std::string_view clientFinal);

    // The user name the client gave (unescaped), for log lines; empty before Start parsed
    // one.
    const std::string& User() const { return userName_; }
    // Finish succeeded.
    bool Authenticated() const { return authenticated_; }
    // Which step comes next: 0 before Start, 1 after a successful Start, 2 after Finish
    // (success or not) or after a failed Start.
    int Step() const { return step_; }

    // Presets the server's part of the nonce instead of a random one (for tests). It must
    // consist of printable ASCII but ','.
    void SetNonce(std::string nonce) { serverNonce_ = std::move(nonce); }

  private:
    Result<std::string> start(std::string_view clientFirst);
    Result<std::string> finish(std::string_view clientFinal);

    std::string db_;
    Find find_;
    int step_ = 0;
    bool authenticated_ = false;
    std::string userName_;
    std::optional<ClientUser> user_;  // null for an unknown user
    std::string gs2Header_;
    std::string serverNonce_;
    std::string nonce_;  // client nonce + server nonce
    std::string authMsg_;
};

}  // namespace pellux::internal
