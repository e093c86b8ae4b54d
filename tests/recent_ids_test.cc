#include "agent/jobs/recent_ids.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <stdexcept>
#include <string>
#include <thread>

#include "agent/base/errors.h"
#include "agent/render/render.h"

namespace agent {
namespace {

using ::testing::ThrowsMessage;
using Clock = RecentIds::Clock;

// A clock the test moves by hand.
struct ManualClock {
  Clock::time_point now = Clock::time_point{} + std::chrono::hours(1);
  std::function<Clock::time_point()> function() {
    return [this] { return now; };
  }
};

JobResult result_named(const std::string& canal) {
  JobResult r;
  r.canal = canal;
  return r;
}

TEST(RecentIds, ARepeatWithinTheWindowGetsTheFirstAnswerAndPrintsNothing) {
  ManualClock clock;
  RecentIds ids(500, std::chrono::minutes(10), clock.function());
  int printed = 0;
  const auto job = [&] {
    ++printed;
    return result_named("copia " + std::to_string(printed));
  };
  const RecentIds::Outcome first = ids.run("F-0001", job);
  EXPECT_FALSE(first.repeated);
  clock.now += std::chrono::minutes(9) + std::chrono::seconds(59);
  const RecentIds::Outcome again = ids.run("F-0001", job);
  EXPECT_TRUE(again.repeated);
  EXPECT_EQ(again.result.canal, "copia 1");
  EXPECT_EQ(printed, 1);
  // Another id prints; the window's end lets the first id print again.
  EXPECT_FALSE(ids.run("F-0002", job).repeated);
  clock.now += std::chrono::seconds(1);
  const RecentIds::Outcome later = ids.run("F-0001", job);
  EXPECT_FALSE(later.repeated);
  EXPECT_EQ(later.result.canal, "copia 3");
}

TEST(RecentIds, AFailedJobIsNotRememberedSoItsRetryPrints) {
  RecentIds ids;
  EXPECT_THROW(ids.run("F-9", [] () -> JobResult { throw PayloadError("sin papel"); }), PayloadError);
  EXPECT_EQ(ids.size(), 0u);
  int printed = 0;
  const RecentIds::Outcome retry = ids.run("F-9", [&] {
    ++printed;
    return result_named("impreso");
  });
  EXPECT_FALSE(retry.repeated);
  EXPECT_EQ(printed, 1);
}

TEST(RecentIds, ARepeatWaitsForTheFirstTryAndTakesItsAnswerOrPrintsWhenItFailed) {
  for (const bool first_fails : {false, true}) {
    SCOPED_TRACE(first_fails ? "the first try fails" : "the first try prints");
    RecentIds ids;
    std::promise<void> started, release;
    std::shared_future<void> go = release.get_future().share();
    std::atomic<int> runs{0};
    auto first = std::async(std::launch::async, [&] {
      return ids.run("uuid-1", [&]() -> JobResult {
        ++runs;
        started.set_value();
        go.wait();
        if (first_fails) throw std::runtime_error("la impresora no respondió");
        return result_named("primero");
      });
    });
    started.get_future().wait();
    auto second = std::async(std::launch::async, [&] {
      return ids.run("uuid-1", [&] {
        ++runs;
        return result_named("segundo");
      });
    });
    // The repeat is held while the first try runs.
    EXPECT_EQ(second.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout);
    release.set_value();
    if (first_fails) {
      EXPECT_THROW(first.get(), std::runtime_error);
      const RecentIds::Outcome o = second.get();
      EXPECT_FALSE(o.repeated);
      EXPECT_EQ(o.result.canal, "segundo");
      EXPECT_EQ(runs.load(), 2);
    } else {
      EXPECT_EQ(first.get().result.canal, "primero");
      const RecentIds::Outcome o = second.get();
      EXPECT_TRUE(o.repeated);
      EXPECT_EQ(o.result.canal, "primero");
      EXPECT_EQ(runs.load(), 1);
    }
  }
}

TEST(RecentIds, KeepsTheLastFiveHundredIds) {
  RecentIds ids;
  const auto job = [] { return result_named("x"); };
  for (int i = 0; i < 501; ++i) ids.run("id-" + std::to_string(i), job);
  EXPECT_EQ(ids.size(), 500u);
  EXPECT_FALSE(ids.run("id-0", job).repeated);   // the oldest was let go
  EXPECT_TRUE(ids.run("id-500", job).repeated);  // the newest is kept
  EXPECT_TRUE(ids.run("id-2", job).repeated);
}

TEST(RecentIds, FindTellsARunningJobFromAPrintedOneAndForgetsFailedAndOldOnes) {
  ManualClock clock;
  RecentIds ids(500, std::chrono::minutes(10), clock.function());
  EXPECT_EQ(ids.find("P-1"), std::nullopt);
  std::promise<void> started, release;
  std::shared_future<void> go = release.get_future().share();
  auto job = std::async(std::launch::async, [&] {
    return ids.run("P-1", [&] {
      started.set_value();
      go.wait();
      return result_named("red 10.0.0.5:9100");
    });
  });
  started.get_future().wait();
  const auto running = ids.find("P-1");
  ASSERT_TRUE(running.has_value());
  EXPECT_TRUE(running->running);
  release.set_value();
  job.get();
  const auto printed = ids.find("P-1");
  ASSERT_TRUE(printed.has_value());
  EXPECT_FALSE(printed->running);
  EXPECT_EQ(printed->result.canal, "red 10.0.0.5:9100");
  // Another id is no match, and a failed job leaves nothing to find.
  EXPECT_EQ(ids.find("P-2"), std::nullopt);
  EXPECT_THROW(ids.run("P-3", []() -> JobResult { throw PrinterError("sin papel"); }), PrinterError);
  EXPECT_EQ(ids.find("P-3"), std::nullopt);
  // At the window's end it is no longer answered from here, as a repeat would print again.
  clock.now += std::chrono::minutes(9) + std::chrono::seconds(59);
  EXPECT_TRUE(ids.find("P-1").has_value());
  clock.now += std::chrono::seconds(1);
  EXPECT_EQ(ids.find("P-1"), std::nullopt);
}

TEST(RecentIds, TheIdIsATextOfOneToAHundredCharacters) {
  EXPECT_EQ(request_id(Json(nullptr)), std::nullopt);
  EXPECT_EQ(request_id(Json("A")), "A");
  EXPECT_EQ(request_id(Json(std::string(100, 'x'))), std::string(100, 'x'));
  std::string hundred_accented;
  for (int i = 0; i < 100; ++i) hundred_accented += "ñ";  // 200 bytes, 100 characters
  EXPECT_EQ(request_id(Json(hundred_accented)), hundred_accented);
  const std::string message = "El campo 'id' debe ser un texto de 1 a 100 caracteres";
  for (const Json& bad : {Json(""), Json(std::string(101, 'x')), Json(hundred_accented + "ñ"), Json(42),
                          Json(true), Json::array({"F-1"}), Json::object({{"n", 1}})}) {
    SCOPED_TRACE(bad.dump().substr(0, 30));
    EXPECT_THAT([&] { request_id(bad); }, ThrowsMessage<PayloadError>(message));
  }
}

}  // namespace
}  // namespace agent
