// Benchmarks of this binary that register from main (so the streaming-read
// yardstick runs before the kernels it is compared with).
#pragma once

namespace zelmor::bench {

void register_stream_read();
void register_matmul();

}  // namespace zelmor::bench
