/*
 * Gets reference values from command-line tools so that tests can compare the product's answers
 * with an independent source. CommandOutput runs the tool, and the other functions filter or trim
 * what it printed. Addresses are joined in the same "{a|b}" form that the rendering of string
 * arrays uses.
 */
#include "alert/tests/support/system_tools.h"

#include <stdio.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include <nlohmann/json.hpp>

namespace alerttest {

std::string CommandOutput(const std::string& command) {
  FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) throw std::runtime_error("cannot run " + command);
  std::string output;
  char chunk[4096];
  size_t n;
  while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) output.append(chunk, n);
  // A nonzero exit status also throws, so partial output of a failed tool isn't used as an
  // expected value.
  if (pclose(pipe) != 0) throw std::runtime_error(command + " failed");
  return output;
}

namespace {

// Wireless interfaces report link type ether too, so sysfs is needed to tell them apart.
bool IsWireless(const std::string& interfaceName) {
  const std::filesystem::path device = std::filesystem::path("/sys/class/net") / interfaceName;
  return std::filesystem::exists(device / "wireless") || std::filesystem::exists(device / "phy80211");
}

}  // namespace

std::string UpEthernetAddressesText() {
  const nlohmann::json interfaces = nlohmann::json::parse(CommandOutput("ip -j address"));
  std::string text = "{";
  for (const auto& entry : interfaces) {
    if (entry.value("link_type", "") != "ether" || IsWireless(entry.value("ifname", ""))) continue;
    const std::string state = entry.value("operstate", "");
    const auto flags = entry.value("flags", std::vector<std::string>{});
    const bool lowerUp = std::find(flags.begin(), flags.end(), "LOWER_UP") != flags.end();
    // Some drivers don't maintain the operational state and leave it UNKNOWN; LOWER_UP then shows
    // that the link is there.
    if (!(state == "UP" || (state == "UNKNOWN" && lowerUp))) continue;
    for (const auto& address : entry.value("addr_info", nlohmann::json::array())) {
      if (text.size() > 1) text += "|";
      text += address.value("local", "");
      // A link-local address is ambiguous without its interface: fe80::1 on index 2 becomes
      // fe80::1%2.
      if (address.value("family", "") == "inet6" && address.value("scope", "") == "link")
        text += "%" + std::to_string(entry.value("ifindex", 0));
    }
  }
  return text + "}";
}

std::string FullyQualifiedHostName() {
  std::string name = CommandOutput("hostname -f");
  while (!name.empty() && (name.back() == '\n' || name.back() == ' ')) name.pop_back();
  return name;
}

}  // namespace alerttest
