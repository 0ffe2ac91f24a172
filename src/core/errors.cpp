/*
 * Renders validation issues as a JSON array and reduces an exception to a German text:
 * internal_error_message wraps the short name from exception_type_name and leaves what() out.
 */
#include "core/errors.hpp"

#include <cxxabi.h>

#include <memory>
#include <typeinfo>

namespace ordvena {

Json ValidationError::to_json() const {
  Json list = Json::array();
  for (const auto& issue : issues_) {
    Json entry = Json::object();
    entry["type"] = issue.type;
    entry["loc"] = issue.loc;
    entry["msg"] = issue.msg;
    // A null ctx drops the key from the entry instead of sending null.
    if (!issue.ctx.is_null()) entry["ctx"] = issue.ctx;
    list.push_back(std::move(entry));
  }
  return list;
}

std::string exception_type_name(const std::exception& e) {
  const char* mangled = typeid(e).name();
  int status = 0;
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(mangled, nullptr, nullptr, &status),
                                                   std::free);
  std::string name = (status == 0 && demangled) ? demangled.get() : mangled;
  // Drop namespaces and template arguments: "std::filesystem::filesystem_error" -> "filesystem_error".
  if (auto lt = name.find('<'); lt != std::string::npos) name.erase(lt);
  // Runs after the template cut, so a "::" inside the arguments cannot match: "a::B<c::D>" becomes
  // "a::B", then "B".
  if (auto pos = name.rfind("::"); pos != std::string::npos) name.erase(0, pos + 2);
  return name;
}

std::string internal_error_message(const std::exception& e) {
  return "Interner Fehler (" + exception_type_name(e) + ") \u2014 Details im Server-Log.";
}

}  // namespace ordvena
