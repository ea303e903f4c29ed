// The error value every fallible operation returns: a text and a kind, so callers can
// tell a timeout or a reset from a decoding failure without parsing the text.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace pellux {

enum class ErrKind {
    Eof,        // end of data: the stream or buffer ended before the first byte
    ShortRead,  // the stream or buffer ended inside an item
    Timeout,    // a deadline passed
    Network,    // any other failure of a network operation (reset, refused, ...)
    Auth,       // a member refused Pellux's login, or the login cannot be made with the
                // configured credentials (a client is not to blame, nor the network);
                // also a client's failed login to Pellux, which never leaves its session
    Other,      // everything else: bad input, encoding failures, refusals
};

struct Error {
    ErrKind kind = ErrKind::Other;
    std::string text;

    bool isNetwork() const {
        return kind == ErrKind::Timeout || kind == ErrKind::Network || kind == ErrKind::Eof ||
               kind == ErrKind::ShortRead;
    }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

// The standard texts of the two stream-ending kinds.
inline constexpr std::string_view kEofText = "EOF";
inline constexpr std::string_view kShortReadText = "unexpected EOF";

inline std::unexpected<Error> Fail(std::string text, ErrKind kind = ErrKind::Other) {
    return std::unexpected(Error{kind, std::move(text)});
}
inline std::unexpected<Error> FailEof() {
    return Fail(std::string(kEofText), ErrKind::Eof);
}
inline std::unexpected<Error> FailShort() {
    return Fail(std::string(kShortReadText), ErrKind::ShortRead);
}

// Puts a tag such as "pool.newConn.e1: " in front of a lower error, keeping its kind.
inline std::unexpected<Error> Wrap(std::string_view tag, Error e) {
    e.text.insert(0, tag);
    return std::unexpected(std::move(e));
}

}  // namespace pellux
