#include "transport/error.hpp"

namespace transport {

std::string Error::to_string() const {
  struct Visitor {
    std::string operator()(const Io& e) const { return e.code.message(); }
    std::string operator()(const WebRtc& e) const { return fmt::format("WebRTC: {}", e.text); }
    std::string operator()(const Sdp& e) const { return fmt::format("SDP: {}", e.text); }
    std::string operator()(const NoCommonFormat& e) const {
      std::string offered;
      for (auto& name : e.offered) {
        offered += (offered.empty() ? "" : ", ") + name;
      }
      if (offered.empty()) {
        offered = "none";
      }
      for (auto& c : offered) {
        if (c >= 'A' && c <= 'Z') {
          c = char(c - 'A' + 'a');
        }
      }
      return fmt::format("no video format in common: the sender offers {}, the room accepts {}",
                         offered, media_types::codec::list(e.accepted));
    }
  };
  return std::visit(Visitor{}, value);
}

}  // namespace transport
