#include "runtime/context_life.hpp"

namespace corvane::runtime {
namespace {

// One per context: its shutdown, which comes before the context destroys anything it holds, marks the flag.
class LifeService final : public boost::asio::execution_context::service {
 public:
  using key_type = LifeService;
  inline static boost::asio::execution_context::id id;

  explicit LifeService(boost::asio::execution_context& context) : service(context) {}

  std::shared_ptr<std::atomic<bool>> ended = std::make_shared<std::atomic<bool>>(false);

 private:
  void shutdown() override { ended->store(true, std::memory_order_release); }
};

}  // namespace

ContextLife::ContextLife(boost::asio::execution_context& context)
    : ended_(boost::asio::use_service<LifeService>(context).ended) {}

}  // namespace corvane::runtime
