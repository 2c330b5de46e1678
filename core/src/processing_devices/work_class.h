// The work class of an engine request, read by the caller's scheduler.
// Bits 0-1: the class (0 runs first, 2 last and waits while a capture holds
// priority). Bit 2: the request gives way to capture and is queued again
// when refused with "capture_priority". Only 0, 1, 2, 5 and 6 occur.
#pragma once

#include <cstdint>
#include <string_view>

namespace core::processing_devices {

inline constexpr std::uint8_t kCaptureYieldBit = 0x4;

// Exact, case-sensitive lookup of (op, action); either may be empty.
// An unknown op gives 1; an action without an exception gives the op's value.
std::uint8_t work_class_for(std::string_view op, std::string_view action);

}  // namespace core::processing_devices
