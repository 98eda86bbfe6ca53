// The sender's reaction to a refusal of its offer ("file_reject").

#include "core/async/blocking.hpp"
#include "core/log.hpp"
#include "core/log_text.hpp"
#include "service/control/control.hpp"
#include "service/receive/receiver.hpp"
#include "service/transfers/registry.hpp"
#include "service/transfers/status.hpp"
#include "service/transfers/transfer.hpp"

namespace varrowick {

namespace asio = boost::asio;

asio::awaitable<void> Control::handle_file_rejected(std::string task_id) {
  const std::shared_ptr<Transfer> context = co_await registry_->find_transfer(task_id);
  if (context) {
    // A context already over keeps the status its end wrote.
    if (end_transfer(*context, TerminalReason::Rejected, "handle_file_rejected", {.even_paused = true})) {
      co_await async::run_blocking(parts_.executors.blocking, [&] {
        TransferRegistry::update_status_and_emit(
            *parts_.db, parts_.events,
            {.message_id = context->message_id, .session_id = context->session_id, .status = MessageStatus::Rejected});
      });
    }
  }
  (void)co_await async::run_blocking(parts_.executors.blocking,
                                     [&] { return parts_.db->delete_transfer_intent(task_id); });
  // Only the context the refusal was about: a retry may have put a new one
  // in meanwhile.
  if (context) (void)co_await registry_->remove_transfer_if(context);
  registry_->notify_drain();
}

}  // namespace varrowick
