// Runs one coroutine to its end on a fresh io_context of the calling thread. For benchmarks,
// where a coroutine that throws is a broken run: it aborts.
#pragma once

#include <asio/awaitable.hpp>
#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <cstdlib>
#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

namespace vesko::bench {

template <class T>
T block_on(asio::awaitable<T> task) {
  asio::io_context io;
  if constexpr (std::is_void_v<T>) {
    asio::co_spawn(io, std::move(task), [](std::exception_ptr e) {
      if (e) std::abort();
    });
    io.run();
  } else {
    std::optional<T> out;
    asio::co_spawn(io, std::move(task), [&](std::exception_ptr e, T v) {
      if (e) std::abort();
      out.emplace(std::move(v));
    });
    io.run();
    return std::move(*out);
  }
}

}  // namespace vesko::bench
