#pragma once
// The PIN login routes below /api/auth: status, login and logout.
#include <cstdint>

#include "core/forward.hpp"

namespace ordvena::auth {

// The login routes take small bodies only.
inline constexpr std::uint64_t AUTH_MAX_BODY_BYTES = 4096;

class PinAuth;
struct GuardState;

void register_auth_routes(http::Router& router, const Runtime& rt, PinAuth& pin, GuardState& guards);

}  // namespace ordvena::auth
