#pragma once
// Drives the Node fake gateway (tests/relay/gateway.mjs, beside the Node
// packages): starts it, sends it commands and waits for its events (one JSON
// object per line).
#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "base/temp_dir.hpp"
#include "base/testing/ports.hpp"
#include "json/json.hpp"

namespace relay::testing {

class FakeGateway {
 public:
  FakeGateway();
  ~FakeGateway();
  FakeGateway(const FakeGateway&) = delete;
  FakeGateway& operator=(const FakeGateway&) = delete;

  bool ready() const { return ready_; }
  std::uint16_t port(const std::string& listener) const { return ports_.at(listener).number(); }
  const std::string& ca_pem() const { return ca_pem_; }

  // One command: {"cmd": cmd, "id": id, ...extra}; extra is JSON members text.
  void command(const std::string& cmd, int id, const std::string& extra = "");
  void send(int id, const std::string& text);

  // The first waiting event that `pred` accepts, taken out of the queue; none
  // when none comes within the safety limit (the test then fails).
  std::optional<json::Value> next(const std::function<bool(const json::Value&)>& pred,
                                  std::chrono::seconds limit = std::chrono::seconds(30));
  // A new connection's id, or -1.
  int accept();
  // The next text frame from connection `id` (its "text" and "sig").
  std::optional<json::Value> text(int id);
  // The next text frame on `id` whose "type" is `type`, skipping others.
  std::optional<json::Value> text_of_type(int id, const std::string& type);
  // The close of connection `id`; its code.
  std::optional<int> closed(int id);
  // Waits until every event written so far has been read, then drops them.
  void barrier();

 private:
  void read_loop(int fd);

  base::testing::TempDir dir_{"mv-gw"};
  pid_t pid_ = -1;
  int to_node_ = -1;
  std::thread reader_;
  std::mutex mutex_;
  std::condition_variable cv_;
  std::deque<json::Value> events_;
  bool eof_ = false;
  bool ready_ = false;
  // One per listener, held here for the gateway's life; "closed" is never
  // listened on.
  std::map<std::string, base::testing::ReservedPort> ports_;
  std::string ca_pem_;
};

// A field of an event as text or number.
std::string str(const json::Value& v, std::string_view key);
long num(const json::Value& v, std::string_view key);

}  // namespace relay::testing
