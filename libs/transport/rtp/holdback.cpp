#include "transport/rtp/holdback.hpp"

namespace transport::rtp {

Holdback::Holdback(std::size_t depth) : depth_(std::min(depth, kMaxDepth)) {
  held_.reserve(depth_ + 1);
  spare_.reserve(depth_ + 1);
}

}  // namespace transport::rtp
