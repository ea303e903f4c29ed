// TLS steps over OpenSSL 3 on non-blocking sockets.
#include "internal/tls_step.hpp"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "utils/logger.hpp"

namespace pellux::internal {

// Reading the queue empties it, so a second call for the same failure yields only "unknown error".
// Call it once per failure and keep the text.
std::string OpensslReasons() {
    std::string out;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out.empty() ? "unknown error" : out;
}

// On success the caller owns the context and must release it with SSL_CTX_free; on failure nothing
// is left to free.
Result<SSL_CTX*> NewLoopTlsContext(const SSL_METHOD* method) {
    SSL_CTX* ctx = SSL_CTX_new(method);
    if (ctx == nullptr) return Fail(OpensslReasons());
    if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) {
        std::string reason = OpensslReasons();
        SSL_CTX_free(ctx);
        return Fail("TLS 1.2: " + reason);
    }
    // TlsWrite relies on the first two modes: SSL_write may return after part of the data, and a
    // retry may pass the same bytes from another address.
    SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                              SSL_MODE_RELEASE_BUFFERS);
    SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
    // Without read-ahead OpenSSL asks for just a record's header and then its body, so reads would
    // come back full and the short-read flag would seldom be set.
    SSL_CTX_set_read_ahead(ctx, 1);
    return ctx;
}

Status UseCertificateKeyFile(SSL_CTX* ctx, const std::string& file) {
    if (SSL_CTX_use_certificate_chain_file(ctx, file.c_str()) != 1)
        return Fail("certificate of " + utils::Quote(file) + ": " + OpensslReasons());
    if (SSL_CTX_use_PrivateKey_file(ctx, file.c_str(), SSL_FILETYPE_PEM) != 1)
        return Fail("private key of " + utils::Quote(file) + ": " + OpensslReasons());
    if (SSL_CTX_check_private_key(ctx) != 1)
        return Fail("the key of " + utils::Quote(file) +
                    " does not match its certificate: " + OpensslReasons());
    return {};
}

// Call it straight after the SSL call, on the same thread, with the error queue and errno cleared
// before that call: SSL_get_error consults the queue, so a stale entry would turn a plain WantRead
// into Failed. why is written only for Failed.
TlsStep TlsStepOf(SSL* ssl, int ret, std::string& why) {
    switch (SSL_get_error(ssl, ret)) {
        case SSL_ERROR_WANT_READ:
            return TlsStep::WantRead;
        case SSL_ERROR_WANT_WRITE:
            return TlsStep::WantWrite;
        case SSL_ERROR_ZERO_RETURN:
            return TlsStep::Closed;
        case SSL_ERROR_SYSCALL:
            // Peeking leaves the entry queued for OpensslReasons below.
            if (ERR_peek_error() == 0) {
                // No protocol error queued: the socket failed or the peer just left.
                if (errno == 0 || errno == ECONNRESET || errno == EPIPE) return TlsStep::Closed;
                why = std::strerror(errno);
                return TlsStep::Failed;
            }
            why = OpensslReasons();
            return TlsStep::Failed;
        default:
            why = OpensslReasons();
            return TlsStep::Failed;
    }
}

namespace {

// OpenSSL takes the callback's return value as the result of the operation, so ret must go back
// unchanged. A read that fails or would block sets the flag to false, which makes TlsMayHaveMore
// answer true.
long noteSocketRead(BIO* b, int oper, const char*, size_t len, int, long, int ret,
                    size_t* processed) {
    if (oper == (BIO_CB_READ | BIO_CB_RETURN)) {
        if (auto* shortRead = reinterpret_cast<bool*>(BIO_get_callback_arg(b)))
            *shortRead = ret > 0 && processed != nullptr && *processed < len;
    }
    return ret;
}

}  // namespace

void TlsWatchSocketReads(SSL* ssl, bool* shortRead) {
    BIO* rbio = SSL_get_rbio(ssl);
    if (rbio == nullptr) return;
    *shortRead = false;
    // The BIO keeps this bare pointer, so the flag must outlive the session's reads.
    BIO_set_callback_arg(rbio, reinterpret_cast<char*>(shortRead));
    BIO_set_callback_ex(rbio, noteSocketRead);
}

bool TlsMayHaveMore(SSL* ssl, const bool* shortRead, bool peerClosed) {
    // SSL_has_pending also counts bytes of records not yet processed, which SSL_pending would
    // miss.
    return shortRead == nullptr || !*shortRead || peerClosed || SSL_has_pending(ssl) == 1;
}

std::string TlsVerifyFailure(SSL* ssl) {
    const long v = SSL_get_verify_result(ssl);
    return v == X509_V_OK ? std::string() : std::string(X509_verify_cert_error_string(v));
}

TlsStep TlsHandshake(SSL* ssl, std::string& why) {
    ERR_clear_error();
    errno = 0;
    const int r = SSL_do_handshake(ssl);
    if (r == 1) return TlsStep::Done;
    const TlsStep step = TlsStepOf(ssl, r, why);
    // OpenSSL says only "certificate verify failed"; the check's own reason says which.
    if (step == TlsStep::Failed) {
        if (std::string v = TlsVerifyFailure(ssl); !v.empty()) why += " (" + v + ")";
    }
    return step;
}

TlsStep TlsRead(SSL* ssl, uint8_t* p, size_t len, size_t& got, std::string& why) {
    got = 0;
    ERR_clear_error();
    errno = 0;
    const int n = SSL_read(ssl, p, static_cast<int>(std::min<size_t>(len, INT_MAX)));
    if (n > 0) {
        got = static_cast<size_t>(n);
        return TlsStep::Done;
    }
    return TlsStepOf(ssl, n, why);
}

// written is valid for every result. If 40000 bytes go out in records of 16384 and the third finds
// no room, it is 32768 with WantWrite; the caller resumes from there with the same bytes.
TlsStep TlsWrite(SSL* ssl, const uint8_t* bytes, size_t len, size_t& written, std::string& why) {
    written = 0;
    while (written < len) {
        const int chunk = static_cast<int>(std::min<size_t>(len - written, INT_MAX));
        ERR_clear_error();
        errno = 0;
        const int n = SSL_write(ssl, bytes + written, chunk);
        if (n > 0) {
            written += static_cast<size_t>(n);
            continue;
        }
        return TlsStepOf(ssl, n, why);
    }
    return TlsStep::Done;
}

}  // namespace pellux::internal
