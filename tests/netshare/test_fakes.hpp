#pragma once
// A scripted platform with connections (as a Windows system has them) and a scripted resolver, so
// the registry's bookkeeping is tested without a network: which connections exist, which calls
// were made, which codes the next connect attempts return.
#include <algorithm>
#include <deque>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "core/unicode.hpp"
#include "netshare/platform.hpp"
#include "netshare/unc.hpp"

namespace ordvena::netshare::test {

class ScriptedPlatform final : public SharePlatform {
public:
  bool supported() const override { return true; }
  int add_connection(const std::string& access_root, const NetworkCredential& credential,
                     std::string& provider_text) override {
    std::lock_guard lock(mutex);
    calls.push_back("add " + access_root + " " + credential.user);
    if (!next_codes.empty()) {
      const int code = next_codes.front();
      next_codes.pop_front();
      if (code != 0) {
        provider_text = next_provider_text;
        return code;
      }
    }
    listed.insert(uni::casefold(access_root));
    return 0;
  }
  int cancel_connection(const std::string& access_root, bool force) override {
    std::lock_guard lock(mutex);
    calls.push_back(std::string(force ? "cancel! " : "cancel ") + access_root);
    return listed.erase(uni::casefold(access_root)) ? 0 : 2250;
  }
  std::vector<std::string> list_connections() override {
    std::lock_guard lock(mutex);
    return {listed.begin(), listed.end()};
  }
  std::optional<std::uint32_t> share_flags(const std::string&, const std::string& share) override {
    if (share == "dfs") return SHARE_FLAG_DFS;
    return std::nullopt;
  }
  DriveInfo classify_drive(const std::string&) override { return {}; }
  LocalShareInfo local_share(const std::string&) override { return {}; }
  std::map<std::string, std::string> scanner_registry() override { return {}; }

  // The system drops a connection (as Windows does after a network failure).
  void drop(const std::string& access_root) {
    std::lock_guard lock(mutex);
    listed.erase(uni::casefold(access_root));
  }
  std::size_t connected_count() {
    std::lock_guard lock(mutex);
    return listed.size();
  }
  std::vector<std::string> take_calls() {
    std::lock_guard lock(mutex);
    return std::exchange(calls, {});
  }

  std::mutex mutex;
  std::set<std::string> listed;
  std::vector<std::string> calls;
  std::deque<int> next_codes;
  std::string next_provider_text;
};

// Names resolve from a table; this machine is "ordvena-host" (fqdn "ordvena-host.lan", 192.168.1.5).
class ScriptedHosts final : public HostEnvironment {
public:
  std::vector<std::string> resolve(const std::string& name) const override {
    const std::string n = uni::to_lower(name);
    if (n == "nas" || n == "nas.lan") return {"192.168.1.20", "fe80::20", "192.168.1.20"};
    if (n == "nas2") return {"192.168.1.21"};
    if (n == "v6only") return {"fd00::7"};
    if (n == "alias-of-me") return {"192.168.1.5"};
    if (n == "ordvena-host") return {"192.168.1.5"};
    if (n == "loopy") return {"127.0.1.1"};
    return {};
  }
  std::string host_name() const override { return "ordvena-host"; }
  std::string fqdn() const override { return "ordvena-host.lan"; }
  std::vector<std::string> own_addresses() const override { return {"192.168.1.5", "10.8.0.2"}; }
};

}  // namespace ordvena::netshare::test
