// Keeps the systemd units of live processes.
#include "pelio-exporter/UnitCache.h"

#include "pelio-exporter/CgroupUnit.h"

namespace pelio {

std::size_t UnitCache::KeyHash::operator()(const Key& key) const noexcept {
  return std::hash<std::int32_t>{}(key.pid) * 31 + std::hash<double>{}(key.started);
}

UnitCache::UnitCache(ReadCgroup read, double refreshSeconds) : read_(std::move(read)), refresh_(refreshSeconds) {}

const std::string& UnitCache::unitOf(const ProcessRow& row, double nowSeconds) {
  auto [it, added] = units_.try_emplace(Key{row.pid, row.started.timeIntervalSinceReferenceDate});
  Entry& entry = it->second;
  entry.used = round_;
  if (added || nowSeconds - entry.readAt >= refresh_) {
    Result<std::string> text = read_(row.pid);
    // A process that ended between the snapshot and this read keeps what was known of it.
    if (text.ok()) entry.unit = systemdUnitFromCgroup(*text).value_or(std::string());
    entry.readAt = nowSeconds;
  }
  return entry.unit;
}

void UnitCache::forgetUnused() {
  std::erase_if(units_, [this](const auto& item) { return item.second.used != round_; });
  ++round_;
}

}  // namespace pelio
