// TLS toward clients: the listener's context (certificate and key, and the CA that client
// certificates must chain to when one is required), and reading and writing a client's
// socket through a non-blocking TLS session on the event loop.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <string>

#include "internal/tls_step.hpp"
#include "loop/iobuf.hpp"
#include "utils/error.hpp"

namespace pellux::connection {

// A server context: TLS 1.2 and later, the system's default ciphers, the certificate chain
// and private key from one PEM file; with caFile, clients must present a certificate that
// chains to it. Fails naming the file and OpenSSL's reason.
[[nodiscard]] Result<SSL_CTX*> NewClientTls(const std::string& certificateKeyFile,
                                            const std::string& caFile);
// The context new client connections take (null: plaintext). Set once before the loops
// run; read by them afterwards.
void SetClientTls(SSL_CTX* ctx);
SSL_CTX* ClientTls();

using internal::TlsHandshake;
using internal::TlsStep;
using internal::TlsWrite;

// Reads plaintext into buf until want bytes are buffered (Done) or the session has none
// for now; WantRead/WantWrite leave what was read in buf. With shortRead (the flag
// TlsWatchSocketReads keeps), it stops with WantRead as soon as the socket is known to be
// drained (see TlsMayHaveMore) instead of asking it once more.
TlsStep TlsReadInto(SSL* ssl, loop::IoBuf& buf, size_t want, std::string& why,
                    const bool* shortRead = nullptr, bool peerClosed = false);

}  // namespace pellux::connection
