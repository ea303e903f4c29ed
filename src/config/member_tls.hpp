// TLS toward the replica-set members: the client context a connection string's options
// describe, and the session each member connection speaks through, which checks the
// member's certificate against the CA and, unless told otherwise, against the host name
// that was dialled.
#pragma once

#include <openssl/ssl.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "config/replset_conf.hpp"
#include "utils/error.hpp"

namespace pellux::config {

class MemberTls {
  public:
    // The context: TLS 1.2 and later, the system's default ciphers; the members'
    // certificates must chain to the CA file (the system's store when none is given);
    // the certificate and key file, when given, is presented to members that ask for one.
    // Fails naming the file and OpenSSL's reason.
    [[nodiscard]] static Result<std::shared_ptr<const MemberTls>> New(const SeedTls& o);
    ~MemberTls();
    MemberTls(const MemberTls&) = delete;
    MemberTls& operator=(const MemberTls&) = delete;

    // A client session over the connected socket fd to host (a DNS name, or an IP address
    // literal without brackets): it sends host as the server name and, unless invalid
    // host names are allowed, the handshake fails when the certificate names another host.
    // The caller owns the session.
    [[nodiscard]] Result<SSL*> Session(int fd, const std::string& host) const;
    const SeedTls& Options() const { return opts_; }

  private:
    MemberTls(SSL_CTX* ctx, SeedTls o) : ctx_(ctx), opts_(std::move(o)) {}
    SSL_CTX* ctx_;
    SeedTls opts_;
};

// The TLS a seed address asks for: null for plaintext (a plain seed list, or a connection
// string without TLS). Contexts are made once per set of options and kept for the life of
// the process; a hand-over's new process reads the files again.
[[nodiscard]] Result<std::shared_ptr<const MemberTls>> MemberTlsOf(std::string_view addr);

// The handshake on a blocking-style socket (non-blocking, waited on with poll), bounded by
// deadline; then reads and writes through the session, each bounded by the deadline.
// Errors: ErrKind::Timeout at the deadline, ErrKind::Eof when the member closed.
[[nodiscard]] Status TlsConnectBy(SSL* ssl, int fd, std::chrono::steady_clock::time_point deadline);
[[nodiscard]] Status TlsSendAllBy(SSL* ssl, int fd, const uint8_t* p, size_t n,
                                  std::chrono::steady_clock::time_point deadline);
[[nodiscard]] Status TlsRecvExactBy(SSL* ssl, int fd, uint8_t* p, size_t n,
                                    std::chrono::steady_clock::time_point deadline);

}  // namespace pellux::config
