// Benchmarks of this binary that register from main, after the streaming-read
// yardstick (common/stream_read.hpp), so it runs before the kernels it is compared with.
#pragma once

namespace zelmor::bench {

void register_matmul();
void register_gguf_matvec();

}  // namespace zelmor::bench
