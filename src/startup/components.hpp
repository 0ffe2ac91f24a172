#pragma once
// The health components that come from other areas (database, model server).
#include <boost/asio/awaitable.hpp>

#include "startup/health.hpp"

namespace ordvena::http {
class App;
}

namespace ordvena::startup {

boost::asio::awaitable<HealthComponent> database_component(http::App& app);
boost::asio::awaitable<HealthComponent> ollama_component(http::App& app);

}  // namespace ordvena::startup
