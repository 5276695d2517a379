#pragma once
// The control port started: its listener, and the thread "control" that runs
// the accept loop, one task per connection and the holds of seats, with the
// handle that stops and joins it all.
#include <cstdint>
#include <expected>
#include <memory>

#include "control/error.hpp"
#include "control/server.hpp"

namespace control::server {

// The running control port; stopped when destroyed.
class Service {
 public:
  Service(Service&&) noexcept;
  Service& operator=(Service&&) noexcept;
  ~Service();

  // The port the listener is bound to.
  std::uint16_t port() const { return port_; }

  // Closes the listener, ends every connection the way the process's end
  // would (no Bye, no record, no event; held seats vanish with their holds),
  // and joins the thread. Not from the thread "control" itself. Once stopped,
  // further calls do nothing.
  void stop();

  struct Thread;  // the thread and how to reach its loop

 private:
  friend std::expected<Service, Error> start(const IpAddress&, std::uint16_t,
                                             std::shared_ptr<Server>);
  Service(std::unique_ptr<Thread> thread, std::uint16_t port);

  std::unique_ptr<Thread> thread_;
  std::uint16_t port_ = 0;
};

// Binds the listener on the caller's thread and starts the thread "control".
// A runtime that can't be built there is reported by the thread, which then
// ends: the port is returned all the same.
std::expected<Service, Error> start(const IpAddress& address, std::uint16_t port,
                                    std::shared_ptr<Server> server);

}  // namespace control::server
