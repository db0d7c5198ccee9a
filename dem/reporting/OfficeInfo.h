// The office information: which account, user and site the monitoring daemon reports for, the
// configuration revision in force, and the office-mode and traceroute switches. Read from the
// in-tunnel API's "/office_info" (or the stand-alone "office_info.json") by CommConfigUtils.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <optional>
#include <string>

namespace vesk::dem {

struct OfficeInfo {
  std::uint64_t account_id = 0;
  std::optional<std::uint64_t> user_id;
  std::optional<std::uint64_t> site_id;
  // The revision text read as a signed number and kept as its 64-bit pattern ("-1" is all bits
  // set).
  std::uint64_t revision = 0;
  std::string gw_ip;
  bool enable_in_office = false;
  // No document key sets it: the parser always leaves it false.
  bool service_enabled = false;
  bool traceroute_enabled = false;

  bool operator==(const OfficeInfo&) const = default;
};

}  // namespace vesk::dem

// The record's text form in log lines ("office info: {}"); traceroute_enabled is not shown.
template <>
struct fmt::formatter<vesk::dem::OfficeInfo> : fmt::formatter<std::string_view> {
  template <typename FormatContext>
  auto format(const vesk::dem::OfficeInfo& info, FormatContext& ctx) const {
    const auto id = [](const std::optional<std::uint64_t>& value, const char* missing) {
      return value ? std::to_string(*value) : std::string(missing);
    };
    return fmt::format_to(
        ctx.out(),
        "account_id[{}]; user_id[{}]; site_id[{}]; revision[{}]; gw_ip[{}] enable_in_office[{}]; "
        "service_enabled[{}]",
        info.account_id, id(info.user_id, "No user_id provided"),
        id(info.site_id, "No site_id provided"), info.revision, info.gw_ip, info.enable_in_office,
        info.service_enabled);
  }
};
