// The consensus values' few operations.
#include "kolda/state/types.hpp"

namespace kolda::state {

AppendEntry AppendEntry::of_log(const Log& log) {
    return AppendEntry{LogIndex{log.index.value - 1}, log.prev_log_term, log.term, log.payload};
}

}  // namespace kolda::state
