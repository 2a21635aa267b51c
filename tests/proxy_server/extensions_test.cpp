// How a request's typed values are kept: one per type, small ones in place and large ones apart, each surviving
// the copies and moves of its request and ending exactly once.
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>
#include <utility>

#include "proxy/server/service.hpp"

namespace corvane::proxy::server::testing {
namespace CORVANE_UNITY_ID {

// A value that counts how many of its copies are alive through a shared count.
template <std::size_t Bytes>
struct Counted {
  explicit Counted(std::shared_ptr<int> live, std::string text) : live(std::move(live)), text(std::move(text)) {
    ++*this->live;
  }
  Counted(const Counted& other) : live(other.live), text(other.text) { ++*live; }
  Counted(Counted&& other) noexcept : live(other.live), text(std::move(other.text)) { ++*live; }
  // Both sides stay alive, so the count stays.
  Counted& operator=(const Counted& other) {
    text = other.text;
    return *this;
  }
  Counted& operator=(Counted&& other) noexcept {
    text = std::move(other.text);
    return *this;
  }
  ~Counted() { --*live; }

  std::shared_ptr<int> live;
  std::string text;
  std::array<char, Bytes> pad{};
};

using Small = Counted<8>;
using Large = Counted<400>;

TEST(RequestExtensions, ValuesSurviveCopiesAndMovesAndEndOnce) {
  auto small_live = std::make_shared<int>(0);
  auto large_live = std::make_shared<int>(0);
  {
    Request request;
    request.extensions.insert(Small(small_live, "small"));
    request.extensions.insert(Large(large_live, "large"));
    request.extensions.insert(std::string("text"));
    // More values than the first reservation holds, so the items move once.
    request.extensions.insert(1);
    request.extensions.insert(2.5);
    request.extensions.insert(std::make_shared<int>(7));
    EXPECT_EQ(*small_live, 1);
    EXPECT_EQ(*large_live, 1);

    Request copy = request;
    EXPECT_EQ(*small_live, 2);
    EXPECT_EQ(*large_live, 2);
    Request moved = std::move(request);
    for (const Request* r : {&copy, &moved}) {
      ASSERT_NE(r->extensions.get<Small>(), nullptr);
      EXPECT_EQ(r->extensions.get<Small>()->text, "small");
      EXPECT_EQ(r->extensions.get<Large>()->text, "large");
      EXPECT_EQ(*r->extensions.get<std::string>(), "text");
      EXPECT_EQ(*r->extensions.get<int>(), 1);
      EXPECT_EQ(*r->extensions.get<double>(), 2.5);
      EXPECT_EQ(**r->extensions.get<std::shared_ptr<int>>(), 7);
      EXPECT_FALSE(r->extensions.contains<float>());
    }

    // A second value of a type replaces the first.
    copy.extensions.insert(Large(large_live, "other"));
    EXPECT_EQ(copy.extensions.get<Large>()->text, "other");
    EXPECT_EQ(moved.extensions.get<Large>()->text, "large");
    EXPECT_EQ(*large_live, 2);

    copy = moved;
    EXPECT_EQ(copy.extensions.get<Large>()->text, "large");
    EXPECT_EQ(*small_live, 2);
    EXPECT_EQ(*large_live, 2);
  }
  EXPECT_EQ(*small_live, 0);
  EXPECT_EQ(*large_live, 0);
}

}  // namespace CORVANE_UNITY_ID
}  // namespace corvane::proxy::server::testing
