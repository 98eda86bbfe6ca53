/*
 * Turns the end of a task into at most one log line: an exception is examined first, then an error
 * result, and a task that ended with neither logs nothing. Cancellation arrives in both forms and
 * goes to debug level either way, so it does not read as a failure.
 */
#include "core/async/detail/task_end.hpp"

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/log.hpp"

namespace varrowick::async::detail {

void log_task_end(std::string_view task, std::exception_ptr exception,
                  const std::optional<VarrowickError>& error) noexcept {
  try {
    auto logger = log::get("varrowick_core::async");
    if (exception) {
      try {
        // Rethrowing gives the handlers the type behind the pointer. system_error derives from
        // std::exception, so its handler has to come first or cancellations would be logged as
        // errors.
        std::rethrow_exception(exception);
      } catch (const boost::system::system_error& e) {
        if (e.code() == boost::asio::error::operation_aborted) {
          logger->debug("task cancelled: task={}", task);
        } else {
          logger->error("task ended with an exception: task={} error={}", task, e.what());
        }
      } catch (const std::exception& e) {
        logger->error("task ended with an exception: task={} error={}", task, e.what());
      } catch (...) {
        logger->error("task ended with an unknown exception: task={}", task);
      }
    } else if (error) {
      if (error->kind() == ErrorKind::Cancelled) {
        logger->debug("task cancelled: task={}", task);
      } else {
        logger->warn("task ended with an error: task={} kind={} error={}", task, kind_name(error->kind()),
                     error->display());
      }
    }
  } catch (...) {
    // Logging itself failed (out of memory); there is nobody left to tell.
  }
}

}  // namespace varrowick::async::detail
