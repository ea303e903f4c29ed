// Runs one coroutine to completion on a test's io_context and returns its result.
#pragma once

#include <asio.hpp>
#include <exception>
#include <optional>
#include <utility>

namespace pellux::test {

template <class T>
T RunAwaitable(asio::io_context& ioc, asio::awaitable<T> aw) {
    std::optional<T> out;
    asio::co_spawn(ioc, std::move(aw), [&](std::exception_ptr e, T v) {
        if (e) std::rethrow_exception(e);
        out.emplace(std::move(v));
    });
    ioc.restart();
    ioc.run();
    return std::move(*out);
}

}  // namespace pellux::test
