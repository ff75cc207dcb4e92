/*
 * Turns short text specifications into the chip and bus descriptions that a testbed is built from.
 * ParseChipList cuts a comma-separated list into items of the form type or type@address, and
 * ParseBusSpec reads one adapter with an optional bus number. Both pass their numbers to
 * ParseNumber, apply their own range limit to the result and report bad input as a message in the
 * returned expected.
 */
#include <charconv>

#include "tests/support/sim_i2c/sim_i2c.h"

namespace tests::sim {
namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// A number in C notation: decimal, 0x hexadecimal.
std::expected<unsigned long, std::string> ParseNumber(std::string_view text) {
  text = Trim(text);
  int base = 10;
  // The size test leaves a bare "0x" to the decimal parse, which stops at the x and is rejected
  // below. A leading zero has no meaning here: "010" is 10.
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    base = 16;
    text.remove_prefix(2);
  }
  unsigned long value = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
  // from_chars stops at the first character it cannot use, so the end check is what rejects
  // "12abc".
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) {
    return std::unexpected("not a number: \"" + std::string(text) + "\"");
  }
  return value;
}

}  // namespace

std::expected<std::vector<ChipSpec>, std::string> ParseChipList(std::string_view text) {
  std::vector<ChipSpec> out;
  while (!text.empty()) {
    const size_t comma = text.find(',');
    const std::string_view item = Trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    // Empty items are skipped, so "" gives an empty list and a trailing comma is accepted.
    if (item.empty()) continue;
    const size_t at = item.find('@');
    const std::string_view type = Trim(item.substr(0, at));
    ChipSpec spec{};
    if (type == "pca9685") {
      spec = {ChipType::kPca9685, 0x40};
    } else if (type == "ina219") {
      spec = {ChipType::kIna219, 0x41};
    } else if (type == "pcf8574" || type == "pcf8574t") {
      spec = {ChipType::kPcf8574, 0x27};
    } else {
      return std::unexpected("unknown chip \"" + std::string(type) + "\" (pca9685, ina219, pcf8574)");
    }
    if (at != std::string_view::npos) {
      auto address = ParseNumber(item.substr(at + 1));
      if (!address) return std::unexpected("chip \"" + std::string(item) + "\": " + address.error());
      // Tested before the narrowing cast, which would turn 0x140 into 0x40.
      if (*address > 0x7F) return std::unexpected("chip \"" + std::string(item) + "\": address above 0x7f");
      spec.address = static_cast<uint8_t>(*address);
    }
    // Repeated addresses are not noticed here; "pca9685,pca9685" yields two entries at 0x40.
    out.push_back(spec);
  }
  return out;
}

std::expected<BusOptions, std::string> ParseBusSpec(std::string_view text, int default_number) {
  text = Trim(text);
  const size_t colon = text.find(':');
  const std::string_view kind = text.substr(0, colon);
  BusOptions options;
  options.number = default_number;
  if (kind == "ch341") {
    options.adapter = AdapterKind::kCh341;
  } else if (kind == "cp2112") {
    options.adapter = AdapterKind::kCp2112;
  } else if (kind == "other") {
    options.adapter = AdapterKind::kOther;
  } else {
    return std::unexpected("unknown adapter \"" + std::string(kind) + "\" (ch341, cp2112, other)");
  }
  if (colon != std::string_view::npos) {
    // "ch341:3" gives bus 3 and "ch341" keeps default_number, but "ch341:" fails because the empty
    // text after the colon is not a number.
    auto number = ParseNumber(text.substr(colon + 1));
    if (!number) return std::unexpected("bus \"" + std::string(text) + "\": " + number.error());
    if (*number > 1023) return std::unexpected("bus \"" + std::string(text) + "\": number too large");
    options.number = static_cast<int>(*number);
  }
  return options;
}

}  // namespace tests::sim
