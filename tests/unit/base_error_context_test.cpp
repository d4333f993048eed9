/*
 * Checks base's Error and Context. For Error, it covers how wrapping composes messages while
 * keeping the cause reachable for kind and API checks, and how format fills placeholders. For
 * Context, it covers how cancellation, deadlines and registered callbacks travel through a tree of
 * contexts. Cancelling a parent reaches every descendant and runs their callbacks once, while
 * cancelling a child leaves its parent alone. A registration ends when its handle is destroyed,
 * and destroying the handle waits for a callback that is already running.
 */
#include <gtest/gtest.h>

#include <thread>

#include "base/context.h"
#include "base/error.h"

using namespace kestil::base;
using namespace std::chrono_literals;

TEST(Error, WrapKeepsCauseForKindAndAPIChecks) {
  Error api = Error::apiError(404, "not here", "missing");
  // %w inserts the cause's message and keeps the cause, so api() still finds the 404 through the
  // wrapper.
  Error wrapped = Error::wrap("客户端配置损坏：%w", api);
  EXPECT_EQ(api.message(), "not here（HTTP 404，missing）");
  EXPECT_EQ(Error::apiError(500, "boom").message(), "boom（HTTP 500）");
  EXPECT_EQ(wrapped.message(), "客户端配置损坏：not here（HTTP 404，missing）");
  ASSERT_NE(wrapped.api(), nullptr);
  EXPECT_EQ(wrapped.api()->status, 404);
  // withCause replaces the text, but the kind check still reaches the API error two levels down.
  Error translated = Error::withCause("Client configuration is damaged", wrapped);
  EXPECT_TRUE(translated.is(ErrorKind::API));
  EXPECT_FALSE(translated.is(ErrorKind::Cancelled));
}

TEST(Error, FormatSubstitutesInOrder) {
  EXPECT_EQ(format("%s 缺少参数", {"--server"}), "--server 缺少参数");
  EXPECT_EQ(format("%d%% of %s", {"5", "x"}), "5% of x");
  // %% yields one percent sign, and a placeholder left without an argument stays as literal text.
  EXPECT_EQ(format("%s and %s", {"one"}), "one and %s");
}

TEST(Context, CancelReachesChildrenAndCallbacks) {
  Context root;
  Context child = root.child();
  Context grandchild = child.child();
  int calls = 0;
  auto reg = grandchild.onCancel([&] { ++calls; });
  EXPECT_FALSE(grandchild.done());
  root.cancel();
  EXPECT_TRUE(grandchild.done());
  EXPECT_TRUE(grandchild.err().error().is(ErrorKind::Cancelled));
  EXPECT_EQ(calls, 1);
  // A second cancel does not run the callback again.
  root.cancel();
  EXPECT_EQ(calls, 1);
  // A child made after the cancellation starts cancelled.
  EXPECT_TRUE(root.child().done());
}

TEST(Context, ChildCancelLeavesParentAlone) {
  Context root;
  Context child = root.child();
  child.cancel();
  EXPECT_FALSE(root.done());
}

TEST(Context, DeadlineEndsWaitEarly) {
  Context root;
  Context limited = root.withTimeout(20ms);
  // The wait fails at the 20ms deadline instead of lasting 10s. The timeout does not cancel the
  // parent.
  auto st = limited.wait(10s);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::DeadlineExceeded));
  EXPECT_FALSE(root.done());
}

TEST(Context, CancelWakesWaiter) {
  Context root;
  std::thread t([&] { root.cancel(); });
  auto st = root.wait(60s);
  t.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::Cancelled));
}

TEST(Context, RegistrationEndsWithHandle) {
  Context root;
  int calls = 0;
  { auto reg = root.onCancel([&] { ++calls; }); }
  root.cancel();
  EXPECT_EQ(calls, 0);
}

TEST(Context, EndingARegistrationWaitsForItsRunningCallback) {
  // The callback uses state owned by the registering code; once the
  // registration is gone, the callback must not be running any more.
  for (int round = 0; round < 200; ++round) {
    Context root;
    auto owned = std::make_unique<std::atomic<int>>(0);
    std::atomic<bool> entered{false};
    auto reg = std::make_unique<Context::Registration>(root.onCancel([&, p = owned.get()] {
      entered = true;
      std::this_thread::yield();
      p->fetch_add(1);
    }));
    std::thread canceller([&] { root.cancel(); });
    while (!entered && round % 2 == 0) std::this_thread::yield();
    reg.reset();
    int seen = owned->load();
    owned.reset();  // anything the callback still did now would touch freed memory
    canceller.join();
    EXPECT_LE(seen, 1);
  }
}
