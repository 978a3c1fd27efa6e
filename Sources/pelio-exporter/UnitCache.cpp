// Keeps the systemd units of live processes.
#include "pelio-exporter/UnitCache.h"

namespace pelio {
namespace {

constexpr std::size_t kMaxUnitName = 255;

bool isUnitName(std::string_view name) {
  if (name.empty() || name.size() > kMaxUnitName) return false;
  for (char c : name) {
    const bool allowed = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == ':' ||
                         c == '-' || c == '_' || c == '.' || c == '\\' || c == '@';
    if (!allowed) return false;
  }
  return true;
}

}  // namespace

std::string unitLabel(const CgroupPlacement& placement) {
  if (isUnitName(placement.userUnit)) return placement.userUnit;
  return isUnitName(placement.unit) ? placement.unit : std::string();
}

UnitCache::UnitCache(ReadCgroup read, double refreshSeconds) : read_(std::move(read)), refresh_(refreshSeconds) {}

const std::string& UnitCache::unitOf(const ProcessRow& row, double nowSeconds) {
  auto [it, added] = units_.try_emplace(identityOf(row));
  Entry& entry = it->second;
  entry.used = round_;
  if (added || nowSeconds - entry.readAt >= refresh_) {
    Result<std::string> text = read_(row.pid);
    // A process that ended between the snapshot and this read keeps what was known of it.
    if (text.ok()) entry.unit = unitLabel(parseCgroupPlacement(*text));
    entry.readAt = nowSeconds;
  }
  return entry.unit;
}

void UnitCache::forgetUnused() {
  std::erase_if(units_, [this](const auto& item) { return item.second.used != round_; });
  ++round_;
}

}  // namespace pelio
