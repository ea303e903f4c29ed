// The client side of a SCRAM conversation as MongoDB speaks it (SCRAM-SHA-1 and
// SCRAM-SHA-256: one engine, the hash chosen when it starts): it knows nothing of the
// transport; the caller feeds it each server message and sends what it produces.
#pragma once

#include <openssl/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "utils/error.hpp"

namespace pellux::internal {

// The comma-separated attributes of a SCRAM message, in order, empty ones kept.
std::vector<std::string_view> SplitScramAttributes(std::string_view message);

// Standard Base64 with "=" padding.
std::string Base64Encode(std::string_view in);
// Strict standard Base64: length a multiple of 4, only alphabet characters, at most two
// "=" and only at the end. std::nullopt for anything else.
std::optional<std::string> Base64Decode(std::string_view in);

// PBKDF2 with HMAC over one output block (SaltedPassword of SCRAM): U1 = HMAC(pass,
// salt + 00 00 00 01), Ui = HMAC(pass, Ui-1), result the exclusive-or of all Ui. A count
// of 1 or less gives U1 alone.
std::string Hi(const EVP_MD* md, std::string_view pass, std::string_view salt, int64_t count);

class ScramClient {
  public:
    // The largest iteration count a server may ask for, whatever the hash; more is refused
    // as a login failure.
    static constexpr int64_t kMaxIterations = 1000000;
    // The least iteration count SCRAM-SHA-256 accepts; fewer is refused as a login failure.
    // SCRAM-SHA-1 keeps its old rule: at least four digits.
    static constexpr int64_t kMinIterationsSha256 = 4096;

    // A conversation at step 0 for the given hash: EVP_sha1() for SCRAM-SHA-1,
    // EVP_sha256() for SCRAM-SHA-256. The user name is escaped when sent; the password is
    // used byte for byte (any preparation is the caller's). Error texts name the mechanism.
    static ScramClient NewClient(const EVP_MD* newHash, std::string user, std::string pass);

    // Runs the next step on the latest server message (empty for the first step).
    // Returns true exactly once: on the step that fails or on the third step. Later
    // calls return false, leave Out() empty and Err() unchanged.
    bool Step(std::string_view in);
    // The error that ended the conversation, if any.
    const std::optional<Error>& Err() const { return err_; }
    // The message to send after the latest step; valid until the next Step.
    std::string_view Out() const { return out_; }
    // Presets the client nonce used by the first step instead of a random one.
    void SetNonce(std::string nonce) { clientNonce_ = std::move(nonce); }
    // Number of steps taken (0 to 3).
    int StepCount() const { return step_; }
    // The mechanism's name: "SCRAM-SHA-1", "SCRAM-SHA-256" ("SCRAM" for another hash).
    std::string_view Name() const { return name_; }

  private:
    ScramClient() = default;
    std::optional<Error> step1();
    std::optional<Error> step2(std::string_view in);
    std::optional<Error> step3(std::string_view in);
    std::string hmac(std::string_view key, std::string_view data) const;
    std::string hash(std::string_view data) const;

    const EVP_MD* md_ = nullptr;
    std::string name_;
    int64_t minIterations_ = 0;  // 0: the length rule of SCRAM-SHA-1 instead
    std::string user_;
    std::string pass_;
    int step_ = 0;
    std::string out_;
    std::optional<Error> err_;
    std::string clientNonce_;
    std::string serverNonce_;
    std::string saltedPass_;
    std::string authMsg_;
};

}  // namespace pellux::internal
