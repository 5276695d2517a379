/*
 * Runs coroutines on one executor, each with its own cancellation signal kept from spawn to
 * completion, so that a single call can ask all of them to end; failures are logged here, since
 * nobody awaits the tasks.
 */
#include "control/tasks.hpp"

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/system/system_error.hpp>
#include <exception>

#include "base/log.hpp"

namespace control::server {

namespace asio = boost::asio;

namespace {

void report(std::exception_ptr e, const std::string& what) {
  if (!e) {
    return;
  }
  try {
    std::rethrow_exception(e);
  } catch (const boost::system::system_error& x) {
    // A cancelled Asio operation throws this code, so a task ended by the stop leaves no line.
    if (x.code() != asio::error::operation_aborted) {
      base::log("control", what + " stopped: " + x.what());
    }
  } catch (const std::exception& x) {
    base::log("control", what + " stopped: " + x.what());
  } catch (...) {
    base::log("control", what + " stopped");
  }
}

}  // namespace

void Tasks::spawn(async::Task<void> task, std::string what) {
  if (cancelled_) {
    return;  // the task's frame goes unstarted
  }
  // The slot refers to this signal, so it must stay in place until the completion handler erases
  // it through the same iterator.
  const auto at = signals_.emplace(signals_.end());
  auto done = [this, at, what = std::move(what)](std::exception_ptr e) {
    report(e, what);
    signals_.erase(at);
  };
  asio::co_spawn(ex_, std::move(task), asio::bind_cancellation_slot(at->slot(), std::move(done)));
}

void Tasks::cancel() {
  // Set before the signals go out: a task spawned from here on would miss its signal, so spawn
  // refuses it.
  cancelled_ = true;
  for (auto& s : signals_) {
    // Coroutines started by co_spawn react to terminal cancellation by default.
    s.emit(asio::cancellation_type::terminal);
  }
}

}  // namespace control::server
