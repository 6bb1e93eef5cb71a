#pragma once
// For tests of the connection code: an API object that registers no handler.

#include <string_view>

#include "base/logger.hpp"
#include "ruvo/server/api_protocol.hpp"

namespace quorvex::test {

// Ready, with no handler: for links whose peer is not expected to send
// requests. Its logger is the one named at construction.
class NoApi final : public ruvo::server::ApiProtocol {
 public:
  explicit NoApi(std::string_view logger_name) : log_(ruvo::get_logger(logger_name)) {}
  static const ruvo::server::ApiMetadata& class_metadata() {
    static const ruvo::server::ApiMetadata metadata = ruvo::server::ApiMetadata::of<NoApi>({});
    return metadata;
  }
  const ruvo::Logger& log() const override { return log_; }
  const ruvo::server::ApiMetadata& metadata() const override { return class_metadata(); }
  bool ready() const override { return true; }

 private:
  ruvo::Logger log_;
};

}  // namespace quorvex::test
