// The process-wide count of content bytes moved to and from the box. Object transfers and
// on-demand fetches add to it as bytes pass; the engine's meter turns it into a speed.
#pragma once

#include <atomic>
#include <cstdint>

namespace tarnwell::syncer {

inline std::atomic<int64_t> transferred{0};

}  // namespace tarnwell::syncer
