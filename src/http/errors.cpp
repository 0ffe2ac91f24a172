/*
 * Turns an escaped exception into a JSON answer by rethrowing it and catching by type, the
 * specific types before std::exception. An unforeseen one is logged with its message, while the
 * client gets a fixed 500 text.
 */
#include "http/errors.hpp"

#include "core/errors.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"

namespace ordvena::http {

Response detail_response(int status, const std::string& detail) {
  return Response::json(Json{{"detail", detail}}, status);
}

Response error_response(std::exception_ptr error, const Request& request) {
  try {
    std::rethrow_exception(error);
  } catch (const ApiError& e) {
    Json body = Json::object();
    body["detail"] = e.detail();
    // Extra members are written after the detail, so one that is itself named "detail" replaces
    // it.
    for (const auto& [k, v] : e.extra().items()) body[k] = v;
    return Response::json(body, e.status());
  } catch (const ValidationError& e) {
    return Response::json(Json{{"detail", e.to_json()}}, 422);
  } catch (const std::exception& e) {
    logging::get("ordvena")->error("Unbehandelter Fehler bei {} {}: {}: {}", request.method, str::quoted(request.path),
                                   exception_type_name(e), e.what());
  } catch (...) {
    logging::get("ordvena")->error("Unbehandelter Fehler bei {} {}: unbekannter Fehler", request.method,
                                   str::quoted(request.path));
  }
  return detail_response(500, INTERNAL_SERVER_ERROR_DETAIL);
}

}  // namespace ordvena::http
