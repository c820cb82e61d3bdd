// All loaded experts of a model in their layouts, with the configuration,
// group size and bit widths. Filled by the loading sequences.
#pragma once

namespace zelmor {

struct WeightStore {};

}  // namespace zelmor
