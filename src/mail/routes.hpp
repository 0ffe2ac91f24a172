#pragma once
// /api/email: settings, accounts (list, create, change, delete, test, fetch now, history), statistics.
#include "core/forward.hpp"

namespace ordvena::mail {

class MailService;

void register_email_routes(http::Router& router, const Runtime& rt, tasks::TaskRunner& runner, MailService& service);

}  // namespace ordvena::mail
