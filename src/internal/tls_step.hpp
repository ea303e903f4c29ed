// One step of TLS on a non-blocking socket, as OpenSSL reports it: shared by the client
// sessions, the member connections of the event loops, the pools' dialling and the
// replica-set probes.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/error.hpp"

namespace pellux::internal {

enum class TlsStep {
    Done,       // the step completed
    WantRead,   // waits for the socket to be readable
    WantWrite,  // waits for room to write
    Closed,     // the peer closed the session
    Failed,     // a protocol or socket failure; the text says which
};

// A context of method set up as the event loops need it: TLS 1.2 and later, the system's
// default ciphers, renegotiation refused, partial writes from buffers that may move
// between tries, buffers given back while a session idles, and whole socket reads (one
// system call per arriving message rather than one per record header and body). Fails
// with OpenSSL's reason.
[[nodiscard]] Result<SSL_CTX*> NewLoopTlsContext(const SSL_METHOD* method);
// Loads the certificate chain and the private key of one PEM file into ctx and checks that
// they match; fails naming the file and OpenSSL's reason.
[[nodiscard]] Status UseCertificateKeyFile(SSL_CTX* ctx, const std::string& file);

// OpenSSL's queued reasons, oldest first, joined by "; " and cleared.
std::string OpensslReasons();
// What the return value ret of an SSL call on ssl means.
TlsStep TlsStepOf(SSL* ssl, int ret, std::string& why);

// Why the peer's certificate was not accepted ("hostname mismatch", "unable to get local
// issuer certificate", ...), or empty when it was, or none was checked.
std::string TlsVerifyFailure(SSL* ssl);

// Keeps *shortRead up to date with the last read OpenSSL made of ssl's socket: true when it
// returned less than it asked for, so that the socket had nothing more at that moment, as
// a short read of a plain socket says. Lasts as long as the session, or until watched
// again with another flag.
void TlsWatchSocketReads(SSL* ssl, bool* shortRead);
// Whether a read of the session could find more without the socket becoming readable
// again: false once the session holds nothing and its last socket read was short (see
// TlsWatchSocketReads), unless the peer has closed, whose end is still to be read.
bool TlsMayHaveMore(SSL* ssl, const bool* shortRead, bool peerClosed);

// Drives the handshake, in the role the session was set up for.
TlsStep TlsHandshake(SSL* ssl, std::string& why);
// Reads what the session has, up to len bytes, into p; got is how much came.
TlsStep TlsRead(SSL* ssl, uint8_t* p, size_t len, size_t& got, std::string& why);
// Writes what it can of bytes; written is what went.
TlsStep TlsWrite(SSL* ssl, const uint8_t* bytes, size_t len, size_t& written, std::string& why);

}  // namespace pellux::internal
