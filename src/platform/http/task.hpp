/*
 * Names the HTTP code's coroutine return type, Boost.Asio's awaitable, as Task.
 */
#pragma once

#include <boost/asio/awaitable.hpp>

namespace folioark::http {

namespace asio = boost::asio;
template <typename T = void>
using Task = asio::awaitable<T>;

}  // namespace folioark::http
