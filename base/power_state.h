// The UPS's power state, as the monitor follows it and the network server shows it.
#ifndef TERNOX_BASE_POWER_STATE_H_
#define TERNOX_BASE_POWER_STATE_H_

#include <cstdint>

enum : uint8_t { kOnLine = 0, kOnBattery = 1, kBoost = 2 };

// The highest value a power state takes.
inline constexpr uint8_t kLastPowerState = kBoost;

#endif  // TERNOX_BASE_POWER_STATE_H_
